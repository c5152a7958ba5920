"""Quontal against real mosquitto brokers, with a second paho client as the peer."""
import inspect
import json
import logging
import socket
import subprocess
import sys
import threading
import time
import types
import uuid
from unittest import mock

import paho.mqtt
import paho.mqtt.client as mqtt
import pytest

from conftest import free_port, run_python, sockets_to, wait_until
from mirn_sdk.mqtt import quontal
from mirn_sdk.mqtt.quontal import Quontal

V1 = paho.mqtt.__version__[0] < "2"
REFUSED = 5 if V1 else 135  # "not authorised" as each callback form reports it
OWN_ATTRIBUTES = ["callbacks", "host", "port", "verbose", "client", "_username", "_password", "_b_stop", "_lock",
                  "msg_subscribed"]


def paho_client():
    return mqtt.Client() if V1 else mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)


class Recorded(Quontal):
    """Counts the broker's subscription acknowledgements, hooked in before the thread starts."""

    def start(self):
        self.subacks, self.unsubacks = [], []
        self.client.on_subscribe = lambda *args: self.subacks.append(args)
        self.client.on_unsubscribe = lambda *args: self.unsubacks.append(args)
        super().start()


class Log(logging.Handler):
    """The MQTT logger's lines as (level, message), from every thread."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))

    def having(self, level, prefix):
        return [m for lv, m in list(self.lines) if lv == level and m.startswith(prefix)]

    def wait_for(self, level, prefix, count=1, timeout=5.0):
        wait_until(lambda: len(self.having(level, prefix)) >= count, timeout, f"{count} x {level} {prefix!r}")
        return self.having(level, prefix)


@pytest.fixture
def log():
    handler = Log()
    logger = logging.getLogger("MQTT")
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)


@pytest.fixture
def make():
    """Quontal instances that are stopped and disconnected after the test."""
    made = []

    def build(*args, cls=Recorded, callbacks=None, **kwargs):
        if callbacks:
            # In the map before the thread starts, so the first accepted connection subscribes them too.
            class WithCallbacks(cls):
                def start(self):
                    self.callbacks.update(callbacks)
                    super().start()

            cls = WithCallbacks
        q = cls(*args, **kwargs)
        made.append(q)
        return q

    yield build
    for q in made:
        q.stop()
    for q in made:
        q.join(3)
        # Disconnecting first wakes the network loop, so it ends without waiting out its poll.
        q.client.disconnect()
        q.client.loop_stop()


@pytest.fixture
def peer_factory():
    peers = []

    def connect(broker):
        got = []
        client = paho_client()
        client.on_message = lambda c, u, m: got.append((m.topic, m.payload))
        client.subacks = []
        client.on_subscribe = lambda *args: client.subacks.append(args)
        client.connect(broker.host, broker.port)
        client.loop_start()
        wait_until(client.is_connected, 5, "peer connected")
        client.got = got
        client.broker = broker
        peers.append(client)
        return client

    yield connect
    for client in peers:
        client.disconnect()
        client.loop_stop()


@pytest.fixture
def peer(peer_factory, mqtt_broker):
    return peer_factory(mqtt_broker)


@pytest.fixture
def topic():
    return "t-" + uuid.uuid4().hex[:8]


def peer_subscribe(peer, topic):
    count = len(peer.subacks)
    peer.subscribe(topic)
    wait_until(lambda: len(peer.subacks) > count, 5, "peer subscribed")


def subscribed(q, n=None):
    """Waits until the broker has acknowledged n subscriptions (one per callback topic by default)."""
    n = len(q.callbacks) if n is None else n
    wait_until(lambda: len(q.subacks) >= n, 5, f"{n} subscriptions")


def receiver():
    got = []
    arrived = threading.Event()

    def callback(topic, msg):
        got.append((topic, msg))
        arrived.set()

    callback.got = got
    callback.arrived = arrived
    return callback


# Module settings and construction


def test_module_settings():
    assert (quontal.DEFAULT_MQTT_HOST, quontal.DEFAULT_MQTT_PORT) == ("127.0.0.1", 1883)
    assert quontal.mqtt_v == paho.mqtt.__version__
    defaults = {k: p.default for k, p in inspect.signature(Quontal.__init__).parameters.items() if k != "self"}
    assert list(defaults) == ["host", "port", "subscribe_topics", "verbose", "username", "password"]
    assert list(defaults.values())[1:] == [1883, None, False, None, None]
    assert issubclass(Quontal, threading.Thread) and Quontal.__module__ == "mirn_sdk.mqtt.quontal"


LOAD_PROGRAM = """
import logging, os, inspect
import paho.mqtt
paho.mqtt.__version__ = os.environ["PAHO_VERSION_TEXT"]
lines = []
class H(logging.Handler):
    def emit(self, r): lines.append(r.getMessage())
logging.getLogger("MQTT").addHandler(H())
from mirn_sdk.mqtt.quontal import Quontal
os.environ["MQTT_HOST"] = "changed"
print(repr((lines, inspect.signature(Quontal.__init__).parameters["host"].default)))
"""


@pytest.mark.parametrize("env, version, expected", [
    ({"MQTT_HOST": None}, "2.1.0", ([], "127.0.0.1")),
    ({"MQTT_HOST": "broker.local"}, "1.6.1", (["mqtt version is 1.6.1 "], "broker.local")),
    ({"MQTT_HOST": ""}, "3.0", ([], "")),
    ({"MQTT_HOST": None}, "0.9", (["mqtt version is 0.9 "], "127.0.0.1")),
])
def test_version_probe_and_host_default_are_read_once_at_load(env, version, expected):
    proc = run_python(LOAD_PROGRAM, dict(env, PAHO_VERSION_TEXT=version))
    assert proc.returncode == 0, proc.stderr
    assert eval(proc.stdout) == expected


class FakeClient:
    def __init__(self, *args, **kwargs):
        self.made_with = (args, kwargs)
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))

    def is_connected(self):
        return True


@pytest.mark.parametrize("version, made_with", [
    ("1.6.1", ((), {})),
    ("2.0.0", ((), {"callback_api_version": "V2"})),
])
@pytest.mark.parametrize("username, password, credentials", [
    ("u", "p", [("username_pw_set", ("u", "p"), {})]),
    ("u", "", []),
    ("u", None, []),
    (None, "p", []),
    ("", "p", []),
])
def test_client_creation_and_credentials(make, version, made_with, username, password, credentials):
    fake = types.SimpleNamespace(Client=FakeClient, CallbackAPIVersion=types.SimpleNamespace(VERSION2="V2"))
    with mock.patch.object(quontal, "mqtt", fake), mock.patch.object(quontal, "mqtt_v", version):
        q = make("h", 1, username=username, password=password, cls=Quontal)
    c = q.client
    assert c.made_with == made_with
    assert c.suppress_exceptions is True
    assert [x for x in c.calls if x[0] == "username_pw_set"] == credentials
    assert (q._username, q._password) == (username, password)
    assert (c.on_connect, c.on_publish, c.on_message) == (q._on_connect, q._on_publish, q._on_message)


def test_attributes_and_callback_map(make):
    port = free_port()
    q = make(port=port + 0.9, subscribe_topics=[None, "a", "b", "a", ""], verbose=None)
    assert [k for k in vars(q) if k in OWN_ATTRIBUTES] == OWN_ATTRIBUTES
    assert list(q.callbacks) == ["a", "b", ""]
    assert all(cb == q._on_mirn_msg_listen for cb in q.callbacks.values())
    assert (q.host, q.port, q.verbose, q.msg_subscribed) == ("127.0.0.1", port, None, {})
    assert type(q._b_stop) is threading.Event and not q._b_stop.is_set()
    assert type(q._lock) is type(threading.Lock())
    assert q.is_alive() and not q.daemon
    assert isinstance(q.client, mqtt.Client)
    for topics in (None, []):
        assert make(port=port, subscribe_topics=topics).callbacks == {}


@pytest.mark.parametrize("kwargs, message", [
    (dict(port="1883"), "Argument 'port' has incorrect type (expected int, got str)"),
    (dict(port="x", host=None), "Argument 'port' has incorrect type (expected int, got str)"),
    (dict(host=None), "Argument 'host' has incorrect type (expected str, got NoneType)"),
    (dict(host=b"h"), "Argument 'host' has incorrect type (expected str, got bytes)"),
    (dict(subscribe_topics=("a",)), "Argument 'subscribe_topics' has incorrect type (expected list, got tuple)"),
    (dict(subscribe_topics="a", verbose=1), "Argument 'subscribe_topics' has incorrect type (expected list, got str)"),
    (dict(verbose=1), "Argument 'verbose' has incorrect type (expected bool, got int)"),
])
def test_argument_checks_start_no_thread(kwargs, message):
    def running():
        return [t for t in threading.enumerate() if isinstance(t, Quontal)]

    before = running()
    with pytest.raises(TypeError) as e:
        Quontal(**dict(dict(port=free_port()), **kwargs))
    assert str(e.value) == message
    assert running() == before


def test_thread_takes_the_daemon_flag_of_its_creator(make):
    made = []
    creator = threading.Thread(target=lambda: made.append(make(port=free_port())), daemon=True)
    creator.start()
    creator.join(5)
    assert made[0].daemon and made[0].is_alive()


# Connecting


def test_no_broker_retries_every_second_and_stop_ends_the_thread(make, log):
    port = free_port()
    q = make(port=port)
    assert q.publish("t", "x")[0] is False
    lines = log.wait_for("ERROR", f"Failed to connect to 127.0.0.1:{port} - ", count=2, timeout=4)
    assert "Connection refused" in lines[0]
    t = time.monotonic()
    q.stop()
    q.join(1.5)
    assert not q.is_alive() and time.monotonic() - t < 1.2
    count = len(log.having("ERROR", "Failed to connect"))
    time.sleep(1.2)
    assert len(log.having("ERROR", "Failed to connect")) == count


def test_port_none_is_a_connect_failure_every_second(make, log):
    make(port=None)
    log.wait_for("ERROR", "Failed to connect to 127.0.0.1:None - ", count=2, timeout=4)


def test_connects_when_the_broker_starts_after_the_client(make, mqtt_factory, peer_factory, log):
    broker = mqtt_factory(start=False)
    q = make(port=broker.port, subscribe_topics=["a"])
    log.wait_for("ERROR", f"Failed to connect to 127.0.0.1:{broker.port} - ")
    broker.start()
    wait_until(q.client.is_connected, 4, "connected")
    subscribed(q)
    peer_factory(broker).publish("a", json.dumps({"n": 1}))
    wait_until(lambda: q.msg_subscribed == {0: {"n": 1}}, 5, "message stored")
    assert log.having("INFO", "Connected with result code") == ["Connected with result code 0"]


def test_broker_restart_reconnects_and_resubscribes_every_topic(make, mqtt_factory, peer_factory, log):
    broker = mqtt_factory()
    q = make(port=broker.port, subscribe_topics=["a", "b", "c"])
    own = receiver()
    q.callbacks["c"] = own
    subscribed(q, 3)
    peer = peer_factory(broker)
    late = receiver()
    q.callbacks["late"] = late  # subscribed only at the next accepted connection
    q.unsubscribe("b")  # the entry stays, so the next connection subscribes "b" again
    wait_until(lambda: q.unsubacks, 5, "unsubscribed")
    peer.publish("late", "early")
    peer.publish("b", json.dumps({"source_key": "x", "n": 0}))
    peer.publish("c", "marker")
    assert own.arrived.wait(5)
    assert late.got == [] and q.msg_subscribed == {}

    broker.stop()
    # Longer than the library's own first retries, so its back-off cannot be what brings the client back.
    time.sleep(3.2)
    broker.start()
    back = time.monotonic()
    wait_until(q.client.is_connected, 3, "reconnected")
    assert time.monotonic() - back < 2.5
    subscribed(q, 3 + 4)
    peer = peer_factory(broker)
    peer.publish("a", json.dumps({"n": 1}))
    peer.publish("b", json.dumps({"source_key": "x", "n": 2}))
    peer.publish("late", "now")
    peer.publish("c", "again")
    wait_until(lambda: len(own.got) == 2 and late.got and len(q.msg_subscribed) == 2, 5, "every topic")
    assert q.msg_subscribed == {0: {"n": 1}, "b": {"source_key": "x", "n": 2}}
    assert late.got == [("late", "now")] and own.got[1] == ("c", "again")
    connects = log.having("INFO", "Connected with result code")
    assert len(connects) >= 2 and set(connects) == {"Connected with result code 0"}


def connections_per_start(broker):
    """The TCP connections the broker accepted, one count per run of the broker process, less the
    fixture's readiness probe (the first connection of each run, closed without a CONNECT)."""
    counts = []
    for line in broker.log.read_text().splitlines():
        if line.endswith(" running"):
            counts.append(-1)
        elif "New connection from" in line:
            counts[-1] += 1
    return counts


@pytest.fixture
def busy_machine():
    """A dozen processes that keep every core they may use busy until the test ends."""
    spin = "import time\nend = time.monotonic() + 120\nwhile time.monotonic() < end: pass\n"
    procs = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(12)]
    yield
    for proc in procs:
        proc.kill()
    for proc in procs:
        proc.wait()


def test_broker_restarts_on_a_busy_machine_get_one_connect_each(make, mqtt_factory, peer_factory, log, busy_machine):
    """One connection attempt at a time: the broker sees one connection per start and no socket is left open."""
    broker = mqtt_factory()
    own = receiver()
    q = make(port=broker.port, subscribe_topics=["a", "b"], callbacks={"c": own})
    wait_until(q.client.is_connected, 15, "connected")
    subscribed(q, 3)
    for restart in range(1, 4):
        broker.stop()
        time.sleep(1.5)  # at least one refused attempt while the broker is away
        broker.start()
        wait_until(q.client.is_connected, 15, f"reconnected after restart {restart}")
        subscribed(q, 3 * (restart + 1))
    time.sleep(2.5)  # two more run-loop passes, in which a second driver would connect again
    assert sockets_to(broker.port) == 1
    # The library's own attempts are logged as the thread's are.
    assert len(log.having("ERROR", f"Failed to connect to 127.0.0.1:{broker.port} - ")) >= 3
    peer = peer_factory(broker)
    peer.publish("a", json.dumps({"n": 1}))
    peer.publish("b", json.dumps({"source_key": "x", "n": 2}))
    peer.publish("c", "back")
    wait_until(lambda: own.got and len(q.msg_subscribed) == 2, 10, "every topic")
    assert q.msg_subscribed == {0: {"n": 1}, "b": {"source_key": "x", "n": 2}} and own.got == [("c", "back")]
    broker.stop()  # the broker's log is complete once it has exited
    assert connections_per_start(broker) == [1, 1, 1, 2]  # the last start also served the peer


@pytest.mark.parametrize("username, password", [(None, None), ("user", None), ("user", ""), (None, "secret"),
                                                ("user", "wrong")])
def test_refused_connection_subscribes_nothing_and_retries(make, mqtt_factory, log, username, password):
    broker = mqtt_factory(users={"user": "secret"})
    q = make(port=broker.port, subscribe_topics=["a"], username=username, password=password)
    # Retrying is shown once; one refusal is enough for the other cases.
    lines = log.wait_for("INFO", "Connected with result code", count=1 if username or password else 2, timeout=4)
    assert set(lines) == {f"Connected with result code {REFUSED}"}
    assert not q.client.is_connected() and q.subacks == []
    assert not any("secret" in m or "wrong" in m for _, m in log.lines)


def test_credentials_are_used_and_never_logged(make, mqtt_factory, peer_factory, log):
    broker = mqtt_factory(users={"user": "s3cr3t-pw"})
    q = make(port=broker.port, subscribe_topics=["a"], username="user", password="s3cr3t-pw", verbose=True)
    subscribed(q)
    assert log.having("INFO", "Connected with result code") == ["Connected with result code 0"]
    assert not any("s3cr3t-pw" in m for _, m in log.lines)


def test_stop_leaves_the_connection_and_its_callbacks_running(make, peer, log, topic):
    q = make(port=peer.broker.port, subscribe_topics=[topic])
    subscribed(q)
    t = time.monotonic()
    q.stop()
    q.join(1.5)
    assert not q.is_alive() and time.monotonic() - t < 1.2
    assert q.client.is_connected()
    peer.publish(topic, '{"after": "stop"}')
    wait_until(lambda: q.get_last_published_msg() == {0: {"after": "stop"}}, 5, "message after stop")
    q.disconnect()
    assert not q.client.is_connected()


def test_after_stop_a_lost_connection_is_retried_without_lines(make, mqtt_factory, log):
    broker = mqtt_factory()
    q = make(port=broker.port, subscribe_topics=["a"])
    subscribed(q)
    q.stop()
    q.join(3)
    broker.stop()
    time.sleep(2.5)  # two of the library's own attempts
    assert log.having("ERROR", "Failed to connect") == []
    broker.start()
    wait_until(q.client.is_connected, 10, "the library reconnected by itself")


# Publishing and subscribing


def test_publish_returns_connection_state_and_message_id(make, peer, log, topic):
    peer_subscribe(peer, topic)
    q = make(port=peer.broker.port, verbose=True)
    wait_until(q.client.is_connected, 5, "connected")
    first = q.publish(topic=topic, message="one")
    second = q.publish(topic, json.dumps({"k": 2}))
    assert first[0] is True and second == (True, first[1] + 1)
    wait_until(lambda: len(peer.got) == 2, 5, "peer received")
    assert peer.got == [(topic, b"one"), (topic, b'{"k": 2}')]
    log.wait_for("INFO", "Published message with ID: ", count=2)
    assert log.having("INFO", "Published message") == [f"Published message with ID: {first[1]}",
                                                         f"Published message with ID: {second[1]}"]


def test_subscribe_and_unsubscribe_leave_callbacks_alone(make, peer, topic):
    own = receiver()
    q = make(port=peer.broker.port)
    wait_until(q.client.is_connected, 5, "connected")
    q.callbacks[topic] = own
    assert q.subacks == []  # the map was empty at the accepted connection
    q.subscribe(topic)
    subscribed(q, 1)
    peer.publish(topic, "x")
    assert own.arrived.wait(5)
    q.unsubscribe(topic)
    assert q.callbacks == {topic: own}


def test_one_refused_topic_does_not_keep_the_others_unsubscribed(make, peer, log, topic):
    q = make(port=peer.broker.port, subscribe_topics=["", topic])
    subscribed(q, 1)
    assert log.having("ERROR", "Failed to subscribe to topic") == ["Failed to subscribe to topic '' - Invalid topic."]
    peer.publish(topic, "{}")
    wait_until(lambda: q.msg_subscribed == {0: {}}, 5, "message stored")


# Dispatch


def test_default_listener_store_and_getter(make, peer, topic):
    a, b = topic + "/a", topic + "/b"
    q = make(port=peer.broker.port, subscribe_topics=[a, b])
    store = q.get_last_published_msg()
    assert store == {}
    subscribed(q)
    peer.publish(a, json.dumps({"source_key": "k", "v": 1}))
    wait_until(lambda: a in store, 5, "keyed message")
    peer.publish(a, json.dumps({"v": 2}))
    peer.publish(b, json.dumps({"v": 3}))
    wait_until(lambda: store.get(0) == {"v": 3}, 5, "unkeyed messages")
    assert store == {a: {"source_key": "k", "v": 1}, 0: {"v": 3}}
    assert q.get_last_published_msg() is store is q.msg_subscribed


def test_getter_without_a_store(make, log):
    q = make(port=free_port(), verbose=True)
    del q.msg_subscribed
    assert q.get_last_published_msg() == {}
    assert [m for lv, m in log.lines if lv == "WARNING"] == ["'Recorded' object has no attribute 'msg_subscribed'"]
    q.verbose = False
    assert q.get_last_published_msg() == {}
    assert len(log.having("WARNING", "")) == 1


@pytest.mark.parametrize("verbose", [True, False])
def test_unparsable_messages_are_logged_and_dropped(make, peer, log, topic, verbose):
    q = make(port=peer.broker.port, subscribe_topics=[topic], verbose=verbose)
    subscribed(q)
    peer.publish(topic, "hello")
    peer.publish(topic, b"")
    peer.publish(topic, json.dumps({"ok": 1}))
    wait_until(lambda: q.msg_subscribed == {0: {"ok": 1}}, 5, "object stored")
    errors = log.having("ERROR", "Failed to parse subscribed message")
    assert [e.split(" - ")[0] for e in errors] == ["Failed to parse subscribed message(hello)",
                                                   "Failed to parse subscribed message()"]
    assert errors[0].endswith(" - Expecting value: line 1 column 1 (char 0)")
    received = log.having("INFO", "Received a message")
    assert received == ([f"Received a message(`hello`) on topic: `{topic}`",
                         f"Received a message(``) on topic: `{topic}`",
                         f'Received a message(`{{"ok": 1}}`) on topic: `{topic}`'] if verbose else [])


def test_json_that_is_not_an_object_is_logged_and_dropped(make, peer, log, topic):
    q = make(port=peer.broker.port, subscribe_topics=[topic])
    subscribed(q)
    for payload in ("5", "null", '"text"', "[1, 2]", "true"):
        peer.publish(topic, payload)
    peer.publish(topic, '{"after": true}')
    wait_until(lambda: q.msg_subscribed == {0: {"after": True}}, 5, "object stored")
    assert log.having("ERROR", "Failed to parse") == [
        f"Failed to parse subscribed message({p}) - not a JSON object"
        for p in ("5", "null", '"text"', "[1, 2]", "true")]
    assert q.client.is_connected()


def test_undecodable_payload_is_logged_and_dropped(make, peer, log, topic):
    own = receiver()
    q = make(port=peer.broker.port, subscribe_topics=[topic])
    q.callbacks[topic] = own
    subscribed(q)
    peer.publish(topic, b"\xff\xfeok")
    peer.publish(topic, "caf\u00e9".encode())
    assert own.arrived.wait(5)
    assert own.got == [(topic, "caf\u00e9")]
    [line] = log.having("ERROR", "Failed to decode")
    assert line.startswith(f"Failed to decode message on topic '{topic}' - 'utf-8' codec can't decode byte 0xff")


def test_a_raising_callback_is_reported_and_traffic_flows_on(make, peer, log, topic):
    own = receiver()

    def broken(topic, msg):
        raise RuntimeError("callback broke on " + msg)

    q = make(port=peer.broker.port, subscribe_topics=[topic, topic + "/2"])
    q.callbacks[topic] = broken
    q.callbacks[topic + "/2"] = own
    subscribed(q)
    peer.publish(topic, "first")
    peer.publish(topic, "second")
    peer.publish(topic + "/2", "still flowing")
    assert own.arrived.wait(5)
    assert own.got == [(topic + "/2", "still flowing")]
    assert log.having("ERROR", "Caught exception in on_message") == [
        "Caught exception in on_message: callback broke on first",
        "Caught exception in on_message: callback broke on second"]
    assert q.client.is_connected()


def test_topics_without_a_callable(make, peer, log, topic):
    own = receiver()
    q = make(port=peer.broker.port, subscribe_topics=[topic + "/none"])
    q.callbacks[topic + "/none"] = None
    q.callbacks[topic + "/w/own"] = own
    subscribed(q, 1)
    q.subscribe(topic + "/sub")
    q.subscribe(topic + "/w/#")
    subscribed(q, 3)
    for sub in ("none", "sub", "w/only", "w/own"):
        peer.publish(f"{topic}/{sub}", "{}")
    assert own.arrived.wait(5)
    # The wildcard delivers w/own too, and it reaches its entry by the exact topic.
    assert log.having("ERROR", "Callback of topic") == [f"Callback of topic '{topic}/{sub}' is not callable!"
                                                        for sub in ("none", "sub", "w/only")]
    assert own.got == [(f"{topic}/w/own", "{}")] and q.msg_subscribed == {}


def test_callbacks_replaced_while_connected(make, peer, topic):
    q = make(port=peer.broker.port, subscribe_topics=[topic])
    subscribed(q)
    peer.publish(topic, '{"to": "listener"}')
    wait_until(lambda: q.msg_subscribed, 5, "default listener")
    first, second = receiver(), receiver()
    q.callbacks[topic] = first
    peer.publish(topic, '{"to": "first"}')
    assert first.arrived.wait(5)
    q.callbacks[topic] = second
    peer.publish(topic, '{"to": "second"}')
    assert second.arrived.wait(5)
    assert first.got == [(topic, '{"to": "first"}')] and second.got == [(topic, '{"to": "second"}')]
    assert q.msg_subscribed == {0: {"to": "listener"}}


def test_many_messages_on_many_topics_arrive_complete_and_in_order(make, peer, topic):
    topics = [f"{topic}/{i}" for i in range(20)]
    callbacks = {t: receiver() for t in topics}
    q = make(port=peer.broker.port, subscribe_topics=topics)
    q.callbacks.update(callbacks)
    subscribed(q)
    for n in range(50):
        for t in topics:
            peer.publish(t, str(n))
    wait_until(lambda: sum(len(cb.got) for cb in callbacks.values()) == 1000, 10, "1000 messages")
    assert all(cb.got == [(t, str(n)) for n in range(50)] for t, cb in callbacks.items())

    peer_subscribe(peer, topic + "/out/#")
    mids = [q.publish(f"{topic}/out/{n % 10}", str(n)) for n in range(500)]
    assert all(connected for connected, _ in mids) and len({mid for _, mid in mids}) == 500
    wait_until(lambda: len(peer.got) == 500, 10, "500 messages at the peer")
    assert sorted(int(p) for _, p in peer.got) == list(range(500))


# Interpreter exit

EXIT_PROGRAM = """
import json, threading, time
import paho.mqtt
from mirn_sdk.logging import set_log_level
set_log_level("WARNING")
from mirn_sdk.mqtt.quontal import Quontal
import paho.mqtt.client as mqtt
PORT = {port}
seen = []
def busy(topic, msg):
    seen.append(json.loads(msg))
    time.sleep(0.0005)
def build():
    q = Quontal(port=PORT, subscribe_topics=["{topic}"])
    q.callbacks["{topic}"] = busy
threading.Thread(target=build, daemon=True).start()
main = Quontal(port=PORT, subscribe_topics=["{topic}"])
peer = mqtt.Client() if paho.mqtt.__version__[0] < "2" else mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
peer.connect("127.0.0.1", PORT)
peer.loop_start()
def flood():
    while True:
        peer.publish("{topic}", '{{"n": 1}}')
        time.sleep(0.0002)
threading.Thread(target=flood, daemon=True).start()
deadline = time.monotonic() + 5
while not seen and time.monotonic() < deadline:
    time.sleep(0.01)
main.stop()
"""


def test_interpreter_exit_with_threads_busy_in_callbacks(mqtt_broker, topic):
    code = EXIT_PROGRAM.format(port=mqtt_broker.port, topic=topic)
    for run in range(10):
        t = time.monotonic()
        proc = run_python(code, timeout=30)
        assert (run, proc.returncode, proc.stderr) == (run, 0, "")
        assert time.monotonic() - t < 5


class SlowConnack:
    """A loopback proxy in front of a broker that holds the broker's first reply (its CONNACK)
    of every connection for `delay` seconds."""

    def __init__(self, broker, delay):
        self.broker, self.delay = broker, delay
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(0.1)
        self.host, self.port = self.listener.getsockname()
        self.connections = 0
        self.closed = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                continue
            self.connections += 1
            upstream = socket.create_connection((self.broker.host, self.broker.port))
            threading.Thread(target=self._pump, args=(client, upstream, 0), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, self.delay), daemon=True).start()

    def _pump(self, source, target, first_delay):
        held = bool(first_delay)
        with source, target:
            while not self.closed.is_set():
                try:
                    data = source.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                if held:
                    held = False
                    if self.closed.wait(first_delay):
                        return
                try:
                    target.sendall(data)
                except OSError:
                    return

    def close(self):
        self.closed.set()
        self.listener.close()


@pytest.mark.parametrize("delay", [1.5, 3.0])
def test_a_broker_that_answers_slowly_gets_connected(make, mqtt_broker, peer, delay, log):
    proxy = SlowConnack(mqtt_broker, delay)
    try:
        q = make(port=proxy.port, subscribe_topics=["a"])
        own = receiver()
        q.callbacks["b"] = own
        wait_until(q.client.is_connected, delay + 5, "connected through the slow proxy")
        subscribed(q, 2)
        peer.publish("a", json.dumps({"n": 1}))
        peer.publish("b", "hello")
        wait_until(lambda: own.got and q.msg_subscribed, 5, "messages on both topics")
        assert own.got == [("b", "hello")] and q.msg_subscribed == {0: {"n": 1}}
        assert proxy.connections == 1
        assert log.having("INFO", "Connected with result code") == ["Connected with result code 0"]
    finally:
        proxy.close()


def test_the_mqtt_logger_carries_only_the_kits_lines_at_debug_level(make, peer, log, topic):
    """The library's own packet chatter stays off the "MQTT" logger, even at DEBUG level."""
    logger = logging.getLogger("MQTT")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        own = receiver()
        q = make(port=peer.broker.port, subscribe_topics=[topic + "/listen"], verbose=True,
                 callbacks={topic + "/own": own, topic + "/none": None})
        subscribed(q, 3)
        peer.publish(topic + "/listen", '{"n": 1}')
        peer.publish(topic + "/none", "x")
        peer.publish(topic + "/own", "hello")
        assert own.arrived.wait(5)
        wait_until(lambda: q.msg_subscribed, 5, "default listener")
        time.sleep(1.2)  # a ping round and a run-loop pass, which the library would have logged
    finally:
        logger.setLevel(level)
    assert sorted(log.lines) == sorted([
        ("INFO", "Connected with result code 0"),
        ("INFO", f"Received a message(`{{\"n\": 1}}`) on topic: `{topic}/listen`"),
        ("INFO", f"Received a message(`x`) on topic: `{topic}/none`"),
        ("ERROR", f"Callback of topic '{topic}/none' is not callable!"),
        ("INFO", f"Received a message(`hello`) on topic: `{topic}/own`"),
    ])
