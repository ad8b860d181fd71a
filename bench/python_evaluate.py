"""put_risk.evaluate's time per call beside the engine's own for the same
request: the cost of the Python module around the figures.

    PYTHONPATH=build/test/python python3 bench/python_evaluate.py [BOOK.json]

Each form of the book (a put_risk.Book, a dict, the path of the file) is
timed over many calls in this one process, as the median of several rounds,
beside the engine's own seconds for the request read beforehand
(put_risk._engine._engine_seconds, the same rounds interleaved); the ratio
is the call's time over the engine's. The book is docs/examples/four_legs.json
unless another is named. The loop of single calls is also timed against one
scan over the same values.
"""

import json
import pathlib
import statistics
import sys
import time

import numpy

import put_risk
from put_risk import _engine

ROOT = pathlib.Path(__file__).resolve().parent.parent


def per_call(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs/examples/four_legs.json"
    document = json.loads(path.read_text())
    book = put_risk.Book.of(document)
    calls, rounds = 20000, 7
    forms = {"Book": book, "dict": document, "path": str(path)}
    times = {name: [] for name in ["engine", *forms]}
    for _ in range(rounds):
        times["engine"].append(_engine._engine_seconds(book._prepared, (0.99,), ("exact",),
                                                       calls))
        for name, form in forms.items():
            times[name].append(per_call(lambda: put_risk.evaluate(form), calls))
    engine = statistics.median(times["engine"])
    print(f"book {path.name}, level 0.99, exact: median of {rounds} rounds of {calls} calls")
    print(f"{'engine alone':14s} {engine * 1e6:8.2f} us")
    for name in forms:
        took = statistics.median(times[name])
        print(f"{'evaluate(' + name + ')':14s} {took * 1e6:8.2f} us  {took / engine:5.2f} x the "
              f"engine's")

    # A user's loop of evaluate over 10,000 vols against one scan of them.
    vols = numpy.linspace(0.1, 0.5, 10000)
    start = time.perf_counter()
    put_risk.scan(book, "vol", vols)
    scanned = time.perf_counter() - start
    start = time.perf_counter()
    for vol in vols:
        changed = json.loads(json.dumps(document))
        changed["underlyings"][0]["vol"] = float(vol)
        put_risk.evaluate(changed)
    looped = time.perf_counter() - start
    print(f"10,000 vols: scan {scanned:.3f} s, a loop of evaluate on dicts {looped:.3f} s "
          f"({looped / scanned:.2f} x)")


if __name__ == "__main__":
    main()
