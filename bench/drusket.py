"""Polygon region filtering: the kit's Drusket against the plain Shapely code a node program would write.

    scripts/bench.sh drusket [--rounds 7] [--frames 10]

(a) is the obvious Python filter: one Shapely Point per item and one contains call per include polygon and
per stored overlap with an exclude polygon; (b) is the same with prepared geometries; (c) is what a NumPy
user writes: the frame's anchor points as arrays (building them timed), one vectorised containment call per
include polygon and per stored overlap on prepared geometries (shapely.contains_xy; on Shapely 1.8
shapely.vectorized.contains), then the tagged copies. Every configuration filters the same frames of
detections (5% of their anchor points exactly on an include polygon's float32 vertex or edge) through all of
them; the results are checked equal on every frame before any timing counts. The runs alternate within each
round; a figure is the median over the rounds of (other's time / kit's time), so above 1 the kit is faster.
The noise bands are the same figure for (a), and for (c), against a second run of itself in the round.
The last table times the kit and (c) at a node's pace: a 33 ms sleep, or a 720p JPEG decode and encode,
untimed before every frame, so that each frame meets the caches as a node leaves them.
"""
import argparse
import copy
import gc
import math
import random
import statistics
import sys
import time

import cv2
import numpy as np
import shapely
from shapely.geometry import Point, Polygon
from shapely.prepared import prep

try:
    from shapely import contains_xy, prepare
except ImportError:  # Shapely 1.8: the vectorised call is shapely.vectorized.contains, on a prepared geometry
    from shapely.vectorized import contains as contains_xy
    prepare = None

from mirn_sdk.constants import KEY
from mirn_sdk.detection.object import Detection
from mirn_sdk.logging import exception_traceback, get_logger
from mirn_sdk.roi.drusket import Drusket, RoiData

logger = get_logger("DrusketBench")


class PlainDrusket:
    """(a): the filter written the obvious way, in Python."""

    def __init__(self, polygons=None, frame_sz=None):
        self.rois = polygons
        self.frame_sz = [float(frame_sz[0]), float(frame_sz[1])] if frame_sz else [1.0, 1.0]
        self._included_rois = []
        self._empty_polygon = None
        self._exclusion_intersections = {}
        if not self.rois:
            return
        for roi in self.rois:
            roi[RoiData.POINTS_KEY] = np.array(roi[RoiData.POINTS_KEY], dtype=np.float32)
            roi["shapely_polygon"] = Polygon(roi[RoiData.POINTS_KEY]) if len(roi[RoiData.POINTS_KEY]) else Polygon()
        excludes = [roi for roi in self.rois if not roi[RoiData.INCLUDE_KEY]]
        for roi in self.rois:
            if len(roi[RoiData.POINTS_KEY]) == 0:
                self._empty_polygon = roi
                continue
            if not roi[RoiData.INCLUDE_KEY]:
                continue
            self._included_rois.append(roi)
            pieces = []
            for exclude in excludes:
                piece = roi["shapely_polygon"].intersection(exclude["shapely_polygon"])
                if not piece.is_empty:
                    pieces.append(piece)
            self._exclusion_intersections[id(roi)] = pieces

    def _is_point_excluded_for_polygon(self, point_shapely, polygon):
        for piece in self._exclusion_intersections.get(id(polygon), []):
            if piece.contains(point_shapely):
                return True
        return False

    def filter_in_roi(self, det_or_trk, frame_sz=None, anchor_pt=(0.5, 0.5)):
        try:
            if not frame_sz:
                frame_sz = self.frame_sz
            if not self.rois:
                return det_or_trk
            fx, fy = frame_sz[0], frame_sz[1]
            ax, ay = anchor_pt
            return self._kept(det_or_trk, fx, fy, ax, ay)
        except Exception as e:
            exception_traceback(logger, e)
            return []

    def _kept(self, det_or_trk, fx, fy, ax, ay):
        """The frame's items that pass, tagged: one Point per item and its contains calls."""
        included, empty = self._included_rois, self._empty_polygon
        result = []
        for item in det_or_trk:
            has_info = hasattr(item, "info")
            box = item.info.get("rect", item.tlwh) if has_info else item.tlwh
            x, y, w, h = box
            rx, ry = x + w * ax, y + h * ay
            if w > 1.0 and h > 1.0:
                rx, ry = rx / fx, ry / fy
            point = Point(rx, ry)
            matched = [r for r in included
                       if self._is_point_in_polygon(point, r) and not self._is_point_excluded_for_polygon(point, r)]
            if empty and not matched:
                result.append(item)
            elif matched:
                item_copy = copy.copy(item)
                self._assign_roi_info(item_copy, matched, has_info)
                result.append(item_copy)
        return result

    @staticmethod
    def _is_point_in_polygon(point_shapely, polygon):
        return polygon["shapely_polygon"].contains(point_shapely)

    @staticmethod
    def _assign_roi_info(item_copy, matched_polygons, has_info_attr):
        ids = [p.get(RoiData.ROI_ID_KEY, "") for p in matched_polygons]
        names = [p.get(RoiData.ROI_LABEL_KEY, "") for p in matched_polygons]
        if has_info_attr:
            item_copy.info[KEY.ROI_ID] = ids
            item_copy.info[KEY.ROI_NAME] = names
        else:
            item_copy.roi_id = ids
            item_copy.roi_name = names


class PreparedDrusket(PlainDrusket):
    """(b): the same filter on prepared geometries."""

    def __init__(self, polygons=None, frame_sz=None):
        super().__init__(polygons, frame_sz)
        for roi in self._included_rois:
            roi["prepared"] = prep(roi["shapely_polygon"])
        self._prepared = {key: [prep(p) for p in pieces] for key, pieces in self._exclusion_intersections.items()}

    def _is_point_excluded_for_polygon(self, point_shapely, polygon):
        return any(piece.contains(point_shapely) for piece in self._prepared.get(id(polygon), []))

    @staticmethod
    def _is_point_in_polygon(point_shapely, polygon):
        return polygon["prepared"].contains(point_shapely)


def prepared(geometry):
    """The geometry ready for many points: prepared in place on Shapely 2, a PreparedGeometry on 1.8."""
    if prepare is None:
        return prep(geometry)
    prepare(geometry)
    return geometry


class XyDrusket(PlainDrusket):
    """(c): the anchor points as NumPy arrays, one vectorised call per include polygon and per stored overlap."""

    def __init__(self, polygons=None, frame_sz=None):
        super().__init__(polygons, frame_sz)
        self._targets = [(roi, prepared(roi["shapely_polygon"]),
                          [prepared(piece) for piece in self._exclusion_intersections[id(roi)]])
                         for roi in self._included_rois]

    def _kept(self, det_or_trk, fx, fy, ax, ay):
        """The frame's anchor points as arrays, then one call per include polygon and per overlap."""
        items = list(det_or_trk)
        has_info = [hasattr(item, "info") for item in items]
        boxes = np.array([item.info.get("rect", item.tlwh) if info else item.tlwh
                          for item, info in zip(items, has_info)], dtype=np.float64).reshape(-1, 4)
        x, y, w, h = boxes.T
        rx, ry = x + w * ax, y + h * ay
        pixel = (w > 1.0) & (h > 1.0)
        rx[pixel] /= fx
        ry[pixel] /= fy
        hits = np.zeros((len(items), len(self._targets)), dtype=bool)
        for k, (_, polygon, pieces) in enumerate(self._targets):
            inside = contains_xy(polygon, rx, ry)
            for piece in pieces:
                inside &= ~contains_xy(piece, rx, ry)
            hits[:, k] = inside
        rows = hits.tolist()
        keep = range(len(items)) if self._empty_polygon else np.flatnonzero(hits.any(axis=1)).tolist()
        result = []
        for i in keep:
            row = rows[i]
            if any(row):
                item_copy = copy.copy(items[i])
                self._assign_roi_info(item_copy, [t[0] for t, m in zip(self._targets, row) if m], has_info[i])
                result.append(item_copy)
            else:
                result.append(items[i])
        return result


def outline(cx, cy, radius, vertices, rng):
    """A polygon around (cx, cy): a skewed quadrilateral for 4 vertices, a concave blob otherwise."""
    points = []
    for k in range(vertices):
        angle = 2 * math.pi * (k + rng.uniform(-0.2, 0.2)) / vertices + 0.3
        r = radius * (rng.uniform(0.8, 1.0) if vertices == 4 else rng.uniform(0.6, 1.0))
        points.append([cx + r * math.cos(angle), cy + r * math.sin(angle)])
    return points


CENTRES = [(0.27, 0.27), (0.73, 0.3), (0.3, 0.72), (0.72, 0.72)]


def regions(includes, vertices, rng):
    records = [{"points": outline(cx, cy, 0.2, vertices, rng), "include": True, "roi_id": f"id{i}",
                "label": f"zone{i}"} for i, (cx, cy) in enumerate(CENTRES[:includes])]
    records.append({"points": outline(0.27, 0.27, 0.08, 6, rng), "include": False, "roi_id": "x1"})
    records.append({"points": outline(0.5, 0.5, 0.25, 8, rng), "include": False, "roi_id": "x2"})
    return records


def on_outline(records, rng):
    """A point exactly on a float32 vertex or on an edge of an include polygon."""
    record = rng.choice([r for r in records if r["include"]])
    vertices = np.array(record["points"], dtype=np.float32).astype(np.float64)
    k = rng.randrange(len(vertices))
    a, b = vertices[k], vertices[(k + 1) % len(vertices)]
    p = a if rng.random() < 0.5 else (a + b) / 2
    return float(p[0]), float(p[1])


def frames(records, items, count, rng):
    side = 2.0 ** -5  # exact halves, so the edge points stay exactly on the edge
    out = []
    for _ in range(count):
        dets = []
        for _ in range(items):
            x, y = on_outline(records, rng) if rng.random() < 0.05 else (rng.random(), rng.random())
            dets.append(Detection(tlwh=[x - side / 2, y - side / 2, side, side], score=0.9, label="car"))
        out.append(dets)
    return out


def outcome(result):
    return [(r.tlwh, r.roi_id) for r in result]


def timed(f, batch, between=None):
    """Seconds spent filtering the frames, `between` run untimed before each."""
    spent = 0.0
    for dets in batch:
        if between:
            between()
        start = time.perf_counter()
        f.filter_in_roi(dets)
        spent += time.perf_counter() - start
    return spent


def node_work():
    """A 720p JPEG decode and encode, what a node does to a frame between two filter calls."""
    y, x = np.mgrid[0:720, 0:1280]
    img = np.dstack([x * 255 // 1280, y * 255 // 720, (x + y) * 255 // 2000]).astype(np.uint8)
    jpeg = cv2.imencode(".jpg", img)[1]
    return lambda: cv2.imencode(".jpg", cv2.imdecode(jpeg, cv2.IMREAD_COLOR))


PACES = {"33 ms sleep": lambda: time.sleep(0.033), "720p decode+encode": node_work()}
SIDES = {"kit": Drusket, "a": PlainDrusket, "b": PreparedDrusket, "c": XyDrusket}


def filters(records, batch, sides):
    """One filter per side, each on its own copy of the records, checked to give (a)'s results on every frame."""
    made = {name: SIDES[name](copy.deepcopy(records)) for name in sides}
    plain = PlainDrusket(copy.deepcopy(records))
    for dets in batch:
        want = outcome(plain.filter_in_roi(dets))
        for name, f in made.items():
            assert outcome(f.filter_in_roi(dets)) == want, f"{name} and (a) differ"
    return made


def rounds_of(made, runs, batch, rounds, between=None):
    """Per side the time of each round; a name ending in 2 is its side run a second time."""
    times = {name: [] for name in runs}
    order = list(runs)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            gc.collect()  # each run starts with the collector's counts at zero, not with another side's garbage
            times[name].append(timed(made[name.rstrip("2")], batch, between))
    return times


def ratio(times, other, kit="kit"):
    return statistics.median(x / k for x, k in zip(times[other], times[kit]))


def band(times, name):
    noise = [x / y for x, y in zip(times[name], times[name + "2"])]
    return f"{min(noise):.2f}..{max(noise):<5.2f}"


def measure(records, batch, rounds):
    made = filters(records, batch, ("kit", "a", "b", "c"))
    times = rounds_of(made, ("kit", "a", "b", "c", "a2", "c2"), batch, rounds)
    per_item = statistics.median(times["kit"]) / sum(len(d) for d in batch)
    return per_item, ratio(times, "a"), ratio(times, "b"), ratio(times, "c"), band(times, "a"), band(times, "c")


def measure_paced(records, batch, rounds):
    made = filters(records, batch, ("kit", "c"))
    out = {}
    for pace, between in PACES.items():
        times = rounds_of(made, ("kit", "c", "c2"), batch, rounds, between)
        out[pace] = (ratio(times, "c"), band(times, "c"))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--frames", type=int, default=10)
    args = parser.parse_args()
    geos = getattr(shapely, "geos_version", None)
    if geos is None:  # Shapely 1.8
        from shapely.geos import geos_version as geos
    print(f"Python {sys.version.split()[0]}, Shapely {shapely.__version__} (GEOS {'.'.join(map(str, geos))}), "
          f"NumPy {np.__version__}; (c) calls "
          f"{contains_xy.__module__}.{contains_xy.__name__}")
    print(f"figures = other's time / kit's time, median of {args.rounds} rounds of {args.frames} frames")
    print(f"{'items':>5} {'includes':>8} {'vertices':>8} | {'kit us/item':>11} {'(a)/kit':>8} {'(b)/kit':>8} "
          f"{'(c)/kit':>8} | {'noise (a)/(a)':>13} {'noise (c)/(c)':>13}")
    paced = []
    for items in (50, 500, 5000):
        for includes in (1, 2, 4):
            for vertices in (4, 32):
                rng = random.Random(items * 100 + includes * 10 + vertices)
                records = regions(includes, vertices, rng)
                batch = frames(records, items, args.frames, rng)
                per_item, a, b, c, noise_a, noise_c = measure(records, batch, args.rounds)
                print(f"{items:>5} {includes:>8} {vertices:>8} | {per_item * 1e6:11.2f} {a:8.1f} {b:8.1f} "
                      f"{c:8.2f} | {noise_a:>13} {noise_c:>13}")
                if items >= 500 and includes == 2 and vertices == 32:
                    paced.append((items, records, batch))
    print("at a node's pace, 2 includes of 32 vertices: (c)/kit, noise (c)/(c)")
    for items, records, batch in paced:
        for pace, (c, noise_c) in measure_paced(records, batch, args.rounds).items():
            print(f"{items:>5} items, {pace:<19} {c:8.2f}   {noise_c}")


if __name__ == "__main__":
    main()
