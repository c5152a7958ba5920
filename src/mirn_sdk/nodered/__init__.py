"""Node-RED flow client."""
from importlib import import_module as _import_module

# Re-exports load their module on first use, so each module imports on its own.
_EXPORTS = {"MirnFlow": (".flow", "FlowAPIWrapper")}
__all__ = list(_EXPORTS)


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    module, attr = _EXPORTS[name]
    value = getattr(_import_module(module, __name__), attr)
    globals()[name] = value
    return value
