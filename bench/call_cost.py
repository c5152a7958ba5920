"""The cost of calling a kit function against the same function written in Python.

Run: scripts/bench.sh call_cost [--rounds N]
Each round times every kit function and its plain-Python equivalent one after
the other, and the plain one a second time: the ratio kit/plain is the kit's
cost (below 1: the kit is faster), plain/plain is the machine's noise band.
"""
import argparse
import os
import statistics
import sys
import timeit

# OpenBLAS (numpy, under OpenCV) would otherwise keep threads spinning beside the timed loop.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mirn_sdk.constants.variables import PREFIX  # noqa: E402
from mirn_sdk.redis import utils  # noqa: E402
from mirn_sdk.structures.wendro import Wendro  # noqa: E402
from wendro import PyRolling  # noqa: E402  (the pure-Python rolling queue of bench/wendro.py)


def gen_redis_key_local(node_id, port):
    return f"redis_{node_id}_{port}"


def gen_redis_key_status(node_id):
    return f"{PREFIX.REDIS.STATUS}_{node_id}"


def queue_pair(cls):
    q = cls(64)
    for i in range(64):
        q.put(i)
    return q


def cases():
    """(what, kit statement, plain statement, namespace); both statements do the same."""
    wendro, rolling = queue_pair(Wendro), queue_pair(PyRolling)
    ns = {"kit_local": utils.gen_redis_key_local, "py_local": gen_redis_key_local,
          "kit_status": utils.gen_redis_key_status, "py_status": gen_redis_key_status,
          "kit_q": wendro, "py_q": rolling}
    return [
        ("gen_redis_key_local(node, port)", "kit_local('node-1', 3)", "py_local('node-1', 3)", ns),
        ("gen_redis_key_local(node_id=, port=)", "kit_local(node_id='node-1', port=3)",
         "py_local(node_id='node-1', port=3)", ns),
        ("gen_redis_key_status(node) (a module global)", "kit_status('node-1')", "py_status('node-1')", ns),
        ("Wendro.put into a full queue (method)", "kit_q.put(1)", "py_q.put(1)", ns),
        ("Wendro.drain_fast(0, adjust_unfinished=False)", "kit_q.drain_fast(0, adjust_unfinished=False)",
         "py_q.drain_fast(0, adjust_unfinished=False)", ns),
    ]


def per_call(stmt, ns, number):
    return timeit.Timer(stmt, globals=ns).timeit(number) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--number", type=int, default=200_000)
    opts = parser.parse_args()
    print(f"Python {sys.version.split()[0]}, {opts.rounds} rounds of {opts.number} calls; "
          "ratio = kit time / plain-Python time (median, and p10-p90 over the rounds)")
    worst = 0.0
    for what, kit_stmt, plain_stmt, ns in cases():
        kit_t, plain_t, ratios, noise = [], [], [], []
        for _ in range(opts.rounds):
            k = per_call(kit_stmt, ns, opts.number)
            p = per_call(plain_stmt, ns, opts.number)
            p2 = per_call(plain_stmt, ns, opts.number)
            kit_t.append(k)
            plain_t.append(p)
            ratios.append(k / p)
            noise.append(p2 / p)
        q = statistics.quantiles(ratios, n=10)
        nq = statistics.quantiles(noise, n=10)
        ratio = statistics.median(ratios)
        worst = max(worst, ratio)
        print(f"  {what}:\n    kit {statistics.median(kit_t) * 1e9:6.0f} ns, plain {statistics.median(plain_t) * 1e9:6.0f} ns,"
              f" ratio {ratio:.3f} (p10-p90 {q[0]:.3f}-{q[-1]:.3f});"
              f" noise {statistics.median(noise):.3f} ({nq[0]:.3f}-{nq[-1]:.3f})")
    print(f"worst median ratio {worst:.3f} (target: at most 1)")


if __name__ == "__main__":
    main()
