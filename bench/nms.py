"""Non-maximum suppression: the kit against OpenCV called directly and against plain Python.

    .venv-3.9/bin/python bench/nms.py

Global: kit non_max_suppression_cv on the caller's lists against cv2.dnn.NMSBoxes on inputs built
beforehand, (a) in the form the kit's conversion corresponds to (one float32 array per box, a list of
floats) and (a') in the fastest form the library takes (one (n, 4) float64 array). Per class: kit
non_max_suppression_cv_per_class against (b) the obvious Python code that converts the inputs and loops
over the classes, and (b') the same with NumPy doing the conversion and grouping. A ratio is the kit's
time divided by the other's: below 1 the kit is faster.
"""
import math
import random
import timeit

import cv2
import numpy as np

from mirn_sdk.detection.plurn import non_max_suppression_cv, non_max_suppression_cv_per_class

ST, IT = 0.5, 0.5


def python_per_class(boxes, scores, class_ids):
    kept = []
    for cls in set(class_ids):
        idx = [i for i, c in enumerate(class_ids) if c == cls]
        result = cv2.dnn.NMSBoxes([np.array(boxes[i], dtype=np.float32) for i in idx],
                                  [float(scores[i]) for i in idx], ST, IT)
        kept.extend(idx[j] for j in np.array(result).flatten().tolist())
    return kept


def numpy_per_class(boxes, scores, class_ids):
    b = np.asarray(boxes, dtype=np.float32).astype(np.float64)
    s = np.asarray(scores, dtype=np.float32)
    c = np.asarray(class_ids)
    kept = []
    for cls in np.unique(c):
        idx = np.flatnonzero(c == cls)
        result = cv2.dnn.NMSBoxes(b[idx], s[idx], ST, IT)
        if len(result):
            kept.extend(idx[np.asarray(result).flatten()].tolist())
    return kept


def make_case(n, dense, classes, seed=1):
    rng = random.Random(seed)
    span = 200.0 if dense else 400.0 * math.sqrt(n)
    boxes = [[rng.uniform(0, span), rng.uniform(0, span), rng.uniform(20, 60), rng.uniform(20, 60)]
             for _ in range(n)]
    scores = [rng.random() for _ in range(n)]
    class_ids = [rng.randrange(classes) for _ in range(n)]
    return boxes, scores, class_ids


def best(fn, budget=0.4):
    fn()
    once = timeit.timeit(fn, number=1)
    number = max(1, int(budget / 5 / max(once, 1e-9)))
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    print(f"OpenCV {cv2.__version__}, NumPy {np.__version__}; times in ms; ratio = kit / other")
    print(f"{'boxes':>6} {'layout':>6} | {'kit':>8} {'(a)':>8} {'kit/(a)':>7} {'(a`)':>8} {'kit/(a`)':>8} | "
          f"{'classes':>7} {'kit':>8} {'(b)':>8} {'kit/(b)':>7} {'(b`)':>8} {'kit/(b`)':>8}")
    for n in (100, 1000, 10000):
        for dense in (True, False):
            boxes, scores, _ = make_case(n, dense, 1)
            listed = [np.array(b, dtype=np.float32) for b in boxes]
            floats = [float(s) for s in scores]
            rows = np.array(boxes, dtype=np.float32).astype(np.float64)
            s32 = np.array(scores, dtype=np.float32)
            kit = best(lambda: non_max_suppression_cv(boxes, scores, ST, IT))
            lib = best(lambda: cv2.dnn.NMSBoxes(listed, floats, ST, IT))
            fast = best(lambda: cv2.dnn.NMSBoxes(rows, s32, ST, IT))
            layout = "dense" if dense else "sparse"
            head = f"{n:>6} {layout:>6} | {kit * 1e3:8.3f} {lib * 1e3:8.3f} {kit / lib:7.2f} " \
                   f"{fast * 1e3:8.3f} {kit / fast:8.2f} |"
            for classes in (1, 80):
                boxes, scores, class_ids = make_case(n, dense, classes)
                assert sorted(non_max_suppression_cv_per_class(boxes, scores, class_ids, ST, IT)) == \
                    sorted(python_per_class(boxes, scores, class_ids))
                kit_pc = best(lambda: non_max_suppression_cv_per_class(boxes, scores, class_ids, ST, IT))
                py = best(lambda: python_per_class(boxes, scores, class_ids))
                vec = best(lambda: numpy_per_class(boxes, scores, class_ids))
                print(f"{head} {classes:>7} {kit_pc * 1e3:8.3f} {py * 1e3:8.3f} {kit_pc / py:7.2f} "
                      f"{vec * 1e3:8.3f} {kit_pc / vec:8.2f}")
                head = " " * (len(head) - 1) + "|"


if __name__ == "__main__":
    main()
