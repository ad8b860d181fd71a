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
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from . import _engine

# NumPy for scan() alone, where pybind11 takes the arrays; evaluate() runs
# without it.
if TYPE_CHECKING:
    import numpy
    import numpy.typing

__all__ = ["evaluate", "scan"]

Book = Union[Mapping[str, Any], str, os.PathLike]

# One result, as the command's JSON writes it: null as None.
Result = Dict[str, Optional[Union[float, str, List[float]]]]


def evaluate(book: Book, levels: Iterable[float] = (0.99,),
             methods: Union[Iterable[str], str] = ("exact",),
             **settings: Union[int, float]) -> List[Result]:
    """The figures of `book` at each level by each method.

    One dict per level and method, in that order, with the keys and the
    values of the results of `option_risk --book FILE --format json` for the
    same request (the same doubles): level, method, quantile, tce,
    tce_error_bound (quadrature), tce_standard_error, quantile_low_95 and
    quantile_high_95 (monte_carlo), note (why a figure is missing), and
    contributions (exact: each leg's share of the TCE, in leg order); None
    where the command writes null.

    book      a dict in the book file's schema, its JSON text, or a path;
    levels    confidence levels, each in (0, 1): 0.99 is the worst 1 %;
    methods   among exact, quadrature, report, monte_carlo, delta_normal,
              delta_gamma, quasi_monte_carlo and importance_sampling, or
              "all";
    settings  paths=1000000 and seed=20261221 (the simulations),
              panels=1000000 and far=10000 (report), threads=0 (the
              simulations of several underlyings and the replicated ones:
              0 for all the machine's), as the command's flags.

    Raises ValueError with the command's message for a bad input (the text
    it prints after its name; a book given as a dict or as JSON text is
    named "-", as the command names its standard input), and TypeError for
    a setting it does not have.
    """
    return _engine.evaluate(_book(book), levels, methods, **settings)


def scan(book: Book, name: str, values: numpy.typing.ArrayLike, level: float = 0.99,
         method: str = "exact") -> Tuple[numpy.ndarray, numpy.ndarray]:
    """The quantiles and the TCEs of `book` with its input `name` set to each
    of `values` in turn.

    Two arrays of the shape of `values`, each figure the same double as
    evaluate() gives at that value. The work runs without the GIL, so that
    Python threads, and Dask's threads, scan in parallel.

    book    as for evaluate();
    name    spot, drift, vol, dividend (the underlying's), rate, horizon, or
            level;
    values  numbers, each of them a valid input;
    level   the confidence level (unused when name is "level");
    method  one method, as for evaluate().

    Raises ValueError with the command's message for a bad input, at the
    first value that is refused.
    """
    return _engine.scan(_book(book), name, values, level, method)


def _book(book: Book) -> Union[Mapping[str, Any], str]:
    if isinstance(book, os.PathLike):
        return os.fspath(book)
    return book
