"""A small line chart drawn with OpenCV, which the kit needs anyway, so the
example adds no plotting library to a node's image."""
import math

import cv2
import numpy as np

WHITE, BLACK, GRID = (255, 255, 255), (40, 40, 40), (225, 225, 225)
COLOURS = [(200, 90, 20), (30, 140, 255), (60, 170, 60), (160, 60, 180), (40, 40, 200), (120, 120, 120)]
FONT = cv2.FONT_HERSHEY_SIMPLEX


def _nice_top(value):
    """A round axis top at or above value."""
    if value <= 0:
        return 1.0
    step = 10 ** math.floor(math.log10(value))
    for m in (1, 2, 2.5, 5, 10):
        if m * step >= value:
            return m * step
    return 10 * step


def panel(image, box, title, series, x_max, y_label):
    """One panel: series is a list of (name, [(x, y), ...]); box is (left, top, width, height) in pixels."""
    left, top, width, height = box
    cv2.putText(image, title, (left, top - 12), FONT, 0.6, BLACK, 1, cv2.LINE_AA)
    ys = [y for _, points in series for _, y in points]
    y_max = _nice_top(max(ys) * 1.1 if ys else 1.0)
    x_max = x_max or 1.0
    for i in range(5):
        y = top + height - int(height * i / 4)
        cv2.line(image, (left, y), (left + width, y), GRID, 1)
        cv2.putText(image, f"{y_max * i / 4:g}", (left - 50, y + 5), FONT, 0.45, BLACK, 1, cv2.LINE_AA)
    for i in range(int(x_max) + 1):
        if x_max > 12 and i % max(1, int(x_max / 10)):
            continue
        x = left + int(width * i / x_max)
        cv2.line(image, (x, top + height), (x, top + height + 5), BLACK, 1)
        cv2.putText(image, str(i), (x - 5, top + height + 22), FONT, 0.45, BLACK, 1, cv2.LINE_AA)
    cv2.rectangle(image, (left, top), (left + width, top + height), BLACK, 1)
    cv2.putText(image, y_label, (left + 5, top + 18), FONT, 0.45, BLACK, 1, cv2.LINE_AA)
    for n, (name, points) in enumerate(series):
        colour = COLOURS[n % len(COLOURS)]
        pixels = np.array([(left + int(width * min(x, x_max) / x_max),
                            top + height - int(height * min(y, y_max) / y_max)) for x, y in points], np.int32)
        if len(pixels) > 1:
            cv2.polylines(image, [pixels], False, colour, 2, cv2.LINE_AA)
        elif len(pixels) == 1:
            cv2.circle(image, tuple(int(v) for v in pixels[0]), 3, colour, -1)
        if len(series) > 1:
            lx, ly = left + width - 230, top + 20 + 20 * n
            cv2.line(image, (lx, ly - 5), (lx + 25, ly - 5), colour, 2)
            cv2.putText(image, name, (lx + 32, ly), FONT, 0.45, BLACK, 1, cv2.LINE_AA)


def run_chart(path, latency, fps, seconds):
    """Per-frame latency (ms) and each node's frame rate over the run, as a PNG at path."""
    image = np.full((620, 900, 3), WHITE, np.uint8)
    panel(image, (70, 40, 800, 220), "latency per frame, feed write to view (ms)", [("latency", latency)], seconds,
          "ms")
    panel(image, (70, 340, 800, 220), "frame rate per node (fps, from the status records)", fps, seconds, "fps")
    cv2.putText(image, "seconds since the first frame", (360, 605), FONT, 0.5, BLACK, 1, cv2.LINE_AA)
    return cv2.imwrite(str(path), image)
