"""The frame path through Zorvik against the plain dependency calls, on one redis-server.

    .venv-3.9/bin/python bench/frame_path.py [--port PORT] [--rounds N]

Without --port it starts a private redis-server on a free loopback port. For
320x240, 720p, 1080p and 4K JPEG envelopes it prints, as ratios to the plain
write (orjson.dumps + SET + PUBLISH) measured in the same round, median and p10
over the rounds:
(a) the caller's cost of write_mirn_data in thread mode, in a tight loop and at a
    node's pace (a 33 ms sleep, or a 720p JPEG decode plus encode, between calls);
(b) write_mirn_data with thread=False, against the plain write;
(c) read_mirn_data, against GET + orjson.loads;
and the noise band: the plain write measured twice in the round.
"""
import argparse
import base64
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import orjson
import redis

from mirn_sdk.redis.zorvik import Zorvik

ROUNDS = 9
SIZES = {"320x240": (320, 240), "720p": (1280, 720), "1080p": (1920, 1080), "4K": (3840, 2160)}


def start_server():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    workdir = tempfile.mkdtemp(prefix="bench-redis-")
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", workdir], stdout=subprocess.DEVNULL)
    client = redis.Redis(port=port)
    for _ in range(200):
        try:
            client.ping()
            return proc, port
        except redis.ConnectionError:
            time.sleep(0.02)
    proc.kill()
    raise SystemExit("redis-server did not start")


def jpeg_text(width, height):
    """A smooth picture with a little noise, about what a camera frame compresses to."""
    y, x = np.mgrid[0:height, 0:width]
    img = np.dstack([x * 255 // width, y * 255 // height, (x + y) * 255 // (width + height)]).astype(np.int16)
    img += np.random.default_rng(1).integers(-11, 12, size=img.shape, dtype=np.int16)
    ok, buf = cv2.imencode(".jpg", np.clip(img, 0, 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, 80])
    assert ok
    return base64.b64encode(buf.tobytes()).decode()


def envelope(frame, detections):
    meta = {"ts": time.time(), "source": {"id": "cam-1", "port": 0, "name": "gate"},
            "module": {"id": "node-1", "type": "detector"},
            "frame_format": {"encoder": "jpg", "with_base64": True}}
    result = [{"tlwh": [0.1 * i, 0.2, 0.05, 0.1], "label": "person", "score": 0.9} for i in range(detections)]
    return {"meta": meta, "result": result, "frame": frame}


def timed(fn, n, between=None):
    """Mean seconds of one call of fn over n calls, `between` run untimed before each."""
    spent = 0.0
    for _ in range(n):
        if between:
            between()
        t0 = time.perf_counter()
        fn()
        spent += time.perf_counter() - t0
    return spent / n


def spread(ratios):
    qs = statistics.quantiles(ratios, n=10) if len(ratios) > 1 else ratios * 9
    return f"{statistics.median(ratios):6.3f} (p10 {qs[0]:.3f})"


def node_work():
    """A 720p JPEG decode and encode, what a node does to a frame between writes."""
    y, x = np.mgrid[0:720, 0:1280]
    img = np.dstack([x * 255 // 1280, y * 255 // 720, (x + y) * 255 // 2000]).astype(np.uint8)
    jpeg = cv2.imencode(".jpg", img)[1]
    return lambda: cv2.imencode(".jpg", cv2.imdecode(jpeg, cv2.IMREAD_COLOR))


def measure(name, env, port, rounds, paces):
    key = f"redis_bench_{name}"
    plain = redis.StrictRedis(connection_pool=redis.ConnectionPool(host="127.0.0.1", port=port,
                                                                   max_connections=10, decode_responses=False))
    direct = Zorvik(thread=False, host="127.0.0.1", port=port)
    threaded = Zorvik(thread=True, host="127.0.0.1", port=port)
    # The same through the generic path: a put_nowait of the instance's own is called as it stands.
    generic = Zorvik(thread=True, host="127.0.0.1", port=port)
    generic._queue.put_nowait = generic._queue.put_nowait
    channel = key + "_notify"

    def plain_write():
        plain.set(key, orjson.dumps(env), ex=None)
        plain.publish(channel, "1")

    def plain_read():
        return orjson.loads(plain.get(key))

    def direct_write():
        direct.write_mirn_data(env, key)

    def direct_read():
        direct.read_mirn_data(key)

    def queued():
        threaded.write_mirn_data(env, key)

    def queued_generic():
        generic.write_mirn_data(env, key)

    size = len(orjson.dumps(env))
    n = max(20, min(1000, int(2e7 / size)))
    for fn in (plain_write, direct_write, plain_read, direct_read, queued, queued_generic):
        timed(fn, n // 10 + 1)
    threaded._queue.join()
    ratios = {k: [] for k in ("noise", "thread=False", "read", "tight", "tight generic")}
    ratios.update({f"pace {p}": [] for p in paces})
    ratios.update({f"generic {p}": [] for p in paces})
    plain_us = []
    for r in range(rounds):
        # The sides take turns, in alternating order, in each round.
        order = [(plain_write, "plain"), (plain_write, "plain2"), (direct_write, "direct"),
                 (plain_read, "pread"), (direct_read, "dread")]
        if r % 2:
            order.reverse()
        t = {label: timed(fn, n) for fn, label in order}
        threaded._queue.join()
        t["tight"] = timed(queued, n)
        threaded._queue.join()
        t["tight generic"] = timed(queued_generic, n)
        generic._queue.join()
        plain_us.append(t["plain"])
        ratios["noise"].append(t["plain2"] / t["plain"])
        ratios["thread=False"].append(t["direct"] / t["plain"])
        ratios["read"].append(t["dread"] / t["pread"])
        ratios["tight"].append(t["tight"] / t["plain"])
        ratios["tight generic"].append(t["tight generic"] / t["plain"])
        for pace, between in paces.items():
            k = 15
            sides = [("plain", plain_write), ("queued", queued), ("generic", queued_generic)]
            if r % 2:
                sides.reverse()
            got = {label: timed(fn, k, between) for label, fn in sides}
            threaded._queue.join()
            generic._queue.join()
            ratios[f"pace {pace}"].append(got["queued"] / got["plain"])
            ratios[f"generic {pace}"].append(got["generic"] / got["plain"])
    threaded._shutdown_executor()
    generic._shutdown_executor()
    print(f"{name} envelope, {size / 1000:.1f} kB of JSON, plain write {statistics.median(plain_us) * 1e6:.1f} us "
          f"(median (p10) of {rounds} rounds):")
    print(f"  noise band, plain write / plain write     {spread(ratios['noise'])}")
    print(f"  (a) thread mode, caller's cost, tight     {spread(ratios['tight'])}")
    for pace in paces:
        print(f"      at a node's pace, {pace:<19} {spread(ratios['pace ' + pace])}  (target < 0.03 at 720p and above)")
    print(f"  (a') the same through the generic put_nowait, tight {spread(ratios['tight generic'])}")
    for pace in paces:
        print(f"      at a node's pace, {pace:<19} {spread(ratios['generic ' + pace])}")
    print(f"  (b) write_mirn_data thread=False         {spread(ratios['thread=False'])}  (target <= 1.05)")
    print(f"  (c) read_mirn_data                       {spread(ratios['read'])}  (target <= 1.05)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, help="an existing redis-server on 127.0.0.1")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args = parser.parse_args()
    proc, port = (None, args.port) if args.port else start_server()
    print(f"Python {sys.version.split()[0]}")
    paces = {"33 ms sleep": lambda: time.sleep(0.033), "720p decode+encode": node_work()}
    try:
        for name, (w, h) in SIZES.items():
            measure(name, envelope(jpeg_text(w, h), 5), port, args.rounds, paces)
    finally:
        if proc:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
