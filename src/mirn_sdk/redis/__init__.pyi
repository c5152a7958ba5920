from .trimbo import clear_stream_redis_keys
from .zorvik import Zorvik as MirnRedis

__all__ = ["MirnRedis", "clear_stream_redis_keys"]
