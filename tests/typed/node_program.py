"""A node program that mypy checks against the kit's stubs (tests/test_stubs.py):
each call types as a node author writes it, assert_type says what the checker
believes, and each line the kit refuses at run time carries the ignore of the
error mypy gives it, so a stub that lets it through fails the check
(--warn-unused-ignores). Never run: it only has to type-check."""
import collections
from typing import Any, Deque, Dict, List, Optional, Tuple, Union

import numpy as np
from typing_extensions import assert_type

from mirn_sdk.detection.object import Detection, filter_iou_threshold, filter_labels
from mirn_sdk.detection.plurn import non_max_suppression_cv, non_max_suppression_cv_per_class
from mirn_sdk.mqtt.quontal import Quontal
from mirn_sdk.nodered import MirnFlow
from mirn_sdk.redis import MirnRedis, clear_stream_redis_keys
from mirn_sdk.redis.mirn_data import MirnData
from mirn_sdk.redis.utils import gen_redis_key_local
from mirn_sdk.roi.drusket import Drusket
from mirn_sdk.status import get_bleem
from mirn_sdk.structures.wendro import Wendro


def envelopes(redis: MirnRedis, data: MirnData, frame: np.ndarray, key: str) -> None:
    envelope = data.create_mirn_data(result=[], frame=frame)
    assert_type(envelope, Dict[str, Any])
    envelope["meta"]["seq"] = 1
    redis.write_mirn_data(envelope, key, ttl=60)
    redis.write_mirn_data(None, key)
    assert_type(data.create_mirn_data(0, frame=frame), Optional[str])
    redis.write_mirn_data(key, envelope)  # type: ignore[arg-type]

    payload = redis.read_mirn_data(key)
    data.parse_mirn_data(payload)  # type: ignore[arg-type]
    if isinstance(payload, dict):
        parsed = data.parse_mirn_data(payload)
        assert_type(parsed, Dict[str, Any])
    assert_type(data.parse_mirn_data(b'{"meta": {}}'), Dict[str, Any])
    assert_type(data.parse_mirn_data(b"aGk=", version=0), Optional[np.ndarray])
    data.meta.update_source({"frame_id": 7})


def suppression(frame_sz: Tuple[int, int]) -> List[Detection]:
    int_boxes = [[0, 0, 10, 10], [1, 1, 10, 10]]
    float_boxes = [[0.0, 0.0, 0.1, 0.1]]
    scores = [0.9, 0.8]
    assert_type(non_max_suppression_cv(int_boxes, scores), List[int])
    non_max_suppression_cv(float_boxes, [1], 0.5, 0.4)
    non_max_suppression_cv([(0, 0, 10, 10)], scores)
    non_max_suppression_cv([np.array([0, 0, 10, 10])], scores)
    non_max_suppression_cv_per_class(int_boxes, scores, [0, 1])
    non_max_suppression_cv_per_class(float_boxes, scores, ["person", "car"])
    non_max_suppression_cv(tuple(int_boxes), scores)  # type: ignore[arg-type]
    non_max_suppression_cv(np.array(int_boxes), scores)  # type: ignore[arg-type]
    non_max_suppression_cv_per_class(int_boxes, scores, (0, 1))  # type: ignore[arg-type]

    detections = [Detection(tlwh=np.array([10, 20, 30, 40]), score=0.9, label="person", frame_sz=frame_sz),
                  Detection(tlwh=[0.1, 0.2, 0.3, 0.4], class_id=1)]
    Detection(tlwh=[0, 0, 1, 1], label=3)  # type: ignore[arg-type]
    assert_type(filter_labels(detections, labels_to_detect=["person"]), List[Detection])
    return filter_iou_threshold(detections, img_sz=frame_sz)


def zones(detections: List[Detection], records: List[Dict[str, Any]]) -> None:
    drusket = Drusket(records, frame_sz=(1280, 720))
    Drusket(polygons=[{"points": [], "include": True, "roi_id": 1, "label": "all"}])
    kept = drusket.filter_in_roi(detections, frame_sz=[1280, 720])
    assert_type(kept, List[Detection])
    for detection in kept:
        assert_type(detection.roi_id, List[Union[int, str]])


class Frame:
    seq: int


def queue_of_frames(frame: Frame) -> Optional[Frame]:
    frames: Wendro[Frame] = Wendro(30)
    frames.put(frame)
    batch = frames.drain_fast(10)
    assert_type(batch, List[Frame])
    assert_type(frames.drain_fast(10, dest_factory=collections.deque), Deque[Frame])
    assert_type(frames.get(timeout=0.2), Frame)
    Wendro("30")  # type: ignore[arg-type]
    arrays: Wendro[np.ndarray] = Wendro(batch_size=2)
    arrays.put(np.zeros((2, 2)))
    return batch[-1] if batch else None


def place_and_status(redis: MirnRedis) -> Optional[str]:
    flow = MirnFlow(port=1881)
    place = flow.parse_flow()
    if place is None:
        return None
    node = place["cur_node"]
    key = gen_redis_key_local(node["id"], 0)
    assert_type(clear_stream_redis_keys(redis, flow, node, key), bool)

    status = get_bleem(node_name="typed node")
    status.log_interval = 5
    status.start()
    status.update_status_info({"fps": 12.5, "frames": 3}, 0)
    status.error("camera 1 lost")
    status.stop()
    get_bleem(node_id=42)  # type: ignore[arg-type]

    topics: List[str] = ["mirn_debug_" + key]
    client = Quontal("127.0.0.1", subscribe_topics=topics)
    client.publish("node/status", '{"ok": true}')
    client.stop()
    return key
