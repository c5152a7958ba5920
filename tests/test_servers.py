"""The fixtures' real servers answer, stop and start again on the same port."""
import json
import socket
import urllib.request

import pytest


def test_redis_server(redis_server, redis_client):
    assert redis_server.port != 6379
    redis_client.set("k", "v")
    assert redis_client.get("k") == b"v"


def test_redis_restart_keeps_the_port(redis_factory):
    import redis

    server = redis_factory()
    client = redis.Redis(host=server.host, port=server.port)
    assert client.ping()
    server.stop()
    with pytest.raises(redis.ConnectionError):
        client.ping()
    server.start()
    assert client.ping()


def test_mosquitto(mqtt_broker):
    import paho.mqtt.publish as publish
    import paho.mqtt.subscribe as subscribe
    import threading

    assert mqtt_broker.port != 1883
    got = []
    t = threading.Thread(target=lambda: got.append(
        subscribe.simple("t/x", hostname=mqtt_broker.host, port=mqtt_broker.port)))
    t.start()
    for _ in range(100):
        publish.single("t/x", "hello", hostname=mqtt_broker.host, port=mqtt_broker.port)
        t.join(0.1)
        if got:
            break
    assert got and got[0].payload == b"hello"


def test_mosquitto_with_password(mqtt_factory):
    broker = mqtt_factory(users={"node": "secret"})
    with socket.create_connection((broker.host, broker.port)):
        pass


def test_node_red_serves_the_flow(node_red_factory):
    flows = [{"id": "t1", "type": "tab", "label": "Flow"},
             {"id": "a", "type": "video-feed", "z": "t1", "wires": [["b"]]},
             {"id": "b", "type": "custom-node", "z": "t1", "wires": []}]
    server = node_red_factory(flows)
    req = urllib.request.Request(server.url + "/flows", headers={"Node-RED-API-Version": "v2"})
    with urllib.request.urlopen(req, timeout=5) as reply:
        body = json.load(reply)
    assert [n["id"] for n in body["flows"]] == ["t1", "a", "b"]
