"""put_risk.evaluate and put_risk.scan against the command line that shares
their engine: the same results to the bit, the same messages."""

import ast
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy
import pytest

import put_risk
from conftest import EXAMPLES, command_results, run_command

# A written put expiring at the horizon: its payoff is flat above the strike,
# so V has an atom at the premium's carry.
AT_EXPIRY = {"rate": 0.03, "horizon": 0.5,
             "underlyings": [{"name": "S", "spot": 100, "drift": 0.05, "vol": 0.3,
                              "dividend": 0.02}],
             "legs": [{"type": "put", "strike": 90, "expiry": 0.5, "quantity": -2}]}

# The report's written put, as a book: the one-option figures.
REPORT_PUT = {"rate": 0.06, "horizon": 1.5,
              "underlyings": [{"name": "S", "spot": 100, "drift": 0.06, "vol": 0.15}],
              "legs": [{"type": "put", "strike": 110, "expiry": 2, "quantity": -1}]}


# book, levels, methods, settings: each compared with the command's JSON.
REQUESTS = [
    ("straddle", (0.99,), ("exact",), {}),
    ("four_legs", (0.5, 0.99, 0.9999), ("exact", "quadrature", "delta_gamma"), {}),
    ("four_legs", (0.975,), ("monte_carlo",), {"paths": 20000, "seed": 7}),
    (AT_EXPIRY, (0.9, 0.99), "all", {"paths": 5000}),
    # Levels and settings that no short decimal gives: each must reach the
    # command as the same double.
    (REPORT_PUT, (2 / 3, 0.99), ("report", "exact"), {"panels": 20000, "far": 37 / 3}),
    ("two_underlyings", (0.99, 0.999), ("monte_carlo",), {"paths": 30000, "threads": 3}),
]


def flags(levels, methods, settings):
    args = ["--level", ",".join(repr(level) for level in levels),
            "--method", methods if isinstance(methods, str) else ",".join(methods)]
    for name, value in settings.items():
        args += [f"--{name}", repr(value)]
    return args


@pytest.mark.parametrize("book, levels, methods, settings", REQUESTS)
def test_results_are_the_commands_json_to_the_bit(example, book, levels, methods, settings):
    given = example(book) if isinstance(book, str) else book
    expected = command_results(["--book", "-", *flags(levels, methods, settings)],
                               json.dumps(given))
    got = put_risk.evaluate(given, levels=levels, methods=methods, **settings)
    assert got == expected
    # Equal floats are the same doubles here, none being zero or NaN.
    for result in got:
        for key in ("quantile", "tce"):
            assert result[key] is None or result[key] != 0


def test_a_book_as_dict_as_json_text_and_as_path_gives_the_same(example):
    path = EXAMPLES / "four_legs.json"
    as_dict = put_risk.evaluate(example("four_legs"), levels=(0.99, 0.999))
    assert put_risk.evaluate(path.read_text(), levels=(0.99, 0.999)) == as_dict
    assert put_risk.evaluate(str(path), levels=(0.99, 0.999)) == as_dict
    assert put_risk.evaluate(path, levels=(0.99, 0.999)) == as_dict
    assert [len(result["contributions"]) for result in as_dict] == [4, 4]


def with_leg(book, index, **fields):
    changed = json.loads(json.dumps(book))
    changed["legs"][index].update(fields)
    return changed


# The book (a dict, or JSON text), the keyword arguments, and the command's
# flags for the same request.
BAD_INPUTS = [
    (with_leg(REPORT_PUT, 0, strike=-5), {}, []),
    (dict(with_leg(REPORT_PUT, 0, strike=-5), name="desk A"), {}, []),
    (with_leg(REPORT_PUT, 0, colour="red"), {}, []),
    (with_leg(REPORT_PUT, 0, expiry="1/4"), {}, []),
    (dict(REPORT_PUT, legs=[]), {}, []),
    ('{"rate": 0.05,', {}, []),
    (REPORT_PUT, {"levels": (2,)}, ["--level", "2"]),
    (REPORT_PUT, {"levels": (0.99, 0.99)}, ["--level", "0.99,0.99"]),
    (REPORT_PUT, {"methods": ("exact", "simulation")}, ["--method", "exact,simulation"]),
    (REPORT_PUT, {"methods": "monte_carlo", "paths": 1}, ["--method", "monte_carlo", "--paths",
                                                         "1"]),
    (REPORT_PUT, {"far": float("inf")}, ["--far", "inf"]),
]


@pytest.mark.parametrize("book, kwargs, args", BAD_INPUTS)
def test_a_bad_input_raises_the_commands_message(book, kwargs, args):
    text = book if isinstance(book, str) else json.dumps(book)
    status, out, err = run_command(["--book", "-", *args], text)
    assert (status, out) == (2, "")
    assert err.startswith("option_risk: ") and err.count("\n") == 1
    with pytest.raises(ValueError) as raised:
        put_risk.evaluate(book, **kwargs)
    assert str(raised.value) == err[len("option_risk: "):-1]


def test_a_fault_of_a_named_book_names_the_book_first():
    book = dict(with_leg(REPORT_PUT, 0, strike=-5, id="x"), name="desk A")
    with pytest.raises(ValueError) as raised:
        put_risk.evaluate(book)
    assert str(raised.value) == ('-: book "desk A": legs[0].strike -5 (leg "x"): must be a finite '
                                 'number greater than 0')


def test_a_missing_file_and_a_wrong_argument_are_said():
    status, _, err = run_command(["--book", "no/such/book.json"])
    with pytest.raises(ValueError, match="cannot be read") as raised:
        put_risk.evaluate("no/such/book.json")
    assert (status, str(raised.value)) == (2, err[len("option_risk: "):-1])
    with pytest.raises(TypeError, match="unexpected setting 'cores'"):
        put_risk.evaluate(REPORT_PUT, cores=4)
    with pytest.raises(TypeError):
        put_risk.evaluate(42)
    with pytest.raises(TypeError):
        put_risk.evaluate(REPORT_PUT, paths=True)


# name, values: each scan point's figures are evaluate()'s at that value.
SCANS = [
    ("vol", [0.05, 0.2, 0.35, 1.5]),
    ("spot", [60.0, 100.0, 100.5, 140.0]),
    ("horizon", [1 / 252, 0.1, 0.25, 1.0]),
    ("dividend", [0.0, 0.01, 0.08]),
    ("rate", [-0.02, 0.0, 0.05]),
    ("level", [0.5, 0.9, 0.99, 0.9999]),
]


def set_input(book, name, value):
    changed = json.loads(json.dumps(book))
    if name in ("rate", "horizon"):
        changed[name] = value
    else:
        changed["underlyings"][0][name] = value
    return changed


@pytest.mark.parametrize("name, values", SCANS)
def test_a_scan_gives_evaluate_at_each_value_to_the_bit(example, name, values):
    book = example("four_legs")
    quantiles, tces = put_risk.scan(book, name, numpy.array(values), level=0.975)
    for value, quantile, tce in zip(values, quantiles, tces):
        if name == "level":
            [expected] = put_risk.evaluate(book, levels=(value,))
        else:
            [expected] = put_risk.evaluate(set_input(book, name, value), levels=(0.975,))
        assert (quantile, tce) == (expected["quantile"], expected["tce"]), (name, value)


def test_a_scan_keeps_the_shape_and_serves_other_methods(example):
    book = example("straddle")
    vols = numpy.array([[0.1, 0.2], [0.3, 0.4]])
    quantiles, tces = put_risk.scan(book, "vol", vols, method="quadrature")
    assert quantiles.shape == tces.shape == (2, 2)
    [expected] = put_risk.evaluate(set_input(book, "vol", 0.3), methods=("quadrature",))
    assert (quantiles[1, 0], tces[1, 0]) == (expected["quantile"], expected["tce"])
    empty = put_risk.scan(book, "vol", numpy.array([]))
    assert [len(figures) for figures in empty] == [0, 0]
    # A Book, read once, scans as its dict does.
    for got, want in zip(put_risk.scan(put_risk.Book.of(book), "vol", vols, method="quadrature"),
                         (quantiles, tces)):
        numpy.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name, values, message", [
    ("vol", [0.2, -0.1],
     "--scan 'vol': at vol = -0.1, underlyings[0].vol -0.1: must be a finite number greater "
     "than 0"),
    ("horizon", [0.25, 2.0], "--scan 'vol': at horizon = 2, "),
    ("level", [0.99, 1.0], "--scan 'level' at level '1': reads as 1 in double"),
    ("strike", [100.0], "--scan 'strike': must name one of spot, drift, vol, dividend, rate, "
                        "horizon, level for a book"),
])
def test_a_bad_scan_raises_at_the_first_refused_value(example, name, values, message):
    with pytest.raises(ValueError) as raised:
        put_risk.scan(example("straddle"), name, numpy.array(values))
    assert str(raised.value).startswith(message.replace("'vol'", f"'{name}'"))


def test_a_book_on_several_underlyings_is_scanned_by_its_underlyings_inputs(example):
    with pytest.raises(ValueError, match="must name one of U.spot, U.drift, U.vol, U.dividend"):
        put_risk.scan(example("two_underlyings"), "vol", numpy.array([0.2, 0.3]))


def test_scans_on_threads_give_what_one_thread_gives(example):
    book = example("four_legs")
    parts = [numpy.linspace(0.1 + 0.1 * i, 0.2 + 0.1 * i, 400) for i in range(4)]
    serial = [put_risk.scan(book, "vol", part) for part in parts]
    threaded = [None] * len(parts)

    def work(i):
        threaded[i] = put_risk.scan(book, "vol", parts[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(parts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (q1, t1), (q2, t2) in zip(serial, threaded):
        assert numpy.array_equal(q1, q2) and numpy.array_equal(t1, t2)


def test_the_stubs_name_what_the_engine_has():
    import inspect
    from put_risk import _engine
    stub = pathlib.Path(_engine.__file__).with_name("_engine.pyi")
    tree = ast.parse(stub.read_text())
    stubs = {node.name: [a.arg for a in node.args.args]
             for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    public = [name for name in dir(_engine) if not name.startswith("__")]
    assert sorted(stubs) == sorted(name for name in public
                                   if not isinstance(getattr(_engine, name), type))
    assert classes == {name for name in public if isinstance(getattr(_engine, name), type)}
    for name, parameters in stubs.items():
        # pybind11 writes the signature as the docstring's first line.
        signature = getattr(_engine, name).__doc__.splitlines()[0]
        tree = ast.parse(f"def {signature.split('->')[0].strip()}: pass")
        assert [a.arg for a in tree.body[0].args.args] == parameters, name
    # The package's functions take what the engine's take.
    for name in stubs:
        if name.startswith("_"):
            continue
        taken = [p for p in inspect.signature(getattr(put_risk, name)).parameters
                 if p != "settings"]
        assert taken == stubs[name], name


def figure(value):
    """A figure of the command's JSON as scan() gives it: NaN for null."""
    return float("nan") if value is None else value


@pytest.mark.parametrize("method", ["exact,quadrature", ["exact", "quadrature"],
                                    ("delta_gamma", "exact", "delta_normal")])
def test_a_scan_by_several_methods_gives_each_its_own_arrays(example, method):
    # The command's own scan is the oracle: its points, and each method's
    # figures at each of them.
    book = example("straddle")
    methods = method.split(",") if isinstance(method, str) else list(method)
    expected = command_results(["--book", "-", "--scan", "vol=0.1:0.5:100", "--level", "0.99",
                                "--method", ",".join(methods)], json.dumps(book))
    assert len(expected) == 100 * len(methods)
    vols = numpy.array([result["vol"] for result in expected[::len(methods)]])
    got = put_risk.scan(book, "vol", vols, method=method)
    assert list(got) == methods
    for m, name in enumerate(methods):
        quantiles, tces = got[name]
        assert quantiles.shape == tces.shape == vols.shape
        want = expected[m::len(methods)]
        assert {result["method"] for result in want} == {name}
        numpy.testing.assert_array_equal(quantiles, [figure(r["quantile"]) for r in want],
                                         err_msg=name)
        numpy.testing.assert_array_equal(tces, [figure(r["tce"]) for r in want], err_msg=name)


def test_a_scan_by_several_methods_keeps_the_shape_of_many_values(example):
    vols = numpy.linspace(0.1, 0.5, 20000).reshape(200, 100)
    got = put_risk.scan(example("four_legs"), "vol", vols, method=["exact", "delta_normal"])
    for name in ("exact", "delta_normal"):
        alone = put_risk.scan(example("four_legs"), "vol", vols, method=name)
        for part, single in zip(got[name], alone):
            assert part.shape == (200, 100)
            numpy.testing.assert_array_equal(part, single, err_msg=name)


def test_a_scan_at_several_levels_is_refused(example):
    with pytest.raises(ValueError, match=r"^level '0.9,0.99': a scan takes one level"):
        put_risk.scan(example("straddle"), "vol", numpy.array([0.2, 0.3]), level="0.9,0.99")


# levels as given, and as the command's flag.
LEVELS = [
    (0.99, "0.99"),
    (numpy.float64(0.975), "0.975"),
    (numpy.array([0.9, 0.99]), "0.9,0.99"),
    ("0.99,0.975", "0.99,0.975"),
    ([2 / 3], repr(2 / 3)),
]


@pytest.mark.parametrize("levels, flag", LEVELS)
def test_levels_are_a_number_a_list_or_the_commands_text(example, levels, flag):
    book = example("straddle")
    expected = command_results(["--book", "-", "--level", flag, "--method", "exact,delta_gamma"],
                               json.dumps(book))
    assert put_risk.evaluate(book, levels=levels, methods="exact,delta_gamma") == expected
    assert put_risk.evaluate(book, levels=levels, methods=["exact", "delta_gamma"]) == expected


def test_results_keep_the_key_order_of_the_commands_json(example):
    book = example("four_legs")
    args = ["--level", "0.99,0.9", "--method", "exact,quadrature,monte_carlo", "--paths", "2000"]
    status, out, err = run_command(["--book", "-", *args, "--format", "json"], json.dumps(book))
    assert status == 0, err
    # The keys of each result as written, in the order of the results.
    orders = []

    def record(pairs):
        keys = [key for key, _ in pairs]
        if "quantile" in keys:
            orders.append(keys)
        return dict(pairs)

    json.loads(out, object_pairs_hook=record)
    assert len(orders) == 6
    got = put_risk.evaluate(book, levels=(0.99, 0.9), methods=("exact", "quadrature",
                                                               "monte_carlo"), paths=2000)
    assert [list(result) for result in got] == orders
    for result in got:
        assert list(result) == [key for key in put_risk.RESULT_KEYS if key in result]


def test_results_as_columns_and_as_a_data_frame(example, monkeypatch):
    results = put_risk.evaluate(example("four_legs"), levels=(0.99, 0.9),
                                methods=("exact", "quadrature", "monte_carlo"), paths=2000)
    columns = put_risk.to_columns(results)
    assert list(columns) == list(put_risk.RESULT_KEYS)
    for key, column in columns.items():
        assert len(column) == len(results)
        for row, cell in zip(results, column):
            value = row.get(key)
            if key in ("method", "note", "contributions", "shares"):
                assert cell is value or cell == value, (key, row)
            else:
                assert (numpy.isnan(cell) if value is None else cell == value), (key, row)
    assert columns["level"].dtype == numpy.float64
    # Where pandas is not installed, to_pandas says so and names the way
    # without it.
    monkeypatch.setitem(__import__("sys").modules, "pandas", None)
    with pytest.raises(ImportError, match="needs pandas.*to_columns"):
        put_risk.to_pandas(results)


def test_results_as_a_pandas_data_frame(example):
    pytest.importorskip("pandas")
    results = put_risk.evaluate(example("four_legs"), levels=(0.99, 0.9),
                                methods=("exact", "monte_carlo"), paths=2000)
    frame = put_risk.to_pandas(results)
    assert list(frame.columns) == list(put_risk.RESULT_KEYS)
    assert frame["method"].tolist() == [result["method"] for result in results]
    # pandas holds a missing figure (None in the result) as NaN.
    assert [None if math.isnan(tce) else tce for tce in frame["tce"].tolist()] == \
        [result["tce"] for result in results]


def test_an_empty_book_string_is_refused():
    # The command reads --book '' as no book given, and so the report's put;
    # a script that passes an empty name means some book, not that one.
    with pytest.raises(ValueError, match="^book '': names no book; give a path"):
        put_risk.evaluate("")
    with pytest.raises(ValueError, match="^book '': names no book; give a path"):
        put_risk.scan("", "vol", numpy.array([0.2]))
    with pytest.raises(ValueError, match="^--book ' ': cannot be read"):
        put_risk.evaluate(" ")


# Long calls, each of minutes: a scan of 3,000,000 points, simulations of 2^28
# scenarios on two threads, of two underlyings and by replicates, and
# monte_carlo's 2^28 draws on one underlying, of one option and of a book.
ONE_OPTION = ('{"rate": 0.05, "horizon": 0.25, "underlyings": [{"name": "S", "spot": 100,'
              ' "drift": 0.07, "vol": 0.25}], "legs": [{"type": "put", "strike": 110,'
              ' "expiry": 2, "quantity": -1}]}')
LONG_CALLS = [
    'put_risk.scan(example("straddle"), "vol", numpy.linspace(0.1, 0.5, 3000000))',
    'put_risk.scan(example("straddle"), "vol", numpy.linspace(0.1, 0.5, 1000000),'
    ' method="exact,quadrature")',
    'put_risk.evaluate(example("two_underlyings"), methods="monte_carlo", paths=2**28,'
    ' threads=2)',
    'put_risk.evaluate(example("straddle"), methods="quasi_monte_carlo", paths=2**28,'
    ' threads=2)',
    f"put_risk.evaluate('{ONE_OPTION}', methods='monte_carlo', paths=2**28)",
    'put_risk.evaluate(example("straddle"), methods="monte_carlo", paths=2**28)',
]

# Runs the call; tells its start on standard output, then, where it raises
# KeyboardInterrupt, a small evaluation's results after it.
INTERRUPTED = """
import json, os, pathlib, sys
import numpy, put_risk
examples = pathlib.Path(os.environ["PUT_RISK_EXAMPLES"])
example = lambda name: json.loads((examples / f"{name}.json").read_text())
print("calling", flush=True)
try:
    CALL
except KeyboardInterrupt:
    print(json.dumps(put_risk.evaluate(example("straddle"), methods="exact,delta_gamma")))
    sys.exit(3)
print("returned", flush=True)
"""


@pytest.mark.parametrize("call", LONG_CALLS)
def test_ctrl_c_stops_a_long_call_with_keyboard_interrupt(example, call):
    env = dict(os.environ, PUT_RISK_EXAMPLES=str(EXAMPLES.resolve()))
    with subprocess.Popen([sys.executable, "-c", INTERRUPTED.replace("CALL", call)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        try:
            assert child.stdout.readline() == "calling\n"
            # Into the call (which does not return for minutes) before Ctrl-C.
            time.sleep(1)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=20)
        finally:
            child.kill()
    assert child.returncode == 3, (call, child.returncode, out, err)
    # The module works on after it, and gives what it gives here.
    assert json.loads(out) == put_risk.evaluate(example("straddle"),
                                                methods="exact,delta_gamma"), call


def deep_nested(depth):
    return '{"rate": ' + "[" * depth + "]" * depth + "}"


def without_legs(book):
    del book["legs"]
    return book


# Books that the reader refuses, or that it fails on: each a file's text,
# or None for a folder where a file is expected.
HARD_BOOKS = [
    ("a folder", None),
    ("several underlyings, no legs", lambda example: without_legs(example("two_underlyings"))),
    ("several underlyings, an empty list of legs",
     lambda example: dict(example("two_underlyings"), legs=[])),
    ("JSON nested 100,000 deep", lambda example: deep_nested(100000)),
    ("JSON nested 1,000 deep", lambda example: deep_nested(1000)),
]

# Tells on standard output what evaluate() did with the book in argv[1].
OUTCOME = """
import json, sys
import put_risk
try:
    put_risk.evaluate(sys.argv[1])
    print(json.dumps(["returned", ""]))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
"""


@pytest.mark.parametrize("what, book", HARD_BOOKS, ids=[what for what, _ in HARD_BOOKS])
def test_a_refusal_of_the_command_is_a_value_error_and_nothing_else_is(example, tmp_path, what,
                                                                       book):
    # In a process of its own, where a reader's crash takes nothing else down.
    if book is None:
        path = tmp_path
    else:
        text = book(example)
        path = tmp_path / "book.json"
        path.write_text(text if isinstance(text, str) else json.dumps(text))
    status, out, err = run_command(["--book", str(path)])
    done = subprocess.run([sys.executable, "-c", OUTCOME, str(path)], capture_output=True,
                          text=True, check=False)
    outcome = json.loads(done.stdout) if done.returncode == 0 else ["crashed", done.returncode]
    if status == 2:
        assert outcome == ["ValueError", err[len("option_risk: "):-1]], (what, err)
    else:
        # An internal failure: never taken for a refusal of the input.
        assert status != 0 and outcome[0] in ("RuntimeError", "crashed"), (what, status, outcome)


# The example books, each by the methods that serve it: every figure of the
# command's JSON, bit for bit, from a Book, a dict and a path.
EXAMPLE_REQUESTS = [
    ("straddle", "exact,quadrature,report,delta_normal,delta_gamma", {}),
    ("four_legs", "exact,monte_carlo,quasi_monte_carlo,importance_sampling", {"paths": 4000}),
    ("desks", "exact,monte_carlo", {"paths": 4000, "seed": 11}),
    ("written_options", "all", {"paths": 4000, "panels": 5000}),
    ("two_underlyings", "monte_carlo,delta_normal,delta_gamma,importance_sampling",
     {"paths": 4000, "threads": 2}),
]


@pytest.mark.parametrize("name, methods, settings", EXAMPLE_REQUESTS)
def test_every_form_of_an_example_book_gives_the_commands_doubles(name, methods, settings):
    path = EXAMPLES / f"{name}.json"
    expected = command_results(["--book", str(path), *flags((0.9, 0.99), methods, settings)])
    book = put_risk.Book.of(path)
    for form in (book, json.loads(path.read_text()), path, str(path)):
        got = put_risk.evaluate(form, levels=(0.9, 0.99), methods=methods, **settings)
        assert isinstance(got, put_risk.Results)
        assert got == expected, (name, type(form))
        # A user's script that writes the results as JSON gets the command's.
        assert json.loads(json.dumps(got)) == expected
    # The attributes are the same doubles; NaN where the JSON has null.
    for result, want in zip(got, expected):
        for key in ("level", "quantile", "tce", "tce_error_bound", "tce_standard_error",
                    "quantile_low_95", "quantile_high_95"):
            value = getattr(result, key)
            assert (numpy.isnan(value) if want[key] is None else value == want[key]), \
                (name, key, value, want[key])
        assert (result.method, result.note) == (want["method"], want["note"])
        assert result.contributions == want.get("contributions", [])
        shares = want.get("shares") or []
        keyed = {share.get("id", f"legs[{share['leg']}]"): share for share in shares}
        assert result.shares == {key: share["share"] for key, share in keyed.items()}
        assert result.share_errors == {key: share["standard_error"]
                                       for key, share in keyed.items()
                                       if "standard_error" in share}
        assert result.share_error_bounds == {key: share["error_bound"]
                                             for key, share in keyed.items()
                                             if "error_bound" in share}
        assert bool(result.share_error_bounds) == (result.method == "quadrature" and bool(shares))


def test_a_book_built_of_typed_objects_is_its_dict():
    book = put_risk.Book(
        rate=0.06, horizon="18/12",
        underlyings=[put_risk.Underlying(name="S", spot=100, drift=0.06, vol=0.15)],
        legs=[put_risk.Leg(type="put", strike=110, expiry=2, quantity=-1, id="p110"),
              put_risk.Leg(type="stock", quantity=0.25, group="hedge")])
    document = book.to_dict()
    assert document["legs"] == [
        {"type": "put", "strike": 110, "expiry": 2, "quantity": -1, "id": "p110"},
        {"type": "stock", "quantity": 0.25, "group": "hedge"}]
    expected = command_results(["--book", "-", "--method", "exact,monte_carlo", "--paths",
                                 "3000"], json.dumps(document))
    got = put_risk.evaluate(book, methods=("exact", "monte_carlo"), paths=3000)
    assert got == expected
    assert set(got[0].shares) == {"p110", "legs[1]"}
    assert put_risk.Book.of(document) == book
    # A result keeps its dict's and its attributes' values through a pickle.
    import pickle
    again = pickle.loads(pickle.dumps(got))
    assert again == expected and type(again[1]) is put_risk.Result
    assert again[1].share_errors == got[1].share_errors


# Books given as a put_risk.Book, a dict (some with what JSON's numbers hold
# and 64 bits do not), or a JSON text that is no object: what the command
# makes of the same text on its standard input, figures or message.
BOOKS_IN_ANY_FORM = [
    lambda: put_risk.Book(rate=0.05, horizon=0.25,
                          underlyings=[put_risk.Underlying(name="S", spot=100, drift=0.07,
                                                           vol=0.25)],
                          legs=[put_risk.Leg(type="put", strike=-5, expiry=1, quantity=-1)]),
    lambda: with_leg(REPORT_PUT, 0, strike=10 ** 400),
    lambda: with_leg(REPORT_PUT, 0, strike=2 ** 64),
    lambda: with_leg(REPORT_PUT, 0, quantity=-(2 ** 63) - 1),
    lambda: dict(REPORT_PUT, rate=json.loads(deep_nested(20))["rate"]),
    lambda: dict(REPORT_PUT, name=[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]),
    lambda: dict(REPORT_PUT, legs=[{"type": "put", 1: 2}]),
    lambda: "[1, 2]",
    lambda: ' [{"rate": 1}]',
    lambda: [REPORT_PUT],
]


@pytest.mark.parametrize("make", BOOKS_IN_ANY_FORM)
def test_a_book_in_any_form_reads_as_the_commands_text(make):
    try:
        book = make()
    except ValueError as error:
        # The Book refused itself when made: the command's message for its dict.
        status, out, err = run_command(["--book", "-"], json.dumps(
            {"rate": 0.05, "horizon": 0.25,
             "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25,
                              "dividend": 0}],
             "legs": [{"type": "put", "strike": -5, "expiry": 1, "quantity": -1}]}))
        assert (status, str(error)) == (2, err[len("option_risk: "):-1])
        return
    text = book if isinstance(book, str) else json.dumps(book)
    status, out, err = run_command(["--book", "-", "--method", "exact", "--format", "json"],
                                   text)
    if status == 0:
        assert put_risk.evaluate(book) == json.loads(out)["results"], text[:80]
        return
    assert (status, out) == (2, ""), text[:80]
    with pytest.raises(ValueError) as raised:
        put_risk.evaluate(book)
    assert str(raised.value) == err[len("option_risk: "):-1]


# A setting as Python gives it, and as the command's flag: the same figures,
# or the same refusal.
SETTINGS = [
    ({"paths": 3000.0}, ["--paths", "3000"]),
    ({"paths": "3e3"}, ["--paths", "3e3"]),
    ({"paths": numpy.int64(3000)}, ["--paths", "3000"]),
    ({"paths": 2 ** 28 + 1}, ["--paths", str(2 ** 28 + 1)]),
    ({"paths": 3000.5}, ["--paths", "3000.5"]),
    ({"paths": 1e300}, ["--paths", "1e+300"]),
    ({"seed": 2 ** 64 - 1}, ["--seed", str(2 ** 64 - 1)]),
    ({"seed": str(2 ** 64 - 1)}, ["--seed", str(2 ** 64 - 1)]),
    ({"seed": "18446744073709551615.0"}, ["--seed", "18446744073709551615.0"]),
    ({"paths": "3000.0000000000001"}, ["--paths", "3000.0000000000001"]),
    ({"seed": 2 ** 64}, ["--seed", str(2 ** 64)]),
    ({"seed": -1}, ["--seed", "-1"]),
    ({"seed": 2.0 ** 64}, ["--seed", "1.8446744073709552e+19"]),
    ({"threads": 1025}, ["--threads", "1025"]),
    ({"threads": 1024.0}, ["--threads", "1024"]),
    ({"panels": 2 ** 31}, ["--panels", str(2 ** 31)]),
    ({"far": 10 ** 400}, ["--far", "1" + "0" * 400]),
    ({"far": "1/2"}, ["--far", "1/2"]),
    ({"far": 0.5}, ["--far", "0.5"]),
]


@pytest.mark.parametrize("settings, args", SETTINGS)
def test_a_setting_reads_as_the_commands_flag(example, settings, args):
    book = example("four_legs")
    methods = ["--method", "monte_carlo,report", "--level", "0.99"]
    status, out, err = run_command(["--book", "-", *methods, *args, "--format", "json"],
                                   json.dumps(book))
    if status == 0:
        got = put_risk.evaluate(book, methods="monte_carlo,report", **settings)
        assert got == json.loads(out)["results"], settings
    else:
        assert status == 2
        with pytest.raises(ValueError) as raised:
            put_risk.evaluate(book, methods="monte_carlo,report", **settings)
        assert str(raised.value) == err[len("option_risk: "):-1], settings


def test_results_as_a_numpy_record_per_result(example):
    results = put_risk.evaluate(example("four_legs"), levels=(0.99, 0.9),
                                methods=("exact", "quadrature", "monte_carlo"), paths=2000)
    table = results.to_numpy()
    assert table.shape == (6,)
    assert list(table["method"]) == [result["method"] for result in results]
    for name in ("level", "quantile", "tce", "tce_error_bound", "tce_standard_error",
                 "quantile_low_95", "quantile_high_95"):
        assert table[name].dtype == numpy.float64
        numpy.testing.assert_array_equal(table[name], [getattr(r, name) for r in results],
                                         err_msg=name)
    assert list(results.to_columns()) == list(put_risk.RESULT_KEYS)


def test_evaluate_lets_other_threads_run_while_it_computes(example):
    book = put_risk.Book.of(example("four_legs"))
    done = threading.Event()

    def work():
        put_risk.evaluate(book, methods="monte_carlo", paths=2 ** 23)
        done.set()

    thread = threading.Thread(target=work)
    thread.start()
    # This thread counts while the other is inside the engine: were the GIL
    # held there, the count would stand still until the call returned.
    counted = 0
    while not done.is_set():
        counted += 1
        if counted == 100000:
            break
    thread.join()
    assert counted == 100000


# The historical methods on the example's indices' closes.
HISTORY = EXAMPLES.parent.parent / "data" / "eustockmarkets.csv"


def one_day(book):
    return dict(book, horizon="1/252")


# horizon, settings (as evaluate's keywords; the command's flags alike):
# each compared with `option_risk --format json` to the bit, backtests too.
HISTORY_REQUESTS = [
    (None, {}),
    (None, {"filter": "garch", "window": 1000}),
    ("1/252", {"backtest": True, "filter": "ewma", "lambda_": 0.97, "window": 500}),
    ("1/252", {"backtest": True, "filter": "garch"}),
    ("1/252", {"backtest": True, "filter": "garch", "refit": 5}),
]


def history_flags(settings):
    args = []
    for name, value in settings.items():
        flag = "--" + name.rstrip("_")
        args += [flag] if value is True else [flag, str(value)]
    return args


@pytest.mark.parametrize("horizon, settings", HISTORY_REQUESTS)
def test_the_historical_methods_give_the_commands_json_to_the_bit(example, horizon, settings):
    book = example("european_indices")
    if horizon:
        book = dict(book, horizon=horizon)
    methods = ("historical", "filtered_historical")
    expected = command_results(["--book", "-", "--history", str(HISTORY),
                                "--level", "0.99,0.975", "--method", ",".join(methods),
                                *history_flags(settings)], json.dumps(book))
    got = put_risk.evaluate(book, (0.99, 0.975), methods, history=HISTORY, **settings)
    assert got == expected
    assert all(("backtest" in result) == bool(settings.get("backtest")) for result in got)
    for result in got:
        if "backtest" in result:
            assert list(result) == list(expected[got.index(result)])
            assert result["backtest"]["days"] > 0


def test_a_data_frame_and_a_text_give_what_the_file_gives(example):
    pandas = pytest.importorskip("pandas")
    book = one_day(example("european_indices"))
    from_file = put_risk.evaluate(book, 0.99, "historical,filtered_historical",
                                  history=str(HISTORY), backtest=True)
    text = HISTORY.read_text()
    frame = pandas.read_csv(HISTORY)
    by_index = pandas.read_csv(HISTORY, index_col="date", parse_dates=True)
    for history in (text, frame, by_index):
        assert put_risk.evaluate(book, 0.99, "historical,filtered_historical", history=history,
                                 backtest=True) == from_file


# fit()'s methods and settings (the command's flags alike), and the filter
# that the fit then takes: the history's where filtered_historical is among
# the methods (ewma unless given), else none. The reference is the command's
# --fit file for the same history and book.
FITS = [
    ({}, None),
    ({"filter": "garch"}, None),
    ({"methods": "historical", "filter": "ewma"}, None),
    ({"methods": "filtered_historical"}, "ewma"),
    ({"methods": ("historical", "filtered_historical"), "filter": "garch"}, "garch"),
    ({"methods": "filtered_historical", "filter": "ewma", "lambda_": 0.97}, "ewma"),
]


@pytest.mark.parametrize("settings, taken", FITS)
def test_the_fit_is_the_commands_fit_file(example, tmp_path, settings, taken):
    book = example("european_indices")
    methods = settings.get("methods")
    flags_ = history_flags({k: v for k, v in settings.items() if k != "methods"})
    if methods is not None:
        flags_ += ["--method", methods if isinstance(methods, str) else ",".join(methods)]
    path = tmp_path / "fitted.json"
    status, _, err = run_command(["--book", "-", "--history", str(HISTORY), "--fit", str(path),
                                  "--fit-drift", *flags_], json.dumps(book))
    assert status == 0, err
    want = json.loads(path.read_text())
    got = put_risk.fit(book, HISTORY, fit_drift=True, **settings)
    assert got == want, (settings, flags_)
    assert all(("garch" in u) == (taken == "garch") for u in got["underlyings"]), settings
    # The filter changes every vol: EWMA's forecast against the sample
    # variance's, the same history.
    plain = put_risk.fit(book, HISTORY, fit_drift=True)
    assert (got["underlyings"] == plain["underlyings"]) == (taken is None), settings
    assert (put_risk.evaluate(put_risk.Book.of(got), 0.99, "exact,delta_normal")
            == put_risk.evaluate(got, 0.99, "exact,delta_normal")), settings


def test_the_fit_without_a_history_is_refused_as_the_command_refuses_it(example, tmp_path):
    book = example("european_indices")
    status, out, err = run_command(["--book", "-", "--fit", str(tmp_path / "fitted.json")],
                                   json.dumps(book))
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    with pytest.raises(ValueError) as raised:
        put_risk.fit(book, None)
    assert str(raised.value) == err[len("option_risk: "):-1]


# The history as written, the settings and the command's flags alike: each
# refusal is the command's line.
BAD_HISTORIES = [
    ("date,DAX,SMI,CAC,FTSE\n2024-01-02,1,1,1,1\n2024-01-02,1,1,1,1\n", {}),
    ("date,DAX,SMI,CAC,FTSE\n2024-01-02,1,1,1,1\n2024-01-03,1,-1,1,1\n", {}),
    ("date,DAX,SMI,CAC\n2024-01-02,1,1,1\n2024-01-03,1,1,1\n", {}),
    (None, {"window": 0}),
    (None, {"filter": "arch"}),
    (None, {"filter": "garch", "lambda_": 0.9}),
    (None, {"backtest": True}),
    (None, {"filter": "garch", "refit": 5}),
    (None, {"filter": "ewma", "refit": 5}),
]


# Settings on the market's history without one, and the methods that need
# it (evaluate's methods, the command's --method): each refusal is the
# command's line.
WITHOUT_HISTORY = [
    ("historical", {}),
    (("exact", "filtered_historical"), {}),
    ("exact", {"window": 100}),
    ("exact", {"filter": "garch"}),
    ("exact", {"lambda_": 0.9}),
    ("exact", {"refit": 5}),
    ("exact", {"backtest": True}),
    ("exact", {"window": 100, "refit": 5, "backtest": True}),
]


@pytest.mark.parametrize("methods, settings", WITHOUT_HISTORY)
def test_a_setting_without_a_history_raises_the_commands_message(example, methods, settings):
    book = example("european_indices")
    listed = methods if isinstance(methods, str) else ",".join(methods)
    status, out, err = run_command(["--book", "-", "--method", listed, *history_flags(settings)],
                                   json.dumps(book))
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    with pytest.raises(ValueError) as raised:
        put_risk.evaluate(book, 0.99, methods, **settings)
    assert str(raised.value) == err[len("option_risk: "):-1]
    # backtest=False is no backtest asked for.
    if settings == {"backtest": True}:
        assert put_risk.evaluate(book, 0.99, methods, backtest=False)


@pytest.mark.parametrize("written, settings", BAD_HISTORIES)
def test_a_refused_history_raises_the_commands_message(example, tmp_path, written, settings):
    book = example("european_indices")
    path = HISTORY
    if written is not None:
        path = tmp_path / "history.csv"
        path.write_text(written)
    status, out, err = run_command(["--book", "-", "--history", str(path), "--method",
                                    "historical", *history_flags(settings)], json.dumps(book))
    assert (status, out) == (2, "") and err.count("\n") == 1, err
    with pytest.raises(ValueError) as raised:
        put_risk.evaluate(book, 0.99, "historical", history=path, **settings)
    assert str(raised.value) == err[len("option_risk: "):-1]
    if written is not None:
        assert ":2:" in str(raised.value) or "line" in str(raised.value), str(raised.value)
