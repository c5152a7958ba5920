"""A video-feed node: writes synthetic 1280x720 frames, a shape moving over a
static scene, as frame payload envelopes under its output key.

    NODE_ID=9a3f6c2e1b7d4e05 NODE_TYPE=video-feed python examples/feed_node.py --seconds 5 --fps 30

Like a node in its container it gets only its NODE_ID and NODE_TYPE and the
servers' addresses (see node_env.py); its own record comes from the flow that
Node-RED serves, and its output key is redis_<own id>_0. Every envelope carries
the frame number in its source metadata and the time of the write in
meta["write_ts"], so downstream nodes can measure their latency. At the end it
prints one JSON line with what it wrote.
"""
import argparse
import json
import math
import time

import cv2
import numpy as np

from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import Encoder, gen_redis_key_local
from node_env import place_in_flow, redis_client

WIDTH, HEIGHT = 1280, 720
SHAPE_COLOUR = (0, 140, 255)  # BGR orange; the processing node looks for it


def background():
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    scene = np.dstack([60 + x * 80 // WIDTH, 50 + y * 90 // HEIGHT, np.full_like(x, 70)]).astype(np.uint8)
    for gx in range(0, WIDTH, 80):
        cv2.line(scene, (gx, 0), (gx, HEIGHT - 1), (90, 90, 90), 1)
    for gy in range(0, HEIGHT, 80):
        cv2.line(scene, (0, gy), (WIDTH - 1, gy), (90, 90, 90), 1)
    return scene


def draw_frame(scene, n):
    frame = scene.copy()
    t = n / 30.0
    cx = int(WIDTH / 2 + (WIDTH / 2 - 120) * math.sin(t * 0.9))
    cy = int(HEIGHT / 2 + (HEIGHT / 2 - 120) * math.sin(t * 1.7))
    cv2.circle(frame, (cx, cy), 70, SHAPE_COLOUR, -1)
    cv2.putText(frame, f"frame {n}", (20, 40), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (255, 255, 255), 2)
    return frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--fps", type=float, default=30.0, help="0 writes as fast as it can")
    args = parser.parse_args()

    node = place_in_flow()["cur_node"]
    output_key = gen_redis_key_local(node_id=node["id"], port=0)
    redis = redis_client()
    # A feed is its own source: its frame numbers start the source identity downstream.
    data = MirnData(feed_idx=0, cur_node=node, src_node=node, src_port=0)
    scene = background()

    period = 1.0 / args.fps if args.fps > 0 else 0.0
    start = time.time()
    written = 0
    while time.time() - start < args.seconds:
        frame = draw_frame(scene, written)
        data.meta.update_source({"frame_id": written})
        envelope = data.create_mirn_data(frame=frame, encoder=Encoder.JPG, with_base64=True)
        envelope["meta"]["write_ts"] = time.time()
        redis.write_mirn_data(envelope, output_key, ttl=60)
        written += 1
        if period:
            time.sleep(max(0.0, start + written * period - time.time()))
    elapsed = time.time() - start
    print(json.dumps({"node": node["id"], "key": output_key, "written": written, "seconds": elapsed,
                      "fps": written / elapsed}), flush=True)


if __name__ == "__main__":
    main()
