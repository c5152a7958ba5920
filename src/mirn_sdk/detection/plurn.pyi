from typing import Hashable, List, Sequence, SupportsFloat, TypeVar, Union

import numpy as np

# Lists are invariant: one type variable per list lets a list of int boxes, of
# float boxes, of tuples or of arrays through, while the outer list stays a list
# (the functions refuse tuples and arrays there).
_Box = TypeVar("_Box", bound=Union[Sequence[float], np.ndarray])
_Score = TypeVar("_Score", bound=SupportsFloat)
_ClassId = TypeVar("_ClassId", bound=Hashable)

def non_max_suppression_cv(
    boxes: List[_Box],
    scores: List[_Score],
    score_threshold: SupportsFloat = 0.5,
    iou_threshold: SupportsFloat = 0.5,
) -> List[int]: ...
def non_max_suppression_cv_per_class(
    boxes: List[_Box],
    scores: List[_Score],
    class_ids: List[_ClassId],
    score_threshold: SupportsFloat = 0.5,
    iou_threshold: SupportsFloat = 0.5,
) -> List[int]: ...
