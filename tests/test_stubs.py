"""Every module ships a stub, and every function and method in it exists at run
time with the same parameter names."""
import ast
import importlib
import inspect
from pathlib import Path

import pytest

import mirn_sdk

PACKAGE = Path(mirn_sdk.__file__).parent
SOURCES = Path(__file__).resolve().parents[1] / "src" / "mirn_sdk"
MODULES = sorted(p.relative_to(SOURCES).with_suffix("") for p in SOURCES.rglob("*.cpp"))


def stub_functions(tree):
    """(dotted name, parameter names) of every def in a stub, methods included."""
    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                a = node.args
                names = [x.arg for x in a.posonlyargs + a.args]
                names += [a.vararg.arg] if a.vararg else []
                names += [x.arg for x in a.kwonlyargs]
                names += [a.kwarg.arg] if a.kwarg else []
                yield prefix + node.name, names
    return list(walk(tree.body, ""))


def test_every_module_is_built():
    assert MODULES, "no module sources found"


@pytest.mark.parametrize("rel", MODULES, ids=[str(m) for m in MODULES])
def test_stub_matches_module(rel):
    name = "mirn_sdk." + ".".join(rel.parts)
    module = importlib.import_module(name)
    # Installed, the stub lies beside the module; in an editable install, in the package sources.
    beside = Path(module.__file__).with_name(rel.name + ".pyi")
    stub = beside if beside.exists() else PACKAGE.joinpath(*rel.parts).with_suffix(".pyi")
    assert stub.exists(), f"{stub.name} is not installed beside {name}"
    for dotted, params in stub_functions(ast.parse(stub.read_text())):
        obj = module
        for part in dotted.split("."):
            obj = getattr(obj, part, None)
            assert obj is not None, f"{name}.{dotted} is in the stub but not in the module"
        actual = list(inspect.signature(obj).parameters)
        assert actual == params, f"{name}.{dotted}: stub {params}, module {actual}"
