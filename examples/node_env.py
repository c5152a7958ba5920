"""What a node program takes from its container's environment: its place in
the flow that Node-RED serves and its Redis client.

NODE_ID and NODE_TYPE name the node; NODE_RED_HOST (read by the kit) and
NODE_RED_PORT (default 1880) the Node-RED server; REDIS_HOST (default
localhost) and REDIS_PORT (default 6379) the Redis server.
"""
import os
import sys

from mirn_sdk.constants import NODE_ID, NODE_TYPE
from mirn_sdk.nodered import MirnFlow
from mirn_sdk.redis import MirnRedis

REDIS_HOST = os.environ.get("REDIS_HOST", "localhost")
REDIS_PORT = int(os.environ.get("REDIS_PORT", "6379"))


def place_in_flow():
    """parse_flow's answer for this node: its own record, its neighbours and its video feed."""
    if not NODE_ID:
        sys.exit("NODE_ID is not set")
    try:
        place = MirnFlow(port=int(os.environ.get("NODE_RED_PORT", "1880"))).parse_flow()
    except KeyError as e:
        sys.exit(f"the flow has no node {e}")
    if place is None:
        sys.exit(f"could not load the flow or find node {NODE_ID} of type {NODE_TYPE!r} in it")
    return place


def redis_client():
    return MirnRedis(thread=True, host=REDIS_HOST, port=REDIS_PORT)
