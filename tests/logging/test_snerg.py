"""Session, error and event identifiers."""
import re
import threading
import uuid
from unittest import mock

import pytest

from mirn_sdk.logging import snerg
from mirn_sdk.logging.snerg import ErrorType, EventType, SnergGenerator

NODE = "638acaf9.bf6014"


def test_token_tables_in_order():
    errors = [(k, v) for k, v in vars(ErrorType).items() if not k.startswith("_")]
    assert errors == [
        ("FRAME_CAPTURE", "FRAME"), ("REDIS_READ", "REDIS_READ"), ("REDIS_WRITE", "REDIS_WRITE"),
        ("INITIALIZATION", "INIT"), ("HEALTH_CHECK", "HEALTH"), ("CONNECTION", "CONN"),
        ("CONFIGURATION", "CONFIG"), ("PROCESSING", "PROC"), ("DETECTION", "DETECT"), ("FILTERING", "FILTER"),
        ("QUEUE_FULL", "QUEUE_FULL"), ("QUEUE_EMPTY", "QUEUE_EMPTY"), ("MQTT", "MQTT"), ("GENERAL", "GEN")]
    events = [(k, v) for k, v in vars(EventType).items() if not k.startswith("_")]
    assert events == [
        ("START", "START"), ("STOP", "STOP"), ("RESTART", "RESTART"), ("TRIGGER", "TRIGGER"),
        ("HEALTH_OK", "HEALTH_OK"), ("METADATA_INIT", "META_INIT"), ("FRAME_RECEIVED", "FRAME_RX"),
        ("FRAME_DUPLICATE", "FRAME_DUP"), ("DETECTION_COMPLETE", "DETECT_OK"), ("GENERAL", "EVT")]


def test_constructor_attributes_in_order():
    g = SnergGenerator(node_id=NODE, source_idx=2)
    assert list(vars(g)) == ["node_id", "source_idx", "_session_id", "_error_counter", "_event_counter", "_lock"]
    assert (g.node_id, g.source_idx, g._session_id, g._error_counter, g._event_counter) == (NODE, 2, None, 0, 0)
    assert type(g._lock) is type(threading.Lock())


def test_new_generator_has_no_session():
    g = SnergGenerator(NODE, 2)
    assert g.get_session_id() is None
    assert g.format_log_with_session("hello") == "hello"


def test_session_id_shape_reuse_and_force():
    g = SnergGenerator("abcdefgh12345678", 2)
    first = g.generate_session_id()
    assert re.fullmatch(r"SES-abcdefgh-2-[0-9a-f]{8}", first)
    assert g.generate_session_id() == first == g.get_session_id()
    assert g.format_log_with_session("hello") == f"[{first}] hello"
    forced = g.generate_session_id(force=True)
    assert forced != first and forced.startswith("SES-abcdefgh-2-")
    assert g.get_session_id() == forced
    assert g.format_log_with_session("hello") == f"[{forced}] hello"


def test_session_uuid_part_is_the_uuid4_prefix():
    fixed = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")
    with mock.patch.object(snerg.uuid, "uuid4", return_value=fixed):
        assert SnergGenerator("xyz", 0).generate_session_id() == "SES-xyz-0-12345678"


def test_empty_session_id_counts_as_present_but_is_not_a_tag():
    g = SnergGenerator(NODE, 1)
    g._session_id = ""
    assert g.generate_session_id() == ""
    assert g.format_log_with_session("m") == "m"


def test_error_and_event_ids():
    g = SnergGenerator(node_id=NODE, source_idx=2)
    assert g.generate_error_id() == "ERR-GEN-638acaf9-2-1"
    assert g.generate_event_id() == "EVT-EVT-638acaf9-2-1"
    assert g.generate_error_id(ErrorType.FRAME_CAPTURE) == "ERR-FRAME-638acaf9-2-2"
    assert g.generate_event_id(event_type=EventType.START) == "EVT-START-638acaf9-2-2"
    assert g.generate_error_id("") == "ERR--638acaf9-2-3"


def test_counters_are_sequential_and_independent():
    g = SnergGenerator(NODE, 2)
    g.generate_event_id()
    g.generate_event_id()
    assert [int(g.generate_error_id().rsplit("-", 1)[1]) for _ in range(5)] == [1, 2, 3, 4, 5]
    assert g.generate_event_id().endswith("-3")
    h = SnergGenerator(NODE, 2)
    h.generate_error_id()
    h.generate_error_id()
    assert h.generate_event_id().endswith("-1")


@pytest.mark.parametrize("method", ["generate_error_id", "generate_event_id"])
def test_many_threads_get_each_number_once(method):
    g = SnergGenerator(NODE, 2)
    barrier = threading.Barrier(50)
    got = []

    def take():
        barrier.wait()
        for _ in range(20):
            got.append(getattr(g, method)())

    threads = [threading.Thread(target=take) for _ in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(int(i.rsplit("-", 1)[1]) for i in got) == list(range(1, 1001))


def test_concurrent_first_sessions_agree():
    g = SnergGenerator(NODE, 2)
    barrier = threading.Barrier(32)
    got = []

    def take():
        barrier.wait()
        got.append(g.generate_session_id())

    threads = [threading.Thread(target=take) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(got)) == 1 and got[0] == g.get_session_id()


def test_format_log_with_id_is_static():
    eid = SnergGenerator(NODE, 2).generate_error_id()
    assert SnergGenerator.format_log_with_id("hello", eid) == f"[{eid}] hello"
    assert SnergGenerator(NODE, 2).format_log_with_id(message="m", snerg="S") == "[S] m"


@pytest.mark.parametrize("node, idx, error_id, session_start", [
    ("xyz", 1, "ERR-GEN-xyz-1-1", "SES-xyz-1-"),
    ("abc", 0, "ERR-GEN-abc-0-1", "SES-abc-0-"),
    (NODE, 2.9, "ERR-GEN-638acaf9-2-1", "SES-638acaf9-2-"),
    (NODE, -3, "ERR-GEN-638acaf9--3-1", "SES-638acaf9--3-"),
    (NODE, True, "ERR-GEN-638acaf9-1-1", "SES-638acaf9-1-"),
])
def test_short_ids_and_converted_source_index(node, idx, error_id, session_start):
    g = SnergGenerator(node, idx)
    assert type(g.source_idx) is int
    assert g.generate_error_id() == error_id
    assert g.generate_session_id().startswith(session_start)


@pytest.mark.parametrize("call, name, expected, got", [
    (lambda: SnergGenerator(None, 1), "node_id", "str", "NoneType"),
    (lambda: SnergGenerator(b"id", 1), "node_id", "str", "bytes"),
    (lambda: SnergGenerator(None, "1"), "source_idx", "int", "str"),
    (lambda: SnergGenerator(NODE, 1).generate_error_id(None), "error_type", "str", "NoneType"),
    (lambda: SnergGenerator(NODE, 1).generate_event_id(5), "event_type", "str", "int"),
    (lambda: SnergGenerator.format_log_with_id(None, None), "message", "str", "NoneType"),
    (lambda: SnergGenerator.format_log_with_id("m", 1), "snerg", "str", "int"),
    (lambda: SnergGenerator(NODE, 1).format_log_with_session(None), "message", "str", "NoneType"),
])
def test_argument_errors(call, name, expected, got):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_rejected_call_changes_nothing_and_nan_fails_in_conversion():
    g = SnergGenerator(NODE, 1)
    with pytest.raises(TypeError):
        g.generate_error_id(None)
    assert g._error_counter == 0 and g.generate_error_id().endswith("-1")
    with pytest.raises(ValueError):
        SnergGenerator(NODE, float("nan"))


def test_uuid_failure_reaches_the_caller_and_releases_the_lock():
    g = SnergGenerator(NODE, 1)
    first = g.generate_session_id()
    with mock.patch.object(snerg.uuid, "uuid4", side_effect=OSError("no entropy")):
        with pytest.raises(OSError):
            g.generate_session_id(force=True)
    assert not g._lock.locked() and g.get_session_id() == first
