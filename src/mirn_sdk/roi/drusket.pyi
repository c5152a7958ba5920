from typing import (
    Any, Dict, Iterable, List, MutableMapping, Optional, Sequence, SupportsFloat, Tuple, TypeVar, overload,
)

import copy as copy
import numpy as np
from shapely.geometry import Point as Point, Polygon as Polygon

from mirn_sdk.constants import KEY as KEY
from mirn_sdk.logging import exception_traceback as exception_traceback, get_logger as get_logger

logger: Any

# A region record as the ROI node hands it over; the filter adds entries to it.
_RoiRecord = MutableMapping[str, Any]
# Detections or tracks: the filter hands back copies of the caller's items.
_Item = TypeVar("_Item")

class RoiData:
    POLYGON_INFO: str
    ROI_ID_KEY: str
    ROI_LABEL_KEY: str
    INCLUDE_KEY: str
    POINTS_KEY: str
    POLYGON_EDGE: int

class Drusket:
    polygons: Optional[List[Dict[str, Any]]]
    rois: Any
    frame_sz: List[float]
    _included_rois: List[Dict[str, Any]]
    _empty_polygon: Optional[Dict[str, Any]]
    _exclusion_intersections: Dict[int, List[Any]]
    def __init__(
        self, polygons: Optional[Sequence[_RoiRecord]] = None, frame_sz: Optional[Sequence[SupportsFloat]] = None
    ) -> None: ...
    def _is_point_excluded_for_polygon(self, point_shapely: Any, polygon: Dict[str, Any]) -> bool: ...
    # A list comes back as a list; any other iterable comes back as it is when there are no records.
    @overload
    def filter_in_roi(
        self, det_or_trk: List[_Item], frame_sz: Optional[Sequence[float]] = None,
        anchor_pt: Tuple[float, float] = (0.5, 0.5),
    ) -> List[_Item]: ...
    @overload
    def filter_in_roi(
        self, det_or_trk: Iterable[_Item], frame_sz: Optional[Sequence[float]] = None,
        anchor_pt: Tuple[float, float] = (0.5, 0.5),
    ) -> Iterable[_Item]: ...
    @staticmethod
    def _is_point_in_polygon(point_shapely: Any, polygon: Dict[str, Any]) -> Any: ...
    @staticmethod
    def _assign_roi_info(item_copy: Any, matched_polygons: List[Dict[str, Any]], has_info_attr: object) -> None: ...
