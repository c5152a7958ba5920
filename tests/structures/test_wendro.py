"""The rolling queue: a bounded first-in-first-out queue that keeps the newest items."""
import inspect
import logging
import math
import queue
import sys
import threading
import time
from unittest import mock

import pytest

from conftest import UNREADABLE_CONDITIONS, run_python, unreadable_condition, wait_until
from mirn_sdk.logging import get_logger
from mirn_sdk.structures import wendro
from mirn_sdk.structures.wendro import Wendro

DROP = "Throwing away element"


def filled(capacity, items, **kwargs):
    q = Wendro(capacity, **kwargs)
    for item in items:
        q.put(item)
    return q


def take_all(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def in_thread(target, *args):
    """Runs target in a thread and returns the thread once it has ended (or after 10 s)."""
    t = threading.Thread(target=target, args=args, daemon=True)
    t.start()
    t.join(10)
    return t


# --- the class ---------------------------------------------------------------------------

def test_is_a_real_queue_subclass_with_its_state_in_the_instance_dict():
    assert issubclass(Wendro, queue.Queue) and Wendro.__mro__[1] is queue.Queue
    assert Wendro.__module__ == "mirn_sdk.structures.wendro"
    marker = []
    q = Wendro(4, debug=marker)
    # The base's own attributes in its order (3.13 adds is_shutdown), then debug.
    base = ["maxsize", "queue", "mutex", "not_empty", "not_full", "all_tasks_done", "unfinished_tasks"]
    base += ["is_shutdown"] if sys.version_info >= (3, 13) else []
    assert list(vars(q)) == base + ["debug"]
    assert (q.maxsize, q.unfinished_tasks) == (4, 0) and q.debug is marker
    assert q.empty() and q.qsize() == 0 and not hasattr(q, "logger")
    assert q.not_empty._lock is q.mutex and q.all_tasks_done._lock is q.mutex
    assert wendro.queue is queue and wendro.get_logger is get_logger


def test_documentation():
    doc = Wendro.drain_fast.__doc__
    for phrase in ("max_items", "internal mutex", "get_nowait()", "once instead of once per item",
                   "adjust_unfinished", "join()"):
        assert phrase in doc
    assert "oldest" in Wendro.__doc__ and "without waiting" in Wendro.put.__doc__
    sig = inspect.signature(Wendro.drain_fast)
    assert sig.parameters["dest_factory"].default is list
    assert sig.parameters["dest_factory"].kind is inspect.Parameter.KEYWORD_ONLY
    with pytest.raises(TypeError):
        Wendro(3).drain_fast(3, list)


# --- put keeps the newest items --------------------------------------------------------

@pytest.mark.parametrize("capacity, items, kept", [
    (3, [1, 2, 3, 4], [2, 3, 4]),
    (3, range(10), [7, 8, 9]),
    (4, range(10), [6, 7, 8, 9]),
    (1, range(5), [4]),
    (5, range(5), [0, 1, 2, 3, 4]),
    (5, [1, 2, 3], [1, 2, 3]),
    (5, [42], [42]),
])
def test_put_drops_the_oldest_when_full(capacity, items, kept):
    q = filled(capacity, items)
    assert q.qsize() == len(kept) and not q.empty()
    assert take_all(q) == kept
    with pytest.raises(queue.Empty):
        q.get_nowait()
    assert q.empty()


def test_put_stores_the_object_itself_and_never_waits():
    item = ["mutable"]
    q = filled(2, [1, 2])
    assert q.put(item, block=True, timeout=5) is None
    q.put_nowait(3)
    q.put(4, False, 0.0)
    assert q.qsize() == 2 and q.queue[0] == 3 and q.get_nowait() == 3
    q = filled(1, [item])
    assert q.get_nowait() is item


def test_new_queue_is_empty_and_get_nowait_fails_at_once():
    assert Wendro(4).empty()
    with pytest.raises(queue.Empty):
        Wendro(3).get_nowait()
    with pytest.raises(queue.Empty):
        Wendro(3).get(timeout=0.01)


def test_same_items_leave_the_same_way_by_drain_and_by_get():
    values = [(i * 7919) % 1001 for i in range(20)]
    a, b = filled(10, values), filled(10, values)
    assert a.drain_fast(10) == take_all(b) == values[-10:]


# --- drain_fast ---------------------------------------------------------------------------

@pytest.mark.parametrize("capacity, items, max_items, taken, left", [
    (5, [10, 20, 30], 10, [10, 20, 30], 0),
    (5, [1, 2, 3, 4, 5], 3, [1, 2, 3], 2),
    (10, range(10), 10, list(range(10)), 0),
    (5, [], 10, [], 0),
    (5, [1, 2, 3], 0, [], 3),
    (5, [1, 2, 3], -1, [], 3),
    (5, [1, 2, 3], -(2 ** 80), [], 3),
    (5, [1, 2, 3], 2 ** 80, [1, 2, 3], 0),
    (5, [1, 2, 3], 2.9, [1, 2], 1),
    (5, [1, 2, 3], True, [1], 2),
])
def test_drain_fast_takes_the_oldest(capacity, items, max_items, taken, left):
    q = filled(capacity, items)
    before = q.unfinished_tasks
    result = q.drain_fast(max_items)
    assert type(result) is list and result == taken
    assert q.qsize() == left and take_all(q) == list(items)[len(taken):]
    assert q.unfinished_tasks == before - len(taken)


def test_dest_factory():
    assert filled(5, [1, 2, 3]).drain_fast(3, dest_factory=tuple) == (1, 2, 3)
    seen = []

    def keep(items):
        seen.append(items)
        return items

    result = filled(5, [1, 2]).drain_fast(max_items=5, dest_factory=keep)
    assert result is seen[0] and type(result) is list and result == [1, 2]

    class Listish(list):
        pass

    assert type(filled(5, [1]).drain_fast(1, dest_factory=Listish)) is Listish
    assert filled(5, []).drain_fast(3, dest_factory=frozenset) == frozenset()


def fails(items):
    raise RuntimeError("no room")


def empties_then_fails(items):
    items.clear()
    raise RuntimeError("no room")


@pytest.mark.parametrize("factory", [fails, empties_then_fails])
def test_failing_dest_factory_puts_the_items_back(factory):
    q = filled(5, [1, 2, 3, 4])
    q.task_done()
    with pytest.raises(RuntimeError, match="no room"):
        q.drain_fast(3, dest_factory=factory)
    assert list(q.queue) == [1, 2, 3, 4] and q.unfinished_tasks == 3 and not q.mutex.locked()
    assert q.drain_fast(10) == [1, 2, 3, 4] and q.unfinished_tasks == 0


# --- the count of unfinished tasks and join() --------------------------------------------

def test_drain_lowers_the_count_by_what_it_moves():
    q = filled(5, [1, 2, 3])
    assert q.unfinished_tasks == 3
    q.drain_fast(2)
    assert q.unfinished_tasks == 1
    q = filled(5, [1, 2])
    q.drain_fast(10)
    assert q.unfinished_tasks == 0
    q = filled(5, [1, 2, 3])
    q.drain_fast(2, adjust_unfinished=False)
    assert q.unfinished_tasks == 3
    q.drain_fast(1, adjust_unfinished=[])
    assert q.unfinished_tasks == 3
    q.task_done()
    q.task_done()
    q.task_done()
    with pytest.raises(ValueError):
        q.task_done()


def test_count_never_goes_below_zero():
    q = filled(5, [1, 2, 3])
    q.task_done()
    q.task_done()
    assert q.drain_fast(3) == [1, 2, 3] and q.unfinished_tasks == 0
    q = filled(5, [1, 2])
    q.unfinished_tasks = 0
    q.drain_fast(2)
    assert q.unfinished_tasks == 0
    q = filled(2, [1, 2])
    q.unfinished_tasks = 0
    q.put(3)
    assert q.unfinished_tasks == 1 and list(q.queue) == [2, 3]


def test_a_drop_takes_the_item_off_the_count_so_join_returns():
    q = filled(3, range(10))
    assert q.unfinished_tasks == 3
    done = []

    def consume():
        for _ in range(3):
            done.append(q.get())
            q.task_done()

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    assert not in_thread(q.join).is_alive()
    consumer.join(5)
    assert done == [7, 8, 9] and q.unfinished_tasks == 0


def test_drain_to_zero_wakes_every_join_waiter():
    q = filled(10, range(5))
    waiters = [threading.Thread(target=q.join, daemon=True) for _ in range(3)]
    for t in waiters:
        t.start()
    wait_until(lambda: len(q.all_tasks_done._waiters) == 3, what="three join() waiters")
    q.drain_fast(2)
    assert all(t.is_alive() for t in waiters)
    q.drain_fast(10)
    for t in waiters:
        t.join(5)
    assert not any(t.is_alive() for t in waiters)


def test_put_wakes_a_blocked_get():
    q = Wendro(3)
    got = []
    t = threading.Thread(target=lambda: got.append(q.get(timeout=10)), daemon=True)
    t.start()
    wait_until(lambda: len(q.not_empty._waiters) == 1, what="a get() waiter")
    q.put("hello")
    t.join(5)
    assert got == ["hello"] and q.unfinished_tasks == 1


def test_huge_capacity_and_counts():
    q = filled(2 ** 70, range(5))
    assert q.maxsize == 2 ** 70 and q.qsize() == 5
    q.unfinished_tasks = 2 ** 70
    q.put(5)
    assert q.unfinished_tasks == 2 ** 70 + 1
    assert q.drain_fast(2 ** 64) == list(range(6)) and q.unfinished_tasks == 2 ** 70 - 5
    assert Wendro(1e20).maxsize == 10 ** 20


# --- argument checks ---------------------------------------------------------------------

@pytest.mark.parametrize("batch_size, capacity", [(2.9, 2), (True, 1), (3, 3), (7.99, 7)])
def test_batch_size_is_cut_to_an_integer(batch_size, capacity):
    q = Wendro(batch_size)
    assert q.maxsize == capacity and type(q.maxsize) is int


@pytest.mark.parametrize("batch_size, error, message", [
    ("3", TypeError, "Argument 'batch_size' has incorrect type (expected int, got str)"),
    (None, TypeError, "Argument 'batch_size' has incorrect type (expected int, got NoneType)"),
    ([3], TypeError, "Argument 'batch_size' has incorrect type (expected int, got list)"),
    (math.nan, ValueError, "cannot convert float NaN to integer"),
    (math.inf, OverflowError, "cannot convert float infinity to integer"),
    (0, ValueError, "batch_size must be at least 1, got 0"),
    (0.5, ValueError, "batch_size must be at least 1, got 0"),
    (-3, ValueError, "batch_size must be at least 1, got -3"),
])
def test_bad_batch_size(batch_size, error, message):
    with pytest.raises(error) as e:
        Wendro(batch_size)
    assert str(e.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda q: q.put(1, timeout="5"), "Argument 'timeout' has incorrect type (expected float, got str)"),
    (lambda q: q.put(1, True, [1]), "Argument 'timeout' has incorrect type (expected float, got list)"),
    (lambda q: q.drain_fast("3"), "Argument 'max_items' has incorrect type (expected int, got str)"),
    (lambda q: q.drain_fast(None), "Argument 'max_items' has incorrect type (expected int, got NoneType)"),
])
def test_bad_arguments_fail_before_the_lock_is_taken(call, message):
    q = filled(2, [1, 2])
    errors = []

    def attempt():
        try:
            call(q)
        except TypeError as e:
            errors.append(str(e))

    with q.mutex:
        assert not in_thread(attempt).is_alive()
    assert errors == [message]
    assert list(q.queue) == [1, 2] and q.unfinished_tasks == 2


def test_block_takes_its_truth_value_and_timeout_any_real():
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("undecidable")

    q = filled(2, [1, 2])
    with pytest.raises(RuntimeError, match="undecidable"):
        q.put(3, block=NoTruth())
    assert list(q.queue) == [1, 2]
    q.put(3, block=[], timeout=True)
    q.put(4, block="yes", timeout=-1)
    assert list(q.queue) == [3, 4]


# --- debug warnings ------------------------------------------------------------------------

def test_debug_logs_one_warning_per_drop(caplog):
    with caplog.at_level(logging.DEBUG, logger="RQ: "):
        q = filled(2, range(5), debug=True)
        filled(2, range(5), debug=False)
        filled(2, range(2), debug=True)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [("RQ: ", logging.WARNING, DROP)] * 3
    assert q.logger is get_logger("RQ: ") is Wendro(1, debug=1).logger


def test_logger_calls_and_the_warning_comes_before_the_drop():
    logger = mock.Mock()
    q = None

    def warning(text):
        assert list(q.queue) == [0, 1]
        assert q.mutex.locked()

    logger.warning.side_effect = warning
    with mock.patch.object(wendro, "get_logger", return_value=logger) as factory:
        Wendro(2)
        factory.assert_not_called()
        q = filled(2, [0, 1], debug="yes")
        factory.assert_called_once_with("RQ: ")
        q.put(2)
    logger.warning.assert_called_once_with(DROP)
    assert list(q.queue) == [1, 2]


def test_failing_warning_leaves_the_queue_unchanged():
    logger = mock.Mock()
    logger.warning.side_effect = OSError("disk full")
    q = filled(2, [0, 1])
    q.debug, q.logger = True, logger
    with pytest.raises(OSError, match="disk full"):
        q.put(2)
    assert list(q.queue) == [0, 1] and q.unfinished_tasks == 2 and not q.mutex.locked()
    q.debug = False
    q.put(2)
    assert list(q.queue) == [1, 2]


def test_failing_get_logger_leaves_the_constructor():
    with mock.patch.object(wendro, "get_logger", side_effect=RuntimeError("no logging")):
        with pytest.raises(RuntimeError, match="no logging"):
            Wendro(3, debug=True)


def test_debug_turned_on_later_makes_the_logger_at_the_first_drop(caplog):
    q = filled(1, [0])
    q.debug = True
    assert not hasattr(q, "logger")
    with caplog.at_level(logging.WARNING, logger="RQ: "):
        q.put(1)
        q.put(2)
    assert q.logger is get_logger("RQ: ")
    assert [r.getMessage() for r in caplog.records] == [DROP, DROP] and list(q.queue) == [2]


# --- subclasses and overrides --------------------------------------------------------------

class Recording(Wendro):
    def __init__(self, batch_size, debug=False):
        self.calls = []
        super().__init__(batch_size, debug)

    def _qsize(self):
        self.calls.append("_qsize")
        return super()._qsize()

    def _get(self):
        self.calls.append("_get")
        return super()._get()

    def _put(self, item):
        self.calls.append("_put")
        super()._put(item * 10)


def test_put_goes_through_the_overridden_store_operations():
    q = Recording(2)
    q.put(1)
    q.put(2)
    q.calls.clear()
    q.put(3)
    assert q.calls == ["_qsize", "_get", "_put"] and list(q.queue) == [20, 30]
    assert q.unfinished_tasks == 2
    q.calls.clear()
    assert q.drain_fast(5) == [20, 30] and q.calls == []


def test_overrides_on_the_instance_and_on_the_base_are_honoured():
    q = Wendro(2)
    q._put = lambda item: q.queue.append(("instance", item))
    q.put(1)
    del q._put
    q.put(2)
    assert list(q.queue) == [("instance", 1), 2]
    with mock.patch.object(queue.Queue, "_qsize", return_value=2):
        q.put(3)
    assert list(q.queue) == [2, 3]
    with mock.patch.object(Wendro, "_get", return_value=None) as get:
        q.put(4)
    get.assert_called_once_with()
    assert list(q.queue) == [2, 3, 4]


# queue.Queue patched before this module loaded: the patch is what the base's methods are.
PATCHED_BEFORE_LOAD = """
import queue
seen = []
original = getattr(queue.Queue, {name!r})
def recorded(self, *args):
    seen.append({name!r})
    return original(self, *args)
setattr(queue.Queue, {name!r}, recorded)
from mirn_sdk.structures.wendro import Wendro
q = Wendro(1)
q.put(1)
q.put(2)
print(bool(seen), list(q.queue))
"""


@pytest.mark.parametrize("name", ["_qsize", "_get", "_put"])
def test_store_operations_patched_before_the_module_loads_are_called(name):
    proc = run_python(PATCHED_BEFORE_LOAD.format(name=name))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True [2]\n", "")


@pytest.mark.parametrize("change", UNREADABLE_CONDITIONS)
def test_put_notifies_a_condition_whose_waiters_it_cannot_read(change):
    q = Wendro(3)
    calls = unreadable_condition(q, change)
    q.put(1)
    q.put(2)
    assert calls == [1, 1] and list(q.queue) == [1, 2]


def test_a_subclass_may_keep_another_store():
    class Newest(Wendro):
        def _init(self, maxsize):
            self.queue = []

        def _get(self):
            return self.queue.pop(0)

    q = Newest(2)
    for i in range(4):
        q.put(i)
    assert q.queue == [2, 3] and q.get_nowait() == 2


def test_cooperative_constructors():
    seen = []

    class Base(queue.Queue):
        def __init__(self, maxsize=0):
            seen.append(maxsize)
            super().__init__(maxsize)

    class Both(Wendro, Base):
        pass

    q = Both(2.5)
    assert seen == [2] and q.maxsize == 2
    q.put(1)
    q.put(2)
    q.put(3)
    assert take_all(q) == [2, 3]


def test_properties_of_a_subclass_are_honoured():
    class Capped(Wendro):
        @property
        def maxsize(self):
            return 2

        @maxsize.setter
        def maxsize(self, value):
            pass

    q = Capped(10)
    for i in range(5):
        q.put(i)
    assert list(q.queue) == [3, 4]


# --- threads -----------------------------------------------------------------------------

def test_concurrent_producers_never_exceed_the_capacity():
    q = Wendro(100)
    errors = []

    def produce(start):
        try:
            for i in range(start, start + 50):
                q.put(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=produce, args=(s,)) for s in (0, 50, 100, 150)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert q.qsize() == 100 and q.unfinished_tasks == 100
    items = take_all(q)
    assert len(set(items)) == 100 and all(0 <= i < 200 for i in items)


def test_producers_and_a_draining_consumer():
    q = Wendro(50)
    stop = threading.Event()
    collected = []

    def produce(start):
        for i in range(start, start + 500):
            q.put(i)
            time.sleep(0)

    def consume():
        while not (stop.is_set() and q.empty()):
            collected.extend(q.drain_fast(10))

    consumer = threading.Thread(target=consume)
    producers = [threading.Thread(target=produce, args=(s,)) for s in (0, 1000, 2000)]
    consumer.start()
    for t in producers:
        t.start()
    for t in producers:
        t.join(20)
    stop.set()
    consumer.join(20)
    assert not consumer.is_alive() and not any(t.is_alive() for t in producers)
    assert collected and len(set(collected)) == len(collected)
    for start in (0, 1000, 2000):
        mine = [i for i in collected if start <= i < start + 500]
        assert mine == sorted(mine)
    assert q.empty() and q.unfinished_tasks == 0
