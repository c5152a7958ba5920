"""Polygon region filtering: the kit's Drusket against the plain Shapely code a node program would write.

    scripts/bench.sh drusket [--rounds 7]

(a) is the obvious Python filter: one Shapely Point per item and one contains call per include polygon and
per stored overlap with an exclude polygon; (b) is the same with prepared geometries. Every configuration
filters the same frames of detections (5% of their anchor points on an include polygon's edge or vertex)
through all three; the results are checked equal on every frame before any timing counts. The runs alternate
within each round; a figure is the median over the rounds of (other's time / kit's time), so above 1 the kit
is faster. The noise band is the same figure for (a) against a second run of (a).
"""
import argparse
import copy
import math
import random
import statistics
import time

import numpy as np
import shapely
from shapely.geometry import Point, Polygon
from shapely.prepared import prep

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
        except Exception as e:
            exception_traceback(logger, e)
            return []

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


def timed(f, batch):
    start = time.perf_counter()
    for dets in batch:
        f.filter_in_roi(dets)
    return time.perf_counter() - start


def measure(records, batch, rounds):
    kit, plain, prepared = (cls(copy.deepcopy(records)) for cls in (Drusket, PlainDrusket, PreparedDrusket))
    for dets in batch:
        want = outcome(plain.filter_in_roi(dets))
        assert outcome(kit.filter_in_roi(dets)) == want, "the kit and (a) differ"
        assert outcome(prepared.filter_in_roi(dets)) == want, "(b) and (a) differ"
    runs = {"kit": [], "a": [], "b": [], "a2": []}
    order = list(runs)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            f = {"kit": kit, "a": plain, "b": prepared, "a2": plain}[name]
            runs[name].append(timed(f, batch))
    per_item = statistics.median(runs["kit"]) / sum(len(d) for d in batch)
    a = statistics.median(x / k for x, k in zip(runs["a"], runs["kit"]))
    b = statistics.median(x / k for x, k in zip(runs["b"], runs["kit"]))
    noise = [x / y for x, y in zip(runs["a"], runs["a2"])]
    return per_item, a, b, min(noise), max(noise)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--frames", type=int, default=10)
    args = parser.parse_args()
    print(f"Shapely {shapely.__version__}, NumPy {np.__version__}; figures = other's time / kit's time, "
          f"median of {args.rounds} rounds of {args.frames} frames")
    print(f"{'items':>5} {'includes':>8} {'vertices':>8} | {'kit us/item':>11} {'(a)/kit':>8} {'(b)/kit':>8} | "
          f"{'noise (a)/(a)':>14}")
    for items in (50, 500):
        for includes in (1, 2, 4):
            for vertices in (4, 32):
                rng = random.Random(items * 100 + includes * 10 + vertices)
                records = regions(includes, vertices, rng)
                batch = frames(records, items, args.frames, rng)
                per_item, a, b, lo, hi = measure(records, batch, args.rounds)
                print(f"{items:>5} {includes:>8} {vertices:>8} | {per_item * 1e6:11.2f} {a:8.1f} {b:8.1f} | "
                      f"{lo:6.2f}..{hi:<6.2f}")


if __name__ == "__main__":
    main()
