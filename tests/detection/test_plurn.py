"""Non-maximum suppression over all boxes and within each class, checked against OpenCV itself."""
import copy
import inspect
import random
import threading
import typing
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

from mirn_sdk.detection import plurn
from mirn_sdk.detection.plurn import non_max_suppression_cv as nms
from mirn_sdk.detection.plurn import non_max_suppression_cv_per_class as nms_per_class


def reference(boxes, scores, score_threshold=0.5, iou_threshold=0.5):
    """The library called directly on the boxes and scores converted one by one."""
    result = cv2.dnn.NMSBoxes(bboxes=[np.array(b, dtype=np.float32) for b in boxes],
                              scores=[float(s) for s in scores],
                              score_threshold=score_threshold, nms_threshold=iou_threshold)
    return [] if len(result) == 0 else np.asarray(result).flatten().tolist()


def reference_per_class(boxes, scores, class_ids, score_threshold=0.5, iou_threshold=0.5):
    """Class -> kept positions, from one library call per class."""
    groups = {}
    for i, c in enumerate(class_ids):
        groups.setdefault(c, []).append(i)
    return {c: [pos[j] for j in reference([boxes[i] for i in pos], [scores[i] for i in pos],
                                          score_threshold, iou_threshold)]
            for c, pos in groups.items()}


def by_class(kept, class_ids):
    """Class -> kept positions in result order; each class's positions must stand together."""
    groups, order = {}, []
    for i in kept:
        c = class_ids[i]
        if not order or order[-1] != c:
            assert c not in groups, f"class {c!r} is split in {kept}"
            order.append(c)
        groups.setdefault(c, []).append(i)
    return groups


def random_case(rng, n, dense):
    span = 120 if dense else 5000
    boxes = [[rng.uniform(0, span), rng.uniform(0, span), rng.uniform(10, 80), rng.uniform(10, 80)] for _ in range(n)]
    scores = [round(rng.random(), 2) for _ in range(n)]  # rounding gives ties
    return boxes, scores


B = [10, 10, 50, 50]

GLOBAL_CASES = [
    ([], [], {}, set()),
    ([B], [0.9], {}, {0}),
    ([[10.5, 10.5, 50.3, 50.7]], [0.934], {}, {0}),
    ([B, [100, 100, 30, 30]], [0.9, 0.3], {}, {0}),
    ([B, [15, 15, 50, 50]], [0.9, 0.8], {"iou_threshold": 0.3}, {0}),
    ([B, [12, 12, 50, 50], [14, 14, 50, 50]], [0.95, 0.9, 0.85], {"iou_threshold": 0.3}, {0}),
    ([[10, 10, 30, 30], [100, 100, 30, 30], [200, 200, 30, 30]], [0.9, 0.85, 0.8], {}, {0, 1, 2}),
    ([B, [15, 15, 50, 50], [200, 200, 30, 30]], [0.9, 0.8, 0.95], {"iou_threshold": 0.3}, {0, 2}),
    ([B, [20, 20, 50, 50]], [0.9, 0.85], {"iou_threshold": 0.1}, {0}),
    ([B, [20, 20, 50, 50]], [0.9, 0.85], {"iou_threshold": 0.9}, {0, 1}),
    ([B, [100, 100, 30, 30]], [0.1, 0.2], {}, set()),
]


@pytest.mark.parametrize("boxes, scores, kw, kept", GLOBAL_CASES)
def test_global_cases(boxes, scores, kw, kept):
    before = copy.deepcopy((boxes, scores))
    result = nms(boxes, scores, **kw)
    assert type(result) is list and all(type(i) is int for i in result)
    assert set(result) == kept and len(result) == len(kept)
    assert result == reference(boxes, scores, **kw)
    assert (boxes, scores) == before


@pytest.mark.parametrize("seed", range(12))
def test_random_box_sets_match_the_library(seed):
    rng = random.Random(seed)
    boxes, scores = random_case(rng, rng.choice([1, 7, 60, 400]), dense=seed % 2 == 0)
    st, it = rng.choice([0.0, 0.3, 0.5]), rng.choice([0.1, 0.45, 0.7])
    assert nms(boxes, scores, st, it) == reference(boxes, scores, st, it)
    class_ids = [rng.choice([0, 1, 2, "car"]) for _ in boxes]
    assert by_class(nms_per_class(boxes, scores, class_ids, st, it), class_ids) == {
        c: kept for c, kept in reference_per_class(boxes, scores, class_ids, st, it).items() if kept}


def box_forms(rng, n):
    """The same random boxes in every form a caller may hand in, and mixed."""
    boxes, scores = random_case(rng, n, dense=True)
    forms = {
        "int lists": [[int(v) for v in b] for b in boxes],
        "tuples": [tuple(b) for b in boxes],
        "float32 rows": list(np.array(boxes, dtype=np.float32)),
        "float64 rows": list(np.array(boxes)),
        "rows of a wider array": list(np.hstack([np.array(boxes), np.ones((n, 2))])[:, :4]),
        "numpy scalars": [[np.float64(v) for v in b] for b in boxes],
        "texts": [[str(v) for v in b] for b in boxes],
        "huge ints": [[2**60 + 1, 2**60 + 3, 2**59, 2**59] for _ in boxes],
    }
    forms["mixed"] = [forms[k][i] for i, k in zip(range(n), ["int lists", "tuples", "float32 rows"] * n)]
    return forms, scores


@pytest.mark.parametrize("form", ["int lists", "tuples", "float32 rows", "float64 rows", "rows of a wider array",
                                  "numpy scalars", "texts", "huge ints", "mixed"])
def test_box_forms_match_the_library(form):
    forms, scores = box_forms(random.Random(3), 80)
    boxes = forms[form]
    assert nms(boxes, scores, 0.2, 0.4) == reference(boxes, scores, 0.2, 0.4)
    class_ids = [i % 3 for i in range(len(boxes))]
    assert by_class(nms_per_class(boxes, scores, class_ids, 0.2, 0.4), class_ids) == {
        c: kept for c, kept in reference_per_class(boxes, scores, class_ids, 0.2, 0.4).items() if kept}


def test_coordinates_are_rounded_to_single_precision():
    # 2**24 + 1 has no single-precision form: the two boxes coincide there, and overlap by a third in doubles.
    boxes = [[2**24, 0, 2, 10], [2**24 + 1, 0, 2.0, 10]]
    assert nms(boxes, [0.9, 0.8]) == reference(boxes, [0.9, 0.8]) == [0]


@pytest.mark.parametrize("scores", [
    [1, 0], ["0.9", "0.8"], [np.float32(0.9), np.float64(0.8)], [Decimal("0.9"), Fraction(4, 5)], [True, False],
])
def test_scores_go_through_the_float_conversion(scores):
    boxes = [B, [100, 100, 30, 30]]
    assert nms(boxes, scores) == reference(boxes, scores)


@pytest.mark.parametrize("score, error", [("high", ValueError), (None, TypeError), (object(), TypeError)])
def test_unconvertible_scores(score, error):
    with pytest.raises(error):
        nms([B], [score])
    with pytest.raises(error):
        nms_per_class([B], [score], [1])


def test_conversions_that_change_the_caller_lists():
    scores = []

    class Emptying:
        def __float__(self):
            scores.clear()
            return 0.9

    scores.extend([Emptying(), Emptying()])
    assert nms([B, B], scores) == [0]
    scores.extend([Emptying(), Emptying()])
    assert nms_per_class([B, B], scores, [1, 2]) == [0, 1]


def test_malformed_boxes_and_lengths_raise_the_library_error():
    with pytest.raises(Exception) as short_box:
        nms([[1, 2, 3]], [0.9])
    with pytest.raises(Exception) as lengths:
        nms([B, B], [0.9])
    assert not isinstance(short_box.value, (SystemError, IndexError))
    assert isinstance(lengths.value, cv2.error)


@pytest.mark.parametrize("st, it", [(0, 1), (Fraction(1, 2), np.float32(0.3)), (Decimal("0.5"), True)])
def test_thresholds_take_any_real_number(st, it):
    boxes = [B, [15, 15, 50, 50], [200, 200, 30, 30]]
    assert nms(boxes, [0.9, 0.8, 0.95], st, it) == reference(boxes, [0.9, 0.8, 0.95], float(st), float(it))


def message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("call, text", [
    (lambda: nms(None, None, score_threshold="0.5"), message("score_threshold", "float", "str")),
    (lambda: nms(None, None, iou_threshold=None), message("iou_threshold", "float", "NoneType")),
    (lambda: nms((), None), message("boxes", "list", "tuple")),
    (lambda: nms([], None), message("scores", "list", "NoneType")),
    (lambda: nms([], np.array([])), message("scores", "list", "numpy.ndarray")),
    (lambda: nms_per_class([], [], None, iou_threshold=[]), message("iou_threshold", "float", "list")),
    (lambda: nms_per_class([], (), None), message("scores", "list", "tuple")),
    (lambda: nms_per_class([], [], (1,)), message("class_ids", "list", "tuple")),
])
def test_argument_checks_in_order(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize("call", [
    lambda: nms([B]),
    lambda: nms([B], [0.9], 0.5, 0.5, 0.5),
    lambda: nms([B], [0.9], 0.5, score_threshold=0.5),
    lambda: nms([B], [0.9], eta=1.0),
    lambda: nms_per_class([B], [0.9], [1], 0.5, 0.5, 0.5),
    lambda: nms_per_class([B], [0.9]),
])
def test_call_shape_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_signatures():
    assert nms(boxes=[B], scores=[0.9], iou_threshold=0.5, score_threshold=0.5) == [0]
    assert nms_per_class(class_ids=[1], scores=[0.9], boxes=[B]) == [0]
    assert nms.__annotations__ == {"boxes": "List[List[float]]", "scores": "List[float]",
                                   "score_threshold": "float", "iou_threshold": "float", "return": "List[int]"}
    assert nms_per_class.__annotations__ == {
        "boxes": "List[List[float]]", "scores": "List[float]", "class_ids": "List[Union[int, str]]",
        "score_threshold": "float", "iou_threshold": "float", "return": "List[int]"}
    sig = inspect.signature(nms_per_class)
    assert list(sig.parameters) == ["boxes", "scores", "class_ids", "score_threshold", "iou_threshold"]
    assert sig.parameters["score_threshold"].default == 0.5 and sig.parameters["iou_threshold"].default == 0.5
    assert (plurn.cv2, plurn.np, plurn.List, plurn.Union) == (cv2, np, typing.List, typing.Union)


def test_empty_results_are_new_lists():
    first, second = nms([], []), nms([B], [0.1])
    assert first == second == [] and first is not second
    assert nms_per_class([], [], []) == [] and nms_per_class([B], [0.1], [1]) == []


class FakeLibrary:
    def __init__(self, result):
        self.result, self.calls = result, []
        self.dnn = SimpleNamespace(NMSBoxes=self.nms_boxes)

    def nms_boxes(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("result, expected", [
    ((), []), ((1, 0), [1, 0]), (np.array([], dtype=np.int32), []),
    (np.array([[2], [0]], dtype=np.int32), [2, 0]), (np.array([2, 0], dtype=np.int32), [2, 0]),
])
def test_library_call_and_its_result_forms(monkeypatch, result, expected):
    fake = FakeLibrary(result)
    monkeypatch.setattr(plurn, "cv2", fake)
    boxes = [[0.1, 0.2, 0.3, 0.4], [1, 2, 3, 4], [5, 5, 5, 5]]
    out = nms(boxes, [0.9, "0.5", 1], 1, Fraction(1, 4))
    assert out == expected and type(out) is list and all(type(i) is int for i in out)
    [(args, kwargs)] = fake.calls
    assert args == () and list(kwargs) == ["bboxes", "scores", "score_threshold", "nms_threshold"]
    assert type(kwargs["score_threshold"]) is float and kwargs["score_threshold"] == 1.0
    assert type(kwargs["nms_threshold"]) is float and kwargs["nms_threshold"] == 0.25
    assert np.array_equal(np.asarray(kwargs["bboxes"], dtype=np.float64),
                          np.array(boxes, dtype=np.float32).astype(np.float64))
    assert np.array_equal(np.asarray(kwargs["scores"], dtype=np.float32), np.array([0.9, 0.5, 1.0], dtype=np.float32))


PER_CLASS_CASES = [
    ([B], [0.9], [1], {}, {0}),
    ([B, [15, 15, 50, 50]], [0.9, 0.8], [1, 1], {"iou_threshold": 0.3}, {0}),
    ([B, [15, 15, 50, 50]], [0.9, 0.85], [1, 2], {"iou_threshold": 0.3}, {0, 1}),
    ([B, [15, 15, 50, 50]], [0.9, 0.85], ["person", "car"], {"iou_threshold": 0.3}, {0, 1}),
    ([B, B, B], [0.9, 0.85, 0.8], [1, 2, 3], {"iou_threshold": 0.3}, {0, 1, 2}),
    ([B, [100, 100, 30, 30], [200, 200, 30, 30]], [0.9, 0.3, 0.4], [1, 1, 2], {}, {0}),
    ([B, [15, 15, 50, 50], [12, 12, 48, 48]], [0.8, 0.9, 0.95], [1, 2, 1], {"iou_threshold": 0.3}, {1, 2}),
    ([B, [15, 15, 50, 50], [12, 12, 48, 48], [200, 200, 30, 30]], [0.9, 0.8, 0.85, 0.95], [1, 1, 2, 1],
     {"iou_threshold": 0.3}, {0, 2, 3}),
    ([B, B, B], [0.9, 0.85, 0.8], [1, 1.0, True], {"iou_threshold": 0.3}, {0}),  # equal ids are one class
]


@pytest.mark.parametrize("boxes, scores, class_ids, kw, kept", PER_CLASS_CASES)
def test_per_class_cases(boxes, scores, class_ids, kw, kept):
    before = copy.deepcopy((boxes, scores, class_ids))
    result = nms_per_class(boxes, scores, class_ids, **kw)
    assert type(result) is list and all(type(i) is int for i in result)
    assert set(result) == kept and len(result) == len(kept)
    expected = reference_per_class(boxes, scores, class_ids, **kw)
    assert by_class(result, class_ids) == {c: k for c, k in expected.items() if k}
    assert (boxes, scores, class_ids) == before


def test_empty_boxes_whatever_the_class_ids():
    assert nms_per_class([], [], [1, 2, [3]]) == []


@pytest.mark.parametrize("class_ids, counts", [([], "0 entries but boxes has 2"), ([1], "1 entries but boxes has 2"),
                                               ([1, 2, 3], "3 entries but boxes has 2")])
def test_class_ids_of_another_length(class_ids, counts):
    with pytest.raises(ValueError) as e:
        nms_per_class([B, B], [0.9, 0.8], class_ids)
    assert str(e.value) == f"class_ids has {counts}"


def test_per_class_failures_reach_the_caller():
    with pytest.raises(TypeError, match="unhashable"):
        nms_per_class([B, B], [0.9, 0.8], [1, [2]])
    with pytest.raises(IndexError):
        nms_per_class([B, B], [0.9], [1, 2])
    with pytest.raises(Exception):
        nms_per_class([B, [1, 2, 3]], [0.9, 0.8], [1, 2])


def test_many_threads_at_once():
    rng = random.Random(7)
    cases = []
    for _ in range(8):
        boxes, scores = random_case(rng, 200, dense=True)
        class_ids = [rng.randrange(5) for _ in boxes]
        cases.append((boxes, scores, class_ids, nms(boxes, scores), nms_per_class(boxes, scores, class_ids)))
    failures = []

    def work():
        for boxes, scores, class_ids, flat, grouped in cases * 10:
            if nms(boxes, scores) != flat or nms_per_class(boxes, scores, class_ids) != grouped:
                failures.append(1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
