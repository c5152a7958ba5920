from typing import Any, Dict, List, Optional, Sequence, SupportsFloat, SupportsInt, TypeVar, Union

import numpy as np

# A box or a size: any sequence of numbers (list, tuple) or a NumPy array.
_Numbers = Union[Sequence[SupportsFloat], np.ndarray]
# The filters hand back the records they were given, of whatever Detection class.
_Record = TypeVar("_Record", bound=Detection)

class Detection:
    tlwh: List[float]
    score: float
    label: str
    class_id: int
    roi_id: List[Union[int, str]]
    roi_name: List[str]
    def __init__(
        self,
        tlwh: Optional[_Numbers] = None,
        score: Optional[SupportsFloat] = None,
        label: Optional[str] = None,
        class_id: Optional[SupportsInt] = None,
        roi_id: Any = None,
        roi_name: Any = None,
        frame_sz: Optional[_Numbers] = None,
        det: Optional[Dict[str, Any]] = None,
    ) -> None: ...
    def to_tlbr(self) -> List[float]: ...
    def to_xyah(self) -> List[float]: ...
    def to_dict(self) -> Dict[str, Any]: ...

def filter_labels(detections: List[_Record], *, labels_to_detect: Optional[List[str]] = None) -> List[_Record]: ...
def filter_iou_threshold(
    detections: List[_Record],
    *,
    score_threshold: SupportsFloat = 0.5,
    iou_threshold: SupportsFloat = 0.5,
    img_sz: Optional[_Numbers] = None,
) -> List[_Record]: ...
