"""The detection record: construction, box forms, mapping form and filters."""
import random
from types import SimpleNamespace

import numpy as np
import pytest

from mirn_sdk.constants import KEY
from mirn_sdk.detection import object as detection_object
from mirn_sdk.detection import plurn
from mirn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels


def close(actual, expected):
    assert len(actual) == len(expected)
    assert all(abs(a - e) <= 1e-08 + 1e-05 * abs(e) for a, e in zip(actual, expected)), (actual, expected)
    return True


def test_fields_from_keywords_and_defaults():
    d = Detection(class_id=1, label="car", score=0.95, tlwh=[0.1, 0.2, 0.3, 0.4])
    assert (d.class_id, d.label, d.score) == (1, "car", 0.95) and close(d.tlwh, [0.1, 0.2, 0.3, 0.4])
    assert (d.roi_id, d.roi_name) == ([], [])
    bare = Detection(tlwh=[0.1, 0.2, 0.3, 0.4])
    assert (bare.class_id, bare.label, bare.score) == (-1, "", 0.0)
    assert list(vars(bare)) == ["tlwh", "score", "label", "class_id", "roi_id", "roi_name"]


def test_fields_from_a_mapping():
    d = Detection(det={KEY.CLASS_ID: 2, KEY.LABEL: "person", KEY.SCORE: 0.88, KEY.TLWH: [0.2, 0.3, 0.4, 0.5]})
    assert (d.class_id, d.label, d.score) == (2, "person", 0.88) and close(d.tlwh, [0.2, 0.3, 0.4, 0.5])
    assert Detection(det={KEY.TLWH: [0, 0, 1, 1]}).label == ""


@pytest.mark.parametrize("given, held", [
    (dict(roi_id=[1, 2], roi_name=["zone_a", "zone_b"]), ([1, 2], ["zone_a", "zone_b"])),
    (dict(roi_id=5, roi_name="parking"), ([5], ["parking"])),
    (dict(roi_id="a1", roi_name=None), (["a1"], [])),
    (dict(), ([], [])),
])
def test_region_lists(given, held):
    d = Detection(tlwh=[0, 0, 1, 1], **given)
    assert (d.roi_id, d.roi_name) == held


def test_region_lists_are_copies_and_assignable():
    ids = [1]
    d = Detection(tlwh=[0, 0, 1, 1], roi_id=ids)
    ids.append(2)
    assert d.roi_id == [1]
    d.roi_id, d.roi_name = [3, "x"], ["north"]
    assert (d.roi_id, d.roi_name) == ([3, "x"], ["north"])


def test_box_forms_without_a_frame_are_kept():
    assert close(Detection(tlwh=[0.1, 0.2, 0.3, 0.4]).tlwh, [0.1, 0.2, 0.3, 0.4])
    assert Detection(tlwh=(0, 0, 1, 1)).tlwh == [0.0, 0.0, 1.0, 1.0]
    assert close(Detection(tlwh=np.array([0.5, 0.25, 0.125, 1.5], dtype=np.float32)).tlwh, [0.5, 0.25, 0.125, 1.5])
    d = Detection(tlwh=[0.1, 0.2, 0.3, 0.4])
    assert [d.tlwh[i] for i in range(4)] == d.tlwh


@pytest.mark.parametrize("pixels, frame, expected", [
    ([100, 200, 300, 400], (1000, 1000), [0.1, 0.2, 0.3, 0.4]),
    ([64, 48, 320, 240], (640, 480), [0.1, 0.1, 0.5, 0.5]),
    ([-10, -20, 100, 100], (1000, 1000), [0.0, 0.0, 0.09, 0.08]),
    ([0, 0, 2000, 2000], (1000, 1000), [0.0, 0.0, 1.0, 1.0]),
    ([1100, 500, 100, 100], (1000, 1000), [1.0, 0.5, 0.0, 0.1]),  # starts past the right edge
    ([-200, 1500, 100, 100], (1000, 1000), [0.0, 1.0, 0.0, 0.0]),  # ends before the left edge, below the frame
])
def test_pixel_boxes_are_normalised_and_clamped(pixels, frame, expected):
    assert close(Detection(tlwh=pixels, frame_sz=frame).tlwh, expected)


def test_box_past_the_far_edges_keeps_its_corner():
    left, top, width, height = Detection(tlwh=[900, 900, 200, 200], frame_sz=(1000, 1000)).tlwh
    assert (left, top) == (0.9, 0.9) and width <= 0.1 and height <= 0.1
    assert left + width <= 1 and top + height <= 1


def test_random_pixel_boxes_stay_inside_the_frame():
    rng = random.Random(5)
    for _ in range(500):
        frame = (rng.choice([640, 1920]), rng.choice([480, 1080]))
        pixels = [rng.uniform(-500, 2500), rng.uniform(-500, 2500), rng.uniform(0, 2500), rng.uniform(0, 2500)]
        left, top, width, height = Detection(tlwh=pixels, frame_sz=frame).tlwh
        assert 0 <= left <= 1 and 0 <= top <= 1 and width >= 0 and height >= 0
        assert left + width <= 1 and top + height <= 1


def test_box_conversions():
    assert close(Detection(tlwh=[0.1, 0.2, 0.3, 0.4]).to_tlbr(), [0.1, 0.2, 0.4, 0.6])
    assert close(Detection(tlwh=[0.1, 0.2, 0.4, 0.2]).to_xyah(), [0.3, 0.3, 2.0, 0.2])
    flat = Detection(tlwh=[1100, 500, 100, 100], frame_sz=(1000, 1000)).to_xyah()
    assert flat[2] == 0.0
    assert Detection(tlwh=[0.1, 0.2, 0.3, 0.0]).to_xyah()[2] == float("inf")


def test_mapping_form():
    d = Detection(class_id=3, label="truck", score=0.876, tlwh=[0.123, 0.456, 0.789, 0.234], roi_id=[1],
                  roi_name=["zone1"])
    out = d.to_dict()
    assert out[KEY.CLASS_ID] == 3 and out[KEY.LABEL] == "truck" and out[KEY.SCORE] == 0.88
    assert out[KEY.ROI_ID] == [1] and out[KEY.ROI_NAME] == ["zone1"]
    assert type(out[KEY.TLWH]) is list and len(out[KEY.TLWH]) == 4 and close(out[KEY.TLWH], d.tlwh)
    assert set(out) == {KEY.CLASS_ID, KEY.LABEL, KEY.SCORE, KEY.TLWH, KEY.ROI_ID, KEY.ROI_NAME}
    assert d.score == 0.876
    out[KEY.ROI_ID].append(9)
    assert d.roi_id == [1]
    again = Detection(det=out)
    assert (again.class_id, again.label, again.score, again.roi_name) == (3, "truck", 0.88, ["zone1"])


def test_keys_are_read_when_the_call_runs(monkeypatch):
    keys = SimpleNamespace(CLASS_ID="c", LABEL="l", SCORE="s", TLWH="b", ROI_ID="ri", ROI_NAME="rn")
    monkeypatch.setattr(detection_object, "KEY", keys)
    d = Detection(det={"b": [0, 0, 1, 1], "l": "dog", "s": 0.5, "c": 7})
    assert (d.label, d.class_id) == ("dog", 7)
    assert d.to_dict() == {"c": 7, "l": "dog", "s": 0.5, "ri": [], "rn": [], "b": [0.0, 0.0, 1.0, 1.0]}


def test_conversions_of_scalar_fields():
    d = Detection(tlwh=[0, 0, 1, 1], score=np.float32(0.5), class_id=2.9, label="x")
    assert (d.score, type(d.score), d.class_id, type(d.class_id)) == (0.5, float, 2, int)
    assert Detection(tlwh=[0, 0, 1, 1], score=1).score == 1.0


def message(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(), TypeError, "Detection needs a tlwh box or a det mapping"),
    (dict(tlwh=[0, 0, 1]), ValueError, "tlwh must hold 4 numbers, got 3"),
    (dict(tlwh=[0, 0, "1", 1]), TypeError, "tlwh must hold 4 numbers, got str"),
    (dict(tlwh="0011"), TypeError, "tlwh must be a sequence of 4 numbers, got str"),
    (dict(tlwh=[0, 0, 1, 1], label=5), TypeError, message("label", "str", "int")),
    (dict(tlwh=[0, 0, 1, 1], score="0.9"), TypeError, message("score", "float", "str")),
    (dict(tlwh=[0, 0, 1, 1], class_id="1"), TypeError, message("class_id", "int", "str")),
    (dict(tlwh=[0, 0, 1, 1], frame_sz=(0, 100)), ValueError, "frame_sz must be a positive width and height, got (0, 100)"),
    (dict(tlwh=[0, 0, 1, 1], frame_sz=(640,)), ValueError, "frame_sz must hold 2 numbers, got 1"),
    (dict(det=[]), TypeError, message("det", "dict", "list")),
    (dict(det={KEY.TLWH: [0, 0, 1, 1]}, score=0.5), TypeError,
     "Detection takes tlwh, score, label and class_id either from det or as keywords"),
    (dict(det={KEY.LABEL: "car"}), KeyError, repr(KEY.TLWH)),
    (dict(det={KEY.TLWH: [0, 0, 1, 1], KEY.LABEL: 3}), TypeError, message("det label", "str", "int")),
])
def test_bad_construction(kwargs, error, text):
    with pytest.raises(error) as e:
        Detection(**kwargs)
    assert str(e.value) == text


def records(*specs):
    return [Detection(label=label, class_id=cid, score=score, tlwh=box) for label, cid, score, box in specs]


CAR = ("car", 1, 0.9, [0.1, 0.1, 0.3, 0.3])
PERSON = ("person", 2, 0.8, [0.5, 0.5, 0.2, 0.2])
TRUCK = ("truck", 3, 0.85, [0.7, 0.7, 0.2, 0.2])


def test_filter_labels():
    three = records(CAR, PERSON, TRUCK)
    kept = filter_labels(three, labels_to_detect=["car", "truck"])
    assert [d.label for d in kept] == ["car", "truck"] and kept[0] is three[0] and kept[1] is three[2]
    two = three[:2]
    assert filter_labels(two, labels_to_detect=["truck", "bike"]) == []
    for nothing in ([], None):
        every = filter_labels(two, labels_to_detect=nothing)
        assert every == two and len(every) == 2 and every is not two
    assert filter_labels(two) == two
    assert filter_labels(two, labels_to_detect=["Car"]) == []


def test_filter_argument_errors():
    with pytest.raises(TypeError, match=r"^Argument 'labels_to_detect' has incorrect type \(expected list, got str\)$"):
        filter_labels([], labels_to_detect="car")
    with pytest.raises(TypeError):
        filter_labels([], ["car"])  # the labels go by keyword only
    with pytest.raises(TypeError, match="expected list, got tuple"):
        filter_iou_threshold(())
    with pytest.raises(TypeError, match="score_threshold"):
        filter_iou_threshold([], score_threshold=None)
    with pytest.raises(ValueError):
        filter_iou_threshold(records(CAR), img_sz=(0, 0))


IMG = dict(score_threshold=0.5, iou_threshold=0.5, img_sz=(1000, 1000))


def test_filter_iou_threshold_cases():
    assert filter_iou_threshold([], **IMG) == []
    kept = filter_iou_threshold(records(CAR, ("car", 1, 0.4, [0.6, 0.6, 0.2, 0.2])), **IMG)
    assert len(kept) == 1 and kept[0].score == 0.9
    three = records(CAR, ("car", 1, 0.7, [0.15, 0.15, 0.3, 0.3]), ("car", 1, 0.95, [0.6, 0.6, 0.2, 0.2]))
    kept = filter_iou_threshold(three, **dict(IMG, iou_threshold=0.3))
    assert kept == [three[0], three[2]]
    assert [d.score for d in three] == [0.9, 0.7, 0.95]


def test_filter_iou_threshold_works_within_each_class():
    same_place = records(CAR, ("person", 2, 0.7, [0.1, 0.1, 0.3, 0.3]), ("car", 1, 0.6, [0.1, 0.1, 0.3, 0.3]))
    assert filter_iou_threshold(same_place, **IMG) == same_place[:2]
    assert filter_iou_threshold(same_place) == same_place[:2]


def test_filter_iou_threshold_agrees_with_the_suppression_module():
    rng = random.Random(11)
    dets = [Detection(tlwh=[rng.uniform(0, 0.8), rng.uniform(0, 0.8), rng.uniform(0.05, 0.2), rng.uniform(0.05, 0.2)],
                      score=rng.random(), class_id=rng.randrange(3)) for _ in range(300)]
    kept = filter_iou_threshold(dets, score_threshold=0.3, iou_threshold=0.4, img_sz=(1920, 1080))
    expected = plurn.non_max_suppression_cv_per_class(
        [[d.tlwh[0] * 1920, d.tlwh[1] * 1080, d.tlwh[2] * 1920, d.tlwh[3] * 1080] for d in dets],
        [d.score for d in dets], [d.class_id for d in dets], 0.3, 0.4)
    assert kept == [dets[i] for i in sorted(expected)]
