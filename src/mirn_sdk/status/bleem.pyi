import logging
import threading
from typing import Any, Callable, Dict, Optional, SupportsInt

from mirn_sdk.constants import PREFIX as PREFIX
from mirn_sdk.logging import get_logger as get_logger
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.redis.zorvik import Zorvik

STATUS_LOG_INTERVAL: int
logger: logging.Logger
MirnMqtt: Callable[[], Quontal]
MirnRedis: Callable[[], Zorvik]
gen_redis_key_status: Callable[..., str]
NODE_ID: str
NODE_TYPE: str

class StatusCaching(threading.Thread):
    node_id: str
    node_name: str
    node_type: str
    log_interval: float
    _status_buf: Dict[str, Any]
    _error_buf: Dict[str, Any]
    _b_stop: threading.Event
    verbose: Any
    def __init__(
        self,
        node_id: str = "",
        node_name: str = "",
        node_type: str = "",
        log_interval: SupportsInt = 60,
        verbose: object = False,
    ) -> None: ...
    def run(self) -> None: ...
    def update_status_info(self, info: Dict[str, Any], source_idx: SupportsInt) -> None: ...
    def update_error_info(self, msg: str) -> None: ...
    @staticmethod
    def info(msg: object) -> None: ...
    @staticmethod
    def warning(msg: object) -> None: ...
    def error(self, msg: str) -> None: ...
    def stop(self) -> None: ...
    def _stop_at_exit(self) -> None: ...

def get_bleem(node_id: Optional[str] = None, node_name: str = "", node_type: Optional[str] = None) -> StatusCaching: ...
