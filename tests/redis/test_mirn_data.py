"""Frame metadata records and the frame payload envelope, with real NumPy frames and OpenCV."""
import base64
import json
import re
import time

import numpy as np
import orjson
import pytest

from mirn_sdk.redis import mirn_data
from mirn_sdk.redis.mirn_data import Meta, MetaFrameFormat, MetaModule, MetaSource, MirnData
from mirn_sdk.redis.utils import Encoder, gen_redis_key_local, img_to_base64str, str_to_img
from mirn_sdk.redis.zorvik import Zorvik

NODE = {"id": "node-1", "type": "object-detection", "name": "OD Node"}
SOURCE_ORDER = ["id", "type", "name", "source_name", "source_key", "output_port_idx", "frame_id", "ts"]


@pytest.fixture
def frame():
    image = np.zeros((100, 200, 3), np.uint8)
    image[10:20, 10:20] = 128
    return image


@pytest.fixture
def clock(monkeypatch):
    """A wall clock that advances by one second at every reading."""
    class Clock:
        now = 1000.0

        def time(self):
            self.now += 1.0
            return self.now

    fake = Clock()
    monkeypatch.setattr(mirn_data, "time", fake)
    return fake


@pytest.fixture
def data():
    return MirnData(feed_idx=0, cur_node=dict(NODE), src_node=dict(NODE), src_port=0)


# Records


@pytest.mark.parametrize("record", [MetaSource(), MetaSource(src_node=None, src_output_port=3, src_name="x"),
                                    MetaModule(), MetaModule(cur_node=None, feed_port_idx=2), MetaFrameFormat()],
                         ids=["source", "source-port", "module", "module-port", "frame-format"])
def test_record_without_a_node_has_only_class_defaults(record):
    assert record.to_dict() == {} and vars(record) == {}
    for name in ["id", "type", "output_port_idx", "feed_port_idx", "encoder"]:
        assert getattr(record, name, None) is None
    assert MetaFrameFormat().with_base64 is False


def test_source_from_a_node_record():
    before = time.time()
    source = MetaSource(src_node=NODE, src_output_port=0)
    after = time.time()
    assert (source.id, source.type, source.name) == ("node-1", "object-detection", "OD Node")
    assert (source.source_key, source.source_name, source.output_port_idx, source.frame_id) == (
        "node-1_0", "object-detection_0", 0, None)
    assert before <= source.ts <= after
    mapping = source.to_dict()
    assert type(mapping) is dict and list(mapping) == SOURCE_ORDER and source.to_dict() is mapping
    assert MetaSource(NODE, 1).to_dict()["source_key"] == "node-1_1"


@pytest.mark.parametrize("node, port, src_name, name, key", [
    (NODE, 0, "", "object-detection_0", "node-1_0"),
    (NODE, 0, "Gate camera", "Gate camera", "node-1_0"),
    ({"id": "node-1"}, 0, None, "None_0", "node-1_0"),
    ({"id": "node-1"}, None, None, "None_None", "node-1_None"),
    ({}, 2, None, "None_2", "None_2"),
])
def test_source_name_and_key(node, port, src_name, name, key):
    source = MetaSource(node, port, src_name)
    assert (source.source_name, source.source_key) == (name, key)


def test_module_from_a_node_record():
    module = MetaModule(cur_node=NODE, feed_port_idx=2)
    assert (module.id, module.type, module.feed_port_idx) == ("node-1", "object-detection", 2)
    assert list(module.to_dict()) == ["id", "type", "feed_port_idx"]
    assert MetaModule(NODE, 0).to_dict()["id"] == "node-1"


@pytest.mark.parametrize("make", [lambda: MetaSource(src_node=["id"]), lambda: MetaModule(cur_node="node-1")])
def test_node_record_that_is_not_a_mapping(make):
    with pytest.raises(AttributeError):
        make()


def test_frame_format_takes_keywords_only():
    record = MetaFrameFormat(with_base64=True, encoder=None)
    assert list(record.to_dict().items()) == [("with_base64", True), ("encoder", None)]
    with pytest.raises(TypeError):
        MetaFrameFormat(".jpg")


def test_update_rule():
    source = MetaSource(NODE, 0)
    earlier = source.to_dict()
    source.update({"frame_id": 42, "id": None, "extra": "x"})
    assert source.frame_id == 42 and source.id == "node-1" and source.extra == "x"
    assert list(earlier) == SOURCE_ORDER + ["extra"] and earlier is source.to_dict()
    source.update({"frame_id": 1})
    source.update({"output_port_idx": 0.0, "frame_id": True, "name": "OD Node"})  # equal values stay
    assert type(source.output_port_idx) is int and type(source.frame_id) is int
    earlier["name"] = "renamed"
    assert source.name == "renamed"
    record = MetaFrameFormat()
    record.update({"encoder": None, "with_base64": False})  # None and the class default are not stored
    assert record.to_dict() == {}
    record.update({"encoder": ".jpg", "with_base64": True})
    assert record.to_dict() == {"encoder": ".jpg", "with_base64": True} and record.with_base64 is True


def test_update_takes_items_of_other_mappings():
    class Pairs:
        def __init__(self, pairs):
            self.pairs = pairs

        def items(self):
            return iter(self.pairs)

    module = MetaModule(NODE, 0)
    module.update(Pairs([("feed_port_idx", 3), ["zone", "A"]]))
    assert (module.feed_port_idx, module.zone) == (3, "A")
    with pytest.raises(ValueError, match="not enough values"):
        module.update(Pairs([("only",)]))
    with pytest.raises(ValueError, match="too many values"):
        module.update(Pairs([("a", 1, 2)]))
    with pytest.raises(TypeError):
        module.update(Pairs([5]))


@pytest.mark.parametrize("info, error", [(None, AttributeError), (5, AttributeError), ("text", AttributeError)])
def test_update_with_something_that_is_not_a_mapping(info, error):
    with pytest.raises(error):
        MetaSource().update(info)


def test_update_failures_keep_what_was_applied():
    source = MetaSource()
    with pytest.raises(TypeError):
        source.update({"first": 1, 7: "x", "after": 2})
    assert source.to_dict() == {"first": 1}
    source.update({8: None})  # a None value is skipped before its key is looked at

    source.update({"array": np.arange(3)})
    with pytest.raises(ValueError):  # comparing two arrays has no single truth value
        source.update({"array": np.arange(3)})

    info = {"a": None}

    class Grows:
        def __ne__(self, other):
            info["new"] = 1
            return True

    source.update({"grows": 1})
    info = {"grows": Grows(), "b": 2}
    with pytest.raises(RuntimeError, match="changed size"):
        source.update(info)


def test_outside_names_never_replace_operations():
    names = ["__class__", "__dict__", "__init__", "__repr__", "__getattribute__", "update", "to_dict", "ts"]
    record = MetaSource(NODE, 0)
    record.update(dict.fromkeys(names, "outside"))
    assert type(record) is MetaSource and record.__class__ is MetaSource
    assert record.__dict__ is record.to_dict()
    assert all(record.to_dict()[n] == "outside" for n in names)
    record.update({"frame_id": 3})
    assert record.frame_id == 3 and "<mirn_sdk.redis.mirn_data.MetaSource" in repr(record)
    record.update = "set as an attribute"
    assert callable(record.update) and record.to_dict()["update"] == "set as an attribute"


def test_outside_names_travel_through_the_envelope(data, frame):
    upstream = {"meta": {"source": {"update": 1, "__class__": "x", "__dict__": {}, "to_dict": 2, "frame_id": 5},
                         "frame_format": {"update": 3, "encoder": ".jpg", "with_base64": True}},
                "frame": img_to_base64str(frame)}
    for _ in range(2):
        parsed = data.parse_mirn_data(orjson.dumps(upstream))
        assert parsed["frame"].shape == (100, 200, 3)
    envelope = json.loads(orjson.dumps(data.create_mirn_data(frame=frame)))
    assert {k: envelope["meta"]["source"][k] for k in ["update", "__class__", "__dict__", "to_dict", "frame_id"]} == {
        "update": 1, "__class__": "x", "__dict__": {}, "to_dict": 2, "frame_id": 5}
    assert type(data.meta.frame_format) is MetaFrameFormat and data.meta.frame_format.to_dict()["update"] == 3


def test_meta_records_and_mapping(clock):
    meta = Meta(NODE, 0, NODE, 0, None)
    assert meta.ts == 1001.0 and meta.source.ts == 1002.0
    assert list(vars(meta)) == ["ts", "module", "source", "frame_format"]
    rendered = meta.to_dict()
    assert list(rendered) == ["ts", "source", "module", "frame_format"] and rendered["ts"] == 1003.0
    assert rendered["source"] is meta.source.to_dict() and rendered["module"] is meta.module.to_dict()
    assert rendered["frame_format"] is meta.frame_format.to_dict() == {}
    assert meta.to_dict() is not rendered


def test_meta_with_the_real_clock():
    before = time.time()
    meta = Meta(NODE, 0, NODE, 0, None)
    after = time.time()
    assert before <= meta.ts <= after
    rendered = meta.to_dict()
    assert after <= rendered["ts"] <= time.time()


def test_meta_updates_change_its_records_in_place():
    meta = Meta(cur_node=NODE, feed_idx=0, src_node=NODE, src_port=0, src_name=None)
    records = (meta.source, meta.module, meta.frame_format)
    meta.update_source({"frame_id": 100})
    meta.update_source(None)
    meta.update_module({"custom_field": "test"})
    meta.update_frame_format({"encoder": ".jpg", "with_base64": True})
    meta.update_frame_format()
    assert (meta.source, meta.module, meta.frame_format) == records
    assert meta.source.frame_id == 100 and meta.module.custom_field == "test"
    assert meta.frame_format.encoder == ".jpg" and meta.frame_format.with_base64 is True


def test_meta_builds_its_records_by_keyword(monkeypatch):
    calls = []

    def recorder(name):
        def make(**kwargs):
            calls.append((name, kwargs))
            return name
        return make

    for name in ["MetaModule", "MetaSource", "MetaFrameFormat"]:
        monkeypatch.setattr(mirn_data, name, recorder(name))
    meta = Meta("cur", 1, "src", 2, "label")
    assert calls == [("MetaModule", {"cur_node": "cur", "feed_port_idx": 1}),
                     ("MetaSource", {"src_node": "src", "src_output_port": 2, "src_name": "label"}),
                     ("MetaFrameFormat", {})]
    assert (meta.module, meta.source, meta.frame_format) == ("MetaModule", "MetaSource", "MetaFrameFormat")


# Envelope


def test_mirn_data_holds_one_meta(data):
    assert isinstance(data.meta, Meta) and list(vars(data)) == ["meta"]
    assert (MirnData.frame, MirnData.result) == (None, None)
    assert data.meta.module.feed_port_idx == 0 and data.meta.source.source_key == "node-1_0"


def test_envelope_without_a_frame(data):
    result = [{"label": "car"}]
    envelope = data.create_mirn_data(result=result)
    assert list(envelope) == ["meta", "result", "frame"] and envelope["frame"] is None
    assert envelope["result"] is result
    meta = envelope["meta"]
    assert list(meta) == ["ts", "source", "module", "frame_format"]
    assert meta["source"] is data.meta.source.to_dict() and meta["module"] is data.meta.module.to_dict()
    assert meta["frame_format"] is data.meta.frame_format.to_dict() == {}
    first, second = data.create_mirn_data(), data.create_mirn_data()
    assert first["result"] == [] and first["result"] is not second["result"] and first["frame"] is None


@pytest.mark.parametrize("version", [0, -1, 0.0, False])
def test_version_zero_envelope(data, frame, version):
    before = data.meta.frame_format.to_dict().copy()
    assert data.create_mirn_data(version=version, result=[1], ext_info={"x": 1}) is None
    text = data.create_mirn_data(version=version, frame=frame, encoder=Encoder.BMP)
    assert text == img_to_base64str(frame)
    assert data.meta.frame_format.to_dict() == before


def test_version_zero_payload_is_parsed_as_base64(data, frame):
    text = img_to_base64str(frame)
    assert data.parse_mirn_data(text.encode(), version=0).shape == (100, 200, 3)
    assert data.parse_mirn_data(b"not-valid-base64!!!", version=0.0) is None
    assert data.parse_mirn_data(None, version=False) is None
    assert data.meta.source.frame_id is None


@pytest.mark.parametrize("version", [-1, 0.5, 2, None, "1"])
def test_other_versions_parse_the_full_payload(data, version):
    payload = {"meta": {"source": {"frame_id": 9}}, "frame": None}
    assert data.parse_mirn_data(payload, version=version) is payload and data.meta.source.frame_id == 9


def test_version_that_cannot_be_compared(data):
    with pytest.raises(TypeError):
        data.create_mirn_data(version=None)


def test_ext_info(data, frame, clock):
    meta = data.create_mirn_data(ext_info={"camera": "gate", "ts": 5})["meta"]
    assert list(meta) == ["ts", "source", "module", "frame_format", "camera"] and meta["ts"] == 5
    for ignored in [{}, [("camera", "gate")], None, "camera", MetaSource(NODE, 0)]:
        assert list(data.create_mirn_data(ext_info=ignored)["meta"]) == ["ts", "source", "module", "frame_format"]

    class Info(dict):
        pass

    meta = data.create_mirn_data(ext_info=Info(source="replaced", frame_format="dropped"), frame=frame)["meta"]
    assert meta["source"] == "replaced" and meta["frame_format"] == {"encoder": ".jpg", "with_base64": False}


@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.BMP])
@pytest.mark.parametrize("with_base64", [False, True])
def test_round_trip_through_json(data, frame, encoder, with_base64):
    envelope = data.create_mirn_data(result=[1], frame=frame, encoder=encoder, with_base64=with_base64)
    assert envelope["meta"]["frame_format"] == {"encoder": encoder, "with_base64": with_base64}
    assert data.meta.frame_format.to_dict() == {}  # the record itself is not changed
    receiver = MirnData(0, {"id": "node-2"}, NODE, 0)
    parsed = receiver.parse_mirn_data(json.dumps(envelope).encode())
    assert parsed["frame"].shape == (100, 200, 3) and parsed["result"] == [1]
    assert receiver.meta.frame_format.to_dict() == {"encoder": encoder, "with_base64": with_base64} or (
        not with_base64 and receiver.meta.frame_format.to_dict() == {"encoder": encoder})


def test_unsupported_encoder_gives_no_frame(data, frame):
    envelope = data.create_mirn_data(frame=frame, encoder=".gif", with_base64=True)
    assert envelope["frame"] is None and envelope["meta"]["frame_format"] == {"encoder": ".gif", "with_base64": True}


def test_none_takes_the_adopted_frame_format(data, frame):
    data.parse_mirn_data({"meta": {"frame_format": {"encoder": ".jpg", "with_base64": True}}, "frame": None})
    envelope = data.create_mirn_data(frame=frame, encoder=None, with_base64=None)
    assert envelope["meta"]["frame_format"] == {"encoder": ".jpg", "with_base64": True}
    assert str_to_img(envelope["frame"], Encoder.JPG, True).shape == (100, 200, 3)
    base64.b64decode(envelope["frame"], validate=True)
    # A later payload without an encoder leaves the adopted one, which then decodes its frame.
    payload = {"meta": {"frame_format": {"encoder": None}}, "frame": envelope["frame"]}
    assert data.parse_mirn_data(payload)["frame"].shape == (100, 200, 3)
    bmp = data.create_mirn_data(frame=frame, encoder=Encoder.BMP)
    assert data.parse_mirn_data(bmp, encoder=Encoder.BMP, with_base64=False)["frame"].shape == (100, 200, 3)


def test_parse_bytes_without_module_or_ts(data):
    payload = {"meta": {"source": {"id": "node-1"}, "frame_format": {"encoder": None, "with_base64": False}},
               "frame": None, "result": [1, 2, 3]}
    parsed = data.parse_mirn_data(json.dumps(payload).encode(), version=1)
    assert parsed == payload and parsed["frame"] is None
    assert data.meta.source.id == "node-1" and data.meta.frame_format.to_dict() == {}


def test_parse_changes_the_given_mapping(data, monkeypatch):
    payload = {"meta": {}, "frame": "", "result": "kept", "other": 1}

    def no_call(**kwargs):
        raise AssertionError("str_to_img called")

    monkeypatch.setattr(mirn_data, "str_to_img", no_call)
    assert data.parse_mirn_data(payload) is payload
    assert payload == {"meta": {}, "frame": None, "result": "kept", "other": 1}
    assert data.parse_mirn_data({})["frame"] is None


def test_source_travels_down_the_pipeline(data):
    data.parse_mirn_data({"meta": {"source": {"frame_id": 7, "camera": "gate"}, "module": {"id": "x"}}})
    source = data.create_mirn_data()["meta"]["source"]
    assert source["frame_id"] == 7 and source["camera"] == "gate" and data.meta.module.id == "node-1"


@pytest.mark.parametrize("payload, error", [
    ('{"meta": {}}', AttributeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", json.JSONDecodeError),
    (b"[1, 2]", AttributeError),
    (b'{"meta": null}', AttributeError),
    (b'{"meta": {"source": [1]}}', AttributeError),
    (42, AttributeError),
])
def test_malformed_payloads_raise(data, payload, error):
    with pytest.raises(error):
        data.parse_mirn_data(payload)


def test_failure_keeps_the_adopted_source(data):
    with pytest.raises(AttributeError):
        data.parse_mirn_data({"meta": {"source": {"frame_id": 3}, "frame_format": "bad"}})
    assert data.meta.source.frame_id == 3


def test_helpers_are_called_by_keyword_when_the_call_runs(data, frame, monkeypatch):
    calls = []

    def recorder(name, value):
        def helper(**kwargs):
            calls.append((name, kwargs))
            return value
        return helper

    for name in ["img_to_str", "str_to_img", "img_to_base64str", "base64_to_img"]:
        monkeypatch.setattr(mirn_data, name, recorder(name, name + "-out"))
    assert data.create_mirn_data(frame=frame)["frame"] == "img_to_str-out"
    assert data.create_mirn_data(version=0, frame=frame) == "img_to_base64str-out"
    assert data.parse_mirn_data({"frame": "text"}, with_base64=True)["frame"] == "str_to_img-out"
    assert data.parse_mirn_data(b"b64", version=0) == "base64_to_img-out"
    assert [(name, sorted(kwargs)) for name, kwargs in calls] == [
        ("img_to_str", ["encoder", "image", "with_base64"]), ("img_to_base64str", ["image"]),
        ("str_to_img", ["encoder", "img_as_str", "with_base64"]), ("base64_to_img", ["b64_bytes"])]
    assert calls[0][1]["encoder"] == ".jpg" and calls[0][1]["with_base64"] is False
    assert calls[2][1] == {"img_as_str": "text", "encoder": None, "with_base64": True}


def test_default_encoder_is_read_when_the_module_loads():
    import inspect

    parameters = inspect.signature(MirnData.create_mirn_data).parameters
    assert parameters["encoder"].default == Encoder.JPG and parameters["with_base64"].default is False


# Through a real Redis server, stored by the kit's client and parsed by another node's MirnData


@pytest.mark.parametrize("thread", [False, True], ids=["direct", "thread"])
@pytest.mark.parametrize("encoder", [Encoder.JPG, Encoder.BMP])
@pytest.mark.parametrize("with_base64", [False, True], ids=["text", "base64"])
def test_envelope_through_redis(redis_server, redis_client, frame, thread, encoder, with_base64):
    key = gen_redis_key_local("node-1", 0)
    signals = redis_client.pubsub()
    signals.subscribe(key + "_notify")
    assert signals.get_message(timeout=5)["type"] == "subscribe"
    writer = Zorvik(thread=thread, host=redis_server.host, port=redis_server.port)
    try:
        sender = MirnData(0, NODE, {"id": "feed-1", "type": "video-feed"}, 0)
        sender.meta.update_source({"frame_id": 11})
        envelope = sender.create_mirn_data(result=[{"label": "car"}], frame=frame, encoder=encoder,
                                           with_base64=with_base64)
        assert writer.write_mirn_data(envelope, key) is True
        assert signals.get_message(timeout=5)["data"] == b"1"
    finally:
        if thread:
            writer._shutdown_executor()
        signals.close()

    reader = Zorvik(thread=False, host=redis_server.host, port=redis_server.port)
    for payload in (reader.read_mirn_data(key), reader.read_data(key)):
        receiver = MirnData(0, {"id": "node-2", "type": "tracker"}, NODE, 0)
        parsed = receiver.parse_mirn_data(payload)
        assert parsed["frame"].shape == (100, 200, 3) and parsed["result"] == [{"label": "car"}]
        if encoder == Encoder.BMP:
            assert np.array_equal(parsed["frame"], frame)
        assert receiver.meta.source.frame_id == 11 and receiver.meta.source.id == "feed-1"
        assert receiver.meta.frame_format.encoder == encoder
        assert parsed["meta"]["module"] == {"id": "node-1", "type": "object-detection", "feed_port_idx": 0}


def _nested(depth):
    value = inner = {}
    for _ in range(depth - 1):
        inner["k"] = {}
        inner = inner["k"]
    return value


@pytest.mark.parametrize("source, place", [
    (b'{"frame_id": 3, "big": 123456789012345678901234567890}', '["big"]'),
    (b'{"frame_id": 3, "tags": ["ok", "\\ud800"]}', '["tags"][1]'),
    (json.dumps({"frame_id": 3, "deep": _nested(300)}).encode(), '["deep"]["k"]'),
], ids=["big-int", "lone-surrogate", "too-deep"])
@pytest.mark.parametrize("thread", [False, True], ids=["direct", "thread"])
def test_unwritable_upstream_values_are_refused_before_adoption(redis_server, frame, source, place, thread):
    """A payload whose source the encoder could not write again is refused whole, so the node's
    own envelopes stay writable and the next good frame goes through."""
    receiver = MirnData(0, {"id": "node-2", "type": "tracker"}, NODE, 0)
    receiver.meta.update_source({"frame_id": 1})
    payload = b'{"meta": {"source": ' + source + b', "frame_format": {"encoder": ".jpg"}}, "result": [], "frame": null}'
    with pytest.raises(ValueError, match=re.escape('meta["source"]' + place)):
        receiver.parse_mirn_data(payload)
    assert receiver.meta.source.frame_id == 1 and not hasattr(receiver.meta.source, "big")

    writer = Zorvik(thread=thread, host=redis_server.host, port=redis_server.port)
    reader = Zorvik(thread=False, host=redis_server.host, port=redis_server.port)
    try:
        good = MirnData(0, NODE, {"id": "feed-1", "type": "video-feed"}, 0)
        good.meta.update_source({"frame_id": 4})
        receiver.parse_mirn_data(good.create_mirn_data(result=[], frame=frame))
        key = gen_redis_key_local("node-2", 0)
        reader.delete_data(key)
        assert writer.write_mirn_data(receiver.create_mirn_data(result=[{"label": "car"}], frame=frame), key)
        deadline = time.monotonic() + 5
        while (stored := reader.read_mirn_data(key)) is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert stored["meta"]["source"]["frame_id"] == 4 and stored["result"] == [{"label": "car"}]
    finally:
        if thread:
            writer._shutdown_executor()


def _written_out(depth, opening, closing):
    """Raw JSON nested `depth` levels deep, as bytes: no encoder of the interpreter's writes that deep."""
    return opening * (depth - 1) + b"{}" + closing * (depth - 1)


@pytest.mark.parametrize("opening, closing, level", [
    (b'{"k": ', b"}", '["k"]'),
    (b"[", b"]", "[0]"),
], ids=["mappings", "lists"])
@pytest.mark.parametrize("depth", [300, 2000, 100000])
def test_raw_payload_nested_at_any_depth_is_refused_alike(opening, closing, level, depth):
    """From the depth the encoder cannot write to far past the one the reader can follow, the same
    error names the same place, and the next good frame still goes through."""
    receiver = MirnData(0, {"id": "node-2", "type": "tracker"}, NODE, 0)
    receiver.meta.update_source({"frame_id": 1})
    deep = _written_out(depth, opening, closing)
    payload = b'{"meta": {"source": {"frame_id": 3, "d\\u00e9ep": ' + deep + b'}}, "result": [], "frame": null}'
    # The value met first beyond the encoder's 254 levels: "deep" is the fourth level, its content the fifth.
    place = ('["d\u00e9ep"]' + level * 251).encode()[:100].decode("utf-8", "ignore") + "..."
    with pytest.raises(ValueError) as e:
        receiver.parse_mirn_data(payload)
    assert str(e.value) == f'payload meta["source"]{place} holds nested deeper than JSON output allows'
    assert receiver.meta.source.frame_id == 1
    good = b'{"meta": {"source": {"frame_id": 4}}, "result": [], "frame": null}'
    assert receiver.parse_mirn_data(good)["frame"] is None and receiver.meta.source.frame_id == 4


def test_a_result_nested_past_the_reader_is_refused_by_its_place():
    receiver = MirnData(0, {"id": "node-2", "type": "tracker"}, NODE, 0)
    shallow = b'{"meta": {}, "result": [' + _written_out(300, b"[", b"]") + b'], "frame": null}'
    # Not adopted, so not refused: taken as sent.
    assert json.dumps(receiver.parse_mirn_data(shallow)["result"]).encode() == b"[" + _written_out(300, b"[", b"]") + b"]"
    deep = b'{"meta": {}, "result": [' + _written_out(100000, b"[", b"]") + b'], "frame": null}'
    with pytest.raises(ValueError, match=re.escape('payload["result"][0][0][0]')):
        receiver.parse_mirn_data(deep)
