"""The two tail figures of a book of European options and stock, by the
engine of the option_risk command, to its bits:

  quantile  the change of value at probability 1 - level, negative for a
            loss: minus it is the value at risk (VaR) at the level;
  tce       the tail conditional expectation, the mean loss over the worst
            1 - level of outcomes, positive for a loss: the expected
            shortfall (ES, or CVaR).

A book is a put_risk.Book,

    book = put_risk.Book(
        rate=0.05, horizon=0.25,
        underlyings=[put_risk.Underlying(name="S", spot=100, drift=0.07, vol=0.25)],
        legs=[put_risk.Leg(type="put", strike=100, expiry=1, quantity=-1),
              put_risk.Leg(type="call", strike=100, expiry=1, quantity=-1),
              put_risk.Leg(type="stock", quantity=0.5)])

or a dict in the book file's schema, whose keys the attributes are named by,

    {"rate": 0.05, "horizon": 0.25,
     "underlyings": [{"name": "S", "spot": 100, "drift": 0.07, "vol": 0.25,
                      "dividend": 0}],
     "legs": [{"type": "put", "strike": 100, "expiry": 1, "quantity": -1},
              {"type": "call", "strike": 100, "expiry": 1, "quantity": -1},
              {"type": "stock", "quantity": 0.5}]}

(times in years, a quantity negative for written or short), or its JSON
text, or the path of a file that holds it. A Book is read and checked once,
when it is made, and holds the engine's request: the way to evaluate one
book many times.
"""

from __future__ import annotations

import dataclasses
import os
from typing import (TYPE_CHECKING, Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple,
                    Union)

from . import _engine

# NumPy for scan(), to_columns() and to_numpy(), where pybind11 takes the
# arrays, and pandas for to_pandas() alone; evaluate() runs without either.
if TYPE_CHECKING:
    import numpy
    import numpy.typing
    import pandas

__all__ = ["Book", "Underlying", "Leg", "Result", "Results", "evaluate", "fit", "scan",
           "to_columns",
           "to_pandas", "to_numpy", "RESULT_KEYS"]

# A time: years, or a fraction such as "10/252".
Time = Union[float, str]


@dataclasses.dataclass(frozen=True)
class Underlying:
    """An underlying of a book: its name, its price today, its drift, volatility
    and continuous dividend yield a year."""
    name: str
    spot: float
    drift: float
    vol: float
    dividend: float = 0

    def to_dict(self) -> Dict[str, Any]:
        """The underlying in the book file's schema."""
        return dataclasses.asdict(self)


@dataclasses.dataclass(frozen=True)
class Leg:
    """A leg of a book: a put, a call or stock ("type"), its quantity (negative
    for written or short), an option's strike and expiry (years, or a
    fraction such as "10/252"); the underlying's name in a book of several,
    and an id (unique in the book) and a group that the results name."""
    type: str
    quantity: float
    strike: Optional[float] = None
    expiry: Optional[Time] = None
    underlying: Optional[str] = None
    id: Optional[str] = None
    group: Optional[str] = None

    def to_dict(self) -> Dict[str, Any]:
        """The leg in the book file's schema."""
        return _without_none(dataclasses.asdict(self))


def _without_none(fields: Dict[str, Any]) -> Dict[str, Any]:
    return {key: value for key, value in fields.items() if value is not None}


@dataclasses.dataclass(frozen=True)
class Book:
    """A book: its riskless rate a year, its risk horizon (years, or a fraction
    such as "10/252"), its underlyings and legs, for several underlyings
    their correlation matrix, and a name.

    Made, it is read and checked as the command reads a book file: a fault
    raises ValueError with the command's message for a book on its
    standard input ("-: legs[0].strike -5: ..."). It cannot be changed
    afterwards (dataclasses.replace makes another). Book.of() reads one
    from a dict, JSON text or a path."""
    rate: float
    horizon: Time
    underlyings: Sequence[Underlying]
    legs: Sequence[Leg]
    correlation: Optional[Sequence[Sequence[float]]] = None
    name: Optional[str] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "underlyings", tuple(self.underlyings))
        object.__setattr__(self, "legs", tuple(self.legs))
        if self.correlation is not None:
            object.__setattr__(self, "correlation",
                               tuple(tuple(row) for row in self.correlation))
        object.__setattr__(self, "_prepared", _engine.PreparedBook(self.to_dict()))

    def to_dict(self) -> Dict[str, Any]:
        """The book in the book file's schema."""
        return _without_none({
            "name": self.name, "rate": self.rate, "horizon": self.horizon,
            "underlyings": [
                u.to_dict() if isinstance(u, Underlying) else u for u in self.underlyings],
            "correlation": None if self.correlation is None
            else [list(row) for row in self.correlation],
            "legs": [leg.to_dict() if isinstance(leg, Leg) else leg for leg in self.legs]})

    @classmethod
    def of(cls, book: Union[Book, Mapping[str, Any], str, os.PathLike]) -> Book:
        """The Book of a dict in the book file's schema, its JSON text or a
        path, read by the command's reader (its checks and messages); a
        fitted underlying's `garch` parameters are left aside, as the
        reader leaves them."""
        if isinstance(book, Book):
            return book
        document = _engine.PreparedBook(_book(book)).document()
        return cls(rate=document["rate"], horizon=document["horizon"],
                   underlyings=[Underlying(**{k: v for k, v in u.items() if k != "garch"})
                                for u in document["underlyings"]],
                   legs=[Leg(**leg) for leg in document["legs"]],
                   correlation=document.get("correlation"), name=document.get("name"))


BookLike = Union[Book, Mapping[str, Any], str, os.PathLike]

def _number(value: Optional[float]) -> float:
    return float("nan") if value is None else value


def _figure(key: str, doc: str) -> property:
    return property(lambda self: _number(self.get(key)), doc=doc)


class Result(dict):
    """One level's figures by one method: a dict with the keys and values of
    a result of the command's JSON (null as None; see evaluate()), and the
    same figures as attributes, floats, NaN where the dict has None."""
    __slots__ = ()

    level = property(lambda self: self["level"], doc="The confidence level.")
    method = property(lambda self: self["method"], doc="The method's name.")
    note = property(lambda self: self["note"], doc="Why a figure is missing, or None.")
    quantile = _figure("quantile", "The change of value at probability 1 - level.")
    tce = _figure("tce", "The tail conditional expectation, positive for a loss.")
    tce_error_bound = _figure("tce_error_bound", "quadrature's bound on the TCE's error.")
    tce_standard_error = _figure("tce_standard_error",
                                 "A simulation's standard error of its TCE.")
    quantile_low_95 = _figure("quantile_low_95",
                              "monte_carlo: the low end of the quantile's 95 % interval.")
    quantile_high_95 = _figure("quantile_high_95",
                               "monte_carlo: the high end of the quantile's 95 % interval.")

    @property
    def contributions(self) -> List[float]:
        """exact: each leg's share of the TCE in leg order (empty where the
        method gives none)."""
        return [_number(value) for value in self.get("contributions", ())]

    @property
    def shares(self) -> Dict[str, float]:
        """Each leg's share of the TCE, keyed by its id, or legs[n] for a
        leg without one (n its place in the book's legs); empty where the
        method gives none."""
        return {_leg_key(share): _number(share["share"]) for share in self.get("shares") or ()}

    @property
    def share_errors(self) -> Dict[str, float]:
        """monte_carlo: the standard error of each leg's share, keyed as
        shares."""
        return {_leg_key(share): _number(share["standard_error"])
                for share in self.get("shares") or () if "standard_error" in share}

    @property
    def share_error_bounds(self) -> Dict[str, float]:
        """quadrature: the stated bound on the error of each leg's share,
        keyed as shares."""
        return {_leg_key(share): _number(share["error_bound"])
                for share in self.get("shares") or () if "error_bound" in share}

    def __repr__(self) -> str:
        return f"Result({dict.__repr__(self)})"

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Result, (dict(self),))


def _leg_key(share: Mapping[str, Any]) -> str:
    return share["id"] if "id" in share else f"legs[{share['leg']}]"


# The keys of a result in the order the command's JSON writes them.
RESULT_KEYS = ("contributions", "level", "method", "note", "quantile", "quantile_high_95",
               "quantile_low_95", "shares", "tce", "tce_error_bound", "tce_standard_error")


class Results(list):
    """evaluate()'s results, a list of Result, with its tables."""

    def to_columns(self) -> Dict[str, numpy.ndarray]:
        """As put_risk.to_columns(self)."""
        return to_columns(self)

    def to_pandas(self) -> pandas.DataFrame:
        """As put_risk.to_pandas(self)."""
        return to_pandas(self)

    def to_numpy(self) -> numpy.ndarray:
        """As put_risk.to_numpy(self)."""
        return to_numpy(self)


_engine._set_result_types(Result, Results)


def evaluate(book: BookLike, levels: Union[float, Iterable[float], str] = (0.99,),
             methods: Union[Iterable[str], str] = ("exact",),
             **settings: Union[int, float]) -> Results:
    """The figures of `book` at each level by each method.

    A Result per level and method, in that order. Each is a mapping with
    the keys and the values of a result of `option_risk --book FILE --format
    json` for the same request (the same doubles), the keys in the order
    that JSON writes them (RESULT_KEYS): contributions (exact: each leg's
    share of the TCE, in leg order; the key only where the method gives
    them), level, method, note (why a figure is missing), quantile,
    quantile_high_95 and quantile_low_95 (monte_carlo), shares (each leg's
    share of the TCE: a list of {error_bound, group, id, leg, share,
    standard_error} as the method gives them), tce, tce_error_bound (quadrature) and
    tce_standard_error (the simulations); None where the command writes
    null. r == dict compares it with that JSON's dict, and r.to_dict()
    gives it.

    Its attributes are the same figures as floats, NaN where the mapping
    has None: level, method, quantile, tce, tce_error_bound,
    tce_standard_error, quantile_low_95, quantile_high_95, note (None where
    there is none), contributions, and shares, share_errors and
    share_error_bounds, dicts from each leg's id (or "legs[n]" for a leg
    without one) to its share of the TCE, that share's standard error (the
    simulations) and its stated error bound (quadrature).

    The list is a Results: its to_pandas(), to_numpy() and to_columns()
    make a table of it.

    book      a Book, a dict in the book file's schema, its JSON text, or a
              path; a Book is read once, when it is made, and so evaluates
              fastest;
    levels    confidence levels, each in (0, 1): 0.99 is the worst 1 %; a
              list, a number alone, or the command's text ("0.99,0.975");
    methods   among exact, quadrature, report, monte_carlo, delta_normal,
              delta_gamma, quasi_monte_carlo and importance_sampling, or
              "all": a list, or one name or the command's text
              ("exact,quadrature");
    settings  paths=1000000 and seed=20261221 (the simulations),
              panels=1000000 and far=10000 (report), threads=0 (the
              simulations of several underlyings and the replicated ones:
              0 for all the machine's), as the command's flags; and for
              the methods historical and filtered_historical, history=
              (a path, the history file's CSV text, or a pandas.DataFrame
              with a `date` column or a date index and a column of daily
              closes per underlying), window=, filter="ewma" or "garch",
              lambda_= (EWMA's), backtest=True and refit= (a backtest's
              GARCH refitted every so many days, 20 unless given), as
              --history, --window, --filter, --lambda, --backtest and
              --refit. With backtest,
              each historical result carries the command's `backtest`
              object (days, exceptions, kupiec, binomial_p_value,
              christoffersen, traffic_light, es_test) as a dict.

    Raises ValueError with the command's message for every input it refuses
    (the text it prints after its name; a book given as a Book, a dict or as
    JSON text is named "-", as the command names its standard input), and
    for an empty book string; TypeError for a setting it does not have; and
    RuntimeError where the computation itself fails. The figures are
    computed without the GIL, so that Python threads evaluate in parallel.
    Ctrl-C raises KeyboardInterrupt in a simulation between its blocks of
    scenarios: of several underlyings, by replicates (quasi_monte_carlo,
    importance_sampling), or monte_carlo on one underlying (though not in
    the sort of its sample that follows its draws).
    """
    if "history" in settings:
        settings["history"] = _history(settings["history"])
    return _engine.evaluate(_book(book), levels, methods, **settings)


def fit(book: BookLike, history: Any, filter: Optional[str] = None,
        lambda_: Optional[float] = None, fit_drift: bool = False,
        methods: Union[Iterable[str], str, None] = None) -> Dict[str, Any]:
    """The book with its underlyings fitted from the history, as a dict: the
    file that `option_risk --fit` writes for the same methods and settings,
    json.loads'd (Book.of() takes it).

    history   as evaluate()'s history=;
    methods   as evaluate()'s (None: the book's default ones): the
              filter's fit where filtered_historical is among them, else
              the sample variance of the daily log returns, as the
              command's --method;
    filter    "ewma" (unless given) or "garch" (each underlying then
              carries its `garch` parameters), as --filter;
    lambda_   EWMA's, 0.94 unless given;
    fit_drift the drift fitted too, else 0.

    Raises ValueError with the command's message where it refuses the
    history (a bad file: its line and field).
    """
    return _engine.fit(_book(book), _history(history), filter, lambda_, fit_drift, methods)


def _history(history: Any) -> Any:
    """A history as the engine takes it: a path or the file's CSV text."""
    if isinstance(history, os.PathLike):
        return os.fspath(history)
    if hasattr(history, "to_csv") and hasattr(history, "columns"):
        frame = history if "date" in history.columns else history.rename_axis("date").reset_index()
        if hasattr(frame["date"], "dt"):
            frame = frame.assign(date=frame["date"].dt.strftime("%Y-%m-%d"))
        return frame.to_csv(index=False, lineterminator="\n", float_format=repr)
    return history


def scan(book: BookLike, name: str, values: numpy.typing.ArrayLike, level: Union[float, str] = 0.99,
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


def to_numpy(results: Iterable[Result]) -> numpy.ndarray:
    """evaluate()'s results as a NumPy structured array, a record per result:
    its level, method and figures (float64, NaN where the result has
    None)."""
    import numpy

    numbers = ("level", "quantile", "tce", "tce_error_bound", "tce_standard_error",
               "quantile_low_95", "quantile_high_95")
    rows = list(results)
    width = max([len(row["method"]) for row in rows] + [1])
    table = numpy.empty(len(rows), dtype=[("method", f"U{width}")]
                        + [(name, numpy.float64) for name in numbers])
    for i, row in enumerate(rows):
        table[i] = (row["method"], *(getattr(row, name) for name in numbers))
    return table


def _book(book: BookLike) -> Any:
    if isinstance(book, Book):
        return book._prepared  # type: ignore[attr-defined]
    if isinstance(book, os.PathLike):
        return os.fspath(book)
    return book
