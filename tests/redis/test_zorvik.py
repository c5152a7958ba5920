"""The Redis client: values, the <key>_notify signal, scan and delete, and the
background frame writer, against a real redis-server."""
import itertools
import logging
import queue
import random
import subprocess
import sys
import threading
import time
from unittest import mock

import orjson
import pytest
import redis

from conftest import UNREADABLE_CONDITIONS, free_port, run_python, unreadable_condition, wait_until
from mirn_sdk.redis import MirnRedis, zorvik
from mirn_sdk.redis.zorvik import Zorvik


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.fixture
def make(redis_server, redis_client):
    """Clients on the test server; threaded ones are left idle and stopped afterwards."""
    made = []

    def make(thread=False, **kw):
        kw.setdefault("host", redis_server.host)
        kw.setdefault("port", redis_server.port)
        z = Zorvik(thread, **kw)
        made.append(z)
        return z

    yield make
    for z in made:
        if z._queue is not None:
            wait_until(lambda: z._queue.unfinished_tasks == 0, timeout=10, what="writer idle")
        z._stop_evt.set()


@pytest.fixture
def spy(make):
    """A direct client whose redis-py client records every call and still reaches the server."""
    z = make()
    z._redis_client = mock.Mock(wraps=z._redis_client)
    return z


@pytest.fixture
def signals(redis_client):
    """received(): the <key>_notify messages published so far, as (channel, message)."""
    sub = redis_client.pubsub()
    sub.psubscribe("*_notify")
    assert sub.get_message(timeout=5)["type"] == "psubscribe"

    def received():
        # Our own marker comes after every message published before it.
        redis_client.publish("end_notify", "")
        out = []
        while True:
            msg = sub.get_message(timeout=5)
            assert msg is not None, "marker not received"
            if msg["channel"] == b"end_notify":
                return out
            out.append((msg["channel"].decode(), msg["data"]))

    yield received
    sub.close()


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "REDIS" and r.levelno == level]


def closed_port():
    return free_port()


class HeldSet:
    """Replaces a client's SET with one that waits until released, recording each key."""

    def __init__(self, z):
        self.real = z._redis_client.set
        self.entered = threading.Event()
        self.released = threading.Event()
        self.keys = []
        z._redis_client.set = self

    def __call__(self, key, value, ex=None):
        self.keys.append(key)
        self.entered.set()
        self.released.wait(10)
        return self.real(key, value, ex=ex)


# Module and constructor


@pytest.mark.parametrize("env, host", [(None, "localhost"), ("", ""), ("redis.internal", "redis.internal")])
def test_host_default_is_read_once_at_load(env, host):
    code = ("import os\n"
            "from mirn_sdk.redis.zorvik import Zorvik\n"
            "os.environ['REDIS_HOST'] = 'changed.later'\n"
            "kw = Zorvik(thread=False)._redis_client.connection_pool.connection_kwargs\n"
            "print(repr((kw['host'], kw['port'])))\n")
    proc = run_python(code, {"REDIS_HOST": env})
    assert (proc.stdout.strip(), proc.stderr) == (repr((host, 6379)), "")


def test_pool_and_client_are_looked_up_when_the_constructor_runs(monkeypatch):
    made = []
    monkeypatch.setattr(zorvik.redis, "ConnectionPool", lambda **kw: made.append(kw) or "pool")
    monkeypatch.setattr(zorvik.redis, "StrictRedis", lambda **kw: made.append(kw) or "client")
    z = Zorvik(thread=False, host="h", port=7000.8, workers=3)
    assert made == [{"host": "h", "port": 7000, "max_connections": 15, "decode_responses": False},
                    {"connection_pool": "pool"}]
    assert list(made[0]) == ["host", "port", "max_connections", "decode_responses"]
    assert list(vars(z)) == ["_use_thread", "_redis_client", "_queue", "_worker", "_stop_evt"]
    assert (z._use_thread, z._redis_client, z._queue, z._worker) == (False, "client", None, None)
    assert isinstance(z._stop_evt, threading.Event) and not z._stop_evt.is_set()
    assert MirnRedis is Zorvik and Zorvik.__module__ == "mirn_sdk.redis.zorvik"


@pytest.mark.parametrize("workers, connections, queue_size", [
    (2, 10, 2), (3, 15, 3), (4, 20, 4), (1, 10, 1), (0, 10, 1), (-3, 10, 1), (2.9, 10, 2),
])
def test_workers_size_the_pool_and_the_queue(make, workers, connections, queue_size):
    z = make(thread=True, workers=workers)
    assert z._redis_client.connection_pool.max_connections == connections
    assert z._queue.maxsize == queue_size


def test_thread_mode_starts_one_daemon_writer_and_registers_the_exit_hook(make, monkeypatch):
    hooks = []
    monkeypatch.setattr(zorvik, "atexit", mock.Mock(register=hooks.append))
    z = make(thread=1, workers=8)
    assert z._use_thread is True and type(z._queue) is queue.Queue
    assert (z._worker.name, z._worker.daemon, z._worker.is_alive()) == ("ZorvikWorker", True, True)
    assert [t for t in threading.enumerate() if t.name == "ZorvikWorker" and t is z._worker] == [z._worker]
    assert hooks == [z._shutdown_executor]
    assert make(thread=[])._use_thread is False


def test_construction_sends_nothing(make, redis_client):
    before = redis_client.info("stats")["total_connections_received"]
    make(thread=True)
    make(thread=False)
    Zorvik(thread=False, host="127.0.0.1", port=closed_port())
    assert redis_client.info("stats")["total_connections_received"] == before


@pytest.mark.parametrize("kw, name, expected, got", [
    (dict(host=None), "host", "str", "NoneType"),
    (dict(host=b"localhost"), "host", "str", "bytes"),
    (dict(port="6379"), "port", "int", "str"),
    (dict(workers=None), "workers", "int", "NoneType"),
])
def test_constructor_argument_errors(kw, name, expected, got):
    with pytest.raises(TypeError) as e:
        Zorvik(thread=False, **kw)
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


# Plain operations


@pytest.mark.parametrize("data, stored", [
    ("hello", b"hello"),
    ('{"status": "ok"}', b'{"status": "ok"}'),
    (b"\x00raw", b"\x00raw"),
    ({"a": 1, "b": [2, None]}, b'{"a":1,"b":[2,null]}'),
    (Mapping(a=1), b'{"a":1}'),
])
def test_write_data_stores_and_signals(spy, redis_client, signals, data, stored):
    assert spy.write_data(redis_key="my_key", data=data) is True
    value = stored if isinstance(data, dict) else data
    assert spy._redis_client.set.call_args_list == [mock.call("my_key", value, ex=None)]
    assert spy._redis_client.publish.call_args_list == [mock.call("my_key_notify", "1")]
    assert redis_client.get("my_key") == stored and redis_client.ttl("my_key") == -1
    assert signals() == [("my_key_notify", b"1")]


@pytest.mark.parametrize("ttl, ex", [(60, 60), (2.9, 2), (None, None)])
def test_ttl_is_the_expiry_in_seconds(spy, redis_client, ttl, ex):
    assert spy.write_data("my_key", "val", ttl=ttl) is True
    assert spy.write_mirn_data({"frame": None}, "mirn_key", ttl) is True
    assert [c.kwargs for c in spy._redis_client.set.call_args_list] == [{"ex": ex}] * 2
    assert redis_client.ttl("my_key") == redis_client.ttl("mirn_key") == (-1 if ex is None else ex)


@pytest.mark.parametrize("call", [
    lambda z: z.write_data("k", "v", ttl="60"),
    lambda z: z.write_mirn_data({}, "k", ttl="60"),
    lambda z: z._write_({}, "k", []),
])
def test_ttl_that_is_not_a_number(spy, call):
    with pytest.raises(TypeError, match=r"^Argument 'ttl' has incorrect type \(expected int, got"):
        call(spy)
    assert spy._redis_client.mock_calls == []


WRITES = {
    "write_data": lambda z: z.write_data("my_key", "hello"),
    "write_mirn_data": lambda z: z.write_mirn_data({"frame": None, "result": []}, "my_key"),
    "_write_": lambda z: z._write_({"frame": None}, "my_key"),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES)
def test_set_reply_false_is_not_signalled(spy, signals, caplog, write):
    spy._redis_client.set = mock.Mock(return_value=False)
    assert write(spy) is False
    assert spy._redis_client.publish.call_count == 0
    assert signals() == [] and lines(caplog, logging.ERROR) == []


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES)
def test_failed_publish_is_logged_and_the_write_counts(spy, redis_client, caplog, write):
    spy._redis_client.publish = mock.Mock(side_effect=redis.ConnectionError("publish failed"))
    assert write(spy) is True
    assert spy._redis_client.publish.call_args_list == [mock.call("my_key_notify", "1")]
    assert lines(caplog, logging.WARNING) == ["Failed to publish notification to my_key_notify: publish failed"]
    assert redis_client.exists("my_key")


def test_failed_set(signals, caplog):
    z = Zorvik(thread=False, host="127.0.0.1", port=closed_port())
    with pytest.raises(redis.ConnectionError) as e:
        z.write_data("my_key", "hello")
    assert z.write_mirn_data({"frame": None}, "my_key") is False
    assert z._write_({"frame": None}, "my_key") is False
    assert lines(caplog, logging.ERROR) == [f"Failed to write data to redis`my_key` - {e.value}"] * 2
    assert signals() == []


def test_unserialisable_mapping_raises_on_the_callers_thread(spy, signals):
    for write in (lambda: spy.write_data("k", {"x": {1, 2}}), lambda: spy.write_mirn_data({"x": {1, 2}}, "k"),
                  lambda: spy._write_({"x": {1, 2}}, "k")):
        with pytest.raises(orjson.JSONEncodeError):
            write()
    assert spy._redis_client.mock_calls == [] and signals() == []


def test_read_data_returns_the_reply_unchanged(spy, redis_client):
    redis_client.set("key", b"raw")
    assert spy.read_data("key") == b"raw" and spy.read_data(redis_key="missing") is None
    assert spy._redis_client.get.call_args_list == [mock.call("key"), mock.call("missing")]


def test_read_mirn_data(make, redis_client, caplog):
    z = make()
    redis_client.set("key", b'{"result": [1, 2], "meta": {"ts": 1.5}}')
    redis_client.set("bad", b"not json")
    assert z.read_mirn_data("key") == {"result": [1, 2], "meta": {"ts": 1.5}}
    assert z.read_mirn_data("missing") is None
    assert lines(caplog, logging.WARNING) == []
    assert z.read_mirn_data("bad") is None
    down = Zorvik(thread=False, host="127.0.0.1", port=closed_port())
    assert down.read_mirn_data("key") is None
    with pytest.raises(orjson.JSONDecodeError) as e:
        orjson.loads(b"not json")
    bad, refused = lines(caplog, logging.WARNING)
    assert bad == f"Failed to get redis frame from bad - {e.value}"
    assert refused.startswith("Failed to get redis frame from key - Error 111 connecting to 127.0.0.1:")
    with pytest.raises(TypeError, match="Argument 'redis_key'"):
        down.read_mirn_data(None)


def test_methods_call_each_other_through_the_instance():
    seen = []

    class Derived(Zorvik):
        def read_data(self, redis_key):
            seen.append(("read_data", redis_key))
            return b'{"x": 1}'

        def delete_data(self, redis_key):
            seen.append(("delete_data", redis_key))
            return "deleted"

        def _write_(self, data, redis_key, ttl=None):
            seen.append(("_write_", data, redis_key, ttl, threading.current_thread().name))
            return "written"

    z = Derived(thread=False, port=closed_port())
    assert z.read_mirn_data("k") == {"x": 1}
    assert z.write_mirn_data(None, "k") == "deleted"
    assert z.write_mirn_data({"a": 1}, "k", 5.5) == "written"
    threaded = Derived(thread=True, port=closed_port())
    assert threaded.write_mirn_data({"b": 2}, "t") is True
    threaded._queue.join()
    threaded._shutdown_executor()
    assert seen == [("read_data", "k"), ("delete_data", "k"), ("_write_", {"a": 1}, "k", 5, "MainThread"),
                    ("_write_", {"b": 2}, "t", None, "ZorvikWorker")]


def test_delete_data_and_delete_many(spy, redis_client, signals):
    redis_client.mset({"a": 1, "b": 2, "key": 3})
    assert spy.delete_data("key") is True and spy.delete_data("missing") is False
    assert spy.delete_many([]) == 0
    assert spy._redis_client.delete.call_count == 2
    count = spy.delete_many(["a", "b", "c"])
    assert count == 2 and type(count) is int
    assert spy._redis_client.delete.call_args_list[-1] == mock.call("a", "b", "c")
    assert spy.delete_many(["a"]) == 0
    assert redis_client.keys() == [] and signals() == []
    for bad in (("a",), None, {"a"}):
        with pytest.raises(TypeError, match=rf"^Argument 'redis_keys' has incorrect type \(expected list, got"):
            spy.delete_many(bad)


def test_scan_keys(spy, redis_client):
    names = [f"redis_node_{i}" for i in range(250)]
    redis_client.mset({n: 1 for n in names + ["other_1", "redis_nodeX"]})
    keys = spy.scan_keys("redis_node_*")
    assert sorted(keys) == sorted(names) and all(type(k) is str for k in keys)
    assert spy._redis_client.scan_iter.call_args_list == [mock.call(match="redis_node_*")]
    assert spy.scan_keys(pattern="nothing*") == []
    with pytest.raises(TypeError, match=r"^Argument 'pattern' has incorrect type \(expected str, got bytes\)$"):
        spy.scan_keys(b"*")
    redis_client.set(b"redis_\xff", 1)
    with pytest.raises(UnicodeDecodeError):
        spy.scan_keys("redis_*")
    spy._redis_client.scan_iter = mock.Mock(return_value=iter([b"b", "a", b"b"]))
    assert spy.scan_keys("*") == ["b", "a", "b"]


@pytest.mark.parametrize("call", [
    lambda z, k: z.write_data(k, "v"), lambda z, k: z.read_data(k), lambda z, k: z.read_mirn_data(k),
    lambda z, k: z.delete_data(k), lambda z, k: z.write_mirn_data({}, k), lambda z, k: z.write_mirn_data(None, k),
    lambda z, k: z._write_({}, k),
])
@pytest.mark.parametrize("key, got", [(None, "NoneType"), (b"k", "bytes"), (Text("k"), "Text")])
def test_key_must_be_exactly_text(spy, call, key, got):
    with pytest.raises(TypeError) as e:
        call(spy, key)
    assert str(e.value) == f"Argument 'redis_key' has incorrect type (expected str, got {got})"
    assert spy._redis_client.mock_calls == []


@pytest.mark.parametrize("thread", [False, True])
@pytest.mark.parametrize("call, got", [
    (lambda z: z.write_mirn_data("text", "k"), "str"),
    (lambda z: z.write_mirn_data(Mapping(), "k"), "Mapping"),
    (lambda z: z.write_mirn_data([], "k"), "list"),
    (lambda z: z._write_(None, "k"), "NoneType"),
])
def test_data_must_be_exactly_a_mapping(make, thread, call, got):
    z = make(thread)
    with pytest.raises(TypeError) as e:
        call(z)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"
    assert z._queue is None or z._queue.unfinished_tasks == 0


# Frame writes


def test_direct_write_mirn_data(spy, redis_client, signals):
    envelope = {"meta": {"ts": 1.0}, "result": [], "frame": None}
    assert spy.write_mirn_data(envelope, "mirn_key") is True
    assert spy._redis_client.set.call_args_list == [mock.call("mirn_key", orjson.dumps(envelope), ex=None)]
    assert orjson.loads(redis_client.get("mirn_key")) == envelope
    assert signals() == [("mirn_key_notify", b"1")]
    assert spy.write_mirn_data(None, "mirn_key") is True and spy.write_mirn_data(None, "mirn_key") is False
    assert spy._redis_client.delete.call_args_list == [mock.call("mirn_key")] * 2
    assert spy._redis_client.set.call_count == spy._redis_client.publish.call_count == 1
    assert signals() == []


def test_threaded_write_lands_and_is_signalled(make, redis_client, signals):
    z = make(thread=True)
    envelope = {"meta": {"ts": 2.0}, "result": [{"box": [0, 0, 1, 1]}], "frame": "abc"}
    assert z.write_mirn_data(envelope, "mirn_key", 30) is True
    z._queue.join()
    assert orjson.loads(redis_client.get("mirn_key")) == envelope and 0 < redis_client.ttl("mirn_key") <= 30
    assert signals() == [("mirn_key_notify", b"1")]
    redis_client.set("gone", 1)
    assert z.write_mirn_data(None, "gone") is True and not redis_client.exists("gone")
    assert signals() == []


def test_full_queue_drops_the_oldest_pending_write(make, redis_client, signals):
    z = make(thread=True)
    held = HeldSet(z)
    assert z.write_mirn_data({"n": 1}, "k1") is True
    assert held.entered.wait(5)
    assert [z.write_mirn_data({"n": n}, f"k{n}") for n in (2, 3, 4)] == [True] * 3
    assert [item[1] for item in z._queue.queue] == ["k3", "k4"]
    held.released.set()
    z._queue.join()
    assert held.keys == ["k1", "k3", "k4"] and sorted(redis_client.keys()) == [b"k1", b"k3", b"k4"]
    assert signals() == [("k1_notify", b"1"), ("k3_notify", b"1"), ("k4_notify", b"1")]


class Crowded(queue.Queue):
    """A queue that another caller fills again as soon as a place frees up."""

    def get_nowait(self):
        item = super().get_nowait()
        self.put(({"n": "other"}, "other", None))
        return item


def test_queue_still_full_after_the_drop_writes_on_the_callers_thread(make, redis_client):
    z = make(thread=True)
    z._stop_evt.set()
    z._worker.join(5)
    z._queue = Crowded(maxsize=1)
    z._queue.put(({"n": 0}, "k0", None))
    assert z.write_mirn_data({"n": 1}, "k1") is True
    assert redis_client.get("k1") == b'{"n":1}'
    assert list(z._queue.queue) == [({"n": "other"}, "other", None)]
    z._queue = None


class Recorded(queue.Queue):
    def put_nowait(self, item):
        self.seen.append(item[1])
        super().put_nowait(item)


def patch_class(monkeypatch, name, seen):
    original = getattr(queue.Queue, name)

    def recorded(self, item, *args, **kw):
        seen.append(item[1])
        return original(self, item, *args, **kw)
    monkeypatch.setattr(queue.Queue, name, recorded)


def replace_queue(z, seen, cls):
    z._queue = cls(maxsize=2)
    z._queue.seen = seen


def patch_instance(z, seen):
    put = z._queue.put_nowait
    z._queue.put_nowait = lambda item: (seen.append(item[1]), put(item))


@pytest.mark.parametrize("change", [
    lambda z, seen, mp: patch_class(mp, "put_nowait", seen),
    lambda z, seen, mp: patch_class(mp, "put", seen),
    lambda z, seen, mp: patch_class(mp, "_put", seen),
    lambda z, seen, mp: replace_queue(z, seen, Recorded),
    lambda z, seen, mp: patch_instance(z, seen),
], ids=["Queue.put_nowait", "Queue.put", "Queue._put", "subclass", "instance attribute"])
def test_hand_off_honours_a_changed_queue_after_writes(make, redis_client, monkeypatch, change):
    z = make(thread=True)
    assert z.write_mirn_data({"n": 1}, "k1") is True
    z._queue.join()
    seen = []
    change(z, seen, monkeypatch)
    assert z.write_mirn_data({"n": 2}, "k2") is True
    z._queue.join()
    assert seen == ["k2"] and redis_client.get("k2") == b'{"n":2}'
    assert z._queue.unfinished_tasks == 0


@pytest.mark.parametrize("change", UNREADABLE_CONDITIONS)
def test_hand_off_notifies_a_condition_whose_waiters_it_cannot_read(make, change):
    z = make(thread=True)
    z._stop_evt.set()
    z._worker.join(5)
    q = z._queue
    calls = unreadable_condition(q, change)
    assert z.write_mirn_data({"n": 1}, "k1") is True and z.write_mirn_data({"n": 2}, "k2") is True
    assert calls == [1, 1] and [item[1] for item in q.queue] == ["k1", "k2"] and q.unfinished_tasks == 2
    z._queue = None


# queue.Queue patched before this module loaded: the hand-off goes through the patch.
PATCHED_BEFORE_LOAD = """
import queue
seen = []
original = getattr(queue.Queue, {name!r})
def recorded(self, *args, **kw):
    seen.append({name!r})
    return original(self, *args, **kw)
setattr(queue.Queue, {name!r}, recorded)
from mirn_sdk.redis.zorvik import Zorvik
z = Zorvik(thread=True, host="127.0.0.1", port={port})
z._stop_evt.set()
z._worker.join(5)
print(z.write_mirn_data({{"n": 1}}, "k1"), bool(seen), [item[1] for item in z._queue.queue])
z._queue = None
"""


@pytest.mark.parametrize("name", ["put_nowait", "put", "_qsize", "_put"])
def test_hand_off_goes_through_queue_methods_patched_before_the_module_loads(name):
    proc = run_python(PATCHED_BEFORE_LOAD.format(name=name, port=closed_port()))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True True ['k1']\n", "")


def test_writer_logs_failed_items_and_goes_on(make, redis_client, signals, caplog):
    z = make(thread=True, workers=4)
    z._redis_client.set = mock.Mock(side_effect=redis.ResponseError("boom"))
    assert z.write_mirn_data({"x": {1, 2}}, "bad") is True
    assert z.write_mirn_data({"n": 1}, "failing") is True
    z._queue.join()
    del z._redis_client.set
    assert z.write_mirn_data({"n": 2}, "good") is True
    z._queue.join()
    assert lines(caplog, logging.ERROR) == ["Failed to write data to redis`bad` - Type is not JSON serializable: set",
                                            "Failed to write data to redis`failing` - boom"]
    assert redis_client.get("good") == b'{"n":2}' and not redis_client.exists("bad", "failing")
    assert signals() == [("good_notify", b"1")] and z._worker.is_alive()


def test_queued_write_is_a_snapshot_of_the_envelope(make, redis_client):
    z = make(thread=True)
    held = HeldSet(z)
    z.write_mirn_data({}, "first")
    assert held.entered.wait(5)
    source, module = {"name": "cam1"}, {"name": "detector"}
    envelope = {"meta": {"ts": 1.0, "source": source, "module": module, "frame_format": {"encoder": "jpg"}},
                "result": [], "frame": "frame-1"}
    expected = orjson.dumps(envelope)
    assert z.write_mirn_data(envelope, "snap") is True
    # What the next frame does to the node's shared records and to the mapping.
    source["name"] = "cam2"
    module.clear()
    envelope["meta"]["ts"] = 2.0
    envelope["meta"]["frame_format"]["encoder"] = "png"
    envelope["frame"] = "frame-2"
    held.released.set()
    z._queue.join()
    assert redis_client.get("snap") == expected


def test_deletion_drops_pending_writes_for_that_key(make, redis_client, signals):
    z = make(thread=True, workers=3)
    held = HeldSet(z)
    redis_client.set("k", "old")
    z.write_mirn_data({"n": 0}, "held")
    assert held.entered.wait(5)
    for data, key in (({"n": 1}, "k"), ({"n": 2}, "other"), ({"n": 3}, "k")):
        z.write_mirn_data(data, key)
    assert z.write_mirn_data(None, "k") is True
    assert not redis_client.exists("k") and [item[1] for item in z._queue.queue] == ["other"]
    held.released.set()
    z._queue.join()
    assert z._queue.unfinished_tasks == 0 and not redis_client.exists("k")
    assert sorted(redis_client.keys()) == [b"held", b"other"]
    assert signals() == [("held_notify", b"1"), ("other_notify", b"1")]
    assert z.write_mirn_data(None, "nothing") is False


def test_deletion_waits_for_the_write_of_that_key_in_the_writers_hands(make, redis_client):
    z = make(thread=True)
    deleting = threading.Event()
    order = []
    real_set, real_delete = z._redis_client.set, z._redis_client.delete

    def slow_set(key, value, ex=None):
        deleting.wait(10)  # the deletion has been asked for while this write is under way
        time.sleep(0.2)
        order.append("set")
        return real_set(key, value, ex=ex)

    def delete(*keys):
        order.append("delete")
        return real_delete(*keys)

    z._redis_client.set, z._redis_client.delete = slow_set, delete
    z.write_mirn_data({"n": 1}, "k")
    wait_until(lambda: z._worker._writing == "k", timeout=5, what="writer holding the write")
    deleting.set()
    assert z.write_mirn_data(None, "k") is True
    assert order == ["set", "delete"] and not redis_client.exists("k")
    z._queue.join()
    assert not redis_client.exists("k")


def test_no_deleted_key_comes_back_under_load(make, redis_client):
    """8 threads, each writing its own key and deleting it again: after the deletion returns,
    no earlier write of that key may land."""
    z = make(thread=True, workers=4)
    back = []

    def writer(n):
        key = f"load-{n}"
        pause = random.Random(n)
        for i in range(150):
            z.write_mirn_data({"i": i, "pad": "x" * 200}, key)
            time.sleep(pause.random() * 0.0005)  # sometimes the writer has taken the write by now
            z.write_mirn_data(None, key)
            time.sleep(0.002)  # time for a write that escaped the deletion to land
            if redis_client.exists(key):
                back.append((key, i))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    z._queue.join()
    assert back == [] and not any(redis_client.exists(f"load-{n}") for n in range(8))


def test_a_failed_marking_of_a_write_is_dropped_silently(make, redis_client, caplog):
    caplog.set_level(logging.DEBUG)
    z = make(thread=True)
    held = HeldSet(z)
    z.write_mirn_data({"n": 0}, "held")
    assert held.entered.wait(5)
    z._queue.task_done()  # the writer's own marking of this write now fails
    held.released.set()
    z.write_mirn_data({"n": 1}, "next")
    wait_until(lambda: redis_client.get("next") == b'{"n":1}', 5, "the next write")
    assert redis_client.get("held") == b'{"n":0}' and z._worker.is_alive()
    assert [r.getMessage() for r in caplog.records if r.name == "REDIS"] == []


def test_shutdown_executor_stops_the_writer(make, redis_client):
    z = make(thread=True)
    held = HeldSet(z)
    z.write_mirn_data({"n": 0}, "held")
    assert held.entered.wait(5)
    z.write_mirn_data({"n": 1}, "lost1")
    z.write_mirn_data({"n": 2}, "lost2")
    def release_once_stopping():
        wait_until(z._stop_evt.is_set)
        held.released.set()

    threading.Thread(target=release_once_stopping).start()
    assert z._shutdown_executor() is None
    assert (z._queue, z._use_thread, z._worker.is_alive()) == (None, False, False)
    assert z.write_mirn_data({"n": 3}, "after") is True and redis_client.get("after") == b'{"n":3}'
    assert held.keys == ["held", "after"] and not redis_client.exists("lost1", "lost2")
    assert z._shutdown_executor() is None


def test_shutdown_executor_swallows_ordinary_errors_silently_and_works_without_thread(make, caplog):
    caplog.set_level(logging.DEBUG)
    z = make(thread=False)
    assert z._shutdown_executor() is None
    assert (z._stop_evt.is_set(), z._queue, z._use_thread) == (True, None, False)
    broken = make(thread=False)
    broken._worker = mock.Mock(join=mock.Mock(side_effect=RuntimeError("join failed")))
    assert broken._shutdown_executor() is None and broken._stop_evt.is_set()
    assert caplog.records == []


# Reliability


QUEUE_AND_EXIT = """
from mirn_sdk.redis.zorvik import Zorvik
z = Zorvik(host={host!r}, port={port})
frame = "x" * 4000
for i in range(100):
    assert z.write_mirn_data({{"meta": {{"seq": i}}, "result": [], "frame": frame}}, "exit_key") is True
"""

BUSY_AT_EXIT = """
import threading, time
from mirn_sdk.redis.zorvik import Zorvik
threaded = Zorvik(host={host!r}, port={port})
direct = Zorvik(False, host={host!r}, port={port})

def write(z, key):
    envelope = {{"meta": {{"key": key}}, "result": [1, 2], "frame": "y" * 2000}}
    while True:
        z.write_mirn_data(envelope, key)

def read(key):
    while True:
        direct.read_mirn_data(key)

for i, z in enumerate((threaded, direct, threaded)):
    threading.Thread(target=write, args=(z, "exit_%d" % i), daemon=True).start()
for i in range(2):
    threading.Thread(target=read, args=("exit_%d" % i,), daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.parametrize("program", [QUEUE_AND_EXIT, BUSY_AT_EXIT], ids=["queued", "busy-threads"])
def test_interpreter_exit_20_runs(redis_server, program):
    code = program.format(host=redis_server.host, port=redis_server.port)
    results = []
    # Four at a time keeps the 20 runs short on two cores.
    for batch in range(5):
        procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(4)]
        for proc in procs:
            _, err = proc.communicate(timeout=60)
            results.append((proc.returncode, err))
    assert results == [(0, "")] * 20


def test_writer_survives_a_server_restart(redis_factory, caplog):
    server = redis_factory()
    z = Zorvik(host=server.host, port=server.port)
    check = redis.Redis(host=server.host, port=server.port)

    def stored_seq():
        try:
            value = check.get("restart_key")
        except redis.ConnectionError:
            return None
        return value and orjson.loads(value)["seq"]
    seq = itertools.count()
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            z.write_mirn_data({"seq": next(seq)}, "restart_key")
            time.sleep(0.002)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        wait_until(lambda: stored_seq() is not None, what="first write")
        server.stop()
        wait_until(lambda: lines(caplog, logging.ERROR), what="failed write logged")
        server.start()
        sent_while_down = next(seq)
        wait_until(lambda: (stored_seq() or -1) > sent_while_down, what="write after restart")
    finally:
        stop.set()
        feeder.join()
        z._shutdown_executor()
    failed = lines(caplog, logging.ERROR)
    assert failed and all(line.startswith("Failed to write data to redis`restart_key` - ") for line in failed)
    assert any("Connection refused" in line for line in failed)


def test_eight_threads_share_one_client(make, redis_client):
    z = make(thread=True)
    keys = [f"shared_{i}" for i in range(3)]
    errors, written = [], set()
    deadline = time.monotonic() + 2.0

    def envelope(t, n):
        return {"meta": {"thread": t, "seq": n}, "result": [t] * 50, "frame": f"{t}:{n}:" * 200}

    def caller(t):
        try:
            for n in itertools.count():
                if time.monotonic() > deadline:
                    return
                key = keys[n % len(keys)]
                if n % 25 == 24:
                    z.write_mirn_data(None, key)
                else:
                    written.add((t, n))
                    assert z.write_mirn_data(envelope(t, n), key) is True
        except BaseException as e:
            errors.append(e)

    callers = [threading.Thread(target=caller, args=(t,)) for t in range(8)]
    for c in callers:
        c.start()
    stored = []
    while any(c.is_alive() for c in callers):
        stored.extend(v for v in redis_client.mget(keys) if v is not None)
    for c in callers:
        c.join(5)
    assert not any(c.is_alive() for c in callers) and errors == []
    z._queue.join()
    stored.extend(v for v in redis_client.mget(keys) if v is not None)
    assert stored
    for value in stored:
        data = orjson.loads(value)
        t, n = data["meta"]["thread"], data["meta"]["seq"]
        assert (t, n) in written and data == envelope(t, n)
