"""The frame path through Zorvik against the plain dependency calls, on one redis-server.

    .venv-3.9/bin/python bench/frame_path.py [--port PORT]

Without --port it starts a private redis-server on a free loopback port. For a
1080p JPEG envelope and a small one it prints, as ratios to the plain calls:
(a) the caller's cost of write_mirn_data in thread mode, against orjson.dumps + SET + PUBLISH;
(b) write_mirn_data with thread=False, against the same plain calls;
(c) read_mirn_data, against GET + orjson.loads.
"""
import argparse
import base64
import queue
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import cv2
import numpy as np
import orjson
import redis

from mirn_sdk.redis.zorvik import Zorvik

BLOCKS = 21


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


def per_call(plain, kit, n):
    """Median over interleaved blocks of the mean seconds per call, for the plain calls and the kit's."""
    means = ([], [])
    for block in range(BLOCKS):
        order = (0, 1) if block % 2 == 0 else (1, 0)
        for which in order:
            fn = (plain, kit)[which]
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            means[which].append((time.perf_counter() - t0) / n)
    return statistics.median(means[0]), statistics.median(means[1])


def caller_cost(z, env, key, n):
    """Seconds a thread-mode call holds the caller, the writer idle before each call."""
    means = []
    for _ in range(BLOCKS):
        spent = 0.0
        for _ in range(n):
            t0 = time.perf_counter()
            z.write_mirn_data(env, key)
            spent += time.perf_counter() - t0
            z._queue.join()
        means.append(spent / n)
    return statistics.median(means)


def handover_floor(n):
    """Seconds of the platform queue's own put_nowait that wakes a thread waiting in get, as the writer waits."""
    q = queue.Queue(maxsize=2)

    def consume():
        while True:
            try:
                item = q.get(timeout=0.2)
            except queue.Empty:
                continue
            q.task_done()
            if item is None:
                return

    consumer = threading.Thread(target=consume)
    consumer.start()
    spent = 0.0
    for _ in range(n):
        t0 = time.perf_counter()
        q.put_nowait(1)
        spent += time.perf_counter() - t0
        q.join()
    q.put(None)
    consumer.join()
    return spent / n


def measure(name, env, n, port):
    key = f"redis_bench_{name}"
    plain = redis.StrictRedis(connection_pool=redis.ConnectionPool(host="127.0.0.1", port=port,
                                                                   max_connections=10, decode_responses=False))
    direct = Zorvik(thread=False, host="127.0.0.1", port=port)
    threaded = Zorvik(thread=True, host="127.0.0.1", port=port)
    channel = key + "_notify"

    def plain_write():
        plain.set(key, orjson.dumps(env), ex=None)
        plain.publish(channel, "1")

    def plain_read():
        return orjson.loads(plain.get(key))

    for fn in (plain_write, lambda: direct.write_mirn_data(env, key), plain_read, lambda: direct.read_mirn_data(key)):
        for _ in range(n // 10 + 1):
            fn()
    write_plain, write_direct = per_call(plain_write, lambda: direct.write_mirn_data(env, key), n)
    read_plain, read_kit = per_call(plain_read, lambda: direct.read_mirn_data(key), n)
    queued = caller_cost(threaded, env, key, n)
    floor = handover_floor(n * BLOCKS)
    threaded._shutdown_executor()
    size = len(orjson.dumps(env))
    print(f"{name} envelope, {size / 1000:.1f} kB of JSON:")
    print(f"  plain write {write_plain * 1e6:8.1f} us   plain read {read_plain * 1e6:8.1f} us")
    print(f"  (a) thread mode, caller's cost  {queued * 1e6:8.1f} us  ratio {queued / write_plain:.3f}  (target < 0.05)")
    print(f"      of that, the platform queue's put_nowait waking the writer {floor * 1e6:.1f} us"
          f"  ratio {floor / write_plain:.3f}")
    print(f"  (b) write_mirn_data thread=False {write_direct * 1e6:7.1f} us  ratio {write_direct / write_plain:.3f}"
          "  (target <= 1.10)")
    print(f"  (c) read_mirn_data               {read_kit * 1e6:7.1f} us  ratio {read_kit / read_plain:.3f}"
          "  (target <= 1.10)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, help="an existing redis-server on 127.0.0.1")
    args = parser.parse_args()
    proc, port = (None, args.port) if args.port else start_server()
    try:
        measure("1080p", envelope(jpeg_text(1920, 1080), 5), 100, port)
        measure("small", envelope(jpeg_text(96, 54), 2), 1000, port)
    finally:
        if proc:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
