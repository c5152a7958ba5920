"""Stream key cleanup: the downstream walk, the key collection and the once-only clear."""
import logging
import re

import pytest

import mirn_sdk.redis
from conftest import NodeRedServer, run_python
from mirn_sdk.nodered.flow import FlowAPIWrapper
from mirn_sdk.redis import trimbo
from mirn_sdk.redis.trimbo import TrimboManager, clear_stream_redis_keys
from mirn_sdk.redis.utils import gen_redis_key_status
from mirn_sdk.redis.zorvik import Zorvik

LOGGER = "REDIS_TRIMBO"
METHODS = ["__init__", "_discover_downstream_nodes", "_collect_stream_redis_keys", "clear_stream_keys",
           "reset_cleanup_flag"]


@pytest.fixture(autouse=True)
def debug_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class Flow:
    """A flow client holding only its flow map."""

    def __init__(self, *records):
        self._nodes = {r.get("id"): r for r in records}


class FakeRedis:
    """Offers only scan_keys and delete_many, with fixed answers; records every call."""

    def __init__(self, found=(), deleted=0, scan_error=None, delete_error=None):
        self.found, self.deleted = found, deleted
        self.scan_error, self.delete_error = scan_error, delete_error
        self.scans, self.deletes = [], []

    def scan_keys(self, *args, **kwargs):
        self.scans.append((args, kwargs))
        if self.scan_error:
            raise self.scan_error
        return self.found(kwargs["pattern"]) if callable(self.found) else list(self.found)

    def delete_many(self, *args, **kwargs):
        self.deletes.append((args, kwargs))
        if self.delete_error:
            raise self.delete_error
        return self.deleted

    @property
    def patterns(self):
        assert all(args == () for args, _ in self.scans), "the pattern goes by keyword"
        return [kwargs["pattern"] for _, kwargs in self.scans]


class Untouchable:
    """A collaborator that fails the test on any use."""

    def __getattribute__(self, name):
        raise AssertionError(f"collaborator touched: {name}")


A = {"id": "node-a", "wires": [["node-b"]]}
B = {"id": "node-b", "wires": [["node-c"]]}
C = {"id": "node-c", "wires": []}
D = {"id": "node-d"}
X = {"id": "x", "wires": [["y"]]}
Y = {"id": "y", "wires": [["x"]]}
# "top" reaches "d" through "b2" and "c2"; the wires of "d" (to "e") are read once.
TOP = {"id": "top", "wires": [["b2", "c2"]]}
B2 = {"id": "b2", "wires": [["d"]]}
C2 = {"id": "c2", "wires": [["d"]]}
D2 = {"id": "d", "wires": [["e"]]}
E2 = {"id": "e", "wires": []}
SELF = {"id": "selfie", "wires": [["selfie"]]}
NO_ID = {"wires": [["node-c"]]}
A_ = {"id": "a", "wires": []}
B_ = {"id": "b", "wires": []}


def manager(own, *records, redis=None, out_key="redis_node-a_1"):
    return TrimboManager(redis or FakeRedis(), Flow(*records), own, out_key)


# --- module, class and constructor


def test_module_surface():
    assert trimbo.logger.name == LOGGER
    assert TrimboManager.__bases__ == (object,)
    assert [n for n in vars(TrimboManager) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")] == METHODS
    assert mirn_sdk.redis.clear_stream_redis_keys is clear_stream_redis_keys
    assert sorted(mirn_sdk.redis.__all__) == ["MirnRedis", "clear_stream_redis_keys"]


def test_cleanup_loads_no_image_codecs():
    code = (
        "import sys\n"
        "from mirn_sdk.redis import clear_stream_redis_keys\n"
        "class R:\n"
        "    def scan_keys(self, pattern): return []\n"
        "    def delete_many(self, keys): return 0\n"
        "class F: _nodes = {}\n"
        "assert clear_stream_redis_keys(R(), F(), {'id': 'n'}, 'redis_n_0') is True\n"
        "print([m for m in ('cv2', 'numpy', 'mirn_sdk.redis.utils', 'mirn_sdk.redis.zorvik') if m in sys.modules])\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


@pytest.mark.parametrize("by_keyword", [False, True])
def test_manager_borrows_its_arguments_and_touches_nothing(by_keyword, caplog):
    redis, flow, own = Untouchable(), Untouchable(), {"id": "node-a"}
    args = (redis, flow, own, "redis_node-a_1")
    m = (TrimboManager(**dict(zip(["zorvik", "nodered_flow", "node_config", "redis_out_key"], args))) if by_keyword
         else TrimboManager(*args))
    assert list(vars(m)) == ["zorvik", "nodered_flow", "node_config", "redis_out_key", "_keys_cleared"]
    assert m.zorvik is redis and m.nodered_flow is flow and m.node_config is own
    assert m.redis_out_key == "redis_node-a_1" and m._keys_cleared is False
    assert lines(caplog) == []


class Record(dict):
    pass


def make_manager(redis, config, key):
    return TrimboManager(redis, Flow(), config, key)


def clear_by_function(redis, config, key):
    return clear_stream_redis_keys(redis, Flow(), config, key)


@pytest.mark.parametrize("call", [make_manager, clear_by_function], ids=["TrimboManager", "clear_stream_redis_keys"])
@pytest.mark.parametrize("config, key, message", [
    ([], "k", "Argument 'node_config' has incorrect type (expected dict, got list)"),
    (None, "k", "Argument 'node_config' has incorrect type (expected dict, got NoneType)"),
    (Record(id="n"), "k", "Argument 'node_config' has incorrect type (expected dict, got Record)"),
    ({"id": "n"}, None, "Argument 'redis_out_key' has incorrect type (expected str, got NoneType)"),
    ({"id": "n"}, b"k", "Argument 'redis_out_key' has incorrect type (expected str, got bytes)"),
    ([], None, "Argument 'node_config' has incorrect type (expected dict, got list)"),
])
def test_argument_checks(call, config, key, message, caplog):
    redis = FakeRedis()
    with pytest.raises(TypeError, match=re.escape(message)):
        call(redis, config, key)
    assert redis.scans == [] and lines(caplog) == []


# --- downstream discovery

WALKS = {
    "chain": ([B, C], A, [("node-b", 0), ("node-c", 0)], {"node-a", "node-b", "node-c"}),
    "cycle": ([X, Y], X, [("y", 0), ("x", 0)], {"x", "y"}),
    "leaf": ([], C, [], {"node-c"}),
    "reached twice": ([B2, C2, D2, E2], TOP, [("b2", 0), ("d", 0), ("e", 0), ("c2", 0), ("d", 0)],
                      {"top", "b2", "c2", "d", "e"}),
    "empty port counts": ([D], {"id": "s", "wires": [[], ["node-d"]]}, [("node-d", 1)], {"s", "node-d"}),
    "ports then wire order": ([B, C, D], {"id": "s", "wires": [["node-d", "node-c"], ["node-b"]]},
                              [("node-d", 0), ("node-c", 0), ("node-b", 1), ("node-c", 0)],
                              {"s", "node-b", "node-c", "node-d"}),
    "missing id": ([C], {"id": "s", "wires": [["ghost", "node-c"]]}, [("node-c", 0)], {"s", "node-c"}),
    "wired to itself": ([SELF], SELF, [("selfie", 0)], {"selfie"}),
    "start without id": ([C], NO_ID, [("node-c", 0)], {None, "node-c"}),
    # A second record without id counts as visited already: listed, not walked.
    "second record without id": ([{"id": None, "wires": [["node-c"]]}, C], {"wires": [[None]]}, [(None, 0)], {None}),
    # Wires and ports that are not lists lead nowhere; text is not a list of one-letter ids.
    "text port": ([A_, B_, B, C], {"id": "s", "wires": ["ab", ["node-b"]]}, [("node-b", 1), ("node-c", 0)],
                  {"s", "node-b", "node-c"}),
    "port of another kind": ([A_, B_], {"id": "s", "wires": [("a",), {"b": 1}]}, [], {"s"}),
    "text wires": ([A_, B_], {"id": "s", "wires": "ab"}, [], {"s"}),
    "wires of another kind": ([A_, B_], {"id": "s", "wires": (["a"], ["b"])}, [], {"s"}),
}


@pytest.mark.parametrize("records, start, expected, visited_after", WALKS.values(), ids=WALKS.keys())
def test_discover_downstream_nodes(records, start, expected, visited_after):
    m = manager(start, *records)
    visited = set()
    entries = m._discover_downstream_nodes(start, visited)
    assert [(e["node_id"], e["port"]) for e in entries] == expected
    for e in entries:
        assert list(e) == ["node", "port", "node_id"]
        assert e["node"] is m.nodered_flow._nodes[e["node_id"]]
    assert visited == visited_after


def test_walk_keeps_the_wired_id():
    wired = "".join(["node", "-b"])  # equal to the flow map's key, not the same object
    start = {"id": "node-a", "wires": [[wired]]}
    entries = manager(start, B, C)._discover_downstream_nodes(start, set())
    assert entries[0]["node_id"] is wired and entries[0]["node"] is B


def test_flow_map_is_looked_up_at_every_wire():
    class CountingFlow:
        reads = 0

        @property
        def _nodes(self):
            CountingFlow.reads += 1
            return {"node-b": B, "node-c": C}

    m = TrimboManager(FakeRedis(), CountingFlow(), A, "k")
    assert len(m._discover_downstream_nodes({"id": "s", "wires": [["node-b", "ghost"]]}, set())) == 2
    assert CountingFlow.reads == 3  # node-b, ghost, and node-c below node-b


def test_flow_object_untouched_without_wires_to_follow():
    m = TrimboManager(FakeRedis(), Untouchable(), A, "k")
    visited = {"node-a"}
    assert m._discover_downstream_nodes(A, visited) == [] and visited == {"node-a"}
    for start in ({"id": "node-a", "wires": [[], []]}, {"id": "node-a"}):
        assert m._discover_downstream_nodes(start, set()) == []


@pytest.mark.parametrize("node, visited, error, message", [
    ([], set(), TypeError, "Argument 'node' has incorrect type (expected dict, got list)"),
    (A, [], TypeError, "Argument 'visited' has incorrect type (expected set, got list)"),
    (A, frozenset(), TypeError, "Argument 'visited' has incorrect type (expected set, got frozenset)"),
    ({"id": "s", "wires": None}, set(), TypeError, "not iterable"),
    ({"id": "s", "wires": [None]}, set(), TypeError, "not iterable"),
    ({"id": "s", "wires": 5}, set(), TypeError, "not iterable"),
    ({"id": "s", "wires": [[], 5]}, set(), TypeError, "not iterable"),
    ({"id": "s", "wires": [["not-a-record"]]}, set(), TypeError,
     "Argument 'node' has incorrect type (expected dict, got list)"),
    ({"id": ["unhashable"], "wires": []}, set(), TypeError, "unhashable"),
])
def test_walk_errors(node, visited, error, message):
    m = TrimboManager(FakeRedis(), Flow({"id": "not-a-record"}), A, "k")
    m.nodered_flow._nodes["not-a-record"] = ["a", "list"]
    with pytest.raises(error, match=re.escape(message)):
        m._discover_downstream_nodes(node, visited)


def test_flow_object_without_flow_map():
    m = TrimboManager(FakeRedis(), object(), A, "k")
    with pytest.raises(AttributeError, match="_nodes"):
        m._discover_downstream_nodes(A, set())


def test_chain_far_deeper_than_the_recursion_limit():
    depth = 50000
    records = [{"id": f"n{i}", "wires": [[f"n{i + 1}"]]} for i in range(depth)]
    entries = manager(records[0], *records)._discover_downstream_nodes(records[0], set())
    assert [e["node_id"] for e in entries] == [f"n{i}" for i in range(1, depth)]


# --- key collection


def collect_lines(own_id, downstream, keys):
    return [("INFO", f"[trimbo] current_node_id={own_id!r}"),
            ("INFO", f"[trimbo] downstream nodes found: {downstream}"),
            ("INFO", f"[trimbo] found {len(keys)} existing keys: {sorted(keys)}")]


def test_collect_own_node_only(caplog):
    redis = FakeRedis(found=[])
    m = manager(C, redis=redis, out_key="redis_node-c_1")
    assert m._collect_stream_redis_keys() == ["redis_node-c_1"]
    assert redis.patterns == ["redis_node-c_*"]
    assert lines(caplog) == collect_lines("node-c", [], ["redis_node-c_1"])


def test_collect_removes_duplicates_of_a_scan(caplog):
    redis = FakeRedis(found=["redis_node-a_1", "redis_node-a_1"])
    assert manager(A, redis=redis)._collect_stream_redis_keys() == ["redis_node-a_1"]
    assert lines(caplog) == collect_lines("node-a", [], ["redis_node-a_1"])


def test_collect_scans_each_downstream_node(caplog):
    redis = FakeRedis(found=["redis_node-a_1"])
    assert manager(A, B, C, redis=redis)._collect_stream_redis_keys() == ["redis_node-a_1"]
    assert sorted(redis.patterns) == ["redis_node-a_*", "redis_node-b_*", "redis_node-c_*"]
    assert lines(caplog) == collect_lines("node-a", ["node-b", "node-c"], ["redis_node-a_1"])


@pytest.mark.parametrize("own", [{"wires": [["node-b"]]}, {"id": "", "wires": [["node-b"]]},
                                 {"id": None, "wires": [["node-b"]]}])
def test_collect_without_own_id(own, caplog):
    redis = FakeRedis(found=[])
    assert manager(own, {"id": "node-b", "wires": []}, redis=redis)._collect_stream_redis_keys() == ["redis_node-a_1"]
    assert redis.patterns == ["redis_node-b_*"]
    first, warning, *rest = lines(caplog)
    assert first == ("INFO", f"[trimbo] current_node_id={own.get('id')!r}")
    assert warning == ("WARNING", "[trimbo] node_config has no 'id' \u2014 current node keys will not be collected")
    assert rest == collect_lines(None, ["node-b"], ["redis_node-a_1"])[1:]


@pytest.mark.parametrize("wires, records, downstream", [
    ([["node-b"]], [{"id": "node-b", "wires": [["node-a"]]}], ["node-b", "node-a"]),
    ([["node-b", "node-c"]], [{"id": "node-b", "wires": [["node-d"]]}, {"id": "node-c", "wires": [["node-d"]]},
                              {"id": "node-d"}], ["node-b", "node-d", "node-c", "node-d"]),
], ids=["cycle back to the own node", "reached twice"])
def test_collect_scans_each_id_once(wires, records, downstream, caplog):
    redis = FakeRedis(found=[])
    own = {"id": "node-a", "wires": wires}
    manager(own, own, *records, redis=redis)._collect_stream_redis_keys()
    assert lines(caplog)[1] == ("INFO", f"[trimbo] downstream nodes found: {downstream}")
    assert sorted(redis.patterns) == sorted(f"redis_{i}_*" for i in set(downstream) | {"node-a"})


def test_collect_joins_the_scans_and_logs_the_keys_sorted(caplog):
    answers = {"redis_node-a_*": ["redis_node-a_1", "redis_node-a_0", "redis_node-a_10"],
               "redis_node-b_*": ["redis_node-b_3", "redis_node-b_3"]}
    redis = FakeRedis(found=answers.__getitem__)
    keys = manager({"id": "node-a", "wires": [["node-b"]]}, {"id": "node-b"}, redis=redis)._collect_stream_redis_keys()
    assert sorted(keys) == ["redis_node-a_0", "redis_node-a_1", "redis_node-a_10", "redis_node-b_3"]
    assert lines(caplog)[-1] == ("INFO", "[trimbo] found 4 existing keys: "
                                         "['redis_node-a_0', 'redis_node-a_1', 'redis_node-a_10', 'redis_node-b_3']")


@pytest.mark.parametrize("key, counted", [
    ("redis_feed_0", True),
    ("redis_feed_17", True),
    ("redis_feed_007", True),
    ("redis_feed_b_0", False),   # the key of a node "feed_b"
    ("redis_feed_", False),
    ("redis_feed_0x", False),
    ("redis_feed_-1", False),
    ("redis_feed_\u0663", False),  # a digit, but not a port number gen_redis_key_local writes
])
def test_a_scanned_key_counts_only_with_a_port_number_after_the_id(key, counted):
    redis = FakeRedis(found=[key])
    keys = manager({"id": "feed"}, redis=redis, out_key="out")._collect_stream_redis_keys()
    assert (key in keys) is counted


@pytest.mark.parametrize("node_id, pattern", [
    ("node-a", "redis_node-a_*"),
    ("*", r"redis_\*_*"),
    ("a?b", r"redis_a\?b_*"),
    ("[x]", r"redis_\[x\]_*"),
    ("back\\slash", r"redis_back\\slash_*"),
    ("a\\*", r"redis_a\\\*_*"),
    (7, "redis_7_*"),
])
def test_glob_characters_of_node_ids_are_escaped(node_id, pattern):
    for own, records in [({"id": node_id}, []), ({"id": "own", "wires": [[node_id]]}, [{"id": node_id}])]:
        redis = FakeRedis()
        manager(own, *records, redis=redis)._collect_stream_redis_keys()
        assert pattern in redis.patterns


def test_collect_calls_the_discovery_through_the_instance():
    calls = []

    class Spy(TrimboManager):
        def _discover_downstream_nodes(self, *args, **kwargs):
            calls.append((args, kwargs))
            return [{"node": {}, "port": 0, "node_id": "elsewhere"}]

    redis = FakeRedis()
    m = Spy(redis, Flow(B, C), A, "redis_node-a_1")
    m._collect_stream_redis_keys()
    assert calls == [((A, set()), {})] and calls[0][0][0] is A
    assert sorted(redis.patterns) == ["redis_elsewhere_*", "redis_node-a_*"]


def test_collect_takes_no_argument():
    with pytest.raises(TypeError):
        manager(A)._collect_stream_redis_keys(10)


def test_failed_scan_ends_the_collection(caplog):
    redis = FakeRedis(scan_error=RuntimeError("redis down"))
    with pytest.raises(RuntimeError, match="redis down"):
        manager(A, B, C, redis=redis)._collect_stream_redis_keys()
    assert len(redis.scans) == 1 and len(lines(caplog)) == 2


# --- once-only clearing

START = ("INFO", "Clearing all Redis KV stores for this stream")
SKIP = ("DEBUG", "Redis keys already cleared, skipping")


def test_clear_deletes_the_collected_keys_once(caplog):
    redis = FakeRedis(found=["redis_node-a_1"], deleted=1)
    m = manager(A, redis=redis)
    assert m.clear_stream_keys() is True
    assert redis.deletes == [((["redis_node-a_1"],), {})]
    assert lines(caplog) == [START, *collect_lines("node-a", [], ["redis_node-a_1"]),
                             ("INFO", "Stream cleanup complete: 1/1 keys deleted")]
    assert m._keys_cleared is True


def test_second_clear_is_skipped_until_reset(caplog):
    redis = FakeRedis(found=[], deleted=0)
    m = manager(A, redis=redis)
    assert m.clear_stream_keys() is True
    assert lines(caplog)[-1] == ("INFO", "Stream cleanup complete: 0/1 keys deleted")
    caplog.clear()
    assert m.clear_stream_keys() is True
    assert lines(caplog) == [SKIP] and len(redis.deletes) == 1 and len(redis.scans) == 1
    assert m.reset_cleanup_flag() is None and m._keys_cleared is False
    assert m.clear_stream_keys() is True
    assert len(redis.deletes) == 2
    m.reset_cleanup_flag()
    m.reset_cleanup_flag()
    assert m._keys_cleared is False


@pytest.mark.parametrize("redis, deleted", [
    (FakeRedis(scan_error=RuntimeError("redis down")), 0),
    (FakeRedis(found=["redis_node-a_1"], delete_error=ConnectionError("redis down")), 1),
])
def test_failed_clear_is_logged_and_retried_in_full(redis, deleted, caplog):
    m = manager(A, redis=redis)
    assert m.clear_stream_keys() is False
    assert lines(caplog)[-1] == ("ERROR", "Failed to clear Redis keys: redis down")
    assert len(redis.deletes) == deleted and m._keys_cleared is False
    redis.scan_error = redis.delete_error = None
    caplog.clear()
    assert m.clear_stream_keys() is True
    assert lines(caplog)[0] == START and len(redis.deletes) == deleted + 1


def test_interrupt_is_not_caught(caplog):
    m = manager(A, redis=FakeRedis(scan_error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        m.clear_stream_keys()
    assert lines(caplog) == [START, *collect_lines("node-a", [], [])[:2]] and m._keys_cleared is False


@pytest.mark.parametrize("max_ports", [0, 3.7, 1000, -5])
def test_max_ports_changes_nothing(max_ports, caplog):
    results = []
    for kwargs in ({}, {"max_ports": max_ports}):
        caplog.clear()
        redis = FakeRedis(found=["redis_node-a_1", "redis_node-a_7"], deleted=2)
        results.append((manager(A, redis=redis).clear_stream_keys(**kwargs), redis.scans, redis.deletes, lines(caplog)))
    assert results[0] == results[1]


@pytest.mark.parametrize("cleared", [False, True])
def test_max_ports_that_is_not_a_number(cleared, caplog):
    redis = FakeRedis()
    m = manager(A, redis=redis)
    m._keys_cleared = cleared
    caplog.clear()
    for call in (m.clear_stream_keys, lambda max_ports: clear_stream_redis_keys(redis, Flow(), A, "k", max_ports)):
        with pytest.raises(TypeError, match=re.escape(
                "Argument 'max_ports' has incorrect type (expected int, got str)")):
            call("10")
    assert lines(caplog) == [] and redis.scans == []


def test_clear_stream_redis_keys_clears_in_full_every_call():
    redis, flow = FakeRedis(found=["redis_node-a_1"], deleted=1), Flow()
    for calls in (1, 2):
        assert clear_stream_redis_keys(zorvik=redis, nodered_flow=flow, node_config=A,
                                       redis_out_key="redis_node-a_1") is True
        assert len(redis.deletes) == calls


def test_clear_stream_redis_keys_makes_a_manager_per_call(monkeypatch):
    made, cleared, answer = [], [], object()

    class Spy(TrimboManager):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

        def clear_stream_keys(self, *args, **kwargs):
            cleared.append((self, args, kwargs))
            return answer

    monkeypatch.setattr(trimbo, "TrimboManager", Spy)
    redis, flow = FakeRedis(), Flow()
    assert clear_stream_redis_keys(redis, flow, A, "redis_node-a_1", 3.9) is answer
    assert clear_stream_redis_keys(redis, flow, A, "redis_node-a_1") is answer
    by_keyword = {"zorvik": redis, "nodered_flow": flow, "node_config": A, "redis_out_key": "redis_node-a_1"}
    assert made == [((), by_keyword)] * 2
    assert [kwargs for _, _, kwargs in cleared] == [{"max_ports": 3}, {"max_ports": 10}]
    assert cleared[0][0] is not cleared[1][0] and all(args == () for _, args, _ in cleared)


# --- against a real Node-RED and redis-server

STREAM = [
    {"id": "tab1", "type": "tab", "label": "Line"},
    # feed -> node-a -> node-b -> node-c, a branch node-a -> node-d, a loop node-c -> node-a, and node-b
    # also wired to an id the flow lacks.
    {"id": "feed", "type": "video-feed", "z": "tab1", "wires": [["node-a"]]},
    {"id": "node-a", "type": "object-detection", "z": "tab1", "wires": [["node-b"], ["node-d"]]},
    {"id": "node-b", "type": "tracker", "z": "tab1", "wires": [["node-c", "ghost"]]},
    {"id": "node-c", "type": "counter", "z": "tab1", "wires": [["node-a"]]},
    {"id": "node-d", "type": "video-view", "z": "tab1", "wires": []},
    # An unrelated stream.
    {"id": "feed-2", "type": "video-feed", "z": "tab1", "wires": [["node-x"]]},
    {"id": "node-x", "type": "object-detection", "z": "tab1", "wires": [["node-y"]]},
    {"id": "node-y", "type": "video-view", "z": "tab1", "wires": []},
    # A stream whose ids hold glob characters.
    {"id": "*", "type": "object-detection", "z": "tab1", "wires": [["a?b"]]},
    {"id": "a?b", "type": "tracker", "z": "tab1", "wires": [["[x]"]]},
    {"id": "[x]", "type": "tracker", "z": "tab1", "wires": [["back\\slash"]]},
    {"id": "back\\slash", "type": "video-view", "z": "tab1", "wires": []},
    # Two streams whose ids begin alike, cam -> view and cam_2 -> view_b, as an imported flow may hold.
    {"id": "cam", "type": "object-detection", "z": "tab1", "wires": [["view"]]},
    {"id": "view", "type": "video-view", "z": "tab1", "wires": []},
    {"id": "cam_2", "type": "object-detection", "z": "tab1", "wires": [["view_b"]]},
    {"id": "view_b", "type": "video-view", "z": "tab1", "wires": []},
    # Wires that hold text where the lists of ids belong, beside nodes named by its letters.
    {"id": "text-port", "type": "object-detection", "z": "tab1", "wires": ["ab"]},
    {"id": "text-wires", "type": "object-detection", "z": "tab1", "wires": "ab"},
    {"id": "a", "type": "tracker", "z": "tab1", "wires": []},
    {"id": "b", "type": "tracker", "z": "tab1", "wires": []},
]
STREAM_A = {"redis_node-a_0", "redis_node-a_1", "redis_node-b_0", "redis_node-b_2", "redis_node-c_0", "redis_node-d_0"}
STREAM_GLOB = {"redis_*_0", "redis_a?b_0", "redis_[x]_0", "redis_back\\slash_0"}
# Keys of nodes that the glob ids would match unescaped.
DECOYS = {"redis_aXb_0", "redis_x_0", "redis_backslash_0"}
STREAM_CAM = {"redis_cam_0", "redis_cam_1", "redis_cam_12", "redis_view_0"}
STREAM_CAM_2 = {"redis_cam_2_0", "redis_view_b_0"}
# Keys that redis_cam_* matches without a port number after the id.
NOT_PORTS = {"redis_cam_", "redis_cam_x", "redis_cam_1a"}
OTHERS = ({"redis_feed_0", "redis_feed-2_0", "redis_node-x_0", "redis_node-y_0", "redis_node-ab_0"} | DECOYS
          | NOT_PORTS | {"redis_text-port_0", "redis_text-wires_0", "redis_a_0", "redis_b_0"}
          | {gen_redis_key_status(node_id=r["id"]) for r in STREAM[1:]})
ALL_KEYS = STREAM_A | STREAM_GLOB | STREAM_CAM | STREAM_CAM_2 | OTHERS


@pytest.fixture(scope="module")
def node_red(tmp_path_factory):
    server = NodeRedServer(tmp_path_factory.mktemp("trimbo-node-red"), STREAM).start(timeout=60)
    yield server
    server.stop()


def own_flow(node_red, node_id, node_type="object-detection"):
    flow = FlowAPIWrapper(node_red.host, node_red.port, node_id, node_type)
    return flow, flow.parse_flow()["cur_node"]


def fill(client):
    for key in ALL_KEYS:
        client.set(key, b"{}")


def keys_of(client):
    return {k.decode() for k in client.keys("*")}


def test_clear_from_a_removes_exactly_its_stream(node_red, redis_server, redis_client, caplog):
    flow, own = own_flow(node_red, "node-a")
    assert own is flow._nodes["node-a"]
    fill(redis_client)
    zorvik = Zorvik(thread=False, host=redis_server.host, port=redis_server.port)
    assert clear_stream_redis_keys(zorvik, flow, own, "redis_node-a_0") is True
    assert keys_of(redis_client) == ALL_KEYS - STREAM_A
    trimbo_lines = lines(caplog)
    assert ("INFO", "[trimbo] downstream nodes found: ['node-b', 'node-c', 'node-a', 'node-d']") in trimbo_lines
    assert trimbo_lines[-1] == ("INFO", f"Stream cleanup complete: {len(STREAM_A)}/{len(STREAM_A)} keys deleted")


def test_same_manager_clears_once(node_red, redis_server, redis_client, caplog):
    flow, own = own_flow(node_red, "node-a")
    m = TrimboManager(Zorvik(thread=False, host=redis_server.host, port=redis_server.port), flow, own, "redis_node-a_0")
    fill(redis_client)
    assert m.clear_stream_keys() is True
    fill(redis_client)
    caplog.clear()
    assert m.clear_stream_keys() is True
    assert keys_of(redis_client) == ALL_KEYS and lines(caplog) == [SKIP]


def test_glob_ids_delete_only_their_own_keys(node_red, redis_server, redis_client):
    flow, own = own_flow(node_red, "*")
    fill(redis_client)
    # Unescaped, the stream's ids would match the decoys and every other node's keys.
    assert DECOYS | STREAM_A <= {k.decode() for p in ("redis_*_*", "redis_a?b_*", "redis_[x]_*", "redis_back\\slash_*")
                                 for k in redis_client.keys(p)}
    zorvik = Zorvik(thread=False, host=redis_server.host, port=redis_server.port)
    assert clear_stream_redis_keys(zorvik, flow, own, "redis_*_0") is True
    assert keys_of(redis_client) == ALL_KEYS - STREAM_GLOB


@pytest.mark.parametrize("own, removed", [
    ("cam", STREAM_CAM),
    ("cam_2", STREAM_CAM_2),
    ("text-port", {"redis_text-port_0"}),
    ("text-wires", {"redis_text-wires_0"}),
], ids=["cam", "cam_2", "text port", "text wires"])
def test_ids_that_begin_alike_and_text_wires_delete_only_their_own_keys(node_red, redis_server, redis_client, own,
                                                                         removed):
    flow, record = own_flow(node_red, own)
    assert record["wires"] == next(r["wires"] for r in STREAM if r["id"] == own)  # served as written
    fill(redis_client)
    zorvik = Zorvik(thread=False, host=redis_server.host, port=redis_server.port)
    assert clear_stream_redis_keys(zorvik, flow, record, f"redis_{own}_0") is True
    assert keys_of(redis_client) == ALL_KEYS - removed


def test_redis_down_then_back(node_red, redis_factory, caplog):
    import redis

    server = redis_factory()
    flow, own = own_flow(node_red, "node-a")
    m = TrimboManager(Zorvik(thread=False, host=server.host, port=server.port), flow, own, "redis_node-a_0")
    server.stop()
    assert m.clear_stream_keys() is False
    level, line = lines(caplog)[-1]
    assert level == "ERROR" and line.startswith("Failed to clear Redis keys: ") and len(line) > 28
    assert m._keys_cleared is False

    server.start()
    client = redis.Redis(host=server.host, port=server.port)
    fill(client)
    assert m.clear_stream_keys() is True
    assert keys_of(client) == ALL_KEYS - STREAM_A
    client.close()
