"""The flow client: loading the flow from Node-RED and finding a node's place in it."""
import gc
import http.server
import json
import socket
import subprocess
import sys
import threading
import time

import pytest
import requests

from conftest import ROOT, NodeRedServer, free_port, run_python, sockets_to
from mirn_sdk.nodered import MirnFlow, flow
from mirn_sdk.nodered.flow import FlowAPIWrapper

OWN = "638acaf9.bf6014"

FLOW = [
    {"id": "tab1", "type": "tab", "label": "Gate"},
    {"id": "dup", "type": "first-copy"},
    {"id": "cfg1", "type": "model-config", "name": "yolo", "model_key": "k-1"},
    # The main chain: video feed -> region of interest -> object detection -> video view.
    {"id": "vf1", "type": "video-feed", "z": "tab1", "name": "Gate camera",
     "video_source_info": [{"video_type": "file", "path": "/data/gate.mp4"}], "wires": [["dbg1"], ["roi1"]]},
    {"id": "dbg1", "type": "debug", "z": "tab1", "active": True, "wires": []},
    {"id": "roi1", "type": "region-of-interest", "z": "tab1", "name": "Zone", "wires": [[OWN]]},
    {"id": OWN, "type": "object-detection", "z": "tab1", "name": "Detector", "devices": "CPU",
     "framework": "openvino", "model": "cfg1", "wires": [["view1"]]},
    {"id": "view1", "type": "video-view", "z": "tab1", "name": "View", "wires": []},
    {"id": "dangling", "type": "relay", "z": "tab1", "wires": [["view1", "ghost"]]},
    # Fan-out: "p" reaches "q" from outputs 0 and 2 and "r" from 3; "q" lists "r" twice.
    {"id": "p", "type": "splitter", "wires": [["q"], [], ["q"], ["r"]]},
    {"id": "q", "type": "tracker", "wires": [["r", "r"]]},
    {"id": "r", "type": "sink"},
    # "c" has parents "a" (earlier) and the feed "f2" (later); "f1" feeds "a" from outputs 1 and 2.
    {"id": "f1", "type": "vf-video-file", "wires": [[], ["a"], ["a"]]},
    {"id": "a", "type": "filter", "wires": [["c"]]},
    {"id": "f2", "type": "vf-ip-camera", "wires": [["c"]]},
    {"id": "c", "type": "counter", "wires": []},
    # A loop without a feed above "o", and a node wired to itself.
    {"id": "l1", "type": "relay", "wires": [["l2"]]},
    {"id": "l2", "type": "relay", "wires": [["l3"]]},
    {"id": "l3", "type": "relay", "wires": [["l1", "o"]]},
    {"id": "o", "type": "counter", "wires": []},
    {"id": "selfie", "type": "relay", "wires": [["selfie"]]},
    {"id": "cam", "type": "vf-usb-camera", "wires": [[]]},
    {"id": "dup", "type": "second-copy", "wires": []},
]


def record(node_id):
    """The record the flow map must hold for an id: the last one in the flow."""
    return [r for r in FLOW if r["id"] == node_id][-1]


@pytest.fixture(scope="module")
def node_red(tmp_path_factory):
    server = NodeRedServer(tmp_path_factory.mktemp("flow-node-red"), FLOW).start(timeout=60)
    yield server
    server.stop()


def client_of(server, node_id=OWN, node_type="object-detection"):
    return FlowAPIWrapper(server.host, server.port, node_id, node_type)


@pytest.fixture
def loaded(node_red):
    client = client_of(node_red)
    assert client._load_flow() is True
    return client


def flow_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "FLOW"]


class VirtualClock:
    """Stands in for the module's clock and sleep: sleeps that take no time, and a
    microsecond for every reading, so a budget's outcome never depends on how fast
    the machine or the build is."""

    def __init__(self):
        self.slept = []
        self.readings = 0

    def time(self):
        self.readings += 1
        return 1_000_000.0 + sum(self.slept) + self.readings * 1e-6

    def sleep(self, seconds):
        self.slept.append(seconds)


@pytest.fixture
def clock(monkeypatch):
    virtual = VirtualClock()
    monkeypatch.setattr(flow, "time", virtual)
    return virtual


class ReplyServer:
    """An HTTP server that answers every request with the status and body set last."""

    def __init__(self):
        self.status, self.body = 200, "{}"
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                length = int(self.headers.get("Content-Length") or 0)
                owner.requests.append((self.path, dict(self.headers), self.rfile.read(length)))
                payload = owner.body.encode()
                self.send_response(owner.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.host, self.port = self.httpd.server_address
        threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True).start()

    def reply(self, body, status=200):
        self.status, self.body = status, body if isinstance(body, str) else json.dumps(body)


@pytest.fixture
def replies():
    server = ReplyServer()
    yield server
    server.httpd.shutdown()
    server.httpd.server_close()


# The constructor and the module's settings


def test_constructor_sets_attributes_in_order():
    client = FlowAPIWrapper(node_id=OWN, node_type="object-detection")
    assert list(vars(client)) == ["url", "_nodes", "_visited_node_ids", "node_id", "node_type"]
    assert vars(client) == {"url": f"http://{flow.NODE_RED_HOST}:1880", "_nodes": {}, "_visited_node_ids": [],
                            "node_id": OWN, "node_type": "object-detection"}
    assert MirnFlow is FlowAPIWrapper and FlowAPIWrapper.__module__ == "mirn_sdk.nodered.flow"


@pytest.mark.parametrize("port, url", [(1880.7, "http://nr:1880"), (None, "http://nr:1880"), (1881, "http://nr:1881")])
def test_port_is_truncated_and_none_means_the_default(port, url):
    assert FlowAPIWrapper("nr", port).url == url


@pytest.mark.parametrize("given, expected", [("", "fallback"), (None, "fallback"), ("mine", "mine")])
def test_empty_identity_falls_back_to_the_constants(monkeypatch, given, expected):
    monkeypatch.setattr(flow, "NODE_ID", "fallback")
    monkeypatch.setattr(flow, "NODE_TYPE", "fallback")
    client = FlowAPIWrapper("nr", 1880, given, given)
    assert (client.node_id, client.node_type) == (expected, expected)


@pytest.mark.parametrize("kwargs, message", [
    ({"host": None}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
    ({"host": b"nr"}, "Argument 'host' has incorrect type (expected str, got bytes)"),
    ({"port": "1880"}, "Argument 'port' has incorrect type (expected int, got str)"),
    ({"node_id": 5}, "Argument 'node_id' has incorrect type (expected str, got int)"),
    ({"node_type": ["x"]}, "Argument 'node_type' has incorrect type (expected str, got list)"),
])
def test_constructor_argument_types(kwargs, message):
    with pytest.raises(TypeError) as e:
        FlowAPIWrapper(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("timeout, got", [("5", "str"), (None, "NoneType")])
def test_load_budget_must_be_a_number(timeout, got):
    with pytest.raises(TypeError) as e:
        FlowAPIWrapper("nr")._load_flow(timeout)
    assert str(e.value) == f"Argument 'timeout' has incorrect type (expected int, got {got})"


SHOW_DEFAULTS = (
    "import os\n"
    "from mirn_sdk.nodered import MirnFlow\n"
    "os.environ['NODE_RED_HOST'] = 'changed-later'\n"
    "c = MirnFlow()\n"
    "print(repr((c.url, c.node_id, c.node_type)))\n")


@pytest.mark.parametrize("env, expected", [
    ({"NODE_RED_HOST": None, "NODE_ID": None, "NODE_TYPE": None}, ("http://127.0.0.1:1880", "", "")),
    ({"NODE_RED_HOST": "", "NODE_ID": OWN, "NODE_TYPE": "object-detection"},
     ("http://:1880", OWN, "object-detection")),
    ({"NODE_RED_HOST": "node-red.local", "NODE_ID": "n1", "NODE_TYPE": "t1"}, ("http://node-red.local:1880", "n1", "t1")),
])
def test_environment_is_read_once_at_load(env, expected):
    done = run_python(SHOW_DEFAULTS, env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == repr(expected)


# Loading the flow


def test_load_from_node_red_keeps_every_record_in_server_order(loaded):
    ids = list(dict.fromkeys(r["id"] for r in FLOW))
    assert list(loaded._nodes) == ids
    assert loaded._nodes == {i: record(i) for i in ids}
    assert list(loaded._nodes["dup"]) == ["id", "type", "wires"] and loaded._nodes["dup"]["type"] == "second-copy"
    assert loaded._nodes["vf1"]["video_source_info"] == [{"video_type": "file", "path": "/data/gate.mp4"}]
    assert loaded._visited_node_ids == []


def test_request_shape(replies):
    replies.reply({"flows": [], "rev": "abc"})
    client = FlowAPIWrapper(replies.host, replies.port)
    assert client._load_flow() is True and client._nodes == {}
    [(path, headers, body)] = replies.requests
    assert (path, headers["Node-RED-API-Version"], body) == ("/flows", "v2", b"")
    assert "Authorization" not in headers


def test_status_code_is_not_examined(replies):
    replies.reply({"flows": [{"id": "a", "type": "x"}]}, status=404)
    client = FlowAPIWrapper(replies.host, replies.port)
    assert client._load_flow() is True and client._nodes == {"a": {"id": "a", "type": "x"}}


def test_a_new_load_replaces_the_whole_map(replies):
    replies.reply({"flows": [{"id": "a", "name": "old"}, {"id": "b"}]})
    client = FlowAPIWrapper(replies.host, replies.port)
    assert client._load_flow()
    old_a = client._nodes["a"]
    replies.reply({"flows": [{"id": "a", "name": "new"}]})
    assert client._load_flow()
    assert client._nodes == {"a": {"id": "a", "name": "new"}}
    assert old_a == {"id": "a", "name": "old"} and client._nodes["a"] is not old_a


@pytest.mark.parametrize("reply, error", [
    ({"rev": "abc"}, TypeError),
    ({"flows": None}, TypeError),
    ({"flows": 5}, TypeError),
    ({"flows": True}, TypeError),
    ({"flows": [{"id": "a"}, 1]}, TypeError),
    ({"flows": [{"id": "a"}, ["b"]]}, TypeError),
    ({"flows": [{"id": "a"}, {"type": "no-id"}]}, KeyError),
])
def test_malformed_flow_raises_at_once_and_keeps_the_map(replies, caplog, reply, error):
    replies.reply(reply, status=500)
    client = FlowAPIWrapper(replies.host, replies.port)
    before = client._nodes = {"kept": {"id": "kept"}}
    with pytest.raises(error):
        client._load_flow()
    assert client._nodes is before and before == {"kept": {"id": "kept"}}
    assert len(replies.requests) == 1
    assert flow_lines(caplog) == []


@pytest.mark.parametrize("status, body, error", [
    (200, "this is not json", None),
    (500, "<html><body>Internal Server Error</body></html>", None),
    (200, "[1, 2]", "expected a JSON object, got list"),
    (200, '"flows"', "expected a JSON object, got str"),
])
def test_failed_attempts_are_logged_and_retried(replies, clock, caplog, status, body, error):
    replies.reply(body, status)
    client = FlowAPIWrapper(replies.host, replies.port)
    assert client._load_flow(2) is False
    assert len(replies.requests) == 3 and clock.slept == [1, 1]
    lines = flow_lines(caplog)
    assert [level for level, _ in lines] == ["ERROR"] * 4
    assert all(text.startswith("Failed to parse flow - ") for _, text in lines[:3])
    if error:
        assert lines[0][1] == "Failed to parse flow - " + error
    assert lines[3][1] == "Failed to download flow in 2 sec, exiting..."
    assert client._nodes == {}


@pytest.mark.parametrize("timeout, attempts, shown", [(0, 1, 0), (-4, 1, -4), (5, 6, 5), (2.9, 3, 2), (None, 301, 300)])
def test_retry_budget_against_a_refused_port(clock, caplog, timeout, attempts, shown):
    client = FlowAPIWrapper("127.0.0.1", free_port())
    assert (client._load_flow() if timeout is None else client._load_flow(timeout)) is False
    assert clock.slept == [1] * (attempts - 1)
    lines = flow_lines(caplog)
    assert len(lines) == attempts + 1 and all(level == "ERROR" for level, _ in lines)
    assert all(text.startswith("Failed to parse flow - ") and "refused" in text for _, text in lines[:-1])
    assert lines[-1][1] == f"Failed to download flow in {shown} sec, exiting..."
    assert client._nodes == {}


def test_parse_flow_gives_none_when_the_flow_cannot_be_loaded(clock, caplog):
    client = FlowAPIWrapper("127.0.0.1", free_port(), OWN, "object-detection")
    client._visited_node_ids = ["stale"]
    assert client.parse_flow() is None
    assert len(clock.slept) == 300 and client._visited_node_ids == []
    assert flow_lines(caplog)[-1] == ("ERROR", "Failed to download flow in 300 sec, exiting...")


def test_a_silent_server_ends_the_attempt(monkeypatch, caplog):
    monkeypatch.setattr(flow, "REQUEST_TIMEOUT", 0.3)
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        started = time.monotonic()
        assert FlowAPIWrapper(*silent.getsockname())._load_flow(0) is False
    assert time.monotonic() - started < 5
    assert "timed out" in flow_lines(caplog)[0][1]


def test_interrupt_is_not_caught(monkeypatch, clock):
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(requests.Session, "request", interrupt)
    with pytest.raises(KeyboardInterrupt):
        FlowAPIWrapper("nr")._load_flow()
    assert clock.slept == []


def test_load_waits_for_a_server_that_comes_up_later(node_red_factory, caplog):
    server = node_red_factory(FLOW, start=False)
    starter = threading.Timer(1.5, server.start, kwargs={"timeout": 60})
    starter.start()
    try:
        client = client_of(server)
        assert client._load_flow(120) is True
    finally:
        starter.join()
    assert list(client._nodes) == list(dict.fromkeys(r["id"] for r in FLOW))
    lines = flow_lines(caplog)
    assert lines and all(level == "ERROR" and text.startswith("Failed to parse flow - ") for level, text in lines)


# Finding the node's place


def test_parse_flow_finds_the_place_in_the_chain(node_red, caplog):
    client = client_of(node_red)
    result = client.parse_flow()
    nodes = client._nodes
    assert list(result) == ["cur_node", "prev_nodes", "next_nodes", "vid_fed"]
    own = result["cur_node"]
    assert own is nodes[OWN] and (own["devices"], own["framework"]) == ("CPU", "openvino")
    assert result["prev_nodes"] == [{"node": record("roi1"), "port": 0}]
    assert result["prev_nodes"][0]["node"] is nodes["roi1"]
    assert result["next_nodes"] == [{"node": record("view1"), "port": 0}]
    assert result["next_nodes"][0]["node"] is nodes["view1"]
    assert list(result["vid_fed"]) == ["flow", "port"]
    assert result["vid_fed"]["flow"] is nodes["vf1"] and result["vid_fed"]["port"] == 1
    assert result["vid_fed"]["flow"]["video_source_info"][0]["video_type"] == "file"
    assert client._visited_node_ids == [OWN, "roi1"]
    assert flow_lines(caplog) == [
        ("INFO", f"Node info: {own}"),
        ("INFO", f"Previous nodes - {result['prev_nodes']}"),
        ("INFO", f"Next nodes - {result['next_nodes']}"),
        ("INFO", f"vid-fed node - {nodes['vf1']}, 1"),
    ]


def test_parse_flow_without_a_feed_upstream(node_red, caplog):
    result = client_of(node_red, "o", "counter").parse_flow()
    assert result["vid_fed"] == {"flow": None, "port": None}
    assert flow_lines(caplog)[-1] == ("INFO", "vid-fed node - None, None")


def test_parse_flow_with_another_type(node_red, caplog):
    assert client_of(node_red, OWN, "video-view").parse_flow() is None
    assert flow_lines(caplog) == [("ERROR", f"Could not to find node(video-view) with id({OWN}), exiting...")]


def test_parse_flow_with_an_id_the_flow_lacks(node_red, caplog):
    client = client_of(node_red, "not-in-flow", "object-detection")
    client._visited_node_ids = ["stale"]
    with pytest.raises(KeyError, match="not-in-flow"):
        client.parse_flow()
    assert flow_lines(caplog) == []
    assert client._visited_node_ids == [] and OWN in client._nodes


def test_parse_flow_with_a_downstream_id_the_flow_lacks(node_red, caplog):
    with pytest.raises(KeyError, match="ghost"):
        client_of(node_red, "dangling", "relay").parse_flow()
    assert [text.split(" ")[0] for _, text in flow_lines(caplog)] == ["Node", "Previous"]


def test_handed_out_records_are_the_maps_own(node_red):
    client = client_of(node_red)
    own = client.parse_flow()["cur_node"]
    own["name"] = "renamed"
    assert client._nodes[OWN]["name"] == "renamed"
    again = client.parse_flow()["cur_node"]
    assert again["name"] == "Detector" and own["name"] == "renamed"


def test_example_flow_gives_each_node_program_its_neighbours(node_red_factory):
    example = json.loads((ROOT / "examples" / "flow.json").read_text())
    server = node_red_factory(example)
    chain = [next(r for r in example if r["type"] == kind)
             for kind in ("video-feed", "shape-detector", "region-filter", "video-view")]
    places = {r["id"]: client_of(server, r["id"], r["type"]).parse_flow() for r in chain}
    feed = chain[0]
    # Node-RED knows none of these types and serves the records unchanged.
    assert [places[r["id"]]["cur_node"] for r in chain] == chain
    assert places[feed["id"]]["prev_nodes"] == [] and places[feed["id"]]["vid_fed"] == {"flow": None, "port": None}
    for before, node, after in zip([None] + chain, chain, chain[1:] + [None]):
        place = places[node["id"]]
        assert place["prev_nodes"] == ([{"node": before, "port": 0}] if before else [])
        assert place["next_nodes"] == ([{"node": after, "port": 0}] if after else [])
        if before:
            assert place["vid_fed"] == {"flow": feed, "port": 0}


def pairs(entries, nodes):
    assert all(list(e) == ["node", "port"] and e["node"] is nodes[e["node"]["id"]] for e in entries)
    return [(e["node"]["id"], e["port"]) for e in entries]


@pytest.mark.parametrize("node, prev, next_", [
    (OWN, [("roi1", 0)], [("view1", 0)]),
    ("p", [], [("q", 0), ("q", 2), ("r", 3)]),
    ("q", [("p", 0), ("p", 2)], [("r", 0), ("r", 0)]),
    ("r", [("p", 3), ("q", 0)], []),
    ("c", [("a", 0), ("f2", 0)], []),
    ("a", [("f1", 1), ("f1", 2)], [("c", 0)]),
    ("view1", [(OWN, 0), ("dangling", 0)], []),
    ("selfie", [("selfie", 0)], [("selfie", 0)]),
    ("cfg1", [], []),
    ("tab1", [], []),
])
def test_neighbours_with_their_ports(loaded, node, prev, next_):
    cur = loaded._nodes[node]
    assert pairs(loaded.seek_prev_nodes(cur), loaded._nodes) == prev
    assert pairs(loaded.seek_next_nodes(cur_node=cur), loaded._nodes) == next_


def test_previous_nodes_follow_the_flow_order_not_the_wires():
    client = FlowAPIWrapper("nr")
    client._nodes = {"z": {"id": "z", "wires": [["t"]]}, "y": {"id": "y", "wires": [["x", "t"]]},
                     "t": {"id": "t", "wires": []}, "x": {"id": "x", "wires": [["t"]]}}
    assert [e["node"]["id"] for e in client.seek_prev_nodes(client._nodes["t"])] == ["z", "y", "x"]


@pytest.mark.parametrize("node, feed, port, visited", [
    (OWN, "vf1", 1, [OWN, "roi1"]),
    ("roi1", "vf1", 1, ["roi1"]),
    ("c", "f1", 1, ["c", "a"]),
    ("view1", "vf1", 1, ["view1", OWN, "roi1"]),
    ("o", None, None, ["o", "l3", "l2", "l1"]),
    ("r", None, None, ["r", "q"]),
    ("selfie", None, None, ["selfie"]),
    ("cam", None, None, ["cam"]),
    ("vf1", None, None, ["vf1"]),
])
def test_video_feed_search(loaded, node, feed, port, visited):
    found = loaded.seek_video_feed(loaded._nodes[node])
    assert type(found) is tuple and len(found) == 2
    assert (found[0] and found[0]["id"], found[1]) == (feed, port)
    if feed:
        assert found[0] is loaded._nodes[feed]
    assert loaded._visited_node_ids == visited


def test_every_search_starts_afresh(loaded):
    own = loaded._nodes[OWN]
    first = loaded.seek_video_feed(own)
    second = loaded.seek_video_feed(cur_node=own)
    assert first == second == (loaded._nodes["vf1"], 1)
    assert loaded._visited_node_ids == [OWN, "roi1"]
    loaded.seek_video_feed(loaded._nodes["r"])
    assert loaded._visited_node_ids == ["r", "q"]


def test_a_long_chain_is_searched_to_its_head():
    count = 3000  # far deeper than the interpreter lets Python code recurse
    ids = ["feed"] + [f"n{i}" for i in range(count)]
    client = FlowAPIWrapper("nr")
    client._nodes = {i: {"id": i, "type": "video-feed" if i == "feed" else "relay"} for i in ids}
    parent = dict(zip(ids[1:], ids))
    # The search asks the instance for parents; a lookup keeps this test linear in the chain.
    client.seek_prev_nodes = lambda cur: [{"node": client._nodes[parent[cur["id"]]], "port": 0}] \
        if cur["id"] in parent else []
    assert client.seek_video_feed(client._nodes[ids[-1]]) == (client._nodes["feed"], 0)
    assert client._visited_node_ids == ids[:0:-1]


def test_search_operations_use_whatever_map_is_held():
    client = FlowAPIWrapper("nr")
    cur = {"id": "c", "type": "t", "wires": [["x"]]}
    assert client.seek_prev_nodes(cur) == [] and client.seek_video_feed(cur) == (None, None)
    with pytest.raises(KeyError, match="x"):
        client.seek_next_nodes(cur)


@pytest.mark.parametrize("wires", [["ab"], "ab", [("a", "b")], {"ab": ["a"]}])
def test_wires_or_ports_that_are_not_lists_lead_nowhere(wires):
    client = FlowAPIWrapper("nr")
    client._nodes = {"ab": {"id": "ab", "wires": wires}, "a": {"id": "a", "wires": []},
                     "b": {"id": "b", "wires": []}, "p": {"id": "p", "wires": [[], ["a"]]}}
    assert client.seek_next_nodes(client._nodes["ab"]) == []
    assert [(e["node"]["id"], e["port"]) for e in client.seek_prev_nodes(client._nodes["a"])] == [("p", 1)]
    assert client.seek_prev_nodes(client._nodes["b"]) == []


def test_records_without_id_or_type():
    client = FlowAPIWrapper("nr")
    client._nodes = {"p": {"id": "p", "wires": [["c"]]}, "c": {"id": "c", "wires": [[]]}}
    nameless = {"wires": []}
    assert client.seek_prev_nodes(nameless) == []
    with pytest.raises(KeyError, match="id"):
        client.seek_video_feed(nameless)
    with pytest.raises(KeyError, match="type"):
        client.seek_video_feed(client._nodes["c"])


class Record(dict):
    pass


@pytest.mark.parametrize("method", ["seek_prev_nodes", "seek_next_nodes", "seek_video_feed"])
@pytest.mark.parametrize("value, got", [(Record(id="c"), "Record"), (None, "NoneType")])
def test_cur_node_must_be_a_dict(method, value, got):
    with pytest.raises(TypeError) as e:
        getattr(FlowAPIWrapper("nr"), method)(value)
    assert str(e.value) == f"Argument 'cur_node' has incorrect type (expected dict, got {got})"



def test_a_trickling_server_ends_the_attempt(monkeypatch, caplog):
    """A reply of one byte every 0.2 s is given up after REQUEST_TIMEOUT in all, logged and retried."""
    monkeypatch.setattr(flow, "REQUEST_TIMEOUT", 0.5)
    stop = threading.Event()
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()

        def trickle():
            while not stop.is_set():
                try:
                    listener.settimeout(0.1)
                    conn, _ = listener.accept()
                except OSError:
                    continue
                with conn:
                    for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b" " * 1000:
                        if stop.wait(0.2):
                            break
                        try:
                            conn.sendall(bytes([byte]))
                        except OSError:
                            break

        server = threading.Thread(target=trickle, daemon=True)
        server.start()
        started = time.monotonic()
        assert FlowAPIWrapper(*listener.getsockname())._load_flow(1) is False
        took = time.monotonic() - started
        stop.set()
        server.join(5)
    lines = flow_lines(caplog)
    attempts = [text for level, text in lines if text.startswith("Failed to parse flow - ")]
    assert len(attempts) == 2 and all("timed out" in text for text in attempts)
    assert lines[-1] == ("ERROR", "Failed to download flow in 1 sec, exiting...")
    assert took < 4


# A server that answers every connection a byte at a time, for minutes: from its status line on, or
# after headers sent at once ("body").
TRICKLE = r"""
import socket, sys, threading, time
headers = b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"
at_once, trickled = (headers, b"") if sys.argv[1] == "body" else (b"", headers)
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)

def trickle(conn):
    with conn:
        try:
            conn.sendall(at_once)
            for byte in trickled + b" " * 100000:
                time.sleep(0.02)
                conn.sendall(bytes([byte]))
        except OSError:
            pass

while True:
    threading.Thread(target=trickle, args=(listener.accept()[0],), daemon=True).start()
"""


def request_threads():
    return sum(1 for t in threading.enumerate() if t.name == "FlowRequest")


@pytest.mark.parametrize("trickled", ["status line", "body"])
def test_an_abandoned_attempt_leaves_no_thread_or_socket(monkeypatch, clock, caplog, trickled):
    """Every attempt given up at its deadline ends, with its connection, however long the server trickles."""
    monkeypatch.setattr(flow, "REQUEST_TIMEOUT", 0.5)
    server = subprocess.Popen([sys.executable, "-c", TRICKLE, trickled], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        gc.collect()
        # What this test's requests leave, not the whole process's threads and sockets, which
        # earlier tests' leftovers may leave or join meanwhile.
        before = (request_threads(), sockets_to(port))
        assert FlowAPIWrapper("127.0.0.1", port)._load_flow(1) is False
        settle = time.monotonic() + 10  # time to end, not a measure of speed
        while (after := (request_threads(), sockets_to(port))) != before and time.monotonic() < settle:
            time.sleep(0.05)
        assert after == before
    finally:
        server.kill()
        server.wait()
        server.stdout.close()
    attempts = [text for level, text in flow_lines(caplog) if text.startswith("Failed to parse flow - ")]
    assert len(attempts) == 2 and all("timed out" in text for text in attempts)
