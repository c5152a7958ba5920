"""Every module and every re-exporting package ships a stub that says what a type
checker needs: each function and method with the run time's parameter names,
kinds and defaults, and no name of the run time left out (mypy's stubtest); and
node programs type-check against the stubs as their authors write them (mypy over
examples/ and tests/typed/)."""
import ast
import importlib
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import mirn_sdk

PACKAGE = Path(mirn_sdk.__file__).parent
ROOT = Path(__file__).resolve().parents[1]
SOURCES = ROOT / "src" / "mirn_sdk"
MODULES = sorted(p.relative_to(SOURCES).with_suffix("") for p in SOURCES.rglob("*.cpp"))
PACKAGES = sorted(p.parent.relative_to(SOURCES) for p in SOURCES.rglob("__init__.py"))
ALLOWLIST = ROOT / "ci" / "stubtest-allowlist.txt"
CONFIG = ROOT / "pyproject.toml"

KINDS = {
    "posonlyargs": inspect.Parameter.POSITIONAL_ONLY,
    "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "vararg": inspect.Parameter.VAR_POSITIONAL,
    "kwonlyargs": inspect.Parameter.KEYWORD_ONLY,
    "kwarg": inspect.Parameter.VAR_KEYWORD,
}
NO_DEFAULT = inspect.Parameter.empty


class _AnyDefault:
    """A default the stub leaves open (`= ...`)."""

    def __repr__(self):
        return "..."


ANY_DEFAULT = _AnyDefault()


def import_name(rel):
    return ".".join(("mirn_sdk",) + rel.parts)


def installed_stub(module, rel, stub_name):
    # Installed, the stub lies beside the module; in an editable install, in the package sources.
    beside = Path(module.__file__).with_name(stub_name)
    return beside if beside.exists() else PACKAGE.joinpath(*rel.parts, stub_name)


def stub_default(node):
    if node is None:
        return NO_DEFAULT
    try:
        value = ast.literal_eval(node)
    except ValueError:
        return ANY_DEFAULT
    return ANY_DEFAULT if value is Ellipsis else value


def stub_signature(args):
    """A stub's def as an inspect.Signature, annotations left out."""
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    params = [(a.arg, KINDS["posonlyargs" if i < len(args.posonlyargs) else "args"], stub_default(d))
              for i, (a, d) in enumerate(zip(positional, defaults))]
    if args.vararg:
        params.append((args.vararg.arg, KINDS["vararg"], NO_DEFAULT))
    params += [(a.arg, KINDS["kwonlyargs"], stub_default(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, KINDS["kwarg"], NO_DEFAULT))
    return inspect.Signature([inspect.Parameter(n, k, default=d) for n, k, d in params])


def stub_functions(tree):
    """(dotted name, signatures) of every def in a stub, methods included: one signature, or one per overload."""
    found = {}

    def walk(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef):
                walk(node.body, prefix + node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                found.setdefault(prefix + node.name, []).append(stub_signature(node.args))
    walk(tree.body, "")
    return list(found.items())


def runtime_signature(obj, stub):
    """The run time's signature, annotations left out, and its defaults where the stub leaves them open."""
    left_open = {p.name for p in stub.parameters.values() if p.default is ANY_DEFAULT}
    return inspect.Signature([
        p.replace(annotation=p.empty, default=ANY_DEFAULT if p.name in left_open and p.default is not p.empty
                  else p.default)
        for p in inspect.signature(obj).parameters.values()])


def with_runtime_defaults(overload, runtime):
    """An overload's signature with the run time's default put where the overload requires the parameter."""
    defaults = {p.name: p.default for p in runtime.parameters.values()}
    return overload.replace(parameters=[
        p.replace(default=defaults.get(p.name, p.empty)) if p.default is p.empty else p
        for p in overload.parameters.values()])


def assert_signatures_match(name, obj, signatures):
    """A stub's one signature is the run time's as written. Each overload has the run time's names and kinds
    and its defaults, except that it may require a parameter (the one its result type follows); every
    default is given by one overload at least, so that the call that leaves it out is typed."""
    if len(signatures) == 1:
        actual = runtime_signature(obj, signatures[0])
        # Compared as written, so that kinds differ by their "/" and "*" and a default of 1 is not True.
        assert str(actual) == str(signatures[0]), f"{name}: stub {signatures[0]}, module {actual}"
        return
    runtime = inspect.signature(obj)
    for overload in signatures:
        filled = with_runtime_defaults(overload, runtime)
        actual = runtime_signature(obj, filled)
        assert str(actual) == str(filled), f"{name}: overload {overload}, module {actual}"
    given = {p.name for o in signatures for p in o.parameters.values() if p.default is not p.empty}
    missing = [p.name for p in runtime.parameters.values() if p.default is not p.empty and p.name not in given]
    assert not missing, f"{name}: no overload gives the default of {missing}"


def test_every_module_is_built():
    assert MODULES, "no module sources found"


def test_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("rel", MODULES, ids=[str(m) for m in MODULES])
def test_stub_matches_module(rel):
    name = import_name(rel)
    module = importlib.import_module(name)
    stub = installed_stub(module, rel.parent, rel.name + ".pyi")
    assert stub.exists(), f"{stub.name} is not installed beside {name}"
    for dotted, signatures in stub_functions(ast.parse(stub.read_text())):
        obj = module
        for part in dotted.split("."):
            obj = getattr(obj, part, None)
            assert obj is not None, f"{name}.{dotted} is in the stub but not in the module"
        assert_signatures_match(f"{name}.{dotted}", obj, signatures)


@pytest.mark.parametrize("rel", PACKAGES, ids=[str(p) or "mirn_sdk" for p in PACKAGES])
def test_package_exports_import_and_are_typed(rel):
    name = import_name(rel)
    package = importlib.import_module(name)
    exported = getattr(package, "__all__", [])
    namespace = {}
    exec(f"from {name} import *", namespace)
    assert set(exported) <= set(namespace)
    if exported:
        assert installed_stub(package, rel, "__init__.pyi").exists(), f"{name} re-exports names but has no stub"


def test_lazy_exports_load_on_first_use_and_name_a_module_not_in_this_release(tmp_path, monkeypatch):
    package = tmp_path / "lazy_pkg"
    package.mkdir()
    (package / "__init__.py").write_text(
        "from mirn_sdk._lazy import lazy_exports\n"
        "__all__, __getattr__ = lazy_exports(__name__, {'Thing': ('.thing', 'Thing'), 'Later': ('.later', 'Later')})\n")
    (package / "thing.py").write_text("class Thing:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in ("lazy_pkg", "lazy_pkg.thing"):
        monkeypatch.delitem(sys.modules, name, raising=False)

    import lazy_pkg
    assert lazy_pkg.__all__ == ["Thing"] and "lazy_pkg.thing" not in sys.modules
    from lazy_pkg import Thing
    assert Thing.__module__ == "lazy_pkg.thing" and vars(lazy_pkg)["Thing"] is Thing
    with pytest.raises(ImportError, match=r"^cannot import name 'Later' from 'lazy_pkg': its module "
                                          r"lazy_pkg.later is not part of this release$"):
        from lazy_pkg import Later  # noqa: F401
    with pytest.raises(AttributeError, match="has no attribute 'other'"):
        lazy_pkg.other


def run_mypy(tmp_path, *args):
    """The pinned mypy's command `args` (mypy, or its stubtest) on this interpreter, from an empty directory."""
    env = dict(os.environ)
    if SOURCES in Path(mirn_sdk.__file__).parents:
        # An editable install: the stubs are found in the package sources.
        env["MYPYPATH"] = str(SOURCES.parent)
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=240)


def test_stubtest_finds_no_difference(tmp_path):
    proc = run_mypy(tmp_path, "mypy.stubtest", "--mypy-config-file", str(CONFIG), "--allowlist", str(ALLOWLIST),
                    "mirn_sdk")
    assert proc.returncode == 0, proc.stdout


def test_node_programs_type_check_against_the_stubs(tmp_path):
    # The examples and a typed node program, checked as a node author's mypy run would: each call the kit
    # refuses carries the ignore of its error in the typed program, so a stub that lets one through fails too.
    proc = run_mypy(tmp_path, "mypy", "--config-file", str(CONFIG), "--cache-dir", str(tmp_path / "cache"),
                    "--warn-return-any", "--warn-unused-ignores", str(ROOT / "examples"), str(ROOT / "tests" / "typed"))
    assert proc.returncode == 0, proc.stdout
