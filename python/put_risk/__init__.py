"""The two tail figures of a book of European options and stock on one
underlying, by the engine of the option_risk command, to its bits:

  quantile  the change of value at probability 1 - level, negative for a
            loss: minus it is the value at risk (VaR) at the level;
  tce       the tail conditional expectation, the mean loss over the worst
            1 - level of outcomes, positive for a loss: the expected
            shortfall (ES, or CVaR).

A book is a dict in the book file's schema,

    {"rate": 0.05, "horizon": 0.25,
     "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25,
                      "dividend": 0}],
     "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
              {"type": "call", "strike": 100, "expiry": 1, "quantity": -1},
              {"type": "stock", "quantity": 0.5}]}

(times in years, a quantity negative for written or short), or its JSON
text, or the path of a file that holds it.
"""

from __future__ import annotations

import os
from typing import (TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple,
                    Union)

from . import _engine

# NumPy for scan() and to_columns(), where pybind11 takes the arrays, and
# pandas for to_pandas() alone; evaluate() runs without either.
if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import pandas

__all__ = ["evaluate", "scan", "to_columns", "to_pandas", "RESULT_KEYS"]

Book = Union[Mapping[str, Any], str, os.PathLike]

# One result, as the command's JSON writes it: null as None.
Result = Dict[str, Optional[Union[float, str, List[float]]]]

# The keys of a result in the order the command's JSON writes them.
RESULT_KEYS = ("contributions", "level", "method", "note", "quantile", "quantile_high_95",
               "quantile_low_95", "shares", "tce", "tce_error_bound", "tce_standard_error")


def evaluate(book: Book, levels: Union[float, Iterable[float], str] = (0.99,),
             methods: Union[Iterable[str], str] = ("exact",),
             **settings: Union[int, float]) -> List[Result]:
    """The figures of `book` at each level by each method.

    One dict per level and method, in that order, with the keys and the
    values of the results of `option_risk --book FILE --format json` for the
    same request (the same doubles), the keys in the order that JSON writes
    them (RESULT_KEYS): contributions (exact: each leg's share of the TCE, in
    leg order; the key only where the method gives them), level, method,
    note (why a figure is missing), quantile, quantile_high_95 and
    quantile_low_95 (monte_carlo), shares (each leg's share of the TCE:
    a list of {leg, id, group, share, standard_error} as the method gives
    them), tce, tce_error_bound (quadrature) and
    tce_standard_error (the simulations); None where the command writes
    null. to_pandas() and to_columns() make a table of them.

    book      a dict in the book file's schema, its JSON text, or a path;
    levels    confidence levels, each in (0, 1): 0.99 is the worst 1 %; a
              list, a number alone, or the command's text ("0.99,0.975");
    methods   among exact, quadrature, report, monte_carlo, delta_normal,
              delta_gamma, quasi_monte_carlo and importance_sampling, or
              "all": a list, or one name or the command's text
              ("exact,quadrature");
    settings  paths=1000000 and seed=20261221 (the simulations),
              panels=1000000 and far=10000 (report), threads=0 (the
              simulations of several underlyings and the replicated ones:
              0 for all the machine's), as the command's flags.

    Raises ValueError with the command's message for every input it refuses
    (the text it prints after its name; a book given as a dict or as JSON
    text is named "-", as the command names its standard input), and for an
    empty book string; TypeError for a setting it does not have; and
    RuntimeError where the computation itself fails. Ctrl-C raises
    KeyboardInterrupt in a simulation between its blocks of scenarios: of
    several underlyings, by replicates (quasi_monte_carlo,
    importance_sampling), or monte_carlo on one underlying (though not in
    the sort of its sample that follows its draws).
    """
    results = _engine.evaluate(_book(book), levels, methods, **settings)
    return [_in_key_order(result) for result in results]


def scan(book: Book, name: str, values: numpy.typing.ArrayLike, level: Union[float, str] = 0.99,
         method: Union[str, Sequence[str]] = "exact"
         ) -> Union[Tuple[numpy.ndarray, numpy.ndarray],
                    Dict[str, Tuple[numpy.ndarray, numpy.ndarray]]]:
    """The quantiles and the TCEs of `book` with its input `name` set to each
    of `values` in turn.

    For one method named by a string, the pair (quantiles, tces): two
    arrays of the shape of `values`, each figure the same double as
    evaluate() gives at that value (NaN where it gives None). For a list of
    methods, or a string naming several ("exact,quadrature", "all"), a dict
    from each method's name, in the order given, to its pair.

    The work runs without the GIL, so that Python threads, and Dask's
    threads, scan in parallel; Ctrl-C stops it between points (and inside
    a point as evaluate() does) with KeyboardInterrupt.

    book    as for evaluate();
    name    spot, drift, vol, dividend (the underlying's), rate, horizon, or
            level;
    values  numbers, each of them a valid input;
    level   the one confidence level (unused when name is "level");
    method  as for evaluate().

    Raises ValueError with the command's message for a bad input, at the
    first value that is refused.
    """
    figures = _engine.scan(_book(book), name, values, level, method)
    if isinstance(method, str) and len(figures) == 1:
        return next(iter(figures.values()))
    return figures


def to_columns(results: Iterable[Result]) -> Dict[str, numpy.ndarray]:
    """evaluate()'s results as columns of NumPy arrays, one per key of
    RESULT_KEYS that any result has, in that order: float64 for the
    numbers (NaN for None), objects for method, note, contributions and shares
    (None where a result has none)."""
    import numpy

    rows = list(results)
    columns = {}
    for key in RESULT_KEYS:
        if not any(key in row for row in rows):
            continue
        cells = [row.get(key) for row in rows]
        if key in ("method", "note", "contributions", "shares"):
            column = numpy.empty(len(cells), dtype=object)
            column[:] = cells
        else:
            column = numpy.array([numpy.nan if cell is None else cell for cell in cells],
                                 dtype=numpy.float64)
        columns[key] = column
    return columns


def to_pandas(results: Iterable[Result]) -> pandas.DataFrame:
    """evaluate()'s results as a pandas DataFrame: a row per result, the
    columns of to_columns(). Raises ImportError where pandas is not
    installed (Debian's python3-pandas); to_columns() needs NumPy alone."""
    try:
        import pandas
    except ImportError:
        raise ImportError("put_risk.to_pandas needs pandas, which is not installed "
                          "(python3-pandas); put_risk.to_columns gives the same columns as "
                          "NumPy arrays") from None
    return pandas.DataFrame(to_columns(results))


def _in_key_order(result: Result) -> Result:
    ordered = {key: result[key] for key in RESULT_KEYS if key in result}
    ordered.update((key, value) for key, value in result.items() if key not in ordered)
    return ordered


def _book(book: Book) -> Union[Mapping[str, Any], str]:
    if isinstance(book, os.PathLike):
        return os.fspath(book)
    return book
