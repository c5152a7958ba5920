import queue
from typing import Any, Callable, List, Optional, SupportsFloat, SupportsInt, Type, TypeVar, overload

_T = TypeVar("_T")
_R = TypeVar("_R")

# Generic as queue.Queue is: Wendro[np.ndarray] also works at run time (3.9+).
class Wendro(queue.Queue[_T]):
    debug: Any
    logger: Any
    def __init__(self, batch_size: SupportsInt, debug: object = False) -> None: ...
    def put(self, item: _T, block: object = True, timeout: Optional[SupportsFloat] = None) -> None: ...
    @overload
    def drain_fast(
        self,
        max_items: SupportsInt,
        *,
        dest_factory: Type[List[Any]] = ...,
        adjust_unfinished: object = True,
    ) -> List[_T]: ...
    @overload
    def drain_fast(
        self,
        max_items: SupportsInt,
        *,
        dest_factory: Callable[[List[_T]], _R],
        adjust_unfinished: object = True,
    ) -> _R: ...
