"""What every node program of the example shares: its place in the flow that
Node-RED serves, its Redis client, its status reporter, the wait for its
upstream node's frames and the lines it prints for the runner.

Like a node in its container, a program gets only NODE_ID and NODE_TYPE and
the servers' addresses: NODE_RED_HOST (read by the kit) and NODE_RED_PORT
(default 1880) for Node-RED, REDIS_HOST (default localhost) and REDIS_PORT
(default 6379) for Redis, MQTT_HOST (read by the kit) and MQTT_PORT (default
1883) for the MQTT broker. Everything else comes from its record in the flow.

Each program prints JSON lines on its standard output for the runner: one
{"event": "ready"} once it listens, {"event": "tick", ...} once a second,
{"event": "note", "text": ...} for a line the runner shows as it comes, and
one {"event": "done", ...} at the end. SIGTERM asks it to finish.
"""
import functools
import json
import os
import signal
import sys
import threading
import time

import redis as redis_py

from mirn_sdk.constants import NODE_ID, NODE_TYPE
from mirn_sdk.nodered import MirnFlow
from mirn_sdk.redis import MirnRedis
from mirn_sdk.redis.utils import gen_redis_key_local

REDIS_HOST = os.environ.get("REDIS_HOST", "localhost")
REDIS_PORT = int(os.environ.get("REDIS_PORT", "6379"))
MQTT_HOST = os.environ.get("MQTT_HOST", "127.0.0.1")
MQTT_PORT = int(os.environ.get("MQTT_PORT", "1883"))
STATUS_INTERVAL = 1  # seconds between status reports; a deployment keeps the kit's 60

_print_lock = threading.Lock()


def emit(event, **fields):
    """One JSON line for the runner."""
    line = json.dumps({"event": event, **fields})
    with _print_lock:
        print(line, flush=True)


def note(text):
    emit("note", text=text)


def stop_requested():
    """An event set when the runner asks this node to finish (SIGTERM or Ctrl-C)."""
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())
    return stopping


def place_in_flow():
    """The flow client and parse_flow's answer for this node: its own record, its neighbours and its video feed."""
    if not NODE_ID:
        sys.exit("NODE_ID is not set")
    flow = MirnFlow(port=int(os.environ.get("NODE_RED_PORT", "1880")))
    try:
        place = flow.parse_flow()
    except KeyError as e:
        sys.exit(f"the flow has no node {e}")
    if place is None:
        sys.exit(f"could not load the flow or find node {NODE_ID} of type {NODE_TYPE!r} in it")
    return flow, place


def redis_client():
    return MirnRedis(thread=True, host=REDIS_HOST, port=REDIS_PORT)


def output_key(node):
    return gen_redis_key_local(node_id=node["id"], port=0)


def input_key(upstream, port):
    return gen_redis_key_local(node_id=upstream["id"], port=port)


def upstream_of(place):
    """This node's one input: the first upstream node, and the output port that joins it to this node."""
    if not place["prev_nodes"]:
        sys.exit(f"node {place['cur_node']['id']} has no upstream node in the flow")
    entry = place["prev_nodes"][0]
    return entry["node"], entry["port"]


class _NoStatus:
    """Stands in for the status reporter in a build without mirn_sdk.status.bleem."""

    def update_status_info(self, info, source_idx):
        pass

    def error(self, msg):
        pass

    def start(self):
        pass

    def stop(self):
        pass

    def join(self, timeout=None):
        pass


def status_reporter(node):
    """The node's status reporter, started, reporting each second.

    The reporter makes its own Redis and MQTT clients with the kit's defaults,
    which take the hosts from REDIS_HOST and MQTT_HOST but the standard ports;
    the example's servers may listen elsewhere, so its client classes are bound
    to this node's addresses first.
    """
    try:
        from mirn_sdk.status import bleem
    except ImportError:
        note("status: mirn_sdk.status.bleem is not in this build, so this node reports no status")
        return _NoStatus()
    from mirn_sdk.mqtt.quontal import Quontal

    bleem.MirnRedis = functools.partial(MirnRedis, host=REDIS_HOST, port=REDIS_PORT)
    bleem.MirnMqtt = functools.partial(Quontal, host=MQTT_HOST, port=MQTT_PORT)
    reporter = bleem.get_bleem(node_id=node["id"], node_name=node.get("name", ""), node_type=node["type"])
    reporter.log_interval = STATUS_INTERVAL
    reporter.daemon = True  # a reporter that failed must not keep the node from ending
    reporter.start()
    return reporter


class Meter:
    """Frames counted per second: the node's frame rate, reported to its status and printed as a tick."""

    def __init__(self, reporter, **extra):
        self.reporter = reporter
        self.frames = 0
        self.skipped = 0
        self.extra = extra
        self._last_seq = None
        self._skip_reported = False
        self._window_start = time.monotonic()
        self._window_frames = 0
        self._last_tick = 0.0
        self.fps = 0.0
        self.first_at = self.last_at = None

    def out_info(self, feed_ts, **more):
        """What this node adds to the metadata of the envelope it writes next: the feed's write time, passed
        on, and its own output count, in which the next node sees the frames it skipped."""
        return {"feed_ts": feed_ts, "seq": self.frames, **more}

    def frame(self, seq, **extra):
        """Counts one handled frame; a gap in the upstream node's output count counts as skipped frames."""
        self.last_at = time.monotonic()
        if self.first_at is None:
            # The first second's rate counts from the first frame, not from the node's start.
            self.first_at = self._window_start = self.last_at
        else:
            self._window_frames += 1
        self.frames += 1
        self.extra.update(extra)
        if self._last_seq is not None and seq > self._last_seq + 1:
            gap = seq - self._last_seq - 1
            self.skipped += gap
            if not self._skip_reported:
                # One error record per run: the status record carries the running count.
                self._skip_reported = True
                self.reporter.error(f"skipped {gap} of the upstream node's frames before its frame {seq}: "
                                    "newer ones arrived first")
        self._last_seq = seq if self._last_seq is None else max(self._last_seq, seq)
        self.tick()

    @property
    def mean_fps(self):
        """Frames per second from the first handled frame to the last."""
        span = (self.last_at - self.first_at) if self.frames > 1 else 0.0
        return (self.frames - 1) / span if span else 0.0

    def tick(self):
        """A tick line ten times a second; the frame rate, over the last second, to the status record."""
        now = time.monotonic()
        if now - self._last_tick >= 0.1:
            self._last_tick = now
            emit("tick", frames=self.frames, fps=self.fps, skipped=self.skipped, **self.extra)
        if now - self._window_start < 1.0:
            return
        self.fps = self._window_frames / (now - self._window_start)
        self._window_start, self._window_frames = now, 0
        self.reporter.update_status_info({"fps": round(self.fps, 1), "frames": self.frames,
                                          "skipped": self.skipped}, source_idx=0)


class FrameInput:
    """Each new envelope of the upstream key, parsed, as its change signal arrives."""

    def __init__(self, redis, key, data):
        self.redis = redis
        self.key = key
        self.data = data  # the node's MirnData for this input: parsing adopts the upstream source
        self._last_seq = None
        # The change signal carries no data: it says the key holds a new envelope.
        self.signals = redis_py.Redis(host=REDIS_HOST, port=REDIS_PORT).pubsub()
        self.signals.subscribe(key + "_notify")
        while (self.signals.get_message(timeout=1.0) or {}).get("type") != "subscribe":
            pass

    def next(self, timeout=0.2):
        """(the upstream node's output count, the parsed envelope) of a new frame, or None when no new frame
        came within timeout."""
        if self.signals.get_message(timeout=timeout) is None:
            return None
        while self.signals.get_message(timeout=0.0) is not None:
            pass  # the key holds only the newest envelope: one read answers every pending signal
        payload = self.redis.read_mirn_data(self.key)
        if payload is None:
            return None
        parsed = self.data.parse_mirn_data(payload)
        seq = parsed["meta"].get("seq")
        if parsed["frame"] is None or seq == self._last_seq:
            return None
        self._last_seq = seq
        return seq, parsed

    def close(self):
        self.signals.close()


def finish(reporter):
    reporter.stop()
    reporter.join(2.0)
