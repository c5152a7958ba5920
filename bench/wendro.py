"""Rolling queue: Wendro against queue.Queue, a pure-Python rolling queue and collections.deque(maxlen=N).

Run: .venv-3.9/bin/python bench/wendro.py
Prints the time per operation of each side and the ratios (higher is better for Wendro).
"""
import collections
import queue
import sys
import time

from mirn_sdk.structures.wendro import Wendro

CAPACITY = 1000
PUTS = 200_000
ROUNDS = 7
DRAIN_ROUNDS = 3
DRAIN_CYCLES = 500


class PyRolling(queue.Queue):
    """The same rolling queue, written in Python."""

    def __init__(self, batch_size, debug=False):
        super().__init__(maxsize=batch_size)
        self.debug = debug

    def put(self, item, block=True, timeout=None):
        with self.mutex:
            if self._qsize() == self.maxsize:
                if self.debug:
                    self.logger.warning("Throwing away element")
                self._get()
                self.unfinished_tasks = max(self.unfinished_tasks - 1, 0)
            self._put(item)
            self.unfinished_tasks += 1
            self.not_empty.notify()

    def drain_fast(self, max_items, *, dest_factory=list, adjust_unfinished=True):
        with self.mutex:
            store = self.queue
            items = [store.popleft() for _ in range(max(0, min(max_items, len(store))))]
            result = items if dest_factory is list else dest_factory(items)
            if adjust_unfinished and self.unfinished_tasks and items:
                self.unfinished_tasks = max(self.unfinished_tasks - len(items), 0)
                if not self.unfinished_tasks:
                    self.all_tasks_done.notify_all()
            return result


def timed_puts(put):
    start = time.perf_counter()
    for i in range(PUTS):
        put(i)
    return (time.perf_counter() - start) / PUTS


def full_queue(make):
    q = make(CAPACITY)
    for i in range(CAPACITY):
        q.put(i)
    return q


def full_deque():
    return collections.deque(range(CAPACITY), maxlen=CAPACITY)


def best_of(sides, rounds=ROUNDS):
    """The best time of each side over the rounds, the sides taking turns so that noise hits all alike."""
    times = {name: float("inf") for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            times[name] = min(times[name], run())
    return times


def queue_drop_oldest(q):
    """What a plain queue.Queue needs to drop the oldest item by hand."""
    get, put = q.get_nowait, q.put_nowait

    def put_dropping(item):
        try:
            put(item)
        except queue.Full:
            get()
            put(item)
    return put_dropping


def by_drain(q):
    return q.drain_fast(CAPACITY)


def by_get_nowait(q):
    out = []
    get = q.get_nowait
    try:
        while True:
            out.append(get())
    except queue.Empty:
        pass
    return out


def drains(make, take):
    """Seconds spent taking every item out of a full queue, DRAIN_CYCLES times; the refills are not timed."""
    q = make(CAPACITY)
    total = 0.0
    for _ in range(DRAIN_CYCLES):
        for i in range(CAPACITY):
            q.put(i)
        start = time.perf_counter()
        take(q)
        total += time.perf_counter() - start
    return total / DRAIN_CYCLES


def cycles(make, take):
    """Seconds of DRAIN_CYCLES cycles of taking every item out and refilling by CAPACITY puts."""
    q = full_queue(make)
    start = time.perf_counter()
    for _ in range(DRAIN_CYCLES):
        take(q)
        for i in range(CAPACITY):
            q.put(i)
    return time.perf_counter() - start


def report(title, times):
    print(title)
    for name, seconds in times.items():
        print(f"  {name:<46}{seconds * 1e9:12.0f} ns")


def main():
    print(f"Python {sys.version.split()[0]}, best of {ROUNDS} rounds ({DRAIN_ROUNDS} for the drains)")
    full = best_of({
        "Wendro.put": lambda: timed_puts(full_queue(Wendro).put),
        "pure-Python rolling queue put": lambda: timed_puts(full_queue(PyRolling).put),
        "queue.Queue put_nowait, get_nowait on Full": lambda: timed_puts(queue_drop_oldest(full_queue(queue.Queue))),
        "deque(maxlen=N).append (no lock, reference)": lambda: timed_puts(full_deque().append),
        "pure-Python rolling queue put, again (noise)": lambda: timed_puts(full_queue(PyRolling).put),
    })
    report("put into a full queue (drops the oldest):", full)
    non_full = best_of({
        "Wendro.put": lambda: timed_puts(Wendro(PUTS + 1).put),
        "pure-Python rolling queue put": lambda: timed_puts(PyRolling(PUTS + 1).put),
        "queue.Queue.put": lambda: timed_puts(queue.Queue(PUTS + 1).put),
    })
    report("put into a non-full queue:", non_full)
    drain = best_of({
        f"Wendro.drain_fast({CAPACITY})": lambda: drains(Wendro, by_drain),
        f"{CAPACITY} x Wendro.get_nowait": lambda: drains(Wendro, by_get_nowait),
        f"pure-Python drain_fast({CAPACITY})": lambda: drains(PyRolling, by_drain),
        f"{CAPACITY} x queue.Queue.get_nowait": lambda: drains(queue.Queue, by_get_nowait),
    }, DRAIN_ROUNDS)
    report(f"taking {CAPACITY} items out of a full queue:", drain)
    cycle = best_of({"drain_fast": lambda: cycles(Wendro, by_drain),
                     "get_nowait": lambda: cycles(Wendro, by_get_nowait)}, DRAIN_ROUNDS)

    (w_full, p_full, q_full, d_full, p_again), (w_put, p_put, q_put) = full.values(), non_full.values()
    w_drain, w_gets, p_drain, _ = drain.values()
    print("ratios (the other side's time / Wendro's time):")
    print(f"  put, full queue:     {p_full / w_full:6.2f}x the pure-Python put (target 2), "
          f"{q_full / w_full:.2f}x queue.Queue by hand, deque append {d_full / w_full:.2f}x")
    print(f"  noise band: pure-Python put / the same measured again {p_full / p_again:.2f}")
    print(f"  put, non-full queue: {p_put / w_put:6.2f}x the pure-Python put (target 2), "
          f"{q_put / w_put:.2f}x queue.Queue.put")
    print(f"  drain_fast({CAPACITY}):     {p_drain / w_drain:6.2f}x the pure-Python drain_fast (target 4), "
          f"{w_gets / w_drain:.2f}x {CAPACITY} get_nowait calls")
    print(f"  {DRAIN_CYCLES} drain-and-refill cycles: get_nowait cycles / drain_fast cycles = "
          f"{cycle['get_nowait'] / cycle['drain_fast']:.2f} (must stay above 0.8)")


if __name__ == "__main__":
    main()
