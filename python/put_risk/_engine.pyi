"""The engine under the put_risk package; call it through put_risk."""

from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

import numpy
import numpy.typing

class PreparedBook:
    def __init__(self, book: Any) -> None: ...
    def document(self) -> Dict[str, Any]: ...

def evaluate(
    book: Any, levels: Union[float, Iterable[float], str], methods: Union[Iterable[str], str],
    **settings: Union[int, float]
) -> List[Dict[str, Any]]: ...
def scan(
    book: Any, name: str, values: numpy.typing.ArrayLike, level: Union[float, str],
    method: Union[Iterable[str], str]
) -> Dict[str, Tuple[numpy.ndarray, numpy.ndarray]]: ...
def fit(
    book: Any, history: Any, filter: Optional[str], lambda_: Optional[float], fit_drift: bool,
    methods: Union[Iterable[str], str, None]
) -> Dict[str, Any]: ...
def _set_result_types(result: type, results: type) -> None: ...
def _engine_seconds(
    book: Any, levels: Union[float, Iterable[float], str], methods: Union[Iterable[str], str],
    calls: int, **settings: Union[int, float]
) -> float: ...
