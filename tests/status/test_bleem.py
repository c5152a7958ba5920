"""The status reporter: its two records and the thread that reports them, against
a real mosquitto and redis-server, with a paho peer and a Redis subscriber."""
import functools
import inspect
import json
import logging
import threading
import time
import uuid

import orjson
import paho.mqtt
import paho.mqtt.client as mqtt
import pytest
import redis

import mirn_sdk.constants
import mirn_sdk.redis.utils
from conftest import free_port, run_python_many, wait_until
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.redis.zorvik import Zorvik
from mirn_sdk.status import bleem, get_bleem
from mirn_sdk.status.bleem import StatusCaching

ID, TYPE = "638acaf9.bf6014", "object-detection"
OWN_ATTRIBUTES = ["node_id", "node_name", "node_type", "log_interval", "_status_buf", "_error_buf", "_b_stop",
                  "verbose"]
DEBUG, CLOUD = mirn_sdk.constants.PREFIX.MQTT.DEBUG, mirn_sdk.constants.PREFIX.MQTT.CLOUD


@pytest.fixture
def log(log_lines):
    return log_lines("STATUS")


@pytest.fixture
def node_id():
    return "node-" + uuid.uuid4().hex[:8]


def status_key(node_id):
    return mirn_sdk.redis.utils.gen_redis_key_status(node_id=node_id)


def fresh(**kw):
    return StatusCaching(kw.pop("node_id", ID), kw.pop("node_name", ""), kw.pop("node_type", TYPE), **kw)


# Module and records


def test_module_settings_and_class_shape():
    assert bleem.STATUS_LOG_INTERVAL == 60
    assert bleem.logger is logging.getLogger("STATUS")
    assert (bleem.MirnMqtt, bleem.MirnRedis) == (Quontal, Zorvik)
    assert bleem.gen_redis_key_status is mirn_sdk.redis.utils.gen_redis_key_status
    assert (bleem.PREFIX, bleem.NODE_ID, bleem.NODE_TYPE) == (
        mirn_sdk.constants.PREFIX, mirn_sdk.constants.NODE_ID, mirn_sdk.constants.NODE_TYPE)
    assert issubclass(StatusCaching, threading.Thread) and StatusCaching.__module__ == "mirn_sdk.status.bleem"
    own = [k for k in vars(StatusCaching) if not k.startswith("__") or k == "__init__"]
    assert own[:8] == ["__init__", "run", "update_status_info", "update_error_info", "info", "warning", "error",
                       "stop"]
    assert [(n, p.default) for n, p in inspect.signature(StatusCaching.__init__).parameters.items()] == [
        ("self", inspect.Parameter.empty), ("node_id", ""), ("node_name", ""), ("node_type", ""),
        ("log_interval", 60), ("verbose", False)]


def test_new_object():
    s = fresh()
    assert s._status_buf == {"ts": 0, "id": ID, "name": "", "msg_type": "info", "type": TYPE}
    assert list(s._status_buf) == ["ts", "id", "name", "msg_type", "type"]
    assert [k for k in vars(s) if k in OWN_ATTRIBUTES] == OWN_ATTRIBUTES
    assert (s.node_id, s.node_name, s.node_type, s.log_interval, s.verbose, s._error_buf) == (
        ID, "", TYPE, 60, False, {})
    assert type(s._b_stop) is threading.Event and not s._b_stop.is_set()
    assert not s.is_alive() and not s.daemon and s.name.startswith("Thread-")
    made = []
    creator = threading.Thread(target=lambda: made.append(fresh()), daemon=True)
    creator.start()
    creator.join(5)
    assert made[0].daemon


def test_status_lists_grow_and_keep_their_place():
    s = fresh()
    s.update_status_info({"fps": 5}, 3)
    assert s._status_buf["fps"] == ["", "", "", 5]
    assert abs(s._status_buf["ts"] - time.time()) < 5 and type(s._status_buf["ts"]) is int
    s.update_status_info({"fps": 7}, 1)
    assert s._status_buf["fps"] == ["", 7, "", 5]
    s.update_status_info({"fps": 9}, 5.9)
    assert s._status_buf["fps"] == ["", 7, "", 5, "", 9]
    value = {"deep": [1]}
    s.update_status_info({"count": 2, "obj": value}, 0)
    assert list(s._status_buf) == ["ts", "id", "name", "msg_type", "type", "fps", "count", "obj"]
    assert s._status_buf["count"] == [2] and s._status_buf["obj"][0] is value
    s._status_buf["ts"] = 1
    s.update_status_info({}, 0)
    assert s._status_buf["ts"] > 1 and s._status_buf["count"] == [2]


def test_reported_identity_keys_replace_the_value():
    s = fresh()
    s.update_status_info({"name": "cam", "type": "x", "msg_type": "m", "id": "other", "ts": 7}, 2)
    assert s._status_buf == {"ts": 7, "id": "other", "name": "cam", "msg_type": "m", "type": "x"}
    s.node_id = "changed"
    s.update_status_info({"fps": 1}, 0)
    assert s._status_buf["id"] == "other"


@pytest.mark.parametrize("held, idx, fails, after", [
    (None, -1, True, None),  # no list yet: the new list is empty
    (["", 7], -1, False, ["", 9]),
    (["", 7], -2, False, [9, 7]),
    (["", 7], -3, True, ["", 7]),
])
def test_negative_positions(held, idx, fails, after):
    s = fresh()
    if held is not None:
        s._status_buf["fps"] = held
    s._status_buf["ts"] = 1
    if fails:
        with pytest.raises(IndexError, match="list assignment index out of range"):
            s.update_status_info({"fps": 9}, idx)
    else:
        s.update_status_info({"fps": 9}, idx)
    assert s._status_buf.get("fps") == after and s._status_buf["ts"] > 1


def test_a_failing_key_keeps_the_keys_before_it():
    s = fresh()
    s._status_buf["a"] = ["", ""]
    with pytest.raises(IndexError):
        s.update_status_info({"a": 1, "b": 2, "c": 3}, -1)
    assert s._status_buf["a"] == ["", 1] and "b" not in s._status_buf and "c" not in s._status_buf


@pytest.mark.parametrize("call, name, got", [
    (lambda: StatusCaching(None), "node_id", "NoneType"),
    (lambda: StatusCaching("a", b"n"), "node_name", "bytes"),
    (lambda: StatusCaching(node_type=1), "node_type", "int"),
    (lambda: StatusCaching(log_interval="60"), "log_interval", "str"),
    (lambda: fresh().update_status_info([("fps", 1)], 0), "info", "list"),
    (lambda: fresh().update_status_info({"fps": 1}, "0"), "source_idx", "str"),
    (lambda: fresh().update_error_info(None), "msg", "NoneType"),
    (lambda: fresh().error(5), "msg", "int"),
    (lambda: get_bleem(node_name=None), "node_name", "NoneType"),
])
def test_argument_checks(call, name, got):
    expected = {"log_interval": "int", "source_idx": "int", "info": "dict"}.get(name, "str")
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_argument_checks_change_nothing():
    s = fresh()
    before = dict(s._status_buf)
    with pytest.raises(TypeError):
        s.update_status_info({"fps": 1}, None)
    assert s._status_buf == before
    assert StatusCaching(log_interval=1.9).log_interval == 1


def test_error_records(log):
    s = fresh()
    s.error("first")
    first = s._error_buf
    s.node_id, s.node_name, s.node_type = "n2", "name2", "t2"
    s.error(msg="camera lost")
    record = s._error_buf
    assert first["message"] == "first" and first is not record
    assert list(record) == ["ts", "id", "name", "type", "msg_type", "message"]
    assert record == {"ts": record["ts"], "id": "n2", "name": "name2", "type": "t2", "msg_type": "error",
                      "message": "camera lost"}
    assert abs(record["ts"] - time.time()) < 5 and type(record["ts"]) is int
    assert s._status_buf["id"] == ID
    assert log.lines == [("WARNING", f"Updated error buf - {first}"), ("WARNING", f"Updated error buf - {record}")]
    assert f"Updated error buf - {{'ts': {record['ts']}, 'id': 'n2', 'name': 'name2'," in log.lines[1][1]


def test_error_calls_update_error_info_through_the_instance():
    class Seen(StatusCaching):
        def update_error_info(self, *args, **kwargs):
            self.seen = (args, kwargs)

    s = Seen()
    s.error("x")
    assert s.seen == ((), {"msg": "x"}) and s._error_buf == {}


@pytest.mark.parametrize("verbose", [False, True, 0, "yes"])
def test_status_info_line_follows_verbose(log, verbose):
    s = fresh(verbose=verbose)
    s.update_status_info({"fps": 5}, 1)
    expected = [("INFO", f"Status info: {s._status_buf}")] if verbose else []
    assert log.lines == expected
    if verbose:
        assert log.lines[0][1].endswith("'type': 'object-detection', 'fps': ['', 5]}")


def test_info_and_warning_pass_their_argument_on(log):
    s = fresh()
    before = (dict(s._status_buf), s._error_buf)
    StatusCaching.info("x")
    s.warning("y")
    StatusCaching.warning({"k": 1})
    assert log.lines == [("INFO", "x"), ("WARNING", "y"), ("WARNING", "{'k': 1}")]
    assert (s._status_buf, s._error_buf) == before


def test_stop_before_start_only_sets_the_request():
    s = fresh()
    s.stop()
    s.stop()
    assert s._b_stop.is_set() and not s.is_alive()


@pytest.mark.parametrize("kwargs, identity", [
    ({}, ("the-id", "", "the-type")),
    ({"node_id": "", "node_type": ""}, ("", "", "")),
    ({"node_id": None, "node_name": "cam", "node_type": None}, ("the-id", "cam", "the-type")),
    ({"node_id": "own", "node_type": "t"}, ("own", "", "t")),
])
def test_get_bleem(monkeypatch, kwargs, identity):
    monkeypatch.setattr(bleem, "NODE_ID", "the-id")
    monkeypatch.setattr(bleem, "NODE_TYPE", "the-type")
    s = get_bleem(**kwargs)
    assert type(s) is StatusCaching and not s.is_alive()
    assert (s.node_id, s.node_name, s.node_type, s.log_interval, s.verbose) == identity + (60, False)
    assert (s._status_buf["id"], s._status_buf["type"]) == (identity[0], identity[2])
    assert get_bleem(**kwargs) is not s


def test_get_bleem_with_a_constant_that_is_not_text(monkeypatch):
    monkeypatch.setattr(bleem, "NODE_TYPE", None)
    with pytest.raises(TypeError, match=r"^Argument 'node_type' has incorrect type \(expected str, got NoneType\)$"):
        get_bleem()


# The reporter against real servers


def paho_client():
    return mqtt.Client() if paho.mqtt.__version__[0] < "2" else mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)


class Peer:
    """A paho subscriber on a node's status and error topics, keeping (kind, record) in arrival order."""

    def __init__(self, broker, node_id):
        self.got = []
        self.topics = {f"{DEBUG}_{node_id}": "status", f"{CLOUD}_{node_id}": "error"}
        self.acks = []
        self.client = paho_client()
        self.client.on_message = lambda c, u, m: self.got.append((self.topics[m.topic], m.payload))
        self.client.on_subscribe = lambda *args: self.acks.append(args)
        self.client.connect(broker.host, broker.port)
        self.client.loop_start()
        self.client.subscribe([(t, 0) for t in self.topics])
        wait_until(lambda: self.acks, 5, "peer subscribed")

    def of(self, kind):
        return [json.loads(p) for k, p in list(self.got) if k == kind]

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Notified:
    """A Redis subscriber on the status key's _notify channel."""

    def __init__(self, server, node_id):
        self.client = redis.Redis(host=server.host, port=server.port)
        self.sub = self.client.pubsub()
        self.sub.subscribe(status_key(node_id) + "_notify")
        assert self.sub.get_message(timeout=5)["type"] == "subscribe"

    def messages(self):
        out = []
        while True:
            msg = self.sub.get_message(timeout=0.01)
            if msg is None:
                return out
            out.append(msg["data"])


class Recorded(Quontal):
    """The real client, keeping what each publish was given and what it returned."""

    def __init__(self, *args, **kwargs):
        self.published = []
        super().__init__(*args, **kwargs)

    def publish(self, topic, message):
        result = super().publish(topic=topic, message=message)
        self.published.append((topic, message, result[0]))
        return result


@pytest.fixture
def servers(monkeypatch, mqtt_broker, redis_server):
    """Points the reporter's clients at the given servers (the session's by default) and
    records every MQTT client made; connected=True waits until it has connected."""
    made = []

    def point(broker=mqtt_broker, server=redis_server, connected=True, cls=Recorded):
        def make_mqtt():
            q = cls(host=broker.host, port=broker.port)
            made.append(q)
            if connected:
                wait_until(q.client.is_connected, 5, "reporter's MQTT client connected")
            return q

        monkeypatch.setattr(bleem, "MirnMqtt", make_mqtt)
        monkeypatch.setattr(bleem, "MirnRedis", functools.partial(Zorvik, host=server.host, port=server.port))
        return made

    yield point
    for q in made:
        q.stop()
        q.client.disconnect()
        q.client.loop_stop()


@pytest.fixture
def reporters():
    made = []

    def start(s):
        made.append(s)
        s.start()
        return s

    yield start
    for s in made:
        s.stop()
    for s in made:
        s.join(3)


@pytest.fixture
def peers():
    made = []

    def connect(broker, node_id):
        made.append(Peer(broker, node_id))
        return made[-1]

    yield connect
    for p in made:
        p.close()


def stored(server, node_id):
    value = redis.Redis(host=server.host, port=server.port).get(status_key(node_id))
    return value and orjson.loads(value)


def test_first_pass_reports_status_at_once_and_stop_ends_everything(servers, reporters, peers, log, node_id,
                                                                    mqtt_broker, redis_server, redis_client):
    made = servers()
    peer = peers(mqtt_broker, node_id)
    notified = Notified(redis_server, node_id)
    s = reporters(StatusCaching(node_id, "cam", TYPE))
    wait_until(lambda: peer.got, 5, "status message")
    expected = f'{{"ts":0,"id":"{node_id}","name":"cam","msg_type":"info","type":"{TYPE}"}}'
    assert peer.got == [("status", expected.encode())]
    assert redis_client.get(status_key(node_id)) == expected.encode()
    wait_until(notified.messages, 5, "notification")
    s.stop()
    s.join(1)
    assert not s.is_alive()
    [q] = made
    wait_until(lambda: not q.is_alive(), 2, "MQTT client thread ended")
    assert q._b_stop.is_set() and not q.daemon
    assert peer.got == [("status", expected.encode())] and made[0].published == [
        (f"{DEBUG}_{node_id}", expected, True)]
    assert log.lines == []


def test_status_every_interval_with_values_notifications_and_verbose_lines(servers, reporters, peers, log, node_id,
                                                                          mqtt_broker, redis_server):
    servers()
    peer = peers(mqtt_broker, node_id)
    notified = Notified(redis_server, node_id)
    s = reporters(StatusCaching(node_id, "", TYPE, 1, verbose=True))
    s.update_status_info({"fps": 5}, 3)
    wait_until(lambda: (stored(redis_server, node_id) or {}).get("fps") == ["", "", "", 5], 5, "fps in Redis")
    assert stored(redis_server, node_id)["id"] == node_id
    wait_until(lambda: len(peer.of("status")) >= 4, 8, "four status reports")
    s.stop()
    s.join(1)
    reports = peer.of("status")
    # Unchanged records are reported again, each report followed by its signal in Redis.
    assert reports[-1] == reports[-2] and reports[-1]["fps"] == ["", "", "", 5]
    assert notified.messages() == [b"1"] * len(reports)
    lines = log.having("INFO", "publish message - ")
    assert [json.loads(line[len("publish message - "):]) for line in lines] == reports
    assert log.having("WARNING") == []


def test_error_report_goes_first_and_only_the_latest_waits(servers, reporters, peers, log, node_id, mqtt_broker):
    made = servers()
    peer = peers(mqtt_broker, node_id)
    s = StatusCaching(node_id, "cam", TYPE, 2)
    s.error("before start")
    reporters(s)
    wait_until(lambda: len(peer.got) == 2, 5, "first pass")
    first = peer.of("error")[0]
    assert [kind for kind, _ in peer.got] == ["error", "status"]
    assert first == {"ts": first["ts"], "id": node_id, "name": "cam", "type": TYPE, "msg_type": "error",
                     "message": "before start"}
    assert s._error_buf == {}
    for text in ("one", "two", "three"):
        s.error(text)
    wait_until(lambda: len(peer.of("error")) == 2, 5, "second error report")
    wait_until(lambda: s._error_buf == {}, 2, "pending record emptied")
    assert [e["message"] for e in peer.of("error")] == ["before start", "three"]
    published = [line for line in log.having("WARNING", "Published error message to MQTT - ")]
    assert published == [f"Published error message to MQTT - {m}" for t, m, _ in made[0].published
                         if t == f"{CLOUD}_{node_id}"]
    assert len(published) == 2 and json.loads(published[1].split(" - ", 1)[1])["message"] == "three"
    assert log.having("INFO") == [] and log.having("ERROR") == []


def test_an_error_recorded_during_its_publish_is_kept(servers, reporters, peers, node_id, mqtt_broker):
    class Interleaved(Recorded):
        def publish(self, topic, message):
            if topic.startswith(CLOUD) and '"first"' in message:
                s.error("newer")  # another thread records an error while this one is on its way
            return super().publish(topic, message)

    servers(cls=Interleaved)
    peer = peers(mqtt_broker, node_id)
    s = StatusCaching(node_id, "", TYPE, 1)
    s.error("first")
    reporters(s)
    wait_until(lambda: len(peer.of("error")) == 2, 5, "both errors")
    assert [e["message"] for e in peer.of("error")] == ["first", "newer"]
    wait_until(lambda: s._error_buf == {}, 2, "pending record emptied")


def test_publish_errors_are_logged_and_reporting_goes_on(servers, reporters, peers, log, node_id, mqtt_broker,
                                                         redis_server):
    servers()
    peer = peers(mqtt_broker, node_id)
    s = StatusCaching(node_id + "/+", "", TYPE, 1)  # the MQTT library refuses a wildcard in a publish topic
    s.error("kept")
    reporters(s)
    wait_until(lambda: len(log.having("WARNING", "Failed to publish status message to MQTT - ")) >= 2, 5,
               "two refused status reports")
    assert log.having("WARNING", "Failed to publish error message to MQTT - ")[0].endswith("wildcards.")
    assert stored(redis_server, node_id + "/+")["id"] == node_id + "/+"
    assert s._error_buf["message"] == "kept" and peer.got == []
    s.node_id = node_id
    wait_until(lambda: peer.of("error") and peer.of("status"), 5, "reports after the topic is valid")
    assert peer.of("error")[0]["message"] == "kept" and s.is_alive()


def test_redis_restart(servers, reporters, peers, log, node_id, mqtt_broker, redis_factory):
    server = redis_factory()
    servers(server=server)
    peer = peers(mqtt_broker, node_id)
    s = reporters(StatusCaching(node_id, "", TYPE, 1))
    wait_until(lambda: stored(server, node_id), 5, "status in Redis")
    server.stop()
    failed = "Failed to write status to Redis " + status_key(node_id) + " - "
    wait_until(lambda: log.having("WARNING", failed), 5, "failed write logged")
    sent = len(peer.of("status"))
    wait_until(lambda: len(peer.of("status")) > sent, 5, "status over MQTT while Redis is down")
    server.start()
    wait_until(lambda: stored(server, node_id), 5, "status in Redis after the restart")
    assert s.is_alive() and "Connection refused" in log.having("WARNING", failed)[0]
    assert log.having("WARNING") == log.having("WARNING", failed)


def test_broker_restart_keeps_a_not_connected_error_pending(servers, reporters, peers, log, node_id, mqtt_factory,
                                                            redis_server):
    broker = mqtt_factory()
    made = servers(broker=broker)
    s = reporters(StatusCaching(node_id, "", TYPE, 1))
    wait_until(lambda: made and made[0].published, 5, "first status report")
    [q] = made
    broker.stop()
    wait_until(lambda: not q.client.is_connected(), 5, "connection lost")
    s.error("while down")
    cloud = f"{CLOUD}_{node_id}"
    wait_until(lambda: len([p for p in q.published if p[0] == cloud]) >= 2, 5, "two attempts while down")
    assert all(connected is False for topic, _, connected in q.published if topic == cloud)
    assert log.having("WARNING", "Published error") == [] and s._error_buf["message"] == "while down"
    broker.start()
    peer = peers(broker, node_id)
    wait_until(lambda: peer.of("error") and peer.of("status"), 8, "reports after the restart")
    assert [e["message"] for e in peer.of("error")] == ["while down"]
    wait_until(lambda: s._error_buf == {}, 2, "pending record emptied")
    assert len(log.having("WARNING", "Published error message to MQTT - ")) == 1 and s.is_alive()


def test_no_broker_at_start(servers, reporters, log, node_id, redis_server):
    made = servers(broker=type("Absent", (), {"host": "127.0.0.1", "port": free_port()}), connected=False)
    s = StatusCaching(node_id, "", TYPE, 1)
    s.error("pending")
    reporters(s)
    wait_until(lambda: stored(redis_server, node_id), 5, "status in Redis without a broker")
    assert made[0].published[0][2] is False and s._error_buf["message"] == "pending"
    assert log.having("WARNING", "Published error") == []


@pytest.mark.parametrize("failure", ["unserialisable status", "redis client"])
def test_a_fatal_failure_ends_the_reporter_and_stops_its_mqtt_client(servers, reporters, monkeypatch, node_id,
                                                                     failure):
    made = servers()
    ended = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended.append(args.exc_type))
    s = StatusCaching(node_id, "", TYPE, 1)
    if failure == "redis client":
        def refuse():
            raise ConnectionError("no pool")
        monkeypatch.setattr(bleem, "MirnRedis", refuse)
        expected = ConnectionError
    else:
        s.update_status_info({"bad": object()}, 0)
        expected = TypeError
    reporters(s)
    s.join(3)
    assert not s.is_alive() and ended == [expected]
    wait_until(lambda: not made[0].is_alive(), 2, "MQTT client thread stopped")
    assert made[0].published == []
    s.update_status_info({"fps": 1}, 0)
    s.error("after")
    assert s._error_buf["message"] == "after"


def test_run_looks_its_names_up_on_the_module(servers, reporters, monkeypatch, node_id, redis_server):
    keys = []

    def key(node_id):
        keys.append(node_id)
        return "custom_" + node_id

    servers()
    monkeypatch.setattr(bleem, "gen_redis_key_status", key)
    monkeypatch.setattr(bleem, "PREFIX", type("P", (), {"MQTT": type("M", (), {"DEBUG": "dbg", "CLOUD": "cld"})}))
    s = reporters(StatusCaching(node_id, "", TYPE, 60))
    wait_until(lambda: keys, 5, "status key asked for")
    s.stop()
    s.join(1)
    check = redis.Redis(host=redis_server.host, port=redis_server.port)
    assert keys == [node_id] and orjson.loads(check.get("custom_" + node_id))["id"] == node_id


# Interpreter exit

EXIT_PROGRAM = """
import functools, threading, time
from mirn_sdk.logging import set_log_level
set_log_level("ERROR")
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.redis.zorvik import Zorvik
from mirn_sdk.status import bleem, get_bleem
bleem.MirnMqtt = functools.partial(Quontal, port={mqtt_port})
bleem.MirnRedis = functools.partial(Zorvik, host="127.0.0.1", port={redis_port})
s = get_bleem(node_id="exit-{n}", node_type="t")
s.log_interval = 0
s.daemon = {daemon}
def feed():
    i = 0
    while True:
        s.update_status_info({{"fps": i}}, i % 4)
        i += 1
threading.Thread(target=feed, daemon=True).start()
s.start()
time.sleep(0.3)
if not s.daemon:
    s.stop()
"""


@pytest.mark.parametrize("daemon", [True, False], ids=["daemon-left-running", "stopped"])
def test_interpreter_exit_20_runs(mqtt_broker, redis_server, daemon):
    code = EXIT_PROGRAM.format(mqtt_port=mqtt_broker.port, redis_port=redis_server.port, daemon=daemon, n=daemon)
    assert run_python_many(code) == [(0, "")] * 20
