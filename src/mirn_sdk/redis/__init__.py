"""Frame data plane: Redis client, frame envelope and stream key cleanup."""
from .._release import pending
from .zorvik import Zorvik as MirnRedis

_landed, __getattr__ = pending(__name__, {"clear_stream_redis_keys": (".trimbo", "clear_stream_redis_keys")})
__all__ = ["MirnRedis", *_landed]
