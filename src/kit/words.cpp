// The modules' shared words: buffers, the exception in flight, environment
// settings, the module logger, value checks, containers, iteration, classes,
// text and arithmetic.
#include <utility>

#include "kit/kit.hpp"

namespace kit {

// ---------------------------------------------------------------------------
// Buffers

buffer::buffer(PyObject* o, int flags) {
  // If the request fails, check throws and the constructor never completes, so the destructor does
  // not run for a view that was not filled.
  check(PyObject_GetBuffer(o, &view_, flags));
  held_ = true;
}

buffer::buffer(PyObject* o, int flags, if_offered_t) {
  if (!PyObject_CheckBuffer(o)) return;
  suppress([&] {
    check(PyObject_GetBuffer(o, &view_, flags));
    held_ = true;
  });
}

buffer::~buffer() {
  if (held_ && !finalizing()) PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------------------
// The exception in flight: from 3.12 one object, before that the triple of
// type, value and traceback.

#if PY_VERSION_HEX >= 0x030C0000

saved_error::saved_error() : exc_(PyErr_GetRaisedException()) {}

PyObject* saved_error::get() { return exc_; }

ref saved_error::take() { return ref::steal(std::exchange(exc_, nullptr)); }

void saved_error::put_back() { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

void saved_error::drop() { ref exc = ref::steal(std::exchange(exc_, nullptr)); }

#else

saved_error::saved_error() { PyErr_Fetch(&type_, &value_, &tb_); }

PyObject* saved_error::get() {
  if (!type_) return nullptr;
  PyErr_NormalizeException(&type_, &value_, &tb_);
  if (tb_ && value_) PyException_SetTraceback(value_, tb_);
  return value_;
}

ref saved_error::take() {
  get();
  ref type = ref::steal(std::exchange(type_, nullptr)), tb = ref::steal(std::exchange(tb_, nullptr));
  return ref::steal(std::exchange(value_, nullptr));
}

void saved_error::put_back() {
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(tb_, nullptr));
}

void saved_error::drop() {
  ref type = ref::steal(std::exchange(type_, nullptr)), value = ref::steal(std::exchange(value_, nullptr)),
      tb = ref::steal(std::exchange(tb_, nullptr));
}

#endif

saved_error::~saved_error() noexcept(false) {
  // Leaked while the interpreter finalises: a forced unwind runs this without the GIL.
  if (finalizing()) return;
  if (PyErr_Occurred())
    drop();  // as it stands: normalising it could run Python code while the other one is pending
  else
    put_back();
}

void saved_error::raise_again() {
  put_back();
  raise();
}

void unraisable(PyObject* where) { PyErr_WriteUnraisable(where); }

ref catch_only(PyObject* cls) {
  if (!PyErr_ExceptionMatches(cls)) throw;
  return saved_error().take();
}

namespace detail {
bool exit_swallows(PyObject* manager, PyObject* exc) {
  ref tb = ref::steal(PyException_GetTraceback(exc));
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  return truth(call_method(manager, "__exit__", type, exc, tb ? tb.get() : Py_None));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Settings and the module logger

ref env(const char* name, PyObject* fallback) {
  ref environ = getattr(import("os"), "environ");
  return call_method(environ, "get", name, fallback);
}

ref env(const char* name, const char* fallback) { return env(name, str(fallback)); }

ref module_logger(PyObject* m, PyObject* get_logger, const char* name) {
  ref logger = call(get_logger, name);
  setattr(m, "logger", logger);
  return logger;
}

// ---------------------------------------------------------------------------
// Value checks

PyObject* expect_exact(PyObject* v, PyTypeObject* type, const char* what) {
  // Compares the type itself, so a subclass is refused too: True does not pass for int. The
  // returned pointer is the caller's own v, with no new reference.
  if (Py_TYPE(v) != type) raise_arg_type(what, type->tp_name, v);
  return v;
}

ref expect_int(PyObject* v, const char* what) {
  if (PyLong_CheckExact(v)) return ref::borrow(v);
  if (!PyNumber_Check(v)) {
    if (!what) raise_format(PyExc_TypeError, "expected int, got %.200s", Py_TYPE(v)->tp_name);
    raise_arg_type(what, "int", v);
  }
  return check(PyNumber_Long(v));
}

double expect_real(PyObject* v, const char* what) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (!PyNumber_Check(v)) raise_arg_type(what, "float", v);
  return to_double(v);
}

ref to_int(PyObject* o) { return expect_int(o, nullptr); }

// ---------------------------------------------------------------------------
// Containers and iteration

bool contains(PyObject* container, PyObject* item) { return check(PySequence_Contains(container, item)) == 1; }
void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }
ref list_of(PyObject* iterable) { return check(PySequence_List(iterable)); }
ref tuple_of(PyObject* iterable) { return check(PySequence_Tuple(iterable)); }
ref instance_dict(PyObject* o) { return check(PyObject_GenericGetDict(o, nullptr)); }
ref slice(PyObject* o, Py_ssize_t start, Py_ssize_t stop) { return check(PySequence_GetSlice(o, start, stop)); }

// A missing key gives an empty ref and no error. A null result with an error set, as for an
// unhashable key, is raised instead.
ref dict_get(PyObject* d, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (!v && PyErr_Occurred()) raise();
  return ref::borrow(v);
}

iterator::iterator(PyObject* iterable) : it_(check(PyObject_GetIter(iterable))) {}

// PyIter_Next returns null both at the end and on failure, and only the error indicator tells them
// apart. An empty ref therefore means the end.
ref iterator::next() {
  PyObject* item = PyIter_Next(it_);
  if (!item && PyErr_Occurred()) raise();
  return ref::steal(item);
}

namespace detail {
void unpack_into(PyObject* item, ref* out, size_t n) {
  if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && PySequence_Fast_GET_SIZE(item) == Py_ssize_t(n)) {
    for (size_t i = 0; i < n; ++i) out[i] = ref::borrow(PySequence_Fast_GET_ITEM(item, Py_ssize_t(i)));
    return;
  }
  iterator values;
  if (!suppress(PyExc_TypeError, [&] { values = iterator(item); }))
    raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
  for (size_t got = 0; got < n; ++got) {
    out[got] = values.next();
    if (!out[got]) raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
  }
  if (values.next()) raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Classes

PyObject* class_lookup(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the interpreter keeps the dict of a static built-in type elsewhere.
    ref dict = check(PyType_GetDict(base));
#else
    PyObject* dict = base->tp_dict;
#endif
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return v;
    if (PyErr_Occurred()) raise();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text and arithmetic

bool equals(PyObject* text, const char* ascii) {
  // The type test comes first, so a value that is not text is simply unequal and raises nothing.
  return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

ref decode_utf8(PyObject* bytes) {
  // A bytearray or memoryview is refused here; the macros below read the object's memory directly
  // and need real bytes.
  if (!PyBytes_Check(bytes)) raise_arg_type("bytes", "bytes", bytes);
  return check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), "strict"));
}

ref add(PyObject* a, PyObject* b) { return check(PyNumber_Add(a, b)); }
ref subtract(PyObject* a, PyObject* b) { return check(PyNumber_Subtract(a, b)); }

}  // namespace kit
