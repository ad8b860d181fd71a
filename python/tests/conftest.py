"""Where the tests find the command line and the example books."""

import json
import os
import pathlib
import subprocess

import pytest

OPTION_RISK = os.environ.get("OPTION_RISK", "option_risk")
EXAMPLES = pathlib.Path(os.environ.get("PUT_RISK_EXAMPLES", "docs/examples"))


def run_command(args, stdin=""):
    """option_risk on `args`: (status, standard output, standard error)."""
    done = subprocess.run([OPTION_RISK, *args], input=stdin, capture_output=True, text=True,
                          check=False)
    return done.returncode, done.stdout, done.stderr


def command_results(args, stdin=""):
    """The `results` of option_risk's JSON for `args`."""
    status, out, err = run_command([*args, "--format", "json"], stdin)
    assert status == 0, err
    return json.loads(out)["results"]


@pytest.fixture
def example():
    """The example book called `name`, as a dict."""
    return lambda name: json.loads((EXAMPLES / f"{name}.json").read_text())
