"""Runs the example pipeline as a deployment does: Node-RED serves the flow of
examples/flow.json, and each video node of that flow runs its own program, as
in its own container, which takes its place and its Redis keys from the flow.

    python examples/pipeline.py [--seconds 5] [--fps 30]

It starts Node-RED 4 (the one scripts/setup.sh installs into tests/node_modules)
on a free loopback port with a private user directory. It uses the Redis server
at REDIS_HOST (default localhost) and REDIS_PORT (default 6379) when one answers
there, and otherwise starts its own redis-server on a free loopback port. What it
started it stops at the end, also on a failure or Ctrl-C. It prints the frame
rates and the latency from the feed's write to the processing node's parsed
frame, and, reading as the flow's video-view node, leaves the last processed
frame in examples/out/.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import urllib.request
from pathlib import Path

import cv2

from mirn_sdk.constants import Module
from mirn_sdk.logging import set_log_level
from mirn_sdk.nodered import MirnFlow
from mirn_sdk.redis import MirnRedis
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_local

HERE = Path(__file__).resolve().parent
FLOW_FILE = HERE / "flow.json"
NODE_RED = HERE.parent / "tests" / "node_modules" / "node-red" / "red.js"
LOOPBACK = "127.0.0.1"
FEED_TYPE = Module.VideoFeed.type
PROGRAMS = {FEED_TYPE: "feed_node.py", "shape-finder": "shape_node.py"}
VIEW_TYPE = "video-view"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def redis_answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5) as s:
            s.sendall(b"PING\r\n")
            return s.recv(64).startswith(b"+PONG")
    except OSError:
        return False


def flow_served(port):
    request = urllib.request.Request(f"http://{LOOPBACK}:{port}/flows", headers={"Node-RED-API-Version": "v2"})
    try:
        with urllib.request.urlopen(request, timeout=2) as reply:
            return reply.status == 200
    except OSError:
        return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start(stack, command, **popen):
    """A child process that the stack stops; its own session keeps Ctrl-C for this runner."""
    proc = subprocess.Popen(command, start_new_session=True, **popen)
    stack.callback(stop, proc)
    return proc


def wait_for(ready, proc, what, timeout, log=None):
    deadline = time.monotonic() + timeout
    while not ready():
        if proc.poll() is not None or time.monotonic() > deadline:
            tail = log.read_text(errors="replace")[-2000:] if log and log.exists() else ""
            sys.exit(f"{what} did not start\n{tail}".rstrip())
        time.sleep(0.05)


def start_redis(stack):
    """A private redis-server on a free loopback port; returns the port."""
    if shutil.which("redis-server") is None:
        sys.exit("no Redis server answers and redis-server is not installed (run scripts/setup.sh)")
    workdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="mirn-example-redis-"))
    port = free_port()
    proc = start(stack, ["redis-server", "--port", str(port), "--bind", LOOPBACK, "--save", "", "--appendonly", "no",
                         "--dir", workdir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: redis_answers(LOOPBACK, port), proc, "redis-server", 10)
    return port


def start_node_red(stack, flow_file):
    """Node-RED serving flow_file from a private user directory on a free loopback port; returns the port."""
    if not NODE_RED.exists() or shutil.which("node") is None:
        sys.exit("Node-RED is not installed (run scripts/setup.sh)")
    userdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="mirn-example-node-red-")))
    shutil.copyfile(flow_file, userdir / "flows.json")
    port = free_port()
    settings = userdir / "settings.js"
    settings.write_text(
        "module.exports = {\n"
        f"  uiHost: '{LOOPBACK}', uiPort: {port}, flowFile: 'flows.json',\n"
        "  credentialSecret: false, logging: { console: { level: 'warn' } },\n"
        "  editorTheme: { tours: false }, externalModules: { autoInstall: false },\n"
        "};\n")
    log_path = userdir / "node-red.log"
    log = stack.enter_context(open(log_path, "wb"))
    proc = start(stack, ["node", str(NODE_RED), "--settings", str(settings), "--userDir", str(userdir)],
                 cwd=userdir, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    wait_for(lambda: flow_served(port), proc, "Node-RED", 60, log_path)
    return port


class Node:
    """A node's program, run with the environment its container would give it; its log is kept in logdir."""

    def __init__(self, stack, record, env, logdir, *args):
        self.name = f"the {record['type']} node {record['id']}"
        self.log = Path(logdir) / f"{record['id']}.log"
        env = dict(env, NODE_ID=record["id"], NODE_TYPE=record["type"])
        command = [sys.executable, str(HERE / PROGRAMS[record["type"]]), *args]
        with open(self.log, "wb") as log:
            self.proc = start(stack, command, env=env, stdout=subprocess.PIPE, stderr=log, text=True)

    def fail(self, what):
        sys.exit(f"{self.name} {what}; its log ends with:\n{self.log.read_text(errors='replace')[-2000:]}".rstrip())

    def wait_ready(self):
        if self.proc.stdout.readline().strip() != "ready":
            self.fail("did not start")

    def result(self, timeout):
        """The last JSON line the node printed before it ended."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"did not finish within {timeout:.0f} s")
        if self.proc.returncode != 0:
            self.fail(f"failed with exit code {self.proc.returncode}")
        return json.loads(out.strip().splitlines()[-1])


def save_last_frame(node_red_port, view, redis_host, redis_port, path):
    """Reads, as the video-view node, its upstream node's latest envelope and saves its frame."""
    place = MirnFlow(LOOPBACK, node_red_port, view["id"], view["type"]).parse_flow()
    if place is None or not place["prev_nodes"]:
        sys.exit(f"the video view {view['id']} has no upstream node in the flow")
    upstream = place["prev_nodes"][0]
    key = gen_redis_key_local(upstream["node"]["id"], upstream["port"])
    reader = MirnData(feed_idx=0, cur_node=place["cur_node"], src_node=upstream["node"], src_port=upstream["port"])
    payload = MirnRedis(thread=False, host=redis_host, port=redis_port).read_mirn_data(key)
    if payload is None:
        return key, None
    parsed = reader.parse_mirn_data(payload)
    path.parent.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(path), parsed["frame"])
    return key, parsed


def run(args, stack):
    flow = json.loads(FLOW_FILE.read_text())
    nodes = [r for r in flow if r.get("type") in PROGRAMS]
    view = next(r for r in flow if r.get("type") == VIEW_TYPE)

    redis_host = os.environ.get("REDIS_HOST", "localhost")
    redis_port = int(os.environ.get("REDIS_PORT", "6379"))
    if redis_answers(redis_host, redis_port):
        print(f"using the Redis server on {redis_host}:{redis_port}")
    else:
        redis_host, redis_port = LOOPBACK, start_redis(stack)
        print(f"started redis-server on {redis_host}:{redis_port} for this run")
    node_red_port = start_node_red(stack, FLOW_FILE)
    print(f"started Node-RED on {LOOPBACK}:{node_red_port} serving {os.path.relpath(FLOW_FILE)}")

    logdir = stack.enter_context(tempfile.TemporaryDirectory(prefix="mirn-example-nodes-"))
    env = dict(os.environ, NODE_RED_HOST=LOOPBACK, NODE_RED_PORT=str(node_red_port), REDIS_HOST=redis_host,
               REDIS_PORT=str(redis_port))
    # Processing nodes first, so that they listen before the feeds write.
    processing = []
    for record in (r for r in nodes if r["type"] != FEED_TYPE):
        processing.append(Node(stack, record, env, logdir, "--seconds", str(args.seconds + 1.0)))
        processing[-1].wait_ready()
    feeds = [Node(stack, r, env, logdir, "--seconds", str(args.seconds), "--fps", str(args.fps))
             for r in nodes if r["type"] == FEED_TYPE]
    fed = [node.result(args.seconds + 60) for node in feeds]
    done = [node.result(args.seconds + 60) for node in processing]
    out = HERE / "out" / "last_frame.jpg"
    key, parsed = save_last_frame(node_red_port, view, redis_host, redis_port, out)

    for f in fed:
        print(f"feed node      {f['node']} writes {f['key']}")
        print(f"               {f['written']} frames of 1280x720 in {f['seconds']:.1f} s: {f['fps']:.1f} fps")
    for d in done:
        print(f"processing     {d['node']} reads {d['input_key']} (its video feed: {d['feed']}), "
              f"writes {d['key']}")
        print(f"               {d['processed']} frames parsed, processed and written: {d['fps']:.1f} fps "
              f"({d['missed']} frames skipped as newer ones arrived)")
        if d["latency_ms_median"] is not None:
            p99 = f", p99 {d['latency_ms_p99']:.1f} ms" if d["latency_ms_p99"] is not None else ""
            print(f"               write to parsed frame: median {d['latency_ms_median']:.1f} ms{p99}")
    if parsed is None:
        sys.exit(f"no processed frame in Redis under {key}")
    print(f"video view     {view['id']} reads {key}")
    print(f"               last frame (source frame {parsed['meta']['source']['frame_id']}, "
          f"result {parsed['result']}) saved as {out}")


def interrupted(signum, frame):
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/example.sh",
        description=textwrap.fill(__doc__.split("\n\n")[0].replace("\n", " "), 79),
        epilog=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--seconds", type=float, default=5.0, help="how long the feed runs (default: %(default)s)")
    parser.add_argument(
        "--fps", type=float, default=30.0, help="the feed's frame rate, 0 for as fast as it can (default: %(default)s)"
    )
    args = parser.parse_args()
    # The nodes' logs stay in their files; this runner's own parse of the flow need not fill the console.
    set_log_level("WARNING")
    # A stop request unwinds like a failure, so the servers and nodes started here are stopped.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        with contextlib.ExitStack() as stack:
            run(args, stack)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        sys.exit(128 + signal.SIGINT)


if __name__ == "__main__":
    main()
