"""Building and parsing a 1080p frame payload envelope with MirnData, against the
plain calls it wraps (cv2.imencode + base64 + a dict; base64 decode + cv2.imdecode).

    .venv-3.9/bin/python bench/envelope.py [--rounds 40]

Each line prints the median time of both sides and their ratio (kit / plain).
"""
import argparse
import base64
import json
import statistics
import time

import cv2
import numpy as np
import orjson

from mirn_sdk.redis.mirn_data import MirnData

FEED = {"id": "feed01", "type": "video-feed", "name": "Camera"}
NODE = {"id": "proc01", "type": "object-detection", "name": "Detector"}
RESULT = [{"label": "car", "score": 0.91, "tlwh": [0.1, 0.2, 0.3, 0.25]}]


def scene(width=1920, height=1080):
    """A picture with gradients, shapes and sensor noise, so the JPEG has a camera's size."""
    y, x = np.mgrid[0:height, 0:width]
    image = np.dstack([(x * 255 // width), (y * 255 // height), ((x + y) * 127 // (width + height))]).astype(np.uint8)
    rng = np.random.default_rng(7)
    for _ in range(40):
        cx, cy, r = int(rng.integers(0, width)), int(rng.integers(0, height)), int(rng.integers(20, 200))
        cv2.circle(image, (cx, cy), r, tuple(int(c) for c in rng.integers(0, 256, 3)), -1)
    noise = rng.integers(-2, 3, image.shape)
    return np.clip(image.astype(np.int16) + noise, 0, 255).astype(np.uint8)


def plain_create(frame, with_base64):
    ok, buf = cv2.imencode(".jpg", frame)
    text = base64.b64encode(buf).decode("ascii") if with_base64 else buf.tobytes().decode("latin-1")
    now = time.time()
    meta = {"ts": now,
            "source": {"id": FEED["id"], "type": FEED["type"], "name": FEED["name"], "source_name": "video-feed_0",
                       "source_key": "feed01_0", "output_port_idx": 0, "frame_id": 1, "ts": now},
            "module": {"id": NODE["id"], "type": NODE["type"], "feed_port_idx": 0},
            "frame_format": {"encoder": ".jpg", "with_base64": with_base64}}
    return {"meta": meta, "result": RESULT, "frame": text}


def plain_parse(payload, with_base64):
    text = payload["frame"]
    data = base64.b64decode(text) if with_base64 else text.encode("latin-1")
    payload["frame"] = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    return payload


def median_pair(kit_call, plain_call, rounds):
    """Median seconds of each side, measured in alternation so both see the same machine state."""
    kit_times, plain_times = [], []
    for _ in range(3):
        kit_call(), plain_call()
    for i in range(rounds):
        for call, times in ((kit_call, kit_times), (plain_call, plain_times))[:: 1 if i % 2 else -1]:
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
    return statistics.median(kit_times), statistics.median(plain_times)


def report(name, kit_s, plain_s):
    print(f"{name:<44} kit {kit_s * 1e3:7.2f} ms   plain {plain_s * 1e3:7.2f} ms   ratio {kit_s / plain_s:5.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    rounds = parser.parse_args().rounds
    cv2.setNumThreads(1)
    frame = scene()
    sender = MirnData(feed_idx=0, cur_node=NODE, src_node=FEED, src_port=0)
    sender.meta.update_source({"frame_id": 1})
    receiver = MirnData(feed_idx=0, cur_node=NODE, src_node=FEED, src_port=0)
    print(f"1080p frame {frame.shape[1]}x{frame.shape[0]}, {rounds} rounds, median per call")
    for with_base64 in (True, False):
        label = "base64" if with_base64 else "no base64"
        envelope = sender.create_mirn_data(result=RESULT, frame=frame, with_base64=with_base64)
        print(f"  JPEG text ({label}): {len(envelope['frame']) / 1024:.0f} KiB, "
              f"as orjson {len(orjson.dumps(envelope)) / 1024:.0f} KiB")
        report(f"create_mirn_data ({label})",
               *median_pair(lambda: sender.create_mirn_data(result=RESULT, frame=frame, with_base64=with_base64),
                            lambda: plain_create(frame, with_base64), rounds))
        report(f"parse_mirn_data of a mapping ({label})",
               *median_pair(lambda: receiver.parse_mirn_data(dict(envelope)),
                            lambda: plain_parse(dict(envelope), with_base64), rounds))
        raw = json.dumps(envelope).encode()
        report(f"parse_mirn_data of JSON bytes ({label})",
               *median_pair(lambda: receiver.parse_mirn_data(raw),
                            lambda: plain_parse(json.loads(raw.decode()), with_base64), rounds))


if __name__ == "__main__":
    main()
