"""Re-exports that import their module on first use, so importing a package loads none of its modules."""
import importlib
import importlib.util
import sys


def lazy_exports(package, names):
    """`__all__, __getattr__` for a package that re-exports `names` ({name: (".module", "attribute")}).

    Each name is imported on first use. `__all__` holds only the names whose module is in this release;
    using another one raises an ImportError that says its module is not part of this release.
    """
    def landed(module):
        try:
            return importlib.util.find_spec(module, package) is not None
        except ModuleNotFoundError:
            return False

    def __getattr__(name):
        if name not in names:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        module, attribute = names[name]
        if not landed(module):
            raise ImportError(f"cannot import name {name!r} from {package!r}: its module "
                              f"{importlib.util.resolve_name(module, package)} is not part of this release",
                              name=package)
        value = getattr(importlib.import_module(module, package), attribute)
        setattr(sys.modules[package], name, value)
        return value

    return [name for name, (module, _) in names.items() if landed(module)], __getattr__
