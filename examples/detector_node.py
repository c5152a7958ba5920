"""A detector node: fetches its model, finds the shapes of each frame and
writes them as detection records in its own envelope.

    NODE_ID=2d8b4f1a6c9e3b70 NODE_TYPE=shape-detector python examples/detector_node.py [--debug-memory]

Its record in the flow names its model key ("model_key"); the model comes
through the kit's download path: the model-URL service at SERVER_HOST, asked
with the device token of MIRN_TOKEN_FILE, hands out a signed link, the
archive is fetched and extracted under MIRN_MODEL_DIR, and its type is
checked. The "model" holds the shape classes' colours and the score and
overlap thresholds. A reader thread takes each new upstream envelope and
hands it to the worker through a rolling queue that keeps the newest frames;
the worker finds candidate boxes at two scales, thins them with the per-class
non-maximum suppression and writes the survivors. With --debug-memory the
worker runs the kit's memory diagnostics every few seconds and prints their
report lines.
"""
import argparse
import logging
import os
import queue
import threading
import time
import xml.etree.ElementTree as ET

import cv2
import numpy as np

from mirn_sdk.constants import MODEL_TYPE
from mirn_sdk.detection.object import Detection
from mirn_sdk.detection.plurn import non_max_suppression_cv_per_class
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.structures.wendro import Wendro
from node_env import (FrameInput, Meter, emit, finish, input_key, note, output_key, place_in_flow, redis_client,
                      status_reporter, stop_requested, upstream_of)

MEMORY_CHECK_SECONDS = 2.0


class Model:
    """The shape classes and thresholds of an extracted model directory."""

    def __init__(self, model_dir):
        net = ET.parse(os.path.join(model_dir, "shapes.xml")).getroot()
        with open(os.path.join(model_dir, "shapes.bin"), "rb") as f:
            colours = np.frombuffer(f.read(), np.uint8).reshape(-1, 3)
        thresholds = net.find("thresholds")
        self.score_threshold = float(thresholds.get("score"))
        self.iou_threshold = float(thresholds.get("iou"))
        self.classes = []
        for c in net.find("classes"):
            colour = colours[int(c.get("id"))].astype(int)
            tol = int(c.get("tolerance"))
            self.classes.append((int(c.get("id")), c.get("name"), np.clip(colour - tol, 0, 255).astype(np.uint8),
                                 np.clip(colour + tol, 0, 255).astype(np.uint8), int(c.get("min_area"))))


def fetch_model(record):
    """The model directory through the kit's download path and its type, or (None, reason)."""
    try:
        from mirn_sdk.model.fetch import check_model_type, download_detection_model
    except ImportError:
        return None, None, "mirn_sdk.model.fetch is not in this build"
    key = record.get("model_key")
    if not key:
        return None, None, "its record in the flow names no model_key"
    model_dir = download_detection_model(model_id=key)
    if model_dir is None:
        return None, None, f"the model {key} could not be downloaded"
    model_type = check_model_type(model_dir=model_dir)
    if model_type != MODEL_TYPE.OPENVINO:
        return model_dir, model_type, f"the model in {model_dir} is of type {model_type}, not {MODEL_TYPE.OPENVINO}"
    return model_dir, model_type, None


def candidates(frame, model):
    """Candidate boxes in pixels, their scores and classes: each blob found at full and at half resolution."""
    boxes, scores, class_ids = [], [], []
    half = cv2.resize(frame, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA)
    for image, scale in ((frame, 1.0), (half, 2.0)):
        for class_id, _, lower, upper, min_area in model.classes:
            mask = cv2.inRange(image, lower, upper)
            contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            for contour in contours:
                area = cv2.contourArea(contour) * scale * scale
                if area < min_area:
                    continue
                x, y, w, h = cv2.boundingRect(contour)
                # How solid the blob is: a shape hidden in part by another one scores lower.
                hull = cv2.contourArea(cv2.convexHull(contour)) * scale * scale
                boxes.append([x * scale, y * scale, w * scale, h * scale])
                scores.append(min(1.0, 0.5 + 0.5 * area / hull) if hull else 0.5)
                class_ids.append(class_id)
    return boxes, scores, class_ids


def detect(frame, model):
    boxes, scores, class_ids = candidates(frame, model)
    keep = non_max_suppression_cv_per_class(boxes, scores, class_ids, model.score_threshold, model.iou_threshold)
    height, width = frame.shape[:2]
    names = {c[0]: c[1] for c in model.classes}
    detections = [Detection(tlwh=boxes[i], score=scores[i], label=names[class_ids[i]], class_id=class_ids[i],
                            frame_sz=[width, height]) for i in keep]
    return detections, len(boxes)


class EmitHandler(logging.Handler):
    """Hands the memory report lines to the runner."""

    def emit(self, record):
        emit("memory", line=record.getMessage())


def memory_manager(enabled):
    if not enabled:
        return None
    from mirn_sdk.debug import FlanxManager

    logger = logging.getLogger("example.detector.memory")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(EmitHandler())
    return FlanxManager(limit=5, logger=logger, debug=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--debug-memory", action="store_true", help="run the memory diagnostics in the worker")
    args = parser.parse_args()
    stopping = stop_requested()

    flow, place = place_in_flow()
    node = place["cur_node"]
    upstream, port = upstream_of(place)
    model_dir, model_type, problem = fetch_model(node)
    if problem:
        note(f"model: {problem}; the detector finds nothing")
        model = None
    else:
        model = Model(model_dir)
    redis = redis_client()
    reporter = status_reporter(node)
    reader_data = MirnData(feed_idx=0, cur_node=node, src_node=upstream, src_port=port)
    frames = FrameInput(redis, input_key(upstream, port), reader_data)
    memory = memory_manager(args.debug_memory)
    key = output_key(node)

    handover = Wendro(batch_size=2)
    received = [0]

    def read():
        """Reader thread: parses each new envelope and queues it; a full queue drops its oldest frame."""
        while not stopping.is_set():
            new = frames.next()
            if new is not None:
                received[0] += 1
                handover.put(new)

    reader = threading.Thread(target=read, name="reader", daemon=True)
    reader.start()
    emit("ready", model_dir=model_dir, model_type=model_type)

    meter = Meter(reporter, candidates=0, detections=0)
    writer_data = MirnData(feed_idx=0, cur_node=node, src_node=upstream, src_port=port)
    total_candidates = total_detections = 0
    next_memory_check = time.monotonic()
    while not stopping.is_set():
        try:
            items = [handover.get(timeout=0.2)]
        except queue.Empty:
            meter.tick()
            continue
        items += handover.drain_fast(max_items=8)
        seq, parsed = items[-1]  # the newest; older ones in the queue are skipped
        frame = parsed["frame"]
        detections, found = detect(frame, model) if model else ([], 0)
        total_candidates += found
        total_detections += len(detections)
        writer_data.meta.update_source(parsed["meta"]["source"])
        envelope = writer_data.create_mirn_data(result=[d.to_dict() for d in detections], frame=frame,
                                                ext_info=meter.out_info(parsed["meta"].get("feed_ts")))
        redis.write_mirn_data(envelope, key, ttl=60)
        meter.frame(seq, candidates=total_candidates, detections=total_detections)
        if memory and time.monotonic() >= next_memory_check:
            memory.tracemalloc_check()
            next_memory_check = time.monotonic() + MEMORY_CHECK_SECONDS
    reader.join(1.0)
    frames.close()
    if memory:
        memory.stop()
    finish(reporter)
    emit("done", node=node["id"], key=key, received=received[0], processed=meter.frames, fps=meter.mean_fps,
         skipped=meter.skipped, candidates=total_candidates, detections=total_detections, model_dir=model_dir,
         model_type=model_type)


if __name__ == "__main__":
    main()
