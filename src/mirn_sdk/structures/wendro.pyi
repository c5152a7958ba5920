import queue
from typing import Any, Callable, List, Optional, SupportsFloat, SupportsInt

class Wendro(queue.Queue[Any]):
    debug: Any
    logger: Any
    def __init__(self, batch_size: SupportsInt, debug: object = False) -> None: ...
    def put(self, item: Any, block: object = True, timeout: Optional[SupportsFloat] = None) -> None: ...
    def drain_fast(
        self,
        max_items: SupportsInt,
        *,
        dest_factory: Callable[[List[Any]], Any] = ...,
        adjust_unfinished: object = True,
    ) -> Any: ...
