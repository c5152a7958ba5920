"""The check of the kit's invariants that CI runs over src/ (scripts/invariants.py)."""
import runpy
from pathlib import Path
from types import SimpleNamespace

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "invariants.py"
invariants = SimpleNamespace(**runpy.run_path(str(SCRIPT)))

MODULE, KIT = "src/mirn_sdk/x/y.cpp", "src/kit/x.cpp"


@pytest.mark.parametrize("rel, code, line, message", [
    (MODULE, "void f(PyObject* o) { Py_DECREF(o); }", 1, "a bare Py_DECREF in a module"),
    (MODULE, "int x;\nvoid f(PyObject* o) { Py_XDECREF(o); }", 2, "a bare Py_DECREF in a module"),
    (KIT, "int n = _PyObject_Size(o);", 1, "_PyObject_Size is private CPython API"),
    (MODULE, "PyErr_Fetch(&t, &v, &tb);", 1, "in a module: use kit::saved_error"),
    (MODULE, "#if PY_VERSION_HEX < 0x030C0000\nPyErr_Restore(t, v, tb);\n#endif", 2, "in a module"),
    (KIT, "PyErr_NormalizeException(&t, &v, &tb);", 1, "outside a pre-3.12 version check"),
    (KIT, "#if PY_VERSION_HEX < 0x030C0000\nx();\n#else\nPyErr_Fetch(&t, &v, &tb);\n#endif", 4,
     "outside a pre-3.12 version check"),
    (MODULE, "try {\n  f();\n} catch (...) {\n  log();\n}", 3, "catch (...) without `throw;`"),
    (MODULE, "void f() noexcept;", 1, "noexcept"),
    (KIT, "~guard() noexcept(true);", 1, "noexcept"),
])
def test_what_is_forbidden_is_found_with_its_line(rel, code, line, message):
    problems = invariants.check(rel, code)
    assert len(problems) == 1 and problems[0].startswith(f"{rel}:{line}: ") and message in problems[0]


@pytest.mark.parametrize("rel, code", [
    (KIT, "void reset() { if (p) Py_DECREF(p); }"),
    (MODULE, "// Py_DECREF, _PyFoo, PyErr_Fetch, catch (...) and noexcept, named in a comment"),
    (MODULE, "/* Py_DECREF(o);\n   noexcept */ int x;"),
    (MODULE, 'raise(PyExc_ValueError, "no Py_DECREF, _Py or noexcept \\" catch (...) { here");'),
    (MODULE, "char q = '\"'; int Py_x = 0;"),
    (KIT, "#if PY_VERSION_HEX < 0x030C0000\nPyErr_Fetch(&t, &v, &tb);\n#else\nf();\n#endif"),
    (KIT, "#if PY_VERSION_HEX >= 0x030C0000\nf();\n#else\nPyErr_Restore(t, v, tb);\n#endif"),
    (MODULE, "try {\n  f();\n} catch (...) {\n  if (!std::current_exception()) throw;\n  g();\n}"),
    (MODULE, "~ref() noexcept(false);"),
    (KIT, "ref(ref&& o) noexcept : p_(o.p_) {}"),
])
def test_what_is_allowed_passes(rel, code):
    assert invariants.check(rel, code) == []
