"""A video-feed node: writes synthetic frames, shapes of three classes moving
over a static scene and now and then overlapping, as frame payload envelopes
under its output key.

    NODE_ID=9a3f6c2e1b7d4e05 NODE_TYPE=video-feed python examples/feed_node.py --seconds 5 --fps 30

It takes its frame size from the "video_source_info" of its record in the
flow. At start it clears the stream's Redis keys (its own and every
downstream node's), so that nothing downstream sees the frames of an earlier
run. Every envelope carries the frame number in its source metadata and the
time of the write in meta["feed_ts"], which the nodes downstream pass on, so
that the view can measure the latency of the whole pipeline.
"""
import argparse
import math
import time

import cv2
import numpy as np

from mirn_sdk.redis import clear_stream_redis_keys
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import Encoder
from node_env import Meter, emit, finish, output_key, place_in_flow, redis_client, status_reporter, stop_requested

# BGR colours of the three classes; the detector's model knows them.
CIRCLE, SQUARE, TRIANGLE = (0, 140, 255), (230, 120, 20), (60, 200, 60)


def background(width, height):
    y, x = np.mgrid[0:height, 0:width]
    scene = np.dstack([60 + x * 80 // width, 50 + y * 90 // height, np.full_like(x, 70)]).astype(np.uint8)
    for gx in range(0, width, 80):
        cv2.line(scene, (gx, 0), (gx, height - 1), (90, 90, 90), 1)
    for gy in range(0, height, 80):
        cv2.line(scene, (0, gy), (width - 1, gy), (90, 90, 90), 1)
    return scene


# Each shape: class colour, size as a share of the frame height, and its path (speeds and phases of a Lissajous curve).
SHAPES = [
    ("circle", CIRCLE, 0.09, (0.9, 1.7, 0.0, 0.0)),
    ("circle", CIRCLE, 0.07, (0.5, 1.1, 4.55, 1.68)),
    ("square", SQUARE, 0.10, (0.7, 0.6, 1.0, 2.5)),
    ("square", SQUARE, 0.08, (1.3, 0.8, 0.69, 1.76)),
    ("triangle", TRIANGLE, 0.11, (0.4, 1.4, 3.87, 5.61)),
]


def draw_frame(scene, n, fps):
    frame = scene.copy()
    height, width = frame.shape[:2]
    t = n / (fps or 30.0)
    for kind, colour, size, (sx, sy, px, py) in SHAPES:
        r = int(size * height)
        cx = int(width / 2 + (width / 2 - 1.5 * r) * math.sin(t * sx + px))
        cy = int(height / 2 + (height / 2 - 1.5 * r) * math.sin(t * sy + py))
        if kind == "circle":
            cv2.circle(frame, (cx, cy), r, colour, -1)
        elif kind == "square":
            cv2.rectangle(frame, (cx - r, cy - r), (cx + r, cy + r), colour, -1)
        else:
            points = np.array([(cx, cy - r), (cx - r, cy + r), (cx + r, cy + r)], np.int32)
            cv2.fillPoly(frame, [points], colour)
    cv2.putText(frame, f"frame {n}", (20, 40), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (255, 255, 255), 2)
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--fps", type=float, default=30.0, help="0 writes as fast as it can")
    args = parser.parse_args()
    stopping = stop_requested()

    flow, place = place_in_flow()
    node = place["cur_node"]
    source = (node.get("video_source_info") or [{}])[0]
    width, height = int(source.get("width", 1280)), int(source.get("height", 720))
    key = output_key(node)
    redis = redis_client()
    # A new stream: no node downstream may read what an earlier run left behind.
    cleared = clear_stream_redis_keys(zorvik=redis, nodered_flow=flow, node_config=node, redis_out_key=key)
    left = [k for record in flow._nodes.values() for k in redis.scan_keys(pattern=f"redis_{record['id']}_*")]
    emit("cleared", ok=bool(cleared), left=left)
    reporter = status_reporter(node)
    meter = Meter(reporter)
    # A feed is its own source: its frame numbers start the source identity downstream.
    data = MirnData(feed_idx=0, cur_node=node, src_node=node, src_port=0)
    scene = background(width, height)

    period = 1.0 / args.fps if args.fps > 0 else 0.0
    start = time.time()
    written = 0
    while time.time() - start < args.seconds and not stopping.is_set():
        frame = draw_frame(scene, written, args.fps)
        data.meta.update_source({"frame_id": written})
        envelope = data.create_mirn_data(frame=frame, encoder=Encoder.JPG, with_base64=True,
                                         ext_info=meter.out_info(time.time()))
        redis.write_mirn_data(envelope, key, ttl=60)
        meter.frame(written)
        written += 1
        if period:
            time.sleep(max(0.0, start + written * period - time.time()))
    elapsed = time.time() - start
    finish(reporter)
    emit("done", node=node["id"], key=key, written=written, seconds=elapsed, fps=written / elapsed,
         size=[width, height])


if __name__ == "__main__":
    main()
