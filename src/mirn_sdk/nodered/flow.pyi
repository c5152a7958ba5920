import logging
from typing import Any, Dict, List, Optional, SupportsInt, Tuple

NODE_ID: str
NODE_TYPE: str
Module: type
NODE_RED_HOST: str
RETRY_INTERVAL: int
REQUEST_TIMEOUT: int
logger: logging.Logger

_NodeRecord = Dict[str, Any]
_Neighbour = Dict[str, Any]

class FlowAPIWrapper:
    url: str
    _nodes: Dict[str, _NodeRecord]
    _visited_node_ids: List[str]
    node_id: str
    node_type: str
    def __init__(
        self,
        host: str = ...,
        port: Optional[SupportsInt] = 1880,
        node_id: Optional[str] = "",
        node_type: Optional[str] = "",
    ) -> None: ...
    def _load_flow(self, timeout: SupportsInt = 300) -> bool: ...
    def parse_flow(self) -> Optional[Dict[str, Any]]: ...
    def seek_prev_nodes(self, cur_node: _NodeRecord) -> List[_Neighbour]: ...
    def seek_next_nodes(self, cur_node: _NodeRecord) -> List[_Neighbour]: ...
    def seek_video_feed(self, cur_node: _NodeRecord) -> Tuple[Optional[_NodeRecord], Optional[int]]: ...
