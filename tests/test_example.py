"""The example pipeline, run for a few seconds against the test servers: what a
user would look at after scripts/example.sh; and the README's node recipe
(examples/zone_node.py) behind a feed that the test plays."""
import importlib.util
import json
import os
import signal
import subprocess
import sys

import cv2
import numpy as np
import pytest
import redis

from conftest import ROOT, wait_until
from mirn_sdk.detection.object import Detection
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.redis import MirnRedis
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_status

EXAMPLES = ROOT / "examples"
FLOW = {r["type"]: r for r in json.loads((EXAMPLES / "flow.json").read_text()) if "wires" in r}
ROLES = {"video-feed": "feed", "shape-detector": "detector", "region-filter": "regions", "video-view": "view"}


def needs(module):
    if importlib.util.find_spec(module) is None:
        pytest.skip(f"{module} is not in this build")


@pytest.fixture(scope="module")
def run(redis_server, mqtt_broker, tmp_path_factory):
    """One run of the runner, after an earlier run's keys were left in Redis; its output and summary."""
    client = redis.Redis(host=redis_server.host, port=redis_server.port)
    client.flushall()
    # What an earlier run leaves behind: envelopes under the stream's keys, which live 60 s.
    stale = sorted(f"redis_{r['id']}_{port}" for r in FLOW.values() for port in (0, 1))
    for key in stale:
        client.set(key, b'{"meta": {}, "result": [], "frame": null}', ex=60)
    out = tmp_path_factory.mktemp("example-out")
    env = {"REDIS_HOST": redis_server.host, "REDIS_PORT": str(redis_server.port), "MQTT_HOST": mqtt_broker.host,
           "MQTT_PORT": str(mqtt_broker.port)}

    proc = subprocess.run([sys.executable, str(EXAMPLES / "pipeline.py"), "--seconds", "3", "--fps", "15",
                           "--debug-memory", "--out", str(out)], capture_output=True, text=True,
                          env=dict(os.environ, **env), timeout=240)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    summary = json.loads((out / "summary.json").read_text())
    yield {"out": out, "stdout": proc.stdout, "summary": summary, "stale": stale, "redis": client}
    client.close()


def test_frames_reach_the_view_and_the_images_decode(run):
    view = run["summary"]["nodes"]["view"]
    assert view["processed"] > 0 and view["last_frame_id"] is not None
    frame = cv2.imread(str(run["out"] / "last_frame.jpg"))
    assert frame is not None and frame.shape == (720, 1280, 3)
    chart = cv2.imread(str(run["out"] / "run.png"))
    assert chart is not None and chart.shape[0] > 100 and chart.shape[1] > 100
    # One live line a second while the feed runs, then the summary table.
    assert sum(" s | frames feed " in line for line in run["stdout"].splitlines()) >= 2
    assert "status in Redis" in run["stdout"]


def test_the_second_run_starts_with_no_stale_keys(run):
    summary = run["summary"]
    assert sorted(summary["stale_keys_before"]) == run["stale"]
    assert summary["cleared"] is True and summary["keys_left_after_clear"] == []
    # No node saw the empty envelopes of the earlier run: every frame the view got came from this feed.
    assert summary["nodes"]["view"]["processed"] <= summary["nodes"]["feed"]["written"]


def test_status_records_arrive_over_mqtt_and_in_redis(run):
    needs("mirn_sdk.status.bleem")
    nodes = run["summary"]["nodes"]
    for record_type, record in FLOW.items():
        node = nodes[ROLES[record_type]]
        assert node["status_records_mqtt"] >= 1, node
        stored = json.loads(run["redis"].get(gen_redis_key_status(node_id=record["id"])))
        assert stored["id"] == record["id"] and stored["type"] == record_type
        assert stored["frames"][0] > 0 and isinstance(stored["fps"][0], (int, float))
        # Each node reports skipped frames at most once a run.
        assert len(node["error_records_mqtt"]) <= 1
        for error in node["error_records_mqtt"]:
            assert error["id"] == record["id"] and error["msg_type"] == "error" and "skipped" in error["message"]


def test_the_detector_model_came_through_the_download_path(run):
    needs("mirn_sdk.model.fetch")
    summary = run["summary"]
    detector = summary["nodes"]["detector"]
    assert summary["model_servers"]["url_ok"] == 1 and summary["model_servers"]["archive_ok"] == 1
    assert summary["model_servers"]["url_refused"] == summary["model_servers"]["archive_refused"] == 0
    model_dir = run["out"] / "models" / "shape-detector"
    assert detector["model_dir"] == str(model_dir) and detector["model_type"] == "openvino"
    assert sorted(p.name for p in model_dir.iterdir()) == ["shapes.bin", "shapes.xml"]
    assert not (run["out"] / "models" / "shape-detector.tar.xz").exists()
    # Two candidates per shape (two scales) thinned to one each.
    assert 0 < detector["detections"] < detector["candidates"]


def test_the_region_filter_tags_what_lies_in_its_zones(run):
    needs("mirn_sdk.roi.drusket")
    needs("mirn_sdk.model.fetch")
    regions = run["summary"]["nodes"]["regions"]
    assert regions["kept"] > 0
    zones = {z["roi_id"] for z in FLOW["region-filter"]["rois"] if z["include"]}
    for detection in run["summary"]["nodes"]["view"]["last_result"]:
        assert detection["roi_id"] and set(detection["roi_id"]) <= zones


def test_debug_memory_shows_the_detector_report_lines(run):
    assert run["summary"]["memory_lines"] > 0
    assert "detector  leak.tm - Top 5 lines" in run["stdout"]
    assert "detector  leak.gc - collect: " in run["stdout"]


# The README's recipe (examples/zone_node.py) behind a feed that the test plays.
FEED_ID, ZONE_ID = "3b7e1d9a5c2f4e60", "5c1e8a2f7b3d9e40"
RECIPE_FLOW = [
    {"id": "8d2c6f0a4e1b3957", "type": "tab", "label": "Recipe"},
    {"id": FEED_ID, "type": "video-feed", "z": "8d2c6f0a4e1b3957", "name": "feed", "wires": [[ZONE_ID]]},
    {"id": ZONE_ID, "type": "zone-filter", "z": "8d2c6f0a4e1b3957", "name": "zones", "wires": [[]],
     "rois": [{"roi_id": "left", "label": "left half", "include": True,
               "points": [[0.0, 0.0], [0.5, 0.0], [0.5, 1.0], [0.0, 1.0]]}]},
]


@pytest.fixture
def recipe_node(node_red_factory, redis_server, mqtt_broker, redis_client, tmp_path):
    """The recipe node running against Node-RED serving RECIPE_FLOW, subscribed to the feed's key; its log
    lines go to a file (a pipe nobody reads could fill and stop it)."""
    node_red = node_red_factory(RECIPE_FLOW)
    env = dict(os.environ, NODE_ID=ZONE_ID, NODE_TYPE="zone-filter", NODE_RED_HOST=node_red.host,
               NODE_RED_PORT=str(node_red.port), REDIS_HOST=redis_server.host, REDIS_PORT=str(redis_server.port),
               MQTT_HOST=mqtt_broker.host, MQTT_PORT=str(mqtt_broker.port))
    log = tmp_path / "zone_node.log"
    with open(log, "w") as stderr:
        proc = subprocess.Popen([sys.executable, str(EXAMPLES / "zone_node.py")], env=env, stdout=subprocess.DEVNULL,
                                stderr=stderr)
    try:
        channel = f"redis_{FEED_ID}_0_notify"
        wait_until(lambda: proc.poll() is not None or redis_client.pubsub_numsub(channel)[0][1] == 1, 60,
                   "the recipe node's subscription")
        assert proc.poll() is None, log.read_text()
        yield proc, log
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def test_the_readme_recipe_filters_the_feed_to_its_zone_and_reports(recipe_node, redis_server, mqtt_broker,
                                                                      redis_client):
    listener = Quontal(mqtt_broker.host, port=mqtt_broker.port, subscribe_topics=[f"mirn_debug_{ZONE_ID}"])
    feed = MirnRedis(thread=False, host=redis_server.host, port=redis_server.port)
    feed_record, zone_record = RECIPE_FLOW[1], RECIPE_FLOW[2]
    sent = MirnData(0, feed_record, feed_record, 0)
    received = MirnData(0, {"id": "view", "type": "video-view"}, zone_record, 0)
    frame = np.full((48, 64, 3), 90, np.uint8)
    try:
        for n in range(3):
            sent.meta.update_source({"frame_id": n})
            detections = [Detection(tlwh=[0.1, 0.2, 0.2, 0.2], label="inside").to_dict(),
                          Detection(tlwh=[0.7, 0.2, 0.2, 0.2], label="outside").to_dict()]
            feed.write_mirn_data(sent.create_mirn_data(result=detections, frame=frame), f"redis_{FEED_ID}_0")
            out = f"redis_{ZONE_ID}_0"
            wait_until(lambda: (json.loads(redis_client.get(out) or b"{}").get("meta") or {}).get(
                "source", {}).get("frame_id") == n, 10, f"frame {n} written on")
            parsed = received.parse_mirn_data(redis_client.get(out))
            assert [(d["label"], d["roi_id"], d["roi_name"]) for d in parsed["result"]] == [
                ("inside", ["left"], ["left half"])]
            assert parsed["frame"].shape == frame.shape
        status_key = gen_redis_key_status(node_id=ZONE_ID)
        wait_until(lambda: (json.loads(redis_client.get(status_key) or b"{}").get("frames") or [0])[0] == 3, 10,
                   "the status record in Redis")
        wait_until(lambda: listener.get_last_published_msg().get(0, {}).get("frames") == [3], 10,
                   "the status record over MQTT")
    finally:
        listener.stop()
        listener.join()
    proc, log = recipe_node
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=10) == 0
    assert "Traceback" not in log.read_text(), log.read_text()
