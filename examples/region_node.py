"""A region-filter node: keeps the detections whose centre lies in its zones
and tags each with the zones that hold it.

    NODE_ID=7f2e9c4b1a6d3e58 NODE_TYPE=region-filter python examples/region_node.py

Its zones are the "rois" of its record in the flow: polygons in coordinates
normalised to the frame, each an include or an exclude zone, as a region
node upstream would hand them over. A detection inside an include zone and
not inside the part of it that an exclude zone covers is kept, tagged with
the ids and labels of its zones; the others leave in meta["outside"], so
that the view can still draw them.
"""
import argparse
import copy

from mirn_sdk.detection.object import Detection
from mirn_sdk.redis.mirn_data import MirnData
from node_env import (FrameInput, Meter, emit, finish, input_key, note, output_key, place_in_flow, redis_client,
                      status_reporter, stop_requested, upstream_of)


def region_filter(zones):
    """The filter of the node's zones: detections in, the kept ones tagged out; everything passes without it."""
    try:
        from mirn_sdk.roi.drusket import Drusket
    except ImportError:
        note("filter: mirn_sdk.roi.drusket is not in this build, so every detection passes untagged")
        return lambda detections, frame_sz: detections
    # The filter turns the records' points into arrays: it gets its own copy, the flow's record stays as served.
    drusket = Drusket(polygons=copy.deepcopy(zones))
    return lambda detections, frame_sz: drusket.filter_in_roi(detections, frame_sz=frame_sz)


def identity(detection):
    return detection.label, tuple(detection.tlwh), detection.score


def main():
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    stopping = stop_requested()

    flow, place = place_in_flow()
    node = place["cur_node"]
    upstream, port = upstream_of(place)
    zones = node.get("rois") or []
    keep = region_filter(zones)
    redis = redis_client()
    reporter = status_reporter(node)
    data = MirnData(feed_idx=0, cur_node=node, src_node=upstream, src_port=port)
    frames = FrameInput(redis, input_key(upstream, port), data)
    key = output_key(node)
    emit("ready", zones=[{"roi_id": z.get("roi_id"), "label": z.get("label"), "include": bool(z.get("include"))}
                         for z in zones])

    meter = Meter(reporter, kept=0, outside=0)
    kept_total = outside_total = 0
    while not stopping.is_set():
        new = frames.next()
        if new is None:
            meter.tick()
            continue
        seq, parsed = new
        frame = parsed["frame"]
        height, width = frame.shape[:2]
        detections = [Detection(det=d) for d in parsed["result"] or []]
        kept = keep(detections, [width, height])
        # The filter hands back tagged copies: what it kept is known by its box, label and score.
        kept_keys = {identity(k) for k in kept}
        outside = [d.to_dict() for d in detections if identity(d) not in kept_keys]
        kept_total += len(kept)
        outside_total += len(outside)
        envelope = data.create_mirn_data(result=[d.to_dict() for d in kept], frame=frame,
                                         ext_info=meter.out_info(parsed["meta"].get("feed_ts"), outside=outside))
        redis.write_mirn_data(envelope, key, ttl=60)
        meter.frame(seq, kept=kept_total, outside=outside_total)
    frames.close()
    finish(reporter)
    emit("done", node=node["id"], key=key, processed=meter.frames, fps=meter.mean_fps, skipped=meter.skipped,
         kept=kept_total, outside=outside_total)


if __name__ == "__main__":
    main()
