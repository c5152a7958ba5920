// References, errors, conversions, calls, locks and logging of the kit layer.
#include "kit/kit.hpp"

#include <cstdarg>

namespace kit {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// ---------------------------------------------------------------------------
// Errors

void raise() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw error{};
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw error{};
}

void raise_format(PyObject* type, const char* format, ...) {
  va_list va;
  va_start(va, format);
  PyErr_FormatV(type, format, va);
  va_end(va);
  throw error{};
}

ref ordinary_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return ref::steal(value);
}

bool is_instance(PyObject* obj, PyObject* cls) { return check(PyObject_IsInstance(obj, cls)) == 1; }

handling::handling(PyObject* exc) {
  PyErr_GetExcInfo(&type_, &value_, &tb_);
  PyObject* tb = PyException_GetTraceback(exc);  // new reference
  Py_INCREF(Py_TYPE(exc));
  Py_INCREF(exc);
  PyErr_SetExcInfo(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb);
}

handling::~handling() {
  if (finalizing()) return;
  PyErr_SetExcInfo(type_, value_, tb_);
}

// ---------------------------------------------------------------------------
// Conversions

ref none() { return ref::borrow(Py_None); }
ref boolean(bool v) { return ref::borrow(v ? Py_True : Py_False); }
ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
ref floating(double v) { return check(PyFloat_FromDouble(v)); }
ref str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
ref str_of(PyObject* o) { return check(PyObject_Str(o)); }
ref repr_of(PyObject* o) { return check(PyObject_Repr(o)); }

std::string_view utf8_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) raise();
  return std::string_view(p, static_cast<size_t>(n));
}
std::string utf8(PyObject* s) { return std::string(utf8_view(s)); }

long long to_ll(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) raise();
  return v;
}

double to_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) raise();
  return v;
}

bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

bool compare(PyObject* a, PyObject* b, int op) { return truth(check(PyObject_RichCompare(a, b, op))); }

ref to_int(PyObject* o) {
  if (PyLong_CheckExact(o)) return ref::borrow(o);
  // Numbers only: int() would also parse text and bytes.
  if (!PyNumber_Check(o)) raise_format(PyExc_TypeError, "expected int, got %.200s", Py_TYPE(o)->tp_name);
  return check(PyNumber_Long(o));
}

ref tuple(std::initializer_list<PyObject*> items) {
  ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyTuple_SET_ITEM(t.get(), i++, o);
  }
  return t;
}

ref list(std::initializer_list<PyObject*> items) {
  ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    Py_INCREF(o);
    PyList_SET_ITEM(l.get(), i++, o);
  }
  return l;
}

ref dict() { return check(PyDict_New()); }

ref dict(std::initializer_list<std::pair<const char*, PyObject*>> entries) {
  ref d = dict();
  for (const auto& [key, value] : entries) check(PyDict_SetItemString(d, key, value));
  return d;
}

ref interned(const char* text) { return check(PyUnicode_InternFromString(text)); }

Py_ssize_t length(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) raise();
  return n;
}

namespace detail {
ref join(PyObject* const* parts, size_t n) {
  ref t = check(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    Py_INCREF(parts[i]);
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), parts[i]);
  }
  ref empty = str("");
  return check(PyUnicode_Join(empty, t));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Calls and attributes

namespace detail {

// Lays out positional values then keyword values behind one spare slot, so the
// callee may borrow argv[-1] (PY_VECTORCALL_ARGUMENTS_OFFSET).
struct call_frame {
  std::vector<PyObject*> argv;
  ref kwnames;
  size_t npos = 0;

  call_frame(PyObject* self, packed& p) {
    size_t lead = self ? 1 : 0;
    argv.reserve(1 + lead + p.pos.size() + p.kws.size());
    argv.push_back(nullptr);
    if (self) argv.push_back(self);
    for (auto& v : p.pos) argv.push_back(v.get());
    npos = lead + p.pos.size();
    if (!p.kws.empty()) {
      kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(p.kws.size())));
      Py_ssize_t i = 0;
      for (auto& k : p.kws) {
        PyObject* name = PyUnicode_InternFromString(k.name);
        if (!name) raise();
        PyTuple_SET_ITEM(kwnames.get(), i++, name);
        argv.push_back(k.value.get());
      }
    }
  }
  PyObject* const* args() const { return argv.data() + 1; }
  size_t nargsf() const { return npos | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};

ref invoke(PyObject* callable, packed& p) {
  call_frame f(nullptr, p);
  return check(PyObject_Vectorcall(callable, f.args(), f.nargsf(), f.kwnames.get()));
}

ref invoke_method(PyObject* self, const char* name, packed& p) {
  ref n = check(PyUnicode_InternFromString(name));
  call_frame f(self, p);
  return check(PyObject_VectorcallMethod(n, f.args(), f.nargsf(), f.kwnames.get()));
}

}  // namespace detail

ref getattr(PyObject* o, const char* name) { return check(PyObject_GetAttrString(o, name)); }

ref getattr(PyObject* o, const char* name, PyObject* fallback) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (v) return ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return ref::borrow(fallback);
}

void setattr(PyObject* o, const char* name, PyObject* value) {
  check(PyObject_SetAttrString(o, name, value));
}

bool hasattr(PyObject* o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o, name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return false;
}

ref getattr(PyObject* o, PyObject* name) { return check(PyObject_GetAttr(o, name)); }

ref getattr(PyObject* o, PyObject* name, PyObject* fallback) {
  PyObject* v = PyObject_GetAttr(o, name);
  if (v) return ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return ref::borrow(fallback);
}

void setattr(PyObject* o, PyObject* name, PyObject* value) { check(PyObject_SetAttr(o, name, value)); }

ref call_method(PyObject* self, PyObject* name) { return check(PyObject_CallMethodNoArgs(self, name)); }

ref call_method(PyObject* self, PyObject* name, PyObject* arg) {
  return check(PyObject_CallMethodOneArg(self, name, arg));
}

std::pair<ref, ref> unpack_pair(PyObject* item) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2)
    return {ref::borrow(PyTuple_GET_ITEM(item, 0)), ref::borrow(PyTuple_GET_ITEM(item, 1))};
  PyObject* it = PyObject_GetIter(item);
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
    PyErr_Clear();
    raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
  }
  ref iter = ref::steal(it);
  ref parts[3];
  int got = 0;
  for (; got < 3; ++got) {
    parts[got] = ref::steal(PyIter_Next(iter));
    if (!parts[got]) break;
  }
  if (PyErr_Occurred()) raise();
  if (got < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
  if (got > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {std::move(parts[0]), std::move(parts[1])};
}

ref import(const char* module) { return check(PyImport_ImportModule(module)); }

ref import_from(const char* module, const char* name) {
  ref fromlist = tuple({str(name).get()});
  ref m = check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0));
  PyObject* v = PyObject_GetAttrString(m, name);
  if (!v) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    raise();
  }
  return ref::steal(v);
}

ref getitem(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }
ref getitem(PyObject* o, const char* key) { return getitem(o, str(key)); }
void setitem(PyObject* o, PyObject* key, PyObject* value) { check(PyObject_SetItem(o, key, value)); }
void setitem(PyObject* o, const char* key, PyObject* value) { setitem(o, str(key), value); }

ref dict_get(PyObject* d, const char* key) {
  ref k = str(key);
  PyObject* v = PyDict_GetItemWithError(d, k);
  if (!v && PyErr_Occurred()) raise();
  return ref::borrow(v);
}

// ---------------------------------------------------------------------------
// Locks

lock_guard::lock_guard(PyObject* lock) : lock_(ref::borrow(lock)) { call_method(lock, "acquire"); }

lock_guard::lock_guard(PyObject* lock, PyObject* acquire, PyObject* release) : lock_(ref::borrow(lock)) {
  call_method(lock, acquire);
  release_ = release;
}

lock_guard::~lock_guard() {
  if (finalizing()) return;
  // Release also while an exception is on its way out, keeping that exception.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = release_ ? PyObject_CallMethodNoArgs(lock_.get(), release_)
                         : PyObject_CallMethod(lock_.get(), "release", nullptr);
  if (r) {
    Py_DECREF(r);
  } else {
    PyErr_WriteUnraisable(lock_.get());
  }
  PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Logging

void log(PyObject* logger, const char* level, PyObject* message) { call_method(logger, level, message); }

}  // namespace kit
