"""The README's node recipe: a zone filter that waits for its upstream node's
frames, keeps the detections inside its zones and writes them on.

    NODE_ID=5c1e8a2f7b3d9e40 NODE_TYPE=zone-filter python examples/zone_node.py

It learns everything from its record in the flow that Node-RED serves: its
upstream node and port, its output key and its zones (the "rois" of its
record). For every change signal on the upstream key's <key>_notify channel it
reads the envelope, parses it, keeps the detections whose centre lies in a
zone, writes its own envelope under redis_<own id>_0 and counts the frame in
its status record. SIGTERM or Ctrl-C ends it.

Besides NODE_ID and NODE_TYPE it reads the servers' addresses:
NODE_RED_HOST (read by the kit) and NODE_RED_PORT (default 1880),
REDIS_HOST (read by the kit) and REDIS_PORT (default 6379), MQTT_HOST (read
by the kit) and MQTT_PORT (default 1883).
"""
import functools
import os
import signal
import sys
import threading
import time
import redis as redis_py

from mirn_sdk.constants import NODE_ID, NODE_TYPE
from mirn_sdk.detection.object import Detection
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.nodered import MirnFlow
from mirn_sdk.redis import MirnRedis
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_local
from mirn_sdk.roi.drusket import Drusket
from mirn_sdk.status import bleem, get_bleem

REDIS_HOST = os.environ.get("REDIS_HOST", "localhost")
REDIS_PORT = int(os.environ.get("REDIS_PORT", "6379"))
MQTT_HOST = os.environ.get("MQTT_HOST", "127.0.0.1")
MQTT_PORT = int(os.environ.get("MQTT_PORT", "1883"))
NODE_RED_PORT = int(os.environ.get("NODE_RED_PORT", "1880"))
# A Redis server that accepts and never answers fails a command after this long instead of holding the node.
REDIS_TIMEOUT = 5.0


def redis_client() -> MirnRedis:
    """A Redis client for this node's server, with socket timeouts (redis-py before 8 sets none)."""
    client = MirnRedis(host=REDIS_HOST, port=REDIS_PORT)
    # Read when the pool opens a connection, so before the first command.
    client._redis_client.connection_pool.connection_kwargs.update(socket_timeout=REDIS_TIMEOUT,
                                                                   socket_connect_timeout=REDIS_TIMEOUT)
    return client


def main() -> int:
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stopping.set())

    # Where the node stands: None when Node-RED did not answer within 300 s or the record has another type.
    place = MirnFlow(port=NODE_RED_PORT).parse_flow()
    if place is None or not place["prev_nodes"]:
        print(f"node {NODE_ID} ({NODE_TYPE}) has no place in the flow", file=sys.stderr)
        return 1
    node = place["cur_node"]
    upstream = place["prev_nodes"][0]  # {"node": its record, "port": its output port that feeds this node}
    in_key = gen_redis_key_local(upstream["node"]["id"], upstream["port"])
    out_key = gen_redis_key_local(node["id"], 0)

    redis = redis_client()
    data = MirnData(0, node, upstream["node"], upstream["port"])
    zones = Drusket(node.get("rois") or [])

    # The status reporter makes its own clients when it starts, with no arguments: point them at this node's servers.
    bleem.MirnRedis = redis_client
    bleem.MirnMqtt = functools.partial(Quontal, host=MQTT_HOST, port=MQTT_PORT)
    status = get_bleem(node_name=node.get("name", ""))
    status.log_interval = 1  # seconds between reports; the kit's default is 60
    status.start()

    # The change signal carries no data; it says that the upstream key holds a new envelope.
    signals = redis_py.Redis(host=REDIS_HOST, port=REDIS_PORT, socket_timeout=REDIS_TIMEOUT,
                             socket_connect_timeout=REDIS_TIMEOUT).pubsub(ignore_subscribe_messages=True)
    signals.subscribe(in_key + "_notify")

    frames = 0
    started = time.monotonic()
    while not stopping.is_set():
        try:
            if signals.get_message(timeout=0.5) is None:
                continue
            while signals.get_message(timeout=0.0) is not None:
                pass  # the key holds only the newest envelope: one read answers every signal pending
        except (redis_py.ConnectionError, redis_py.TimeoutError):
            time.sleep(1.0)  # Redis is away; the next call connects and subscribes again
            continue
        payload = redis.read_mirn_data(in_key)
        if not isinstance(payload, dict):
            continue  # gone, or not an envelope (a failed read is logged)
        try:
            parsed = data.parse_mirn_data(payload)
            frame = parsed["frame"]
            if frame is None:
                continue
            height, width = frame.shape[:2]
            detections = [Detection(det=d) for d in parsed["result"] or []]
        except Exception as e:  # not what a node writes: reported, and the next envelope may be fine
            status.error(f"refused an envelope of {in_key}: {e}")
            continue
        kept = zones.filter_in_roi(detections, frame_sz=[width, height])
        envelope = data.create_mirn_data(result=[d.to_dict() for d in kept], frame=frame, with_base64=True)
        redis.write_mirn_data(envelope, out_key, ttl=60)
        frames += 1
        status.update_status_info({"frames": frames, "fps": round(frames / (time.monotonic() - started), 1),
                                   "frame_id": data.meta.source.frame_id}, 0)

    signals.close()
    status.stop()
    status.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
