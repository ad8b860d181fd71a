"""The engine under the put_risk package; call it through put_risk."""

from typing import Any, Dict, Iterable, List, Tuple, Union

import numpy
import numpy.typing

def evaluate(
    book: Any, levels: Union[float, Iterable[float], str], methods: Union[Iterable[str], str],
    **settings: Union[int, float]
) -> List[Dict[str, Any]]: ...
def scan(
    book: Any, name: str, values: numpy.typing.ArrayLike, level: Union[float, str],
    method: Union[Iterable[str], str]
) -> Dict[str, Tuple[numpy.ndarray, numpy.ndarray]]: ...
