import logging
from typing import Any, Dict, List, Set, SupportsInt

logger: logging.Logger

NodeRecord = Dict[str, Any]
DownstreamEntry = Dict[str, Any]

class TrimboManager:
    zorvik: Any
    nodered_flow: Any
    node_config: NodeRecord
    redis_out_key: str
    _keys_cleared: bool
    def __init__(self, zorvik: Any, nodered_flow: Any, node_config: NodeRecord, redis_out_key: str) -> None: ...
    def _discover_downstream_nodes(self, node: NodeRecord, visited: Set[Any]) -> List[DownstreamEntry]: ...
    def _collect_stream_redis_keys(self) -> List[str]: ...
    def clear_stream_keys(self, max_ports: SupportsInt = 10) -> bool: ...
    def reset_cleanup_flag(self) -> None: ...

def clear_stream_redis_keys(
    zorvik: Any, nodered_flow: Any, node_config: NodeRecord, redis_out_key: str, max_ports: SupportsInt = 10
) -> bool: ...
