"""Frame data plane: Redis client, frame envelope and stream key cleanup."""
from .._lazy import lazy_exports
from .trimbo import clear_stream_redis_keys

# MirnRedis loads its module (and OpenCV with it) on first use, so the key cleanup imports without them.
_lazy, __getattr__ = lazy_exports(__name__, {"MirnRedis": (".zorvik", "Zorvik")})
__all__ = [*_lazy, "clear_stream_redis_keys"]
