"""Runs the example pipeline as a deployment does: Node-RED serves the flow of
examples/flow.json, and each video node of that flow, video feed -> shape
detector -> region filter -> video view, runs its own program, as in its own
container, which takes its place, its keys, its model and its zones from the
flow.

    python examples/pipeline.py [--seconds 5] [--fps 30] [--debug-memory] [--out examples/out]

It starts Node-RED 4 (the one scripts/setup.sh installs into tests/node_modules)
on a free loopback port with a private user directory, and the detector's
model-URL service and model storage on two more. It uses the Redis server at
REDIS_HOST:REDIS_PORT (default localhost:6379) and the MQTT broker at
MQTT_HOST:MQTT_PORT (default 127.0.0.1:1883) when they answer there, and
otherwise starts its own redis-server and mosquitto on free loopback ports.
What it started it stops at the end, also on a failure or Ctrl-C. The kit's
log file of the runner and its nodes is <out>/logs/mirn_sdk.log, unless
MIRN_LOG_DIR names another directory.

While the feed runs it shows one line a second: the frames each node has
handled, each node's frame rate from the status records that arrive over
MQTT, the latency from the feed's write to the view (median and 99th
percentile) and the detections per frame. At the end it prints a summary,
with the status and error records received and the status records stored in
Redis, and where the view left the last frame (last_frame.jpg) and the chart
of the run (run.png). --debug-memory runs the kit's memory diagnostics in the
detector and shows their report lines.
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
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent


def options():
    parser = argparse.ArgumentParser(
        prog="scripts/example.sh",
        description=textwrap.fill(__doc__.split("\n\n")[0].replace("\n", " "), 79),
        epilog="\n\n".join(__doc__.split("\n\n")[2:]),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--seconds", type=float, default=5.0, help="how long the feed runs (default: %(default)s)")
    parser.add_argument(
        "--fps", type=float, default=30.0, help="the feed's frame rate, 0 for as fast as it can (default: %(default)s)"
    )
    parser.add_argument("--debug-memory", action="store_true", help="run the memory diagnostics in the detector")
    parser.add_argument("--out", default=str(HERE / "out"),
                        help="the output folder: the view's images, the run's summary and, unless MIRN_LOG_DIR "
                             "is set, the kit's log file logs/mirn_sdk.log (default: examples/out)")
    return parser


if __name__ == "__main__":
    # Read before the kit is imported: --help works before the kit is built (scripts/example.sh --help), and
    # the kit's log file of this runner and of its nodes goes under the output folder.
    ARGS = options().parse_args()
    os.environ.setdefault("MIRN_LOG_DIR", str(Path(ARGS.out).resolve() / "logs"))

from mirn_sdk.constants import PREFIX, Module  # noqa: E402
from mirn_sdk.logging import set_log_level  # noqa: E402
from mirn_sdk.redis import MirnRedis  # noqa: E402
from mirn_sdk.redis.utils import gen_redis_key_status  # noqa: E402
from model_servers import MODEL_KEY, ModelServers  # noqa: E402

FLOW_FILE = HERE / "flow.json"
NODE_RED = HERE.parent / "tests" / "node_modules" / "node-red" / "red.js"
LOOPBACK = "127.0.0.1"
FEED, DETECTOR, REGIONS, VIEW = Module.VideoFeed.type, "shape-detector", "region-filter", "video-view"
PROGRAMS = {FEED: "feed_node.py", DETECTOR: "detector_node.py", REGIONS: "region_node.py", VIEW: "view_node.py"}
ROLES = {FEED: "feed", DETECTOR: "detector", REGIONS: "regions", VIEW: "view"}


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


def mqtt_answers(host, port):
    """A broker that accepts an MQTT 3.1.1 connect."""
    connect = b"\x10\x10\x00\x04MQTT\x04\x02\x00\x0a\x00\x04ping"
    try:
        with socket.create_connection((host, port), timeout=0.5) as s:
            s.sendall(connect)
            return s.recv(4)[:1] == b"\x20"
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


def start_mosquitto(stack):
    """A private anonymous mosquitto on a free loopback port; returns the port."""
    if shutil.which("mosquitto") is None:
        sys.exit("no MQTT broker answers and mosquitto is not installed (run scripts/setup.sh)")
    workdir = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="mirn-example-mosquitto-")))
    port = free_port()
    lines = [f"listener {port} {LOOPBACK}", "allow_anonymous true", "persistence false"]
    if os.geteuid() == 0:
        lines.append("user root")  # as root, mosquitto would drop to a user that cannot read this directory
    (workdir / "mosquitto.conf").write_text("\n".join(lines) + "\n")
    proc = start(stack, ["mosquitto", "-c", str(workdir / "mosquitto.conf")], stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    wait_for(lambda: mqtt_answers(LOOPBACK, port), proc, "mosquitto", 10)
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


def server(stack, what, env_prefix, default, answers, program, start_own):
    """The server at <env_prefix>_HOST:<env_prefix>_PORT when it answers there, else one started for this run."""
    host = os.environ.get(f"{env_prefix}_HOST", default[0])
    port = int(os.environ.get(f"{env_prefix}_PORT", str(default[1])))
    if answers(host, port):
        print(f"using {what} on {host}:{port}")
        return host, port
    port = start_own(stack)
    print(f"started {program} on {LOOPBACK}:{port} for this run")
    return LOOPBACK, port


class Node:
    """A node's program, run with the environment its container would give it; its log is kept in logdir.

    A reader thread collects the JSON lines it prints: its latest tick, its done line, and the notes and
    memory report lines, which are shown as they come.
    """

    def __init__(self, stack, record, env, logdir, *args):
        self.record = record
        self.role = ROLES[record["type"]]
        self.name = f"the {record['type']} node {record['id']}"
        self.log = Path(logdir) / f"{record['id']}.log"
        env = dict(env, NODE_ID=record["id"], NODE_TYPE=record["type"])
        command = [sys.executable, str(HERE / PROGRAMS[record["type"]]), *args]
        with open(self.log, "wb") as log:
            self.proc = start(stack, command, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
        self.ready = threading.Event()
        self.ready_line, self.tick, self.done, self.events = None, {}, None, {}
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            kind = event.pop("event", None)
            self.events.setdefault(kind, []).append(event)
            if kind == "ready":
                self.ready_line = event
                self.ready.set()
            elif kind == "tick":
                self.tick = event
            elif kind == "done":
                self.done = event
            elif kind == "note":
                print(f"{self.role:<9} {event['text']}", flush=True)
            elif kind == "memory":
                print(f"{self.role:<9} {event['line']}", flush=True)

    def fail(self, what):
        sys.exit(f"{self.name} {what}; its log ends with:\n{self.log.read_text(errors='replace')[-2000:]}".rstrip())

    def wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.ready.wait(0.1):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.fail("did not start")

    def finish(self, timeout, ask=True):
        """Asks the program to end (unless it ends by itself) and returns its done line."""
        if ask and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"did not finish within {timeout:.0f} s")
        self._reader.join(5)
        if self.proc.returncode != 0 or self.done is None:
            self.fail(f"failed with exit code {self.proc.returncode}")
        return self.done


class StatusListener:
    """The status and error topics of every node over MQTT, through the kit's MQTT client."""

    def __init__(self, host, port, records):
        from mirn_sdk.mqtt.quontal import Quontal

        self.status = {r["id"]: [] for r in records}
        self.errors = {r["id"]: [] for r in records}
        topics = {}
        for r in records:
            topics[f"{PREFIX.MQTT.DEBUG}_{r['id']}"] = self.status[r["id"]]
            topics[f"{PREFIX.MQTT.CLOUD}_{r['id']}"] = self.errors[r["id"]]
        self.mqtt = Quontal(host=host, port=port, subscribe_topics=list(topics))
        for topic, store in topics.items():
            self.mqtt.callbacks[topic] = lambda topic, msg, store=store: store.append(json.loads(msg))
        deadline = time.monotonic() + 10
        while not self.mqtt.client.is_connected() and time.monotonic() < deadline:
            time.sleep(0.05)

    def fps(self, node_id):
        records = self.status[node_id]
        value = (records[-1].get("fps") or [None])[0] if records else None
        return value if isinstance(value, (int, float)) else None

    def close(self):
        self.mqtt.stop()
        self.mqtt.join(2)
        self.mqtt.client.disconnect()
        self.mqtt.client.loop_stop()


def fmt(value, pattern=".1f", none="-"):
    return none if value is None else format(value, pattern)


def live_line(elapsed, nodes, listener):
    view = nodes[VIEW].tick
    frames = " ".join(f"{n.role} {n.tick.get('frames', 0)}" for n in nodes.values())
    fps = " ".join(f"{n.role} {fmt(listener.fps(n.record['id']))}" for n in nodes.values())
    return (f"{elapsed:4.0f} s | frames {frames} | fps {fps} | latency p50 {fmt(view.get('latency_p50'))} "
            f"p99 {fmt(view.get('latency_p99'))} ms | detections/frame {fmt(view.get('detections_per_frame'))}")


def stale_keys(redis, records):
    return [k for r in records for k in redis.scan_keys(pattern=f"redis_{r['id']}_*")]


def run(args, stack):
    flow = json.loads(FLOW_FILE.read_text())
    records = {r["type"]: r for r in flow if r.get("type") in PROGRAMS}
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    for name in ("last_frame.jpg", "run.png", "summary.json"):
        (out / name).unlink(missing_ok=True)

    redis_host, redis_port = server(stack, "the Redis server", "REDIS", ("localhost", 6379), redis_answers,
                                    "redis-server", start_redis)
    mqtt_host, mqtt_port = server(stack, "the MQTT broker", "MQTT", ("127.0.0.1", 1883), mqtt_answers, "mosquitto",
                                  start_mosquitto)
    node_red_port = start_node_red(stack, FLOW_FILE)
    print(f"started Node-RED on {LOOPBACK}:{node_red_port} serving {os.path.relpath(FLOW_FILE)}")
    servers = ModelServers(LOOPBACK)
    stack.callback(servers.close)
    print(f"started the model-URL service on {servers.server_host} and the model storage on "
          f"{LOOPBACK}:{servers.storage.server_address[1]}")

    private = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="mirn-example-")))
    token_file = private / "device_token"
    token_file.write_text(servers.token + "\n")
    token_file.chmod(0o600)
    model_dir = out / "models"
    shutil.rmtree(model_dir, ignore_errors=True)  # so that every run fetches the model afresh
    logdir = private / "logs"
    logdir.mkdir()
    env = dict(os.environ, NODE_RED_HOST=LOOPBACK, NODE_RED_PORT=str(node_red_port), REDIS_HOST=redis_host,
               REDIS_PORT=str(redis_port), MQTT_HOST=mqtt_host, MQTT_PORT=str(mqtt_port),
               SERVER_HOST=servers.server_host, MIRN_TOKEN_FILE=str(token_file), MIRN_MODEL_DIR=str(model_dir))

    redis = MirnRedis(thread=False, host=redis_host, port=redis_port)
    stale = stale_keys(redis, records.values())
    listener = StatusListener(mqtt_host, mqtt_port, records.values())
    stack.callback(listener.close)

    # The nodes downstream first, so that they listen before the feed writes.
    nodes = {VIEW: Node(stack, records[VIEW], env, logdir, "--out", str(out)),
             REGIONS: Node(stack, records[REGIONS], env, logdir),
             DETECTOR: Node(stack, records[DETECTOR], env, logdir, *(["--debug-memory"] if args.debug_memory else []))}
    for node in nodes.values():
        node.wait_ready(120)
    detector_ready = nodes[DETECTOR].ready_line
    print(f"detector  model {MODEL_KEY} in {detector_ready['model_dir']} (type {detector_ready['model_type']}), "
          f"fetched with {servers.counts['url_ok']} signed link(s) and {servers.counts['archive_ok']} download(s)")
    zones = ", ".join(f"{z['label']} ({'include' if z['include'] else 'exclude'})"
                      for z in nodes[REGIONS].ready_line["zones"])
    print(f"regions   zones {zones}")
    print(f"feed      {len(stale)} stream key(s) left by an earlier run in Redis")
    nodes = {FEED: Node(stack, records[FEED], env, logdir, "--seconds", str(args.seconds), "--fps", str(args.fps)),
             **nodes}
    nodes = {t: nodes[t] for t in (FEED, DETECTOR, REGIONS, VIEW)}

    started = time.monotonic()
    next_line = started + 1.0
    while nodes[FEED].proc.poll() is None:
        time.sleep(max(0.0, min(0.1, next_line - time.monotonic())))
        if time.monotonic() >= next_line:
            next_line += 1.0
            print(live_line(time.monotonic() - started, nodes, listener), flush=True)
    fed = nodes[FEED].finish(30, ask=False)
    time.sleep(0.5)  # the last frames pass down the pipeline
    done = {t: nodes[t].finish(30) for t in (DETECTOR, REGIONS, VIEW)}
    done[FEED] = fed
    time.sleep(0.2)
    status_in_redis = {}
    for t, r in records.items():
        stored = redis.read_data(gen_redis_key_status(node_id=r["id"]))
        status_in_redis[t] = json.loads(stored) if stored else None
    cleared = nodes[FEED].events.get("cleared", [{}])[0]
    summary = {
        "seconds": fed["seconds"], "fps_asked": args.fps, "frame_size": fed["size"],
        "stale_keys_before": stale, "keys_left_after_clear": cleared.get("left"), "cleared": cleared.get("ok"),
        "nodes": {ROLES[t]: {"id": records[t]["id"], **done[t],
                             "status_records_mqtt": len(listener.status[records[t]["id"]]),
                             "error_records_mqtt": listener.errors[records[t]["id"]],
                             "status_in_redis": status_in_redis[t]} for t in (FEED, DETECTOR, REGIONS, VIEW)},
        "model_servers": dict(servers.counts),
        "memory_lines": len(nodes[DETECTOR].events.get("memory", [])),
        "files": done[VIEW]["files"],
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=1))
    print_summary(summary)
    if not done[VIEW]["processed"]:
        sys.exit("no frame reached the video view")


def print_summary(s):
    nodes = s["nodes"]
    print()
    print(f"{s['seconds']:.1f} s of {s['frame_size'][0]}x{s['frame_size'][1]} frames at {s['fps_asked']:g} fps asked; "
          f"stream keys at start: {len(s['stale_keys_before'])} left by an earlier run, "
          f"{len(s['keys_left_after_clear'] or [])} after the feed cleared them")
    print(f"{'node':<9} {'id':<17} {'frames':>6} {'skipped':>7} {'fps':>5}  {'status MQTT':>11} "
          f"{'errors MQTT':>11}  status in Redis")
    for role, n in nodes.items():
        frames = n.get("written", n.get("processed"))
        fps = n["fps"]
        stored = n["status_in_redis"]
        redis_text = (f"fps {stored.get('fps')} frames {stored.get('frames')} skipped {stored.get('skipped')}"
                      if stored else "none")
        print(f"{role:<9} {n['id']:<17} {frames:>6} {n.get('skipped', 0):>7} {fmt(fps):>5}  "
              f"{n['status_records_mqtt']:>11} {len(n['error_records_mqtt']):>11}  {redis_text}")
    for role, n in nodes.items():
        for e in n["error_records_mqtt"]:
            print(f"error record of the {role}: {e.get('message')}")
    det, reg, view = nodes["detector"], nodes["regions"], nodes["view"]
    print(f"detector  {det['candidates']} candidate boxes, {det['detections']} kept by the per-class NMS "
          f"(model type {det['model_type']}, {det['received']} frames received, {det['processed']} processed)")
    print(f"regions   {reg['kept']} detections in a zone, {reg['outside']} outside or in the gate")
    print(f"view      latency p50 {fmt(view['latency_p50'])} ms, p99 {fmt(view['latency_p99'])} ms; "
          f"{fmt(view['detections_per_frame'], '.2f')} detections per frame; last frame {view['last_frame_id']}")
    print(f"model     {s['model_servers']['url_ok']} signed link(s) handed out, {s['model_servers']['archive_ok']} "
          f"archive download(s), {s['model_servers']['url_refused'] + s['model_servers']['archive_refused']} refused")
    if s["memory_lines"]:
        print(f"memory    {s['memory_lines']} report lines from the detector (shown above)")
    for name, path in s["files"].items():
        shown = os.path.relpath(path)
        print(f"{name:<10} {path if shown.startswith('..') else shown}")


def interrupted(signum, frame):
    raise SystemExit(128 + signum)


def main(args):
    # The nodes' logs stay in their files; this runner's own clients need not fill the console.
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
    main(ARGS)
