"""Memory and garbage-collector diagnostics: report formats on fake snapshots, the
order of a check against a fake tracer and collector, and the real tracer in a
fresh interpreter (it is process-wide and slows everything while on)."""
import inspect
import json
import logging
import re
import subprocess
import sys
import threading
import tracemalloc
import typing

import pytest

import mirn_sdk.debug
from mirn_sdk.debug import flanx
from mirn_sdk.debug.flanx import FlanxManager
from mirn_sdk.logging import get_logger


class Recorder:
    """A logger that keeps its lines; info is the only level the class may use."""

    def __init__(self, events=None):
        self.lines = []
        self.events = events

    def info(self, message):
        self.lines.append(message)
        if self.events is not None:
            self.events.append(("log", message))


class Frame:
    def __init__(self, filename, lineno):
        self.filename = filename
        self.lineno = lineno


class Stat:
    def __init__(self, size, filename="app.py", lineno=1):
        self.size = size
        self.traceback = [Frame(filename, lineno)]


class Diff:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Snapshot:
    """Answers filter_traces, statistics and compare_to as a tracer's snapshot does,
    and records every call in `events`."""

    def __init__(self, events, name, stats=(), diffs=()):
        self.events, self.name, self.stats, self.diffs = events, name, list(stats), list(diffs)

    def filter_traces(self, filters):
        self.events.append(("filter_traces", self.name, filters))
        return Snapshot(self.events, self.name + "/filtered", self.stats, self.diffs)

    def statistics(self, *args, **kwargs):
        self.events.append(("statistics", self.name, args, kwargs))
        return list(self.stats)

    def compare_to(self, *args, **kwargs):
        self.events.append(("compare_to", self.name, args, kwargs))
        return list(self.diffs)


class Tracer:
    """The module's tracemalloc for checks: snapshots and figures of our choosing."""

    Filter = tracemalloc.Filter

    def __init__(self, events, stats=(), diffs=()):
        self.events, self.stats, self.diffs, self.taken = events, stats, diffs, 0
        self.tracing = False

    def start(self, *args):
        self.events.append(("start", args))
        self.tracing = True

    def stop(self, *args):
        self.events.append(("stop", args))
        self.tracing = False

    def take_snapshot(self, *args):
        if not self.tracing:
            raise RuntimeError("the tracemalloc module must be tracing memory allocations to take a snapshot")
        self.taken += 1
        self.events.append(("take_snapshot", args))
        return Snapshot(self.events, f"snap{self.taken}", self.stats, self.diffs)

    def get_traced_memory(self, *args):
        self.events.append(("get_traced_memory", args))
        return (123456, 234567)


class Collector:
    """The module's gc: counts collections and hands out fixed figures."""

    def __init__(self, events):
        self.events = events
        self.collections = []
        self.counts = iter([(701, 8, 3), (4, 0, 0)] * 10)

    def collect(self, *args, **kwargs):
        self.collections.append((args, kwargs))
        self.events.append(("collect",))
        return 42

    def get_count(self):
        self.events.append(("get_count",))
        return next(self.counts)


@pytest.fixture
def events():
    return []


@pytest.fixture
def tracer(monkeypatch, events):
    fake = Tracer(events, stats=[Stat(2048, "leaky_site.py", 3)], diffs=[Diff(f"d{i}") for i in range(12)])
    monkeypatch.setattr(flanx, "tracemalloc", fake)
    return fake


@pytest.fixture
def collector(monkeypatch, events):
    fake = Collector(events)
    monkeypatch.setattr(flanx, "gc", fake)
    return fake


# --- module and class -------------------------------------------------------

def test_module_binds_its_names_and_the_package_re_exports_the_class():
    import copy
    import gc
    import linecache

    assert flanx.copy is copy and flanx.gc is gc and flanx.linecache is linecache
    assert flanx.threading is threading and flanx.tracemalloc is tracemalloc and flanx.logging is logging
    assert flanx.Optional is typing.Optional and flanx.get_logger is get_logger
    assert not hasattr(flanx, "logger")
    assert mirn_sdk.debug.FlanxManager is FlanxManager and mirn_sdk.debug.__all__ == ["FlanxManager"]
    assert FlanxManager.__module__ == "mirn_sdk.debug.flanx" and flanx.__doc__


def test_a_thread_subclass_that_overrides_only_its_constructor():
    assert FlanxManager.__bases__ == (threading.Thread,)
    assert FlanxManager.run is threading.Thread.run and FlanxManager.start is threading.Thread.start
    own = [k for k, v in vars(FlanxManager).items() if callable(v)]
    assert own == ["__init__", "display_top_trace_scripts", "compare_snapshots", "tracemalloc_check", "stop"]
    m = FlanxManager()
    assert m.name.startswith("Thread-") and not m.is_alive() and not m.daemon


@pytest.mark.parametrize("method, signature, annotations", [
    ("__init__", "(self, limit: 'int' = 10, logger: 'Optional[logging.Logger]' = None, debug: 'bool' = False)",
     {"limit": "int", "logger": "Optional[logging.Logger]", "debug": "bool"}),
    ("display_top_trace_scripts", "(self, snapshot: 'tracemalloc.Snapshot', key_type: 'str' = 'lineno') -> 'None'",
     {"snapshot": "tracemalloc.Snapshot", "key_type": "str", "return": "None"}),
    ("compare_snapshots", "(self, cur_tm_snapshot: 'tracemalloc.Snapshot') -> 'None'",
     {"cur_tm_snapshot": "tracemalloc.Snapshot", "return": "None"}),
    ("tracemalloc_check", "(self) -> 'bool'", {"return": "bool"}),
    ("stop", "(self) -> 'None'", {"return": "None"}),
])
def test_signatures_and_annotations_as_texts(method, signature, annotations):
    f = getattr(FlanxManager, method)
    assert str(inspect.signature(f)) == signature and f.__annotations__ == annotations


# --- construction -----------------------------------------------------------

def test_defaults_take_the_facility_logger_and_set_the_attributes_in_order():
    m = FlanxManager()
    assert list(vars(m))[-5:] == ["logger", "debug", "_limit", "_first_tm_snapshot", "_last_tm_snapshot"]
    assert m.logger is get_logger("tracemalloc") and m.logger.name == "tracemalloc"
    assert m.debug is False and m._limit == 10 and type(m._limit) is int
    assert m._first_tm_snapshot is None and m._last_tm_snapshot is None
    assert m.stop() is None and not tracemalloc.is_tracing()


@pytest.mark.parametrize("kwargs, limit, debug", [
    ({"limit": 3.7}, 3, False),
    ({"limit": 3, "debug": 1}, 3, True),
    ({"limit": True, "debug": None}, 1, False),
    ({"debug": "yes"}, 10, True),
    ({"debug": []}, 10, False),
])
def test_limit_is_truncated_and_debug_taken_by_its_truth(tracer, kwargs, limit, debug):
    m = FlanxManager(**kwargs)
    assert m._limit == limit and type(m._limit) is int and m.debug is debug
    assert (m._first_tm_snapshot is not None) is debug and tracer.tracing is debug


def test_a_logger_handed_in_is_the_one_used_even_when_false(monkeypatch):
    monkeypatch.setattr(flanx, "get_logger", lambda *a, **k: pytest.fail("get_logger called"))
    custom = logging.getLogger("custom_test")
    assert FlanxManager(logger=custom).logger is custom

    class FalseLogger(Recorder):
        def __bool__(self):
            return False

    falsy = FalseLogger()
    assert FlanxManager(5, falsy).logger is falsy


def test_the_facility_is_asked_once_by_positional_name_and_its_failure_reaches_the_caller(monkeypatch):
    calls = []
    monkeypatch.setattr(flanx, "get_logger", lambda *a, **k: calls.append((a, k)) or "the logger")
    assert FlanxManager().logger == "the logger" and calls == [(("tracemalloc",), {})]

    def broken(name):
        raise OSError("no log directory")

    monkeypatch.setattr(flanx, "get_logger", broken)
    with pytest.raises(OSError, match="no log directory"):
        FlanxManager()


@pytest.mark.parametrize("value", ["5", None, b"5", [5]])
def test_limit_that_is_not_a_number_is_refused(value):
    with pytest.raises(TypeError) as e:
        FlanxManager(limit=value)
    assert str(e.value) == f"Argument 'limit' has incorrect type (expected int, got {type(value).__name__})"


def test_debug_starts_tracing_each_time_then_takes_the_first_snapshot(tracer, events):
    tracer.tracing = True  # somebody else traces already: start is still called
    m = FlanxManager(debug=True)
    assert events == [("start", ()), ("take_snapshot", ())]
    assert m._first_tm_snapshot.name == "snap1" and m._last_tm_snapshot is None


def test_a_tracer_failure_makes_the_constructor_raise(tracer, monkeypatch):
    monkeypatch.setattr(tracer, "start", lambda: None)  # start that leaves the process untraced
    with pytest.raises(RuntimeError, match="must be tracing"):
        FlanxManager(debug=True)


# --- top-sites report -------------------------------------------------------

@pytest.fixture
def source(tmp_path):
    path = tmp_path / "leaky.py"
    path.write_text("import os\n    buf = bytearray(4096)   \n\n   \nitems.append(buf)\n")
    return str(path)


def top(limit, stats):
    events, log = [], Recorder()
    m = FlanxManager(limit=limit, logger=log)
    snap = Snapshot(events, "given", stats)
    assert m.display_top_trace_scripts(snap) is None
    return log.lines, events


def test_top_sites_exact_lines_with_source_and_remainder(source):
    stats = [Stat(4096, source, 2), Stat(2048, source, 5), Stat(512, source, 1)]
    lines, _ = top(2, stats)
    assert lines == [
        "leak.tm - Top 2 lines",
        f"leak.tm -  #1: {source}:2: 4.00KiB",
        "leak.tm - \tbuf = bytearray(4096)",
        f"leak.tm -  #2: {source}:5: 2.00KiB",
        "leak.tm - \titems.append(buf)",
        "leak.tm -  1 other: 0.5 KiB",
        "leak.tm -  Total allocated size: 6.5 KiB",
    ]


def test_entry_and_summary_formats_divide_by_1024_with_their_own_precision():
    lines, _ = top(1, [Stat(1536, "<string>", 7), Stat(1536), Stat(100)])
    assert lines == ["leak.tm - Top 1 lines", "leak.tm -  #1: <string>:7: 1.50KiB",
                     "leak.tm -  2 other: 1.6 KiB", "leak.tm -  Total allocated size: 3.1 KiB"]


def test_sites_without_a_readable_or_non_blank_source_line_get_no_tab_line(source, tmp_path):
    stats = [Stat(100, source, 3), Stat(100, source, 4), Stat(100, str(tmp_path / "gone.py"), 1),
             Stat(100, source, 99)]
    lines, _ = top(10, stats)
    assert [l for l in lines if "\t" in l] == [] and len(lines) == 6


@pytest.mark.parametrize("limit, listed, other", [
    (0, [], "leak.tm -  5 other: 15.0 KiB"),
    (3, [1, 2, 3], "leak.tm -  2 other: 9.0 KiB"),
    (5, [1, 2, 3, 4, 5], None),
    (9, [1, 2, 3, 4, 5], None),
    (-2, [1, 2, 3], "leak.tm -  2 other: 9.0 KiB"),
    (-5, [], "leak.tm -  5 other: 15.0 KiB"),
    (-9, [], "leak.tm -  5 other: 15.0 KiB"),
])
def test_limit_follows_the_slice_rules_negative_ones_included(limit, listed, other):
    # sizes of 1..5 KiB at lines 1..5, so a listed entry names its own size
    lines, _ = top(limit, [Stat(1024 * n, "s.py", n) for n in range(1, 6)])
    assert lines[0] == f"leak.tm - Top {limit} lines"
    assert lines[1:1 + len(listed)] == [f"leak.tm -  #{i}: s.py:{n}: {n}.00KiB" for i, n in enumerate(listed, 1)]
    assert lines[1 + len(listed):] == ([other] if other else []) + ["leak.tm -  Total allocated size: 15.0 KiB"]


def test_empty_statistics_give_the_top_line_and_a_zero_total():
    lines, _ = top(10, [])
    assert lines == ["leak.tm - Top 10 lines", "leak.tm -  Total allocated size: 0.0 KiB"]


def test_two_exclusive_filters_in_order_and_the_key_passed_unchanged():
    events, log = [], Recorder()
    m = FlanxManager(logger=log)
    m.display_top_trace_scripts(Snapshot(events, "given", [Stat(10)]), key_type="filename")
    (_, name, filters), stats_call = events
    assert name == "given" and type(filters) is tuple and len(filters) == 2
    assert all(type(f) is tracemalloc.Filter for f in filters)
    assert [(f.inclusive, f.filename_pattern, f.lineno, f.all_frames, f.domain) for f in filters] == [
        (False, "<frozen importlib._bootstrap>", None, False, None), (False, "<unknown>", None, False, None)]
    assert stats_call == ("statistics", "given/filtered", ("filename",), {})


@pytest.mark.parametrize("key_type", [None, b"lineno", 1])
def test_key_type_must_be_exactly_text_and_is_checked_before_anything(key_type):
    events, log = [], Recorder()
    with pytest.raises(TypeError) as e:
        FlanxManager(logger=log).display_top_trace_scripts(Snapshot(events, "given"), key_type)
    assert str(e.value) == f"Argument 'key_type' has incorrect type (expected str, got {type(key_type).__name__})"
    assert events == [] and log.lines == []


def test_a_key_the_tracer_rejects_fails_before_the_first_line():
    log = Recorder()
    snapshot = tracemalloc.Snapshot((), 1)  # a real, empty one: no tracing needed
    with pytest.raises(ValueError):
        FlanxManager(logger=log).display_top_trace_scripts(snapshot, "module")
    assert log.lines == []


# --- comparison -------------------------------------------------------------

def test_comparison_blocks_first_then_last_capped_at_ten_by_lineno(events):
    log = Recorder()
    m = FlanxManager(limit=3, logger=log)
    first, last = object(), object()
    m._first_tm_snapshot, m._last_tm_snapshot = first, last
    current = Snapshot(events, "cur", diffs=[Diff(f"f.py:{i}: size=1 KiB (+1 KiB)") for i in range(12)])
    assert m.compare_snapshots(current) is None
    body = [f"f.py:{i}: size=1 KiB (+1 KiB)" for i in range(10)]
    assert log.lines == (["leak.tm - compare with first: " + "=" * 23] +
                         ["leak.tm - compare with first: " + t for t in body] +
                         ["leak.tm - compare with last: " + "=" * 23] +
                         ["leak.tm - compare with last: " + t for t in body])
    assert events == [("compare_to", "cur", (first, "lineno"), {}), ("compare_to", "cur", (last, "lineno"), {})]


class Unexaminable:
    def __bool__(self):
        raise AssertionError("a baseline is only compared with None")

    __len__ = __eq__ = __bool__


@pytest.mark.parametrize("first, last, headers", [
    (None, None, []),
    ("set", None, ["first"]),
    (None, "set", ["last"]),
])
def test_a_baseline_counts_as_unset_only_when_none(events, first, last, headers):
    log = Recorder()
    m = FlanxManager(logger=log)
    m._first_tm_snapshot = Unexaminable() if first else None
    m._last_tm_snapshot = Unexaminable() if last else None
    m.compare_snapshots(cur_tm_snapshot=Snapshot(events, "cur", diffs=[Diff("x")]))
    assert log.lines == [l for h in headers for l in (f"leak.tm - compare with {h}: " + "=" * 23,
                                                       f"leak.tm - compare with {h}: x")]
    assert len(events) == len(headers)


# --- checks -----------------------------------------------------------------

def test_check_with_debug_off_is_one_full_collection_and_nothing_else(monkeypatch, collector):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"tracemalloc.{name} used with debug off")

    monkeypatch.setattr(flanx, "tracemalloc", Untouchable())
    log = Recorder()
    m = FlanxManager(logger=log)
    before = dict(vars(m))
    assert m.tracemalloc_check() is True and m.tracemalloc_check() is True
    assert collector.collections == [((), {}), ((), {})]
    assert log.lines == [] and vars(m) == before
    assert m.stop() is None


def test_check_order_compares_against_the_previous_snapshot_then_collects(tracer, collector, events):
    log = Recorder(events)
    m = FlanxManager(limit=1, logger=log, debug=True)
    first = m._first_tm_snapshot
    del events[:]
    assert m.tracemalloc_check() is True
    one = m._last_tm_snapshot
    assert type(one) is Snapshot and one.name == "snap2"
    assert m.tracemalloc_check() is True
    assert m._last_tm_snapshot is not one and m._first_tm_snapshot is first

    diffs = [f"d{i}" for i in range(10)]
    first_block = [("log", "leak.tm - compare with first: " + "=" * 23), ("compare_to", "snap2", (first, "lineno"), {})]
    first_block += [("log", "leak.tm - compare with first: " + d) for d in diffs]
    report = [
        ("filter_traces", "snap2", None), ("statistics", "snap2/filtered", ("lineno",), {}),
        ("log", "leak.tm - Top 1 lines"), ("log", "leak.tm -  #1: leaky_site.py:3: 2.00KiB"),
        ("log", "leak.tm -  Total allocated size: 2.0 KiB"),
        ("get_traced_memory", ()), ("log", "leak.tm - get_traced_memory: 123456, 234567"),
    ]
    collect = [("get_count",), ("log", "leak.gc - get_count (before): (701, 8, 3)"),
               ("collect",), ("log", "leak.gc - collect: 42"),
               ("get_count",), ("log", "leak.gc - get_count (after): (4, 0, 0)")]
    first_pass = [("take_snapshot", ())] + report + first_block + collect

    def plain(e):
        return (e[0], e[1], None) if e[0] == "filter_traces" else e

    assert [plain(e) for e in events[:len(first_pass)]] == first_pass
    second = events[len(first_pass):]
    assert second[0] == ("take_snapshot", ())
    assert ("compare_to", "snap3", (one, "lineno"), {}) in second
    assert [e for e in second if e[0] == "log" and "=" * 23 in e[1]] == [
        ("log", "leak.tm - compare with first: " + "=" * 23), ("log", "leak.tm - compare with last: " + "=" * 23)]
    assert collector.collections == [((), {}), ((), {})]


def test_check_reaches_the_report_and_comparison_through_the_instance(tracer, collector):
    calls = []

    class Sub(FlanxManager):
        def display_top_trace_scripts(self, *args, **kwargs):
            calls.append(("top", args, kwargs))

        def compare_snapshots(self, *args, **kwargs):
            calls.append(("compare", args, kwargs))

    m = Sub(logger=Recorder(), debug=True)
    m.tracemalloc_check()
    snap = calls[0][2]["snapshot"]
    assert calls == [("top", (), {"snapshot": snap}), ("compare", (), {"cur_tm_snapshot": snap})]


class Boom(Exception):
    pass


def fail(*args, **kwargs):
    raise Boom()


# A second check logs 3 report lines, the traced memory, then 11 lines per baseline.
@pytest.mark.parametrize("target, attr, logged, moved", [
    ("snapshot", "statistics", 0, False),
    ("tracer", "get_traced_memory", 3, False),
    ("snapshot", "compare_to", 5, False),
    ("copy", "copy", 26, False),
    ("collector", "get_count", 26, True),
    ("collector", "collect", 27, True),
])
def test_nothing_is_caught_and_later_steps_do_not_run(monkeypatch, tracer, collector, target, attr, logged, moved):
    log = Recorder()
    m = FlanxManager(logger=log, debug=True)
    m.tracemalloc_check()
    previous, log.lines[:] = m._last_tm_snapshot, []
    collections = len(collector.collections)
    if target == "snapshot":
        monkeypatch.setattr(Snapshot, attr, fail)
    elif target == "copy":
        monkeypatch.setattr(flanx, "copy", type("FakeCopy", (), {"copy": staticmethod(fail)}))
    else:
        monkeypatch.setattr({"tracer": tracer, "collector": collector}[target], attr, fail)
    with pytest.raises(Boom):
        m.tracemalloc_check()
    assert len(log.lines) == logged
    # the baseline moves on only after the report and the comparison, the collection after that
    assert (m._last_tm_snapshot is not previous) is moved
    assert len(collector.collections) == collections


def test_a_failing_logger_stops_the_check_with_its_own_error(tracer, collector):
    class Broken:
        def info(self, message):
            raise Boom(message)

    m = FlanxManager(logger=Broken(), debug=True)
    with pytest.raises(Boom, match="Top 10 lines"):
        m.tracemalloc_check()
    assert m._last_tm_snapshot is None and collector.collections == []


def test_debug_is_read_afresh_and_stop_ends_tracing_whoever_started_it(tracer, collector, events):
    log = Recorder()
    m = FlanxManager(logger=log, debug=True)
    first = m._first_tm_snapshot
    assert m.stop() is None and tracer.tracing is False and m._first_tm_snapshot is first

    # A check while nobody traces fails at its snapshot: nothing logged, changed or collected.
    with pytest.raises(RuntimeError, match="must be tracing"):
        m.tracemalloc_check()
    assert log.lines == [] and m._last_tm_snapshot is None and collector.collections == []

    m.debug = False
    assert m.tracemalloc_check() is True and len(collector.collections) == 1
    tracer.tracing = True  # tracing started by somebody else
    assert m.stop() is None and tracer.tracing is True

    off = FlanxManager(logger=log)
    off.debug = True  # turning it on later starts no tracing ...
    assert not any(e[0] == "start" for e in events[2:])
    off.stop()  # ... but stop() now ends whatever tracing runs
    assert tracer.tracing is False


# --- the real tracer, in a fresh interpreter ---------------------------------

PROGRAM = r'''
import json, sys, tracemalloc
from mirn_sdk.debug import FlanxManager

class Log:
    def __init__(self):
        self.lines = []
    def info(self, message):
        self.lines.append(message)

out = {}
log = Log()
m = FlanxManager(limit=5, logger=log, debug=True)
out["tracing"] = tracemalloc.is_tracing()
assert m.tracemalloc_check() is True
one = m._last_tm_snapshot
out["first_check"] = log.lines[:]
del log.lines[:]
leak = [bytearray(1024) for _ in range(1024)]  # LEAK
assert m.tracemalloc_check() is True
out["second_check"] = log.lines[:]
out["new_last"] = m._last_tm_snapshot is not one
del log.lines[:]

first, last = m._first_tm_snapshot, m._last_tm_snapshot
more = bytearray(524288)  # MORE
own = tracemalloc.take_snapshot()
assert m.display_top_trace_scripts(own) is None
out["top"] = log.lines[:]
del log.lines[:]
assert m.compare_snapshots(own) is None
out["compare"] = log.lines[:]
out["baselines_kept"] = m._first_tm_snapshot is first and m._last_tm_snapshot is last

assert m.stop() is None
out["tracing_after_stop"] = tracemalloc.is_tracing()
out["first_kept"] = m._first_tm_snapshot is first
del log.lines[:]
try:
    m.tracemalloc_check()
except RuntimeError as e:
    out["after_stop"] = [type(e).__name__, log.lines[:]]

# An instance with debug off leaves the caller's own tracing alone.
tracemalloc.start()
quiet = FlanxManager(logger=log)
assert quiet.compare_snapshots(tracemalloc.take_snapshot()) is None and quiet.stop() is None
out["caller_tracing"] = tracemalloc.is_tracing()
out["quiet_lines"] = log.lines[:]
print(json.dumps(out))
'''


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    path = tmp_path_factory.mktemp("flanx") / "leaky_node.py"
    path.write_text(PROGRAM)
    done = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = PROGRAM.splitlines()
    marks = {m: (str(path), 1 + next(i for i, l in enumerate(lines) if l.endswith("# " + m))) for m in ("LEAK", "MORE")}
    return json.loads(done.stdout), marks


def blocks(lines, which):
    prefix = f"leak.tm - compare with {which}: "
    return [l[len(prefix):] for l in lines if l.startswith(prefix)]


def test_real_tracer_shows_a_known_leak_with_its_file_and_line(real):
    out, marks = real
    path, line = marks["LEAK"]
    assert out["tracing"] is True and out["new_last"] is True
    first = out["first_check"]
    assert first[0] == "leak.tm - Top 5 lines"
    assert blocks(first, "first")[0] == "=" * 23 and blocks(first, "last") == []
    assert [l.split(":")[0] for l in first[-3:]] == ["leak.gc - get_count (before)", "leak.gc - collect",
                                                    "leak.gc - get_count (after)"]

    second = out["second_check"]
    site = f"leak.tm -  #1: {path}:{line}: "
    assert second[1].startswith(site) and second[1].endswith("KiB")
    assert float(second[1][len(site):-3]) >= 1024  # 1024 buffers of 1 KiB, plus their headers
    assert second[2] == "leak.tm - \tleak = [bytearray(1024) for _ in range(1024)]  # LEAK"
    assert any(l.startswith("leak.tm - get_traced_memory: ") for l in second)
    for which in ("first", "last"):
        body = blocks(second, which)
        assert body[0] == "=" * 23 and 1 < len(body) <= 11
        assert body[1].startswith(f"{path}:{line}: size=") and "(+1" in body[1]


def test_real_tracer_report_and_comparison_on_the_callers_snapshot(real):
    out, marks = real
    top = out["top"]
    assert top[0] == "leak.tm - Top 5 lines" and top[-1].startswith("leak.tm -  Total allocated size: ")
    assert 1 <= len([l for l in top if l.startswith("leak.tm -  #")]) <= 5
    path, line = marks["MORE"]
    for which in ("first", "last"):
        body = blocks(out["compare"], which)
        assert body[0] == "=" * 23 and 1 < len(body) <= 11
        grown = [re.match(r"size=\d+ KiB \(\+(\d+) KiB\)", e[len(f"{path}:{line}: "):])
                 for e in body[1:] if e.startswith(f"{path}:{line}: ")]
        assert len(grown) == 1 and int(grown[0].group(1)) >= 512
    assert out["baselines_kept"] is True


def test_real_tracer_stop_and_an_instance_with_debug_off(real):
    out, _ = real
    assert out["tracing_after_stop"] is False and out["first_kept"] is True
    assert out["after_stop"] == ["RuntimeError", []]
    assert out["caller_tracing"] is True and out["quiet_lines"] == []
