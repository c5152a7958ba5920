"""The kit layer, through its test-only module."""
import copy
import gc
import importlib
import inspect
import logging
import pickle
import socket
import subprocess
import sys
import threading
import traceback
import weakref
from fractions import Fraction
from pathlib import Path

import pytest

import mirn_sdk._kit
from mirn_sdk.redis import utils
from mirn_sdk.structures.wendro import Wendro

BASE = dict(text="t", mapping={}, items=[], tags=set(), count=1)


class Text(str):
    pass


class Mapping(dict):
    pass


def test_binding_positional_keyword_and_defaults(probe):
    assert probe.typed("t", {}, [], set(), 3) == ("t", {}, [], set(), 3, None, False, None)
    assert probe.typed(**BASE, ratio=2, flag=[1], opt="o") == ("t", {}, [], set(), 1, 2.0, True, "o")
    assert probe.echo(1, 2, a=3) == ((1, 2), {"a": 3})
    assert probe.echo() == ((), {})


@pytest.mark.parametrize("bad, message", [
    (dict(text=None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (dict(text=Text("x")), "Argument 'text' has incorrect type (expected str, got Text)"),
    (dict(text=b"x"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (dict(mapping=Mapping()), "Argument 'mapping' has incorrect type (expected dict, got Mapping)"),
    (dict(items=()), "Argument 'items' has incorrect type (expected list, got tuple)"),
    (dict(tags=frozenset()), "Argument 'tags' has incorrect type (expected set, got frozenset)"),
    (dict(count="3"), "Argument 'count' has incorrect type (expected int, got str)"),
    (dict(count=None), "Argument 'count' has incorrect type (expected int, got NoneType)"),
    (dict(ratio="0.5"), "Argument 'ratio' has incorrect type (expected float, got str)"),
    (dict(opt=1), "Argument 'opt' has incorrect type (expected str, got int)"),
])
def test_exact_type_checks(probe, bad, message):
    with pytest.raises(TypeError) as e:
        probe.typed(**dict(BASE, **bad))
    assert str(e.value) == message


@pytest.mark.parametrize("value, expected", [
    (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (Fraction(7, 2), 3), (10**30, 10**30),
])
def test_integers_take_any_number_and_truncate(probe, value, expected):
    count = probe.typed(**dict(BASE, count=value))[4]
    assert count == expected and type(count) is int


def test_integer_conversion_failure_of_the_platform_passes_through(probe):
    with pytest.raises(ValueError):
        probe.typed(**dict(BASE, count=float("nan")))


@pytest.mark.parametrize("call, message", [
    (lambda p: p.typed("t"), "missing 4 required positional arguments: 'mapping', 'items', 'tags', and 'count'"),
    (lambda p: p.typed("t", {}, [], set()), "missing 1 required positional argument: 'count'"),
    (lambda p: p.typed("t", {}, [], set(), 1, 2, 3, 4), "takes from 5 to 7 positional arguments but 8 were given"),
    (lambda p: p.typed(**BASE, bogus=1), "got an unexpected keyword argument 'bogus'"),
    (lambda p: p.typed("t", **BASE), "got multiple values for argument 'text'"),
    (lambda p: p.Probe().describe(), "missing 1 required positional argument: 'x'"),
    (lambda p: p.Probe().describe(1, 2), "takes 2 positional arguments but 3 were given"),
])
def test_call_errors_read_like_the_interpreters(probe, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(probe)


def test_function_metadata_and_signature(probe):
    f = probe.annotated
    assert (f.__name__, f.__qualname__, f.__module__) == ("annotated", "annotated", "_kit_probe")
    assert f.__annotations__ == {"a": "int", "b": "Optional[str]", "return": "List[int]"}
    assert str(inspect.signature(f)) == "(a: 'int', b: 'Optional[str]' = None) -> 'List[int]'"
    assert str(inspect.signature(probe.typed)) == \
        "(text, mapping, items, tags, count, ratio=None, flag=False, *, opt=None)"
    assert str(inspect.signature(probe.echo)) == "(*args, **kwargs)"
    assert probe.echo.__doc__ == "Returns its arguments."


def test_classes_made_with_type(probe):
    cls = probe.Probe
    assert type(cls) is type and cls.__module__ == "_kit_probe" and cls.__doc__
    assert [k for k in vars(cls) if k.isupper()] == ["FIRST", "SECOND"]
    obj = cls()
    assert obj.describe(3) == "described 3" and vars(obj) == {"seen": 3}
    assert cls.describe(obj, 4) == "described 4"
    assert cls.twice(4) == obj.twice(4) == 8
    assert cls.describe.__qualname__ == "Probe.describe"
    assert str(inspect.signature(obj.describe)) == "(x)"
    assert str(inspect.signature(cls.describe)) == "(self, x)"

    class Sub(cls):
        def describe(self, x):
            return "overridden"

    assert Sub().describe(1) == "overridden"


def test_thread_subclass(probe):
    seen = []
    worker = probe.Worker(lambda: seen.append(threading.current_thread().name))
    assert isinstance(worker, threading.Thread) and worker.daemon
    worker.start()
    worker.join(5)
    assert seen == ["ProbeWorker"]


def test_calls_with_keywords_and_methods_through_the_instance(probe):
    assert probe.call_kw(lambda v, ex: (v, ex), "value") == ("value", 5)
    assert probe.call_method([1], "count", 1) == 1

    class Counter:
        def count(self, x):
            return "own"

    assert probe.call_method(Counter(), "count", 1) == "own"


def test_module_globals_are_read_at_call_time(probe):
    assert probe.global_value("MARKER") == "original"
    probe.MARKER = "replaced"
    try:
        assert probe.global_value("MARKER") == "replaced"
    finally:
        probe.MARKER = "original"
    with pytest.raises(NameError):
        probe.global_value("missing")


def test_module_globals_by_a_kept_name_object(probe):
    with pytest.raises(NameError, match=r"^name 'probe_name' is not defined$"):
        probe.state_global()
    probe.probe_name = "found"
    try:
        assert probe.state_global() == "found"
    finally:
        del probe.probe_name


@pytest.mark.parametrize("item, expected", [((1, 2), (1, 2)), ([3, 4], (3, 4)), (iter("ab"), ("a", "b"))])
def test_unpack_pair(probe, item, expected):
    assert probe.unpack(item) == expected


@pytest.mark.parametrize("item, error, message", [
    ((1,), ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
    ([1, 2, 3], ValueError, r"^too many values to unpack \(expected 2\)$"),
    (5, TypeError, r"^cannot unpack non-iterable int object$"),
])
def test_unpack_pair_errors_read_like_the_interpreters(probe, item, error, message):
    with pytest.raises(error, match=message):
        probe.unpack(item)


def four_or_error(item):
    """What the interpreter makes of `w, x, y, z = item`."""
    try:
        w, x, y, z = item
        return w, x, y, z
    except Exception as e:
        return type(e), str(e)


def failing_after_one():
    yield 1
    raise KeyError("k")


@pytest.mark.parametrize("make", [
    lambda: (1, 2, 3, 4), lambda: [1, 2, 3, 4], lambda: iter("abcd"), lambda: range(4),
    lambda: (1, 2, 3), lambda: [1, 2, 3, 4, 5], lambda: iter("abcde"), lambda: None, lambda: failing_after_one(),
], ids=["tuple", "list", "iterator", "range", "short", "long list", "long iterator", "none", "failing"])
def test_unpack_four_as_the_interpreter_unpacks(probe, make):
    try:
        got = probe.unpack_four(make())
    except Exception as e:
        got = type(e), str(e)
    assert got == four_or_error(make())


def python_finally(body, cleanup):
    try:
        return body()
    finally:
        cleanup()


@pytest.mark.parametrize("body_raises", [False, True])
@pytest.mark.parametrize("cleanup_raises", [False, True])
def test_finally_runs_the_cleanup_as_python_does(probe, body_raises, cleanup_raises):
    outcomes = []
    for run in (python_finally, probe.run_finally):
        calls = []

        def body():
            calls.append("body")
            if body_raises:
                raise ValueError("body")
            return "result"

        def cleanup():
            # Python code runs as usual meanwhile: no exception is pending.
            try:
                raise KeyError("inner")
            except KeyError:
                calls.append("cleanup")
            if cleanup_raises:
                raise OSError("cleanup")

        try:
            outcome = run(body, cleanup)
        except Exception as e:
            outcome = (type(e), str(e), traceback.extract_tb(e.__traceback__)[-1].name)
        outcomes.append((calls, outcome))
    assert outcomes[1] == outcomes[0]


class Manager:
    def __init__(self, swallow):
        self.swallow, self.seen = swallow, []

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc):
        self.seen.append(exc)
        return self.swallow


def python_with(manager, body):
    with manager as entered:
        return body(entered)


@pytest.mark.parametrize("body_raises, swallow", [(False, False), (True, False), (True, True)])
def test_within_enters_and_exits_as_a_with_statement(probe, body_raises, swallow):
    outcomes = []
    for run in (python_with, probe.run_within):
        manager, error = Manager(swallow), ValueError("body")

        def body(entered):
            if body_raises:
                raise error
            return entered

        try:
            outcome = run(manager, body)
        except ValueError as e:
            outcome = "raised" if e is error else e
        (exc_type, value, tb), = manager.seen
        outcomes.append((outcome, exc_type, value is error, tb is (value.__traceback__ if value else None)))
    assert outcomes[1] == outcomes[0]


@pytest.mark.parametrize("cls, raised, suppressed", [
    (OSError, FileNotFoundError, True), (OSError, ValueError, False),
    (None, ValueError, True), (None, KeyboardInterrupt, False),
])
def test_suppress_takes_only_its_class(probe, cls, raised, suppressed):
    def body():
        raise raised("x")
    assert probe.run_suppressed(cls, lambda: None) is True
    if suppressed:
        assert probe.run_suppressed(cls, body) is False
    else:
        with pytest.raises(raised):
            probe.run_suppressed(cls, body)


def test_an_exception_set_aside_goes_on_unless_the_cleanup_raises_its_own(probe):
    error, seen = ValueError("body"), []

    def body():
        raise error

    def cleanup():
        try:
            raise KeyError("inner")
        except KeyError as e:
            seen.append(e)

    with pytest.raises(ValueError) as caught:
        probe.set_aside(body, cleanup)
    assert caught.value is error and len(seen) == 1
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "body"

    def failing_cleanup():
        raise OSError("cleanup")
    with pytest.raises(OSError, match="^cleanup$"):
        probe.set_aside(body, failing_cleanup)


def test_only_ordinary_exceptions_are_caught(probe):
    assert probe.catch_ordinary(lambda: 1 / 0) == "caught ZeroDivisionError: division by zero"
    for exc in (KeyboardInterrupt, SystemExit, GeneratorExit):
        def boom(exc=exc):
            raise exc()
        with pytest.raises(exc):
            probe.catch_ordinary(boom)


def test_handling_sets_and_restores_the_handled_exception(probe):
    exc = ValueError("v")
    assert probe.while_handling(lambda: sys.exc_info()[1], exc) is exc
    assert sys.exc_info() == (None, None, None)


def test_result_check(probe):
    assert probe.result_check("s") == "s"
    assert probe.result_check(None, True) is None
    with pytest.raises(TypeError, match=r"^Expected str, got int$"):
        probe.result_check(5)
    with pytest.raises(TypeError, match=r"^Expected str, got NoneType$"):
        probe.result_check(None)


def test_lock_is_released_when_the_body_raises(probe):
    lock = threading.Lock()
    assert probe.under_lock(lock, lambda: lock.locked()) is True
    with pytest.raises(ZeroDivisionError):
        probe.under_lock(lock, lambda: 1 / 0)
    assert not lock.locked()


def test_one_line_logging(probe, caplog):
    with caplog.at_level(logging.WARNING):
        probe.log_line(logging.getLogger("kit-probe"), "x")
    assert [r.getMessage() for r in caplog.records] == ["probe x - 7"]


def test_module_state_keeps_interned_objects(probe):
    assert probe.state_name() == "probe_name" and probe.state_name() is sys.intern("probe_name")
    assert probe.state_unfilled() is True


def test_module_state_keeps_plain_numbers_beside_its_slots(probe):
    first = probe.state_count()
    # The collector visits the slots and passes over the numbers.
    assert sys.intern("probe_name") in gc.get_referents(probe)
    gc.collect()
    assert probe.state_count() == first + 1


def test_attributes_and_methods_by_state_name(probe):
    class Target:
        def probe_name(self, *args):
            return ("called",) + args

    obj, callee = type("Holder", (), {})(), Target()
    assert probe.state_attr(obj, 5, callee) == (None, 5, ("called",), ("called", 5))
    assert obj.probe_name == 5
    lock = threading.Lock()
    assert probe.under_state_lock(lock, lock.locked) is True
    with pytest.raises(ZeroDivisionError):
        probe.under_state_lock(lock, lambda: 1 / 0)
    assert not lock.locked()


def test_positional_only_parameters(probe):
    assert probe.positional(1) == (1, 1, "fit")
    assert probe.positional(1, size=2, mode="fill") == (1, 2, "fill")
    assert str(inspect.signature(probe.positional)) == "(image, /, size=1, *, mode='fit')"
    with pytest.raises(TypeError, match=r"^positional\(\) got some positional-only arguments passed as keyword "
                                        r"arguments: 'image'$"):
        probe.positional(image=1)
    with pytest.raises(TypeError, match=r"^positional\(\) missing 1 required positional argument: 'image'$"):
        probe.positional()


@pytest.mark.parametrize("kind, message", [
    ("swapped", "two() binds the parameter 'x' to a local named 'y'"),
    ("three locals", "two() binds the local 'z' but declares no parameter for it"),
    ("one local", "two() declares the parameter 'y' but binds no local to it"),
    ("wrong suffix", "two() binds the parameter 'x' to a local named 'y_arg'"),
    ("method", "Misbound.pair() binds the parameter 'self' to a local named 'y'"),
    ("static method", "Misbound.pair() binds the parameter 'z' to a local named 'x'"),
])
def test_locals_that_do_not_match_the_declaration_are_refused_as_the_function_is_made(probe, kind, message):
    with pytest.raises(SystemError) as e:
        probe.make_misbound(kind)
    assert str(e.value) == message


def test_a_local_named_with_the_arg_suffix_binds_its_parameter(probe):
    two = probe.make_misbound("suffixed")
    assert two(1, 2) == two(y=2, x=1) == (1, 2)


def test_a_module_whose_body_binds_the_wrong_names_does_not_load(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        with pytest.raises(SystemError, match=r"^scale\(\) binds the parameter 'image' to a local named 'factor'$"):
            importlib.import_module("_kit_probe_misbound")
    finally:
        sys.path.remove(str(probe_dir))


@pytest.mark.parametrize("kind, error, message", [
    ("runtime", RuntimeError, "^probe runtime error$"),
    ("memory", MemoryError, "^$"),
    ("other", SystemError, "^unknown C\\+\\+ exception in a kit function$"),
])
def test_cpp_exceptions_become_python_errors(probe, kind, error, message):
    with pytest.raises(error, match=message):
        probe.throw_cpp(kind)
    assert probe.throw_cpp("none") is None


def test_calls_mix_converted_and_borrowed_values(probe):
    obj = object()
    assert probe.call_mixed(lambda *a, **k: (a, k), obj) == ((1, "two", obj, 4.5, None), {"x": obj, "y": True})


def test_method_names_are_told_apart_by_text_not_by_address(probe):
    class Target:
        def first(self, v, end):
            return "first " + v + end

        def second(self, v, end):
            return "second " + v + end

    names = ["first", "second", "first", "second"]
    assert probe.call_methods(Target(), names, "x") == [n + " x!" for n in names]


class Shown(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("x, y, expected", [
    ("a", 1, "<a|é1ü>"),
    ("日本", "語", "<日本|é語ü>"),
    ("\U0001f600", None, "<\U0001f600|éNoneü>"),
    (Shown("hidden"), 2.5, "<shown|é2.5ü>"),
    ("", "", "<|éü>"),
])
def test_concat_joins_texts_of_every_width(probe, x, y, expected):
    assert probe.join(x, y) == expected


# One function type for the whole package, with what users do with built-in functions.
def kit_functions(probe):
    return [probe.echo, probe.Probe.describe, probe.Probe.twice, probe.Worker.run, utils.gen_redis_key_local,
            Wendro.put]


def test_one_function_type_for_every_module(probe):
    assert {type(f) for f in kit_functions(probe)} == {mirn_sdk._kit.function}
    assert type(probe.Probe.__dict__["twice"].__func__) is mirn_sdk._kit.function
    assert repr(Wendro.put).startswith("<function Wendro.put at 0x")


def test_functions_pickle_by_qualified_name_and_copy_as_themselves(probe):
    for f in kit_functions(probe):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(f, protocol)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_functions_and_their_bound_methods_take_weak_references(probe):
    obj, q = probe.Probe(), Wendro(2)
    methods = [weakref.WeakMethod(obj.describe), weakref.WeakMethod(q.put)]
    assert methods[0]() == obj.describe and methods[1]() == q.put
    methods[1]()(5)
    assert q.get_nowait() == 5
    del obj, q
    assert [m() for m in methods] == [None, None]
    assert weakref.ref(probe.echo)() is probe.echo


EXIT_PROGRAM = """
import queue, socket, sys, threading, time
sys.path.insert(0, {path!r})
import _kit_probe as k
q = queue.Queue()
a, b = socket.socketpair()
targets = [
    lambda: k.block_get(q),
    lambda: k.block_recv(a),
    lambda: k.block_sleep(30),
    lambda: k.call_repeatedly(lambda: k.block_sleep(0.0005)),
    lambda: k.call_repeatedly(lambda: k.call_method(q, "put", 1)),
    lambda: k.call_repeatedly(lambda: k.block_get(q)),
]
for t in targets:
    threading.Thread(target=t, daemon=True).start()
for _ in range(3):
    k.Worker(lambda: k.call_repeatedly(lambda: k.block_sleep(0.0003))).start()
time.sleep(0.05)
"""


def test_daemon_threads_inside_kit_calls_at_interpreter_exit(probe_dir):
    code = EXIT_PROGRAM.format(path=str(probe_dir))
    for run in range(20):
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert (run, proc.returncode, proc.stderr) == (run, 0, "")


# A user's atexit hook registered before the kit loaded runs after the kit's own
# hook: there the kit still releases locks and references as at any other time.
LATE_HOOK_PROGRAM = """
import atexit, sys, threading
lock = threading.Lock()
def late():
    for _ in range(3):
        k.under_lock(lock, lambda: None)
    print("released" if not lock.locked() else "held")
atexit.register(late)
sys.path.insert(0, {path!r})
import _kit_probe as k
"""


def test_kit_calls_in_atexit_hooks_after_the_kits_own(probe_dir):
    proc = subprocess.run([sys.executable, "-c", LATE_HOOK_PROGRAM.format(path=str(probe_dir))],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "released\n", "")


def test_socket_probe_reads(probe):
    a, b = socket.socketpair()
    with a, b:
        b.sendall(b"z")
        assert probe.block_recv(a) == b"z"


# Imports each extension in a sub-interpreter on its own: its packages stand there as bare
# modules, so no package entry file imports the others first.
SUBINTERPRETER_PROGRAM = """
import array, importlib, sys, types
lines = ["array: loaded"]
sys.path.insert(0, {probe_dir!r})
for package, where in {packages!r}:
    bare = types.ModuleType(package)
    bare.__path__ = [where]
    sys.modules[package] = bare
for name in {names!r}:
    try:
        importlib.import_module(name)
        lines.append(name + ": loaded")
    except ImportError as e:
        lines.append(name + ": ImportError: " + str(e))
result = "\\n".join(lines)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="modules can refuse sub-interpreters from Python 3.12 on")
def test_every_module_refuses_a_sub_interpreter(probe):
    package = Path(mirn_sdk._kit.__file__).parent
    names = [probe.__name__] + sorted(
        ".".join(("mirn_sdk",) + p.relative_to(package).parts[:-1] + (p.name.split(".")[0],))
        for p in package.rglob("*.so"))
    assert len(names) > 15
    packages = sorted({".".join(("mirn_sdk",) + d.relative_to(package).parts): str(d)
                       for d in [package] + [p.parent for p in package.rglob("*.so")]}.items())
    program = SUBINTERPRETER_PROGRAM.format(probe_dir=str(Path(probe.__file__).parent), packages=packages,
                                            names=names)
    lines = probe.in_subinterpreter(program).split("\n")
    assert lines == ["array: loaded"] + [f"{name}: ImportError: module {name} does not support loading in "
                                         "subinterpreters" for name in names]
