"""A processing node: waits for its upstream node's change signal on
<key>_notify, reads and parses each envelope, finds the orange shape, draws
what it found and writes its own envelope under its output key.

    NODE_ID=2d8b4f1a6c9e3b70 NODE_TYPE=shape-finder python examples/shape_node.py --seconds 6

Like a node in its container it gets only its NODE_ID and NODE_TYPE and the
servers' addresses (see node_env.py). The flow that Node-RED serves gives it
its upstream node and port, and so its input key redis_<upstream id>_<port>;
its output key is redis_<own id>_0. It prints "ready" once it listens, and at
the end one JSON line with its keys, its video feed, its frame rate and its
latency from the upstream write to the parsed frame.
"""
import argparse
import json
import statistics
import sys
import time

import cv2
import numpy as np
import redis as redis_py

from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_local
from node_env import REDIS_HOST, REDIS_PORT, place_in_flow, redis_client

LOWER, UPPER = np.array([0, 120, 230], np.uint8), np.array([30, 160, 255], np.uint8)


def find_shape(frame):
    """The orange shape as a detection with a box normalised to the frame, or None."""
    mask = cv2.inRange(frame, LOWER, UPPER)
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    if not contours:
        return None
    x, y, w, h = cv2.boundingRect(max(contours, key=cv2.contourArea))
    height, width = frame.shape[:2]
    return {"label": "shape", "score": 1.0, "tlwh": [x / width, y / height, w / width, h / height]}


def draw(frame, detection, latency_ms):
    height, width = frame.shape[:2]
    if detection:
        left, top, w, h = detection["tlwh"]
        p1 = (int(left * width), int(top * height))
        p2 = (int((left + w) * width), int((top + h) * height))
        cv2.rectangle(frame, p1, p2, (0, 255, 0), 3)
        cv2.putText(frame, detection["label"], (p1[0], max(20, p1[1] - 10)), cv2.FONT_HERSHEY_SIMPLEX, 0.9,
                    (0, 255, 0), 2)
    cv2.putText(frame, f"write to parsed: {latency_ms:.1f} ms", (20, height - 20), cv2.FONT_HERSHEY_SIMPLEX, 0.8,
                (255, 255, 255), 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=6.0)
    args = parser.parse_args()

    place = place_in_flow()
    node, feed = place["cur_node"], place["vid_fed"]["flow"]
    if not place["prev_nodes"]:
        sys.exit(f"node {node['id']} has no upstream node in the flow")
    # One input: the first upstream node, through the output port that joins it to this node.
    upstream = place["prev_nodes"][0]
    input_key = gen_redis_key_local(node_id=upstream["node"]["id"], port=upstream["port"])
    output_key = gen_redis_key_local(node_id=node["id"], port=0)
    redis = redis_client()
    data = MirnData(feed_idx=0, cur_node=node, src_node=upstream["node"], src_port=upstream["port"])

    # The change signal carries no data: it says the upstream key holds a new envelope.
    signals = redis_py.Redis(host=REDIS_HOST, port=REDIS_PORT).pubsub()
    signals.subscribe(input_key + "_notify")
    while (signals.get_message(timeout=1.0) or {}).get("type") != "subscribe":
        pass
    print("ready", flush=True)

    latencies, first_at, last_at, last_id, missed = [], None, None, None, 0
    deadline = time.time() + args.seconds
    while time.time() < deadline:
        if signals.get_message(timeout=0.2) is None:
            continue
        while signals.get_message(timeout=0.0) is not None:
            pass  # the key holds only the newest envelope: one read answers every pending signal
        payload = redis.read_mirn_data(input_key)
        if payload is None:
            continue
        parsed = data.parse_mirn_data(payload)
        frame_id = data.meta.source.frame_id
        if parsed["frame"] is None or frame_id == last_id:
            continue
        parsed_at = time.time()
        latency_ms = (parsed_at - parsed["meta"]["write_ts"]) * 1e3
        latencies.append(latency_ms)
        if last_id is not None and frame_id > last_id + 1:
            missed += frame_id - last_id - 1
        last_id = frame_id
        first_at = first_at or parsed_at
        last_at = parsed_at

        frame = parsed["frame"]
        detection = find_shape(frame)
        draw(frame, detection, latency_ms)
        envelope = data.create_mirn_data(result=[detection] if detection else [], frame=frame)
        redis.write_mirn_data(envelope, output_key, ttl=60)

    processed = len(latencies)
    span = (last_at - first_at) if processed > 1 else 0.0
    print(json.dumps({
        "node": node["id"], "input_key": input_key, "key": output_key, "feed": feed["id"] if feed else None,
        "processed": processed, "missed": missed,
        "fps": (processed - 1) / span if span else 0.0,
        "latency_ms_median": statistics.median(latencies) if latencies else None,
        "latency_ms_p99": statistics.quantiles(latencies, n=100)[98] if processed > 1 else None,
    }), flush=True)


if __name__ == "__main__":
    main()
