"""The polygon region filter: region set-up, the filter's decisions, tags and identities, failures, and the
fast path against the exact one."""
import copy
import logging
import math
import random
import threading

import numpy as np
import pytest
import shapely
from shapely.geometry import LineString, Point, Polygon

from mirn_sdk.constants import KEY
from mirn_sdk.detection.object import Detection
from mirn_sdk.roi import drusket
from mirn_sdk.roi.drusket import Drusket, RoiData

SQUARE = [[0.2, 0.2], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]]


def square(lo, hi):
    return [[lo, lo], [hi, lo], [hi, hi], [lo, hi]]


def roi(points, include=True, roi_id="id1", label="zone1"):
    return {"points": points, "include": include, "roi_id": roi_id, "label": label}


class Det:
    def __init__(self, *tlwh):
        self.tlwh = tlwh


class Track:
    def __init__(self, tlwh, info=None):
        self.tlwh = tlwh
        self.info = {} if info is None else info


def zone():
    return Drusket([roi(copy.deepcopy(SQUARE))])


class Exact(Drusket):
    """The same filter asked through overridden helpers, which makes it take the exact path."""

    @staticmethod
    def _is_point_in_polygon(point_shapely, polygon):
        return Drusket._is_point_in_polygon(point_shapely, polygon)


@pytest.fixture
def reports(monkeypatch):
    seen = []
    monkeypatch.setattr(drusket, "exception_traceback", lambda logger, exc: seen.append((logger, exc)))
    return seen


# --- module and records ---------------------------------------------------------------------------------


def test_module_names_and_constants():
    names = [n for n in vars(drusket) if not n.startswith("__")]
    assert names == ["copy", "np", "Polygon", "Point", "KEY", "exception_traceback", "get_logger", "logger",
                     "RoiData", "Drusket"]
    assert drusket.Point is Point and drusket.Polygon is Polygon and drusket.KEY is KEY
    assert drusket.logger.name == "Drusket" and drusket.logger is drusket.get_logger("Drusket")
    consts = [(n, v) for n, v in vars(RoiData).items() if not n.startswith("__")]
    assert consts == [("POLYGON_INFO", "polygon_roi"), ("ROI_ID_KEY", "roi_id"), ("ROI_LABEL_KEY", "label"),
                      ("INCLUDE_KEY", "include"), ("POINTS_KEY", "points"), ("POLYGON_EDGE", 1)]
    assert RoiData.__bases__ == (object,) and Drusket.__bases__ == (object,)
    methods = [n for n in vars(Drusket) if not n.startswith("__") or n == "__init__"]
    assert methods == ["__init__", "_is_point_excluded_for_polygon", "filter_in_roi", "_is_point_in_polygon",
                       "_assign_roi_info"]
    assert isinstance(vars(Drusket)["_is_point_in_polygon"], staticmethod)
    assert isinstance(vars(Drusket)["_assign_roi_info"], staticmethod)


@pytest.mark.parametrize("given", [None, []])
def test_no_records(given):
    d = Drusket() if given is None else Drusket(polygons=given)
    assert list(vars(d)) == ["polygons", "rois", "frame_sz", "_included_rois", "_empty_polygon",
                             "_exclusion_intersections"]
    assert d.polygons is None and d.rois is given and d.frame_sz == [1.0, 1.0]
    assert (d._included_rois, d._empty_polygon, d._exclusion_intersections) == ([], None, {})


def test_one_include_record_changed_in_place():
    record = roi([list(p) for p in SQUARE])
    records = [record]
    d = Drusket(records)
    assert d.rois is records and d._included_rois == [record] and d._included_rois[0] is record
    assert record["points"].dtype == np.float32 and record["points"].shape == (4, 2)
    assert record["points"][0][0] == np.float32(0.2)
    assert record["shapely_polygon"].equals(Polygon(np.array(SQUARE, dtype=np.float32)))
    assert d._exclusion_intersections == {id(record): []} and d._empty_polygon is None
    assert d.polygons == [roi(SQUARE)] and "shapely_polygon" not in d.polygons[0]
    assert d.polygons[0]["points"] is not record["points"]


def test_exclude_pieces_per_include_record():
    inside = roi(square(0.4, 0.6), include=False, roi_id="excl", label="excl1")
    across = roi([[0.7, 0.1], [0.95, 0.1], [0.95, 0.3], [0.7, 0.3]], include=False)
    touching = roi([[0.8, 0.3], [0.9, 0.3], [0.9, 0.5], [0.8, 0.5]], include=False)
    first = roi(SQUARE)
    second = roi([[0.75, 0.0], [0.9, 0.0], [0.9, 0.15], [0.75, 0.15]], roi_id="id2")
    d = Drusket([first, inside, second, across, touching])
    assert d._included_rois == [first, second]
    assert set(d._exclusion_intersections) == {id(first), id(second)}
    pieces = d._exclusion_intersections[id(first)]
    assert [p.geom_type for p in pieces] == ["Polygon", "Polygon", "LineString"]
    assert pieces[0].equals(inside["shapely_polygon"])
    assert pieces[2].length == pytest.approx(0.2)  # the shared edge, stored although it has no area
    assert [p.geom_type for p in d._exclusion_intersections[id(second)]] == ["Polygon"]
    assert "shapely_polygon" in inside and "shapely_polygon" in touching


def test_empty_points_records():
    everywhere = roi([], roi_id="idE", label="everywhere")
    square_record = roi(SQUARE)
    d = Drusket([square_record, everywhere])
    assert d._empty_polygon is everywhere and d._included_rois == [square_record]
    assert everywhere["points"].dtype == np.float32 and everywhere["points"].shape == (0,)
    assert everywhere["shapely_polygon"].is_empty and id(everywhere) not in d._exclusion_intersections
    first, second = roi([], roi_id="id1", label="roi1"), roi([], roi_id="id2", label="roi2")
    d = Drusket([first, second])
    assert d._empty_polygon is second and d._included_rois == [] and d._exclusion_intersections == {}
    last_exclude = roi([], include=False)
    d = Drusket([roi(SQUARE), roi([]), last_exclude])
    assert d._empty_polygon is last_exclude and d._exclusion_intersections[id(d._included_rois[0])] == []


@pytest.mark.parametrize("value, included", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (0, False), ("", False), (None, False), ([], False),
])
def test_include_truth(value, included):
    d = Drusket([roi(SQUARE, include=value)])
    assert bool(d._included_rois) is included


@pytest.mark.parametrize("given, held", [
    ([100, 100], [100.0, 100.0]), ((640, 480, 3), [640.0, 480.0]), (["640", 480.5], [640.0, 480.5]),
    ([], [1.0, 1.0]), ((), [1.0, 1.0]), (None, [1.0, 1.0]), (0, [1.0, 1.0]),
])
def test_frame_size(given, held):
    d = Drusket(frame_sz=given)
    assert d.frame_sz == held and all(type(v) is float for v in d.frame_sz)


@pytest.mark.parametrize("frame_sz, error", [
    ([640], IndexError), (np.array([640, 480]), ValueError), (5, TypeError), (["wide", 1], ValueError),
])
def test_bad_frame_size_raises_before_records_change(frame_sz, error):
    record = roi(SQUARE)
    with pytest.raises(error):
        Drusket([record], frame_sz)
    assert record == roi(SQUARE)


def test_constructor_failures_leave_what_was_done():
    done, missing, after = roi(SQUARE), {"include": True}, roi(SQUARE)
    with pytest.raises(KeyError, match="points"):
        Drusket([done, missing, after])
    assert "shapely_polygon" in done and "shapely_polygon" not in after and isinstance(after["points"], list)
    first, no_include = roi(SQUARE), {"points": SQUARE}
    with pytest.raises(KeyError, match="include"):
        Drusket([first, no_include])
    assert "shapely_polygon" in first and "shapely_polygon" in no_include
    with pytest.raises(TypeError):
        Drusket([roi(SQUARE), 5])
    with pytest.raises(TypeError):
        Drusket(5)
    with pytest.raises(TypeError):
        Drusket([], None, 1)
    with pytest.raises(TypeError):
        Drusket(regions=[])


def test_records_converted_again_by_a_second_instance():
    record = roi(SQUARE)
    Drusket([record])
    first_polygon = record["shapely_polygon"]
    d = Drusket([record])
    assert record["points"].dtype == np.float32 and record["shapely_polygon"] is not first_polygon
    assert len(d.filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)])) == 1


# --- the filter --------------------------------------------------------------------------------------------


def ids(result):
    return [(r.roi_id, r.roi_name) for r in result]


def test_detections_copied_tagged_and_in_order():
    d = zone()
    first, outside, third = Det(0.45, 0.45, 0.1, 0.1), Det(0, 0, 0.1, 0.1), Det(0.3, 0.3, 0.1, 0.1)
    result = d.filter_in_roi([first, outside, third])
    assert ids(result) == [(["id1"], ["zone1"])] * 2
    assert result[0] is not first and result[0].tlwh is first.tlwh and result[1].tlwh is third.tlwh
    assert not hasattr(first, "roi_id") and not hasattr(first, "roi_name")
    twice = d.filter_in_roi((first, first))
    assert type(twice) is list and len(twice) == 2 and twice[0] is not twice[1]
    assert twice[0].roi_id is not twice[1].roi_id
    for empty in ([], ()):
        got = d.filter_in_roi(empty)
        assert got == [] and got is not empty


def test_kit_detection_records_tagged():
    result = zone().filter_in_roi([Detection(tlwh=[0.45, 0.45, 0.1, 0.1], label="car")])
    assert isinstance(result[0], Detection) and (result[0].roi_id, result[0].label) == (["id1"], "car")


def test_every_region_holding_the_point_in_include_order():
    overlapping = Drusket([roi(square(0.1, 0.6), roi_id="r1", label="z1"),
                           roi(square(0.4, 0.9), roi_id="r2", label="z2")])
    assert ids(overlapping.filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)])) == [(["r1", "r2"], ["z1", "z2"])]
    separate = Drusket([roi(SQUARE), roi(square(0.85, 0.99), roi_id="id2", label="zone2")])
    got = separate.filter_in_roi([Det(0.45, 0.45, 0.1, 0.1), Det(0.88, 0.88, 0.06, 0.06), Det(0, 0, 0.1, 0.1)])
    assert ids(got) == [(["id1"], ["zone1"]), (["id2"], ["zone2"])]
    numbered = Drusket([{"points": SQUARE, "include": True, "roi_id": 7}, {"points": SQUARE, "include": True}])
    assert ids(numbered.filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)])) == [([7, ""], ["", ""])]


def excluding(*extra):
    return Drusket([roi(SQUARE), roi(square(0.4, 0.6), include=False, roi_id="excl", label="excl1"), *extra])


def test_exclude_zone():
    d = excluding()
    hole, ring, outside = Det(0.45, 0.45, 0.06, 0.06), Det(0.25, 0.25, 0.1, 0.1), Det(0, 0, 0.1, 0.1)
    assert ids(d.filter_in_roi([hole, ring, outside])) == [(["id1"], ["zone1"])]
    edge_of_hole = Det(0.35, 0.45, 0.1, 0.1)  # anchor (0.4, 0.5), on the hole's outline: not excluded
    assert len(d.filter_in_roi([edge_of_hole])) == 1
    with_empty = excluding(roi([], roi_id="idE"))
    got = with_empty.filter_in_roi([hole, ring])
    assert got[0] is hole and not hasattr(hole, "roi_id") and got[1].roi_id == ["id1"]


def test_empty_points_record_passes_everything_else_through():
    d = Drusket([roi(SQUARE), roi([], roi_id="idE", label="everywhere")])
    outside, inside = Det(0, 0, 0.1, 0.1), Det(0.45, 0.45, 0.1, 0.1)
    got = d.filter_in_roi([outside, inside])
    assert got[0] is outside and not hasattr(outside, "roi_id") and ids(got[1:]) == [(["id1"], ["zone1"])]
    only_empty = Drusket([roi([], roi_id="id1", label="roi1"), roi([], roi_id="id2", label="roi2")])
    got = only_empty.filter_in_roi([inside, outside])
    assert got == [inside, outside] and got[0] is inside and not hasattr(inside, "roi_id")


@pytest.mark.parametrize("box, anchor, passes", [
    ((0.1, 0.1, 0.5, 0.5), (1.0, 1.0), True),
    ((0.7, 0.7, 0.15, 0.15), (1.0, 1.0), False),
    ((0.7, 0.7, 0.15, 0.15), (0.5, 0.5), True),
    ((0.25, 0.25, 0.1, 0.1), (0.0, 0.0), True),
    ((0.125, 0.375, 0.25, 0.25), (1.5, 0.5), True),  # fractions are not clamped
    ((0.125, 0.375, 0.25, 0.25), [1.5, 0.5], True),
    ((0.0, 0.0, 1.0, 1.0), (0.5, 0.5), True),  # 1.0 counts as normalised
    ((0.75, 0.45, 0.1, 0.1), (0.5, 0.5), True),  # x = 0.8 lies inside the edge at 0.800000011920929
    ((0.15, 0.45, 0.1, 0.1), (0.5, 0.5), False),  # x = 0.2 lies outside the edge at 0.20000000298023224
])
def test_anchor_and_float32_edges(box, anchor, passes):
    assert len(zone().filter_in_roi([Det(*box)], anchor_pt=anchor)) == int(passes)


def test_points_on_the_outline_are_outside():
    d = Drusket([roi(square(0.25, 0.75))])
    on_left, on_right, centre = Det(0.125, 0.375, 0.25, 0.25), Det(0.625, 0.375, 0.25, 0.25), Det(0.375, 0.375, 0.25, 0.25)
    corner = Det(0.25, 0.25, 0.0, 0.0)
    assert len(d.filter_in_roi([on_left, on_right, centre, corner])) == 1


@pytest.mark.parametrize("frame_sz_init, frame_sz, box, passes", [
    ([100, 100], [100, 100], (45, 45, 10, 10), True),
    ([100, 100], [100, 100], (0, 0, 10, 10), False),
    ([100, 100], None, (45, 45, 10, 10), True),  # the instance's size
    (None, (200, 100), (90, 45, 20, 10), True),
    (None, None, (300, 200, 40, 80), False),  # divided by 1.0
    (None, [640, 480], (100, 100, 1.0, 40), False),  # width 1.0: never divided
    (None, [640, 480], (100, 100, 40, 1.0), False),
    (None, [640, 480], (0.45, 0.45, 0.1, 0.1), True),
])
def test_pixel_boxes(frame_sz_init, frame_sz, box, passes):
    d = Drusket([roi(SQUARE)], frame_sz_init)
    got = d.filter_in_roi([Det(*box)], frame_sz=frame_sz)
    assert len(got) == int(passes)
    if passes:
        assert got[0].roi_id == ["id1"]


def test_pixel_box_beside_an_empty_points_record_passes_untagged():
    d = Drusket([roi(SQUARE), roi([])])
    item = Det(100, 100, 1.0, 40)
    assert d.filter_in_roi([item], frame_sz=[640, 480])[0] is item


@pytest.mark.parametrize("box", [
    [np.float32(0.45), np.float32(0.45), np.float32(0.1), np.float32(0.1)],
    np.array([0.45, 0.45, 0.1, 0.1]),
    np.array([45, 45, 10, 10], dtype=np.int64),
    [45, 45, 10, 10],
    iter([0.45, 0.45, 0.1, 0.1]),
])
def test_box_value_kinds(box):
    item = Det()
    item.tlwh = box
    got = Drusket([roi(SQUARE)], [100, 100]).filter_in_roi([item])
    assert ids(got) == [(["id1"], ["zone1"])]


def test_tracks():
    d = zone()
    by_rect = Track((0, 0, 0.1, 0.1), {"rect": (0.45, 0.45, 0.1, 0.1)})
    both_outside = Track((0, 0, 0.1, 0.1), {"rect": (0, 0, 0.1, 0.1)})
    by_tlwh = Track((0.45, 0.45, 0.1, 0.1))
    got = d.filter_in_roi([by_rect, both_outside, by_tlwh])
    assert len(got) == 2 and got[0] is not by_rect and got[0].info is by_rect.info
    assert by_rect.info == {"rect": (0.45, 0.45, 0.1, 0.1), KEY.ROI_ID: ["id1"], KEY.ROI_NAME: ["zone1"]}
    assert by_tlwh.info == {"roi_id": ["id1"], "roi_name": ["zone1"]} and not hasattr(got[1], "roi_id")
    first_tags = by_tlwh.info["roi_id"]
    d.filter_in_roi([by_tlwh])
    assert by_tlwh.info["roi_id"] == ["id1"] and by_tlwh.info["roi_id"] is not first_tags
    by_tlwh.tlwh = (0, 0, 0.1, 0.1)
    assert d.filter_in_roi([by_tlwh]) == []
    assert by_tlwh.info["roi_id"] == ["id1"]  # a dropped track keeps what it had


def test_track_passed_through_untagged_loses_stale_tags():
    d = Drusket([roi(SQUARE), roi([])])
    track = Track((0.45, 0.45, 0.1, 0.1))
    d.filter_in_roi([track])
    assert track.info["roi_id"] == ["id1"]
    track.tlwh = (0, 0, 0.1, 0.1)
    got = d.filter_in_roi([track])
    assert got[0] is track and track.info == {"roi_id": [], "roi_name": []}
    fresh = Track((0, 0, 0.1, 0.1), {"other": 1})
    assert d.filter_in_roi([fresh])[0] is fresh and fresh.info == {"other": 1}


def test_no_records_returns_the_input_itself(reports):
    items = [Det(0.45, 0.45, 0.1, 0.1), Det(0, 0, 0.1, 0.1)]
    for d in (Drusket(), Drusket([])):
        for given in (items, [], None):
            assert d.filter_in_roi(given) is given
        assert d.filter_in_roi(items, frame_sz=[640], anchor_pt=(1, 2, 3)) is items
    assert reports == []


def test_rois_emptied_by_the_caller_later():
    records = [roi(SQUARE)]
    d = Drusket(records)
    records.clear()
    items = [Det(0, 0, 0.1, 0.1)]
    assert d.filter_in_roi(items) is items


def test_record_labels_changed_later_are_seen():
    records = [roi(SQUARE)]
    d = Drusket(records)
    records[0]["label"] = "renamed"
    assert ids(d.filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)])) == [(["id1"], ["renamed"])]


class NoCopy:
    tlwh = (0.45, 0.45, 0.1, 0.1)

    def __copy__(self):
        raise RuntimeError("no copies")


class InfoFails:
    tlwh = (0.45, 0.45, 0.1, 0.1)

    @property
    def info(self):
        raise RuntimeError("broken info")


class Frozen:
    __slots__ = ("tlwh",)

    def __init__(self):
        self.tlwh = (0.45, 0.45, 0.1, 0.1)


@pytest.mark.parametrize("items, kwargs", [
    ([Det(0.45, 0.45, 0.1, 0.1), Det(0.3, 0.3, 0.1, 0.1), Det(0.1, 0.2, 0.3)], {}),
    ([Det(0.1, 0.2, 0.3, 0.4, 0.5)], {}),
    ([Det(0.45, 0.45, 0.1, 0.1)], {"anchor_pt": (0.5,)}),
    ([Det(0.45, 0.45, 0.1, 0.1)], {"frame_sz": [640]}),
    ([Det(45, 45, 10, 10)], {"frame_sz": (0, 0)}),
    ([Det(0.45, 0.45, 0.1, 0.1)], {"frame_sz": np.array([640, 480])}),
    (None, {}),
    ([Track((0.45, 0.45, 0.1, 0.1), None)], {}),
    ([Track((0.45, 0.45, 0.1, 0.1))], {}),  # replaced below by a track whose info is None
    ([object()], {}),
    ([Det("a", "b", "c", "d")], {}),
    ([NoCopy()], {}),
    ([InfoFails()], {}),
    ([Frozen()], {}),
])
def test_failures_return_an_empty_list_after_one_report(reports, items, kwargs):
    if items and isinstance(items[0], Track) and items[0].info == {}:
        items[0].info = None
    assert drusket.Drusket([roi(SQUARE)]).filter_in_roi(items, **kwargs) == []
    assert len(reports) == 1 and reports[0][0] is drusket.logger and isinstance(reports[0][1], Exception)


def test_failure_reported_through_the_logging_facility(caplog):
    with caplog.at_level(logging.ERROR, logger="Drusket"):
        assert zone().filter_in_roi([Det(0.1, 0.2, 0.3)]) == []
    assert "ValueError" in caplog.text and "not enough values to unpack (expected 4, got 3)" in caplog.text


def test_failure_keeps_tags_already_written(reports):
    track = Track((0.45, 0.45, 0.1, 0.1))
    assert zone().filter_in_roi([track, Det(1, 2)]) == []
    assert track.info["roi_id"] == ["id1"] and len(reports) == 1


def test_numpy_frame_size_fails_also_without_records(reports):
    items = [Det(0.45, 0.45, 0.1, 0.1)]
    assert Drusket().filter_in_roi(items, frame_sz=np.array([640, 480])) == []
    assert Drusket().filter_in_roi(items, frame_sz=(640, 480)) is items
    assert len(reports) == 1


def test_zero_frame_size_unnoticed_with_normalised_boxes(reports):
    assert len(zone().filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)], frame_sz=(0, 0))) == 1 and reports == []


def test_interrupts_and_call_errors_are_not_caught(reports):
    class Interrupting:
        @property
        def tlwh(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        zone().filter_in_roi([Interrupting()])
    with pytest.raises(TypeError):
        zone().filter_in_roi()
    with pytest.raises(TypeError):
        zone().filter_in_roi([], frame=None)
    assert reports == []


def test_helpers_called_through_the_instance():
    calls = []

    class Counting(Drusket):
        @staticmethod
        def _is_point_in_polygon(point_shapely, polygon):
            calls.append(("in", point_shapely.x, polygon["roi_id"]))
            return True

        def _is_point_excluded_for_polygon(self, point_shapely, polygon):
            calls.append(("excluded", polygon["roi_id"]))
            return polygon["roi_id"] == "id2"

        @staticmethod
        def _assign_roi_info(item_copy, matched_polygons, has_info_attr):
            calls.append(("assign", [p["roi_id"] for p in matched_polygons], has_info_attr))
            item_copy.marked = True

    d = Counting([roi(SQUARE), roi(square(0.85, 0.99), roi_id="id2")])
    got = d.filter_in_roi([Det(0, 0, 0.1, 0.1), Track((0, 0, 0.1, 0.1))])
    assert [g.marked for g in got] == [True, True]
    per_item = [("in", 0.05, "id1"), ("excluded", "id1"), ("in", 0.05, "id2"), ("excluded", "id2")]
    assert calls == per_item + [("assign", ["id1"], False)] + per_item + [("assign", ["id1"], True)]


def test_helpers_on_their_own():
    record = roi(SQUARE)
    hole = roi(square(0.4, 0.6), include=False)
    d = Drusket([record, hole])
    assert Drusket._is_point_in_polygon(Point(0.5, 0.5), record) is True
    assert Drusket._is_point_in_polygon(Point(0.2, 0.5), record) is False
    with pytest.raises(KeyError):
        Drusket._is_point_in_polygon(Point(0.5, 0.5), {})
    assert d._is_point_excluded_for_polygon(Point(0.5, 0.5), record) is True
    assert d._is_point_excluded_for_polygon(Point(0.4, 0.5), record) is False
    assert d._is_point_excluded_for_polygon(Point(0.5, 0.5), dict(record)) is False  # looked up by identity
    item = Det(0, 0, 0, 0)
    assert Drusket._assign_roi_info(item, [record, {}], 0) is None
    assert (item.roi_id, item.roi_name) == (["id1", ""], ["zone1", ""])
    track = Track((0, 0, 0, 0), {KEY.ROI_ID: ["old"]})
    Drusket._assign_roi_info(track, [record], "yes")
    assert track.info == {"roi_id": ["id1"], "roi_name": ["zone1"]}


def test_globals_replaced_take_effect(monkeypatch):
    made = []

    def point(x, y):
        made.append((x, y))
        return Point(x, y)

    monkeypatch.setattr(drusket, "Point", point)
    assert len(zone().filter_in_roi([Det(0.45, 0.45, 0.1, 0.1)])) == 1 and made == [(0.5, 0.5)]
    copies = []
    d = zone()
    monkeypatch.setattr(drusket, "copy", type("C", (), {"copy": staticmethod(lambda o: copies.append(o) or o)}))
    item = Det(0.45, 0.45, 0.1, 0.1)
    assert d.filter_in_roi([item])[0] is item and copies == [item]


# --- the fast path: identical to asking Shapely ------------------------------------------------------------


@pytest.fixture
def shapely_calls(monkeypatch):
    """Counts the contains calls that reach Shapely."""
    from shapely.geometry.base import BaseGeometry

    calls = []
    original = BaseGeometry.contains

    def contains(self, other):
        calls.append(self)
        return original(self, other)

    monkeypatch.setattr(BaseGeometry, "contains", contains)
    return calls


def outcome(result, items):
    """Each returned item as (its index, how it came back)."""
    where = {id(item): i for i, item in enumerate(items)}
    out = []
    for r in result:
        if id(r) in where:
            out.append((where[id(r)], "itself"))
        elif hasattr(r, "info"):
            out.append((r.index, tuple(r.info["roi_id"]), tuple(r.info["roi_name"])))
        else:
            out.append((getattr(r, "index", None), tuple(r.roi_id), tuple(r.roi_name)))
    return out


def probe_points(records, rng, n):
    """Random points, every float32 vertex, points on edges and their nearest doubles on both sides."""
    points = [(rng.uniform(-0.1, 1.1), rng.uniform(-0.1, 1.1)) for _ in range(n)]
    for record in records:
        vertices = np.array(record["points"], dtype=np.float32).astype(np.float64)
        for a, b in zip(vertices, np.roll(vertices, -1, axis=0)):
            for t in (0.0, 0.5, 0.25, rng.random(), rng.random()):
                p = a + t * (b - a)
                points.append(tuple(p))
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, -1)):
                    points.append((np.nextafter(p[0], p[0] + dx) if dx else p[0],
                                   np.nextafter(p[1], p[1] + dy) if dy else p[1]))
    return [(float(x), float(y)) for x, y in points]


def star(cx, cy, outer, inner, n=8):
    angles = np.arange(2 * n) * np.pi / n
    radii = np.where(np.arange(2 * n) % 2 == 0, outer, inner)
    return np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=1).tolist()


def circle(cx, cy, r, n=32):
    return star(cx, cy, r, r, n // 2)


U_EXCLUDE = [[-0.5, 0.3], [0.5, 0.3], [0.5, 0.4], [-0.2, 0.4], [-0.2, 0.6], [0.9, 0.6], [0.9, 0.7], [-0.5, 0.7]]
# overlaps the square in two areas and touches its top edge along a segment: a collection
TOUCH_AND_OVERLAP = [[-0.5, 0.3], [0.5, 0.3], [0.5, 0.4], [-0.4, 0.4], [-0.4, 0.8], [1.5, 0.8], [1.5, 1.5],
                     [0.5, 1.5], [0.5, 0.9], [-0.5, 0.9]]

SHAPES = {
    "convex": [roi(SQUARE), roi([[0.1, 0.1], [0.9, 0.15], [0.5, 0.95]], roi_id="tri"),
               roi(circle(0.5, 0.5, 0.3), roi_id="circle"), roi(square(0.4, 0.6), include=False)],
    "concave": [roi(star(0.5, 0.5, 0.45, 0.2), roi_id="star"),
                roi([[0.1, 0.1], [0.6, 0.1], [0.6, 0.3], [0.3, 0.3], [0.3, 0.9], [0.1, 0.9]], roi_id="L"),
                roi(star(0.5, 0.5, 0.3, 0.1, 5), include=False, roi_id="x")],
    "multipolygon": [roi(square(0.1, 0.9)), roi(U_EXCLUDE, include=False, roi_id="u")],
    "collection": [roi(square(0.1, 0.9)), roi(TOUCH_AND_OVERLAP, include=False, roi_id="t")],
    "touching": [roi(SQUARE), roi([[0.8, 0.3], [0.9, 0.3], [0.9, 0.5], [0.8, 0.5]], include=False),
                 roi([[0.5, 0.8], [0.6, 0.9], [0.4, 0.9]], include=False)],
    "invalid": [roi([[0.1, 0.1], [0.9, 0.9], [0.9, 0.1], [0.1, 0.9]], roi_id="bowtie")],
    "empty-points": [roi(circle(0.3, 0.3, 0.2)), roi([], roi_id="all"), roi(circle(0.35, 0.3, 0.1), include=False)],
}


def compare_paths(records, points, frame_sz=None, shapely_calls=None):
    fast = Drusket(copy.deepcopy(records), frame_sz)
    exact = Exact(copy.deepcopy(records), frame_sz)
    items = []
    for i, (x, y) in enumerate(points):
        item = Det(x, y, 0.0, 0.0)
        item.index = i
        items.append(item)
    before = len(shapely_calls) if shapely_calls is not None else 0
    got = outcome(fast.filter_in_roi(items), items)
    fast_calls = len(shapely_calls) - before if shapely_calls is not None else 0
    want = outcome(exact.filter_in_roi(items), items)
    assert got == want
    return fast_calls, len(shapely_calls) - before - fast_calls if shapely_calls is not None else 0


@pytest.mark.parametrize("name", list(SHAPES))
def test_fast_path_equals_shapely(name, shapely_calls):
    records = SHAPES[name]
    rng = random.Random(name)
    points = probe_points(records, rng, 3000)
    fast_calls, exact_calls = compare_paths(records, points, shapely_calls=shapely_calls)
    if name != "invalid":
        assert fast_calls < exact_calls / 5  # the points away from outlines never reach Shapely


ALL_RINGS = ["convex", "concave", "multipolygon", "empty-points"]  # every geometry a valid (multi)polygon


@pytest.mark.parametrize("name", list(SHAPES))
@pytest.mark.parametrize("given", [list, tuple, iter])
def test_frame_at_once_and_one_by_one_equal_shapely(name, given, shapely_calls):
    """A list or a tuple is decided as one frame, any other iterable an item at a time; both as Shapely."""
    records = SHAPES[name]
    rng = random.Random(name)
    points = probe_points(records, rng, 1000) + [(0.5, math.inf), (-math.inf, 0.5), (math.inf, -math.inf)]
    fast = Drusket(copy.deepcopy(records))
    exact = Exact(copy.deepcopy(records))
    items = []
    for i, (x, y) in enumerate(points):
        item = Det(x, y, 0.0, 0.0) if i % 2 else Track((x, y, 0.0, 0.0))
        item.index = i
        items.append(item)
    before = len(shapely_calls)
    got = outcome(fast.filter_in_roi(given(items)), items)
    fast_calls = len(shapely_calls) - before
    assert got == outcome(exact.filter_in_roi(items), items)
    if given is iter:
        assert fast_calls > 0
    elif name in ALL_RINGS:
        assert fast_calls == 3 * len(fast._included_rois)  # only the infinite points are asked one by one
    if hasattr(shapely, "is_prepared"):
        assert not any(shapely.is_prepared(r["shapely_polygon"]) for r in fast._included_rois)


def test_frame_at_once_on_float32_outlines_of_every_kind():
    """Anchors of real boxes exactly on float32 vertices and edges of several includes, excludes and overlaps."""
    records = [roi(star(0.3, 0.3, 0.25, 0.1, 7), roi_id="s"), roi(circle(0.6, 0.6, 0.3), roi_id="c"),
               roi(square(0.45, 0.75), include=False, roi_id="x"), roi(circle(0.2, 0.25, 0.05), include=False)]
    rng = random.Random(11)
    on_outline = probe_points(records, rng, 0)
    fast, exact = Drusket(copy.deepcopy(records), (640, 480)), Exact(copy.deepcopy(records), (640, 480))
    items = []
    for i, (x, y) in enumerate(on_outline):
        side = 2.0 ** -6
        box = (x - side / 2, y - side / 2, side, side) if i % 3 else (x * 640 - 4, y * 480 - 4, 8.0, 8.0)
        item = Track(box) if i % 2 else Det(*box)
        item.index = i
        items.append(item)
    for anchor in ((0.5, 0.5), (0.0, 0.0)):
        assert outcome(fast.filter_in_roi(items, anchor_pt=anchor), items) == \
            outcome(exact.filter_in_roi(items, anchor_pt=anchor), items)


def test_one_instance_from_several_threads():
    """The frames of several threads share the instance's prepared geometries, which Shapely reads without the GIL."""
    records = SHAPES["concave"]
    items = []
    for i, (x, y) in enumerate(probe_points(records, random.Random(3), 2000)):
        item = Det(x, y, 0.0, 0.0)
        item.index = i
        items.append(item)
    want = outcome(Exact(copy.deepcopy(records)).filter_in_roi(items), items)
    d = Drusket(copy.deepcopy(records))
    got = []

    def run():
        for _ in range(10):
            got.append(outcome(d.filter_in_roi(items), items))

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [want] * 40


def test_frame_at_once_failures_as_one_by_one(reports):
    """The items before one that cannot be read are handed on first, and the first failure is the one reported."""
    track = Track((0.45, 0.45, 0.1, 0.1))
    assert zone().filter_in_roi([track, NoCopy(), Det(0.1, 0.2, 0.3)]) == []
    assert track.info["roi_id"] == ["id1"]
    assert [type(e) for _, e in reports] == [RuntimeError] and str(reports[0][1]) == "no copies"

    class Interrupting:
        @property
        def tlwh(self):
            raise KeyboardInterrupt

    tagged = Track((0.45, 0.45, 0.1, 0.1))
    with pytest.raises(KeyboardInterrupt):
        zone().filter_in_roi((tagged, Interrupting()))
    assert tagged.info["roi_id"] == ["id1"] and len(reports) == 1


def test_fast_path_equals_shapely_with_holes(monkeypatch):
    holes = [square(0.3, 0.45), circle(0.6, 0.6, 0.08)]

    def holed(points):
        if len(points) and points.min() < 0.15:
            return Polygon(points, holes)
        return Polygon(points)

    monkeypatch.setattr(drusket, "Polygon", holed)
    records = [roi(square(0.1, 0.9)), roi(square(0.4, 0.65), include=False)]
    rng = random.Random(4)
    extra = [roi(h) for h in holes]
    points = probe_points(records + extra, rng, 3000)
    compare_paths(records, points)


def test_fast_path_equals_shapely_for_pixel_boxes_and_kinds():
    records = SHAPES["concave"]
    rng = random.Random(7)
    fast, exact = Drusket(copy.deepcopy(records), (640, 480)), Exact(copy.deepcopy(records), (640, 480))
    items = []
    for i in range(2000):
        x, y, w, h = rng.uniform(0, 640), rng.uniform(0, 480), rng.uniform(0, 60), rng.uniform(0, 60)
        kind = i % 5
        box = [(x, y, w, h), (x / 640, y / 480, w / 640, h / 480), np.array([x, y, w, h], dtype=np.float32),
               (int(x), int(y), int(w), int(h)), [np.float64(x), np.float64(y), np.float64(w), np.float64(h)]][kind]
        item = Track(box) if i % 2 else Det(*box)
        item.index = i
        items.append(item)
    for anchor in ((0.5, 0.5), (0.0, 1.0), (1, 1)):
        for size in (None, (640, 480), [640.0, 480]):
            got = outcome(fast.filter_in_roi(items, size, anchor), items)
            assert got == outcome(exact.filter_in_roi(items, size, anchor), items)


def test_replaced_geometry_takes_the_exact_path():
    records = [roi(SQUARE), roi(square(0.4, 0.6), include=False)]
    d = Drusket(records)
    centre, ring = Det(0.5, 0.5, 0, 0), Det(0.3, 0.3, 0, 0)
    assert len(d.filter_in_roi([centre, ring])) == 1
    d._exclusion_intersections[id(records[0])].append(Polygon(square(0.25, 0.35)))
    assert d.filter_in_roi([centre, ring]) == []
    d._exclusion_intersections[id(records[0])] = []
    assert len(d.filter_in_roi([centre, ring])) == 2
    records[0]["shapely_polygon"] = Polygon(square(0.0, 0.4))
    assert outcome(d.filter_in_roi([centre, ring]), []) == [(None, ("id1",), ("zone1",))]


def test_overridden_helpers_take_effect(monkeypatch):
    d = zone()
    outside = Det(0, 0, 0, 0)
    d._is_point_in_polygon = lambda point, polygon: True
    assert len(d.filter_in_roi([outside])) == 1
    del d._is_point_in_polygon
    assert d.filter_in_roi([outside]) == []
    monkeypatch.setattr(Drusket, "_is_point_in_polygon", staticmethod(lambda point, polygon: True))
    assert len(d.filter_in_roi([outside])) == 1
    monkeypatch.undo()
    monkeypatch.setattr(Drusket, "_is_point_excluded_for_polygon", lambda self, point, polygon: True)
    assert d.filter_in_roi([Det(0.5, 0.5, 0, 0)]) == []
    monkeypatch.undo()
    monkeypatch.setattr(Drusket, "_assign_roi_info", staticmethod(lambda c, m, h: setattr(c, "tagged", True)))
    assert d.filter_in_roi([Det(0.5, 0.5, 0, 0)])[0].tagged is True


def test_records_reused_by_a_second_instance():
    records = [roi(SQUARE), roi(square(0.4, 0.6), include=False)]
    first = Drusket(records)
    items = [Det(0.5, 0.5, 0, 0), Det(0.3, 0.3, 0, 0), Det(0.9, 0.9, 0, 0)]
    before = outcome(first.filter_in_roi(items), items)
    second = Drusket(records)  # replaces every record's polygon: the first instance now asks Shapely
    assert outcome(first.filter_in_roi(items), items) == before == outcome(second.filter_in_roi(items), items)
    copied = copy.copy(first)
    assert outcome(copied.filter_in_roi(items), items) == before


def test_instance_and_records_in_a_cycle_are_collected():
    import gc
    import weakref

    record = roi(SQUARE)
    d = Drusket([record])
    record["owner"] = d
    assert len(d.filter_in_roi([Det(0.5, 0.5, 0, 0)])) == 1
    gone = weakref.ref(d)
    del d, record
    gc.collect()
    assert gone() is None


class Plain:
    def __init__(self):
        self.tlwh = (0.45, 0.45, 0.1, 0.1)
        self.extra = [1]


class WithCopy(Plain):
    def __copy__(self):
        other = Plain()
        other.via = "__copy__"
        return other


class WithState(Plain):
    def __getstate__(self):
        return {"tlwh": self.tlwh, "via": "__getstate__"}


class WithSetState(Plain):
    def __setstate__(self, state):
        self.__dict__.update(state, via="__setstate__")


class WithReduce(Plain):
    def __reduce__(self):
        return (WithReduce._remade, (self.tlwh,))

    @staticmethod
    def _remade(tlwh):
        other = WithReduce()
        other.tlwh, other.via = tlwh, "__reduce__"
        return other


class WithNew(Plain):
    def __new__(cls, *args):
        obj = super().__new__(cls)
        obj.via = "__new__"
        return obj


class WithSlots(Plain):
    __slots__ = ("slot",)

    def __init__(self):
        super().__init__()
        self.slot = "kept"


class WithGetattr(Plain):
    def __getattr__(self, name):
        if name == "__setstate__":
            return lambda state: self.__dict__.update(state, via="__getattr__")
        raise AttributeError(name)


class Registered(Plain):
    pass


class EmptyInstance:
    tlwh = (0.45, 0.45, 0.1, 0.1)


@pytest.mark.parametrize("make", [
    Plain, WithCopy, WithState, WithSetState, WithReduce, WithNew, WithSlots, WithGetattr, Registered,
    EmptyInstance,
    lambda: Detection(tlwh=[0.45, 0.45, 0.1, 0.1], label="car"),
    lambda: Track((0.45, 0.45, 0.1, 0.1)),
    lambda: type("Own", (Plain,), {"__getnewargs__": lambda self: ()})(),
])
def test_copies_are_what_copy_copy_makes(make, monkeypatch):
    import copyreg

    monkeypatch.setitem(copyreg.dispatch_table, Registered, lambda obj: (Registered, (), {"via": "dispatch"}))
    item = make()
    if make is Plain:
        item.__dict__["__getstate__"] = lambda: {"via": "instance"}  # an instance's own hook is used too
    want = copy.copy(item)
    got = zone().filter_in_roi([item])[0]
    assert type(got) is type(want) and got is not item
    got_vars = {k: v for k, v in vars(got).items() if k not in ("roi_id", "roi_name")}
    want_vars = {k: v for k, v in vars(want).items() if k not in ("roi_id", "roi_name")}
    assert list(got_vars) == list(want_vars) and all(got_vars[k] is want_vars[k] or got_vars[k] == want_vars[k]
                                                      for k in want_vars)
    if hasattr(want, "slot"):
        assert got.slot == want.slot
    assert not hasattr(item, "roi_id") or isinstance(item, Detection)


def test_copy_module_replaced_takes_effect(monkeypatch):
    made = []
    original = copy.copy
    monkeypatch.setattr(copy, "copy", lambda obj: made.append(obj) or original(obj))
    item = Det(0.45, 0.45, 0.1, 0.1)
    assert len(zone().filter_in_roi([item])) == 1 and made == [item]


def test_instance_initialised_again_uses_its_new_records():
    d = zone()
    d.__init__([roi(square(0.0, 0.1))])
    assert d.filter_in_roi([Det(0.5, 0.5, 0, 0)]) == [] and len(d.filter_in_roi([Det(0.05, 0.05, 0, 0)])) == 1
    d.__init__([])
    items = [Det(0.5, 0.5, 0, 0)]
    assert d.filter_in_roi(items) is items
