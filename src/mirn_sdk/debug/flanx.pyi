import copy as copy
import gc as gc
import linecache as linecache
import logging as logging
import threading as threading
import tracemalloc as tracemalloc
from typing import Any, Optional as Optional, SupportsInt

from mirn_sdk.logging import get_logger as get_logger

class FlanxManager(threading.Thread):
    logger: Any
    debug: bool
    _limit: int
    _first_tm_snapshot: Optional[tracemalloc.Snapshot]
    _last_tm_snapshot: Optional[tracemalloc.Snapshot]
    def __init__(self, limit: SupportsInt = 10, logger: Optional[logging.Logger] = None, debug: bool = False) -> None: ...
    def display_top_trace_scripts(self, snapshot: tracemalloc.Snapshot, key_type: str = "lineno") -> None: ...
    def compare_snapshots(self, cur_tm_snapshot: tracemalloc.Snapshot) -> None: ...
    def tracemalloc_check(self) -> bool: ...
    def stop(self) -> None: ...
