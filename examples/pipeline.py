"""Runs the example pipeline: a feed node and a processing node, each its own
process as in its own container, handing frames over through Redis.

    python examples/pipeline.py [--seconds 5] [--fps 30]

It uses the Redis server at REDIS_HOST (default localhost) and REDIS_PORT
(default 6379) when one answers there, and otherwise starts its own
redis-server on a free loopback port for the run. It prints the frame rates and
the latency from the feed's write to the processing node's parsed frame, and
leaves the last processed frame, read back from Redis, in examples/out/.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import cv2

from mirn_sdk.redis import MirnRedis
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_local

HERE = Path(__file__).resolve().parent
FEED_ID, NODE_ID = "feed01", "proc01"


def answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def start_redis():
    """A private redis-server on a free loopback port: (port, process, directory)."""
    if shutil.which("redis-server") is None:
        sys.exit("no Redis server answers and redis-server is not installed (run scripts/setup.sh)")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    workdir = tempfile.mkdtemp(prefix="mirn-example-redis-")
    proc = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while not answers("127.0.0.1", port):
        if proc.poll() is not None or time.time() > deadline:
            sys.exit("redis-server did not start")
        time.sleep(0.05)
    return port, proc, workdir


def node(script, *args):
    return subprocess.Popen([sys.executable, str(HERE / script), *args], stdout=subprocess.PIPE, text=True)


def last_json_line(proc, timeout):
    out, _ = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        sys.exit(f"{proc.args[1]} failed with exit code {proc.returncode}")
    return json.loads(out.strip().splitlines()[-1])


def save_last_frame(host, port, path):
    """Reads the processing node's envelope the way its downstream node would and saves the frame."""
    reader = MirnData(feed_idx=0, cur_node={"id": "viewer", "type": "viewer"},
                      src_node={"id": NODE_ID, "type": "object-detection"}, src_port=0)
    payload = MirnRedis(thread=False, host=host, port=port).read_mirn_data(gen_redis_key_local(NODE_ID, 0))
    if payload is None:
        return None
    parsed = reader.parse_mirn_data(payload)
    path.parent.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(path), parsed["frame"])
    return parsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--fps", type=float, default=30.0, help="the feed's frame rate; 0 for as fast as it can")
    args = parser.parse_args()

    host = os.environ.get("REDIS_HOST", "localhost")
    port = int(os.environ.get("REDIS_PORT", "6379"))
    server, nodes = None, []
    if not answers(host, port):
        host = "127.0.0.1"
        port, server, workdir = start_redis()
        print(f"started redis-server on {host}:{port} for this run")
    else:
        print(f"using the Redis server on {host}:{port}")
    try:
        where = ["--host", host, "--port", str(port)]
        processing = node("shape_node.py", "--node-id", NODE_ID, "--source-id", FEED_ID,
                          "--seconds", str(args.seconds + 1.0), *where)
        nodes.append(processing)
        if processing.stdout.readline().strip() != "ready":
            sys.exit("the processing node did not start")
        feed = node("feed_node.py", "--node-id", FEED_ID, "--seconds", str(args.seconds),
                    "--fps", str(args.fps), *where)
        nodes.append(feed)
        fed = last_json_line(feed, args.seconds + 60)
        done = last_json_line(processing, args.seconds + 60)
        out = HERE / "out" / "last_frame.jpg"
        parsed = save_last_frame(host, port, out)
    finally:
        for proc in nodes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if server:
            server.terminate()
            server.wait(10)
            shutil.rmtree(workdir, ignore_errors=True)

    print(f"feed node      {fed['written']} frames of 1280x720 in {fed['seconds']:.1f} s: {fed['fps']:.1f} fps")
    print(f"processing     {done['processed']} frames parsed, processed and written: {done['fps']:.1f} fps "
          f"({done['missed']} frames skipped as newer ones arrived)")
    if done["latency_ms_median"] is not None:
        p99 = done["latency_ms_p99"]
        print(f"write to parsed frame: median {done['latency_ms_median']:.1f} ms, "
              f"p99 {p99:.1f} ms" if p99 is not None else "")
    if parsed is None:
        sys.exit("no processed frame in Redis")
    print(f"last processed frame (source frame {parsed['meta']['source']['frame_id']}, "
          f"result {parsed['result']}) saved as {out}")


if __name__ == "__main__":
    main()
