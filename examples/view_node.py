"""A video-view node: shows what the pipeline made of each frame and how the
run went.

    NODE_ID=e47c0a5b9f2d1c86 NODE_TYPE=video-view python examples/view_node.py --out examples/out

It reads its upstream node's envelopes, measures the latency from the feed's
write to its own parse, and once a second reads the status records that the
video nodes upstream of it leave in Redis. At the end it writes the last
frame with its boxes, labels, region tags and the zones of the region filter
upstream drawn over it to <out>/last_frame.jpg, and a chart of the per-frame
latency and of every node's frame rate over the run to <out>/run.png.
"""
import argparse
import json
import statistics
import time
from pathlib import Path

import cv2
import numpy as np

from chart import run_chart
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_status
from node_env import (FrameInput, Meter, emit, finish, input_key, place_in_flow, redis_client, status_reporter,
                      stop_requested, upstream_of)

# BGR: kept detections yellow, the others grey; include zones cyan, exclude zones red.
KEPT, OUTSIDE, INCLUDE, EXCLUDE = (0, 230, 255), (170, 170, 170), (230, 220, 0), (40, 40, 230)


def nodes_upstream(flow, node_id):
    """The records of every node upstream of node_id in the flow map, nearest first."""
    nodes = list(flow._nodes.values())
    found, todo = [], [node_id]
    while todo:
        current = todo.pop(0)
        for record in nodes:
            if any(current in port for port in record.get("wires") or []) and record not in found:
                found.append(record)
                todo.append(record["id"])
    return found


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q / 100 * len(ordered)))] if ordered else None


def draw(frame, detections, outside, zones):
    height, width = frame.shape[:2]
    overlay = frame.copy()
    for zone in zones:
        points = np.array([(x * width, y * height) for x, y in zone.get("points") or []], np.int32)
        if len(points) < 3:
            continue
        colour = INCLUDE if zone.get("include") else EXCLUDE
        cv2.fillPoly(overlay, [points], colour)
        cv2.polylines(frame, [points], True, colour, 2)
        text = f"{zone.get('label')} ({'include' if zone.get('include') else 'exclude'})"
        (text_width, _), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.7, 2)
        # In the zone's lower right corner, where the labels of the boxes above it do not reach.
        cv2.putText(frame, text, (int(points[:, 0].max()) - text_width - 8, int(points[:, 1].max()) - 10),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.7, colour, 2)
    cv2.addWeighted(overlay, 0.15, frame, 0.85, 0, frame)
    for d, colour in [(d, OUTSIDE) for d in outside] + [(d, KEPT) for d in detections]:
        left, top, w, h = d["tlwh"]
        p1 = (int(left * width), int(top * height))
        p2 = (int((left + w) * width), int((top + h) * height))
        cv2.rectangle(frame, p1, p2, colour, 2)
        tags = f" in {','.join(d.get('roi_name') or [])}" if d.get("roi_name") else ""
        cv2.putText(frame, f"{d['label']} {d['score']:.2f}{tags}", (p1[0], max(20, p1[1] - 8)),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.6, colour, 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "out"))
    args = parser.parse_args()
    stopping = stop_requested()

    flow, place = place_in_flow()
    node = place["cur_node"]
    upstream, port = upstream_of(place)
    watched = [node] + nodes_upstream(flow, node["id"])
    zones = next((r.get("rois") for r in watched if r.get("rois")), [])
    redis = redis_client()
    reporter = status_reporter(node)
    data = MirnData(feed_idx=0, cur_node=node, src_node=upstream, src_port=port)
    frames = FrameInput(redis, input_key(upstream, port), data)
    emit("ready", watching=[r["id"] for r in watched])

    meter = Meter(reporter, latency_p50=None, latency_p99=None, detections_per_frame=None)
    latencies, per_frame_detections, fps_series, seen = [], [], {r["id"]: [] for r in watched}, {}
    first_at, last, next_status_read = None, None, time.monotonic()
    while not stopping.is_set():
        if time.monotonic() >= next_status_read and first_at is not None:
            # Twice a second, so that each new record is seen soon after the reporter stored it.
            next_status_read = time.monotonic() + 0.5
            for record in watched:
                stored = redis.read_data(gen_redis_key_status(node_id=record["id"]))
                if not stored or stored == seen.get(record["id"]):
                    continue
                seen[record["id"]] = stored
                fps = (json.loads(stored).get("fps") or [None])[0]
                if isinstance(fps, (int, float)):
                    fps_series[record["id"]].append((time.time() - first_at, fps))
        new = frames.next()
        if new is None:
            meter.tick()
            continue
        seq, parsed = new
        frame_id = data.meta.source.frame_id
        now = time.time()
        first_at = first_at or now
        feed_ts = parsed["meta"].get("feed_ts")
        if feed_ts:
            latencies.append((now - first_at, (now - feed_ts) * 1e3))
        per_frame_detections.append(len(parsed["result"] or []))
        last = (frame_id, parsed)
        window = [ms for _, ms in latencies[-300:]]
        meter.frame(seq, latency_p50=percentile(window, 50), latency_p99=percentile(window, 99),
                    detections_per_frame=statistics.mean(per_frame_detections[-30:]))
    frames.close()
    finish(reporter)

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    files = {}
    if last:
        frame_id, parsed = last
        frame = parsed["frame"]
        draw(frame, parsed["result"] or [], parsed["meta"].get("outside") or [], zones)
        if cv2.imwrite(str(out / "last_frame.jpg"), frame):
            files["last_frame"] = str(out / "last_frame.jpg")
    span = max([t for t, _ in latencies] + [t for s in fps_series.values() for t, _ in s] + [1.0])
    names = {r["id"]: f"{r.get('name') or r['type']}" for r in watched}
    if run_chart(out / "run.png", latencies, [(names[i], s) for i, s in fps_series.items()], span):
        files["run_chart"] = str(out / "run.png")
    all_ms = [ms for _, ms in latencies]
    emit("done", node=node["id"], processed=meter.frames, fps=meter.mean_fps, skipped=meter.skipped,
         last_frame_id=last[0] if last else None, last_result=(last[1]["result"] if last else None),
         latency_p50=percentile(all_ms, 50), latency_p99=percentile(all_ms, 99),
         detections_per_frame=statistics.mean(per_frame_detections) if per_frame_detections else None,
         fps_series=fps_series, files=files)


if __name__ == "__main__":
    main()
