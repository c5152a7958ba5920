"""Frame data plane: Redis client, frame envelope and stream key cleanup."""
from importlib import import_module as _import_module

from .trimbo import clear_stream_redis_keys

# Re-exports load their module on first use, so each module imports on its own.
_EXPORTS = {"MirnRedis": (".zorvik", "Zorvik")}
__all__ = [*_EXPORTS, "clear_stream_redis_keys"]


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, attr = _EXPORTS[name]
    value = getattr(_import_module(module, __name__), attr)
    globals()[name] = value
    return value
