from typing import Any, Dict, List, Optional, Sequence, SupportsFloat, SupportsInt, Union

class Detection:
    tlwh: List[float]
    score: float
    label: str
    class_id: int
    roi_id: List[Union[int, str]]
    roi_name: List[str]
    def __init__(
        self,
        tlwh: Optional[Sequence[SupportsFloat]] = None,
        score: Optional[SupportsFloat] = None,
        label: Optional[str] = None,
        class_id: Optional[SupportsInt] = None,
        roi_id: Any = None,
        roi_name: Any = None,
        frame_sz: Optional[Sequence[SupportsFloat]] = None,
        det: Optional[Dict[str, Any]] = None,
    ) -> None: ...
    def to_tlbr(self) -> List[float]: ...
    def to_xyah(self) -> List[float]: ...
    def to_dict(self) -> Dict[str, Any]: ...

def filter_labels(detections: List[Detection], *, labels_to_detect: Optional[List[str]] = None) -> List[Detection]: ...
def filter_iou_threshold(
    detections: List[Detection],
    *,
    score_threshold: SupportsFloat = 0.5,
    iou_threshold: SupportsFloat = 0.5,
    img_sz: Optional[Sequence[SupportsFloat]] = None,
) -> List[Detection]: ...
