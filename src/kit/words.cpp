// The modules' shared words: buffers, saved errors, environment settings, the
// module logger, value checks, containers, iteration, text and arithmetic.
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

// Takes the view only when one is to be had: an object without the buffer protocol, or one whose
// exporter refuses these flags, leaves held_ unset, so the destructor has nothing to release.
buffer::buffer(PyObject* o, int flags, if_offered_t) {
  if (!PyObject_CheckBuffer(o)) return;
  try {
    check(PyObject_GetBuffer(o, &view_, flags));
    held_ = true;
  } catch (error&) {
    ordinary_exception();
  }
}

buffer::~buffer() {
  // The release calls back into the exporter and drops a reference, so it is skipped once the
  // interpreter is shutting down.
  if (held_ && !finalizing()) PyBuffer_Release(&view_);
}

// ---------------------------------------------------------------------------
// Errors

saved_error::saved_error() { PyErr_Fetch(&type_, &value_, &tb_); }

// PyErr_Fetch cleared the indicator and handed over three references; PyErr_Restore takes them
// back. Any error set in between is replaced, and if nothing was pending at the start the
// indicator ends up clear.
saved_error::~saved_error() {
  if (finalizing()) return;
  PyErr_Restore(type_, value_, tb_);
}

void unraisable(PyObject* where) { PyErr_WriteUnraisable(where); }

// Must be called inside a catch block with the Python error still set: the bare throw passes on
// the C++ exception being handled when the class does not match. On a match the indicator is
// cleared and the normalised exception instance is returned.
ref catch_only(PyObject* cls) {
  if (!PyErr_ExceptionMatches(cls)) throw;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // The fetched traceback is separate from the instance and would be lost when trace goes out of
  // scope.
  if (tb && value) PyException_SetTraceback(value, tb);
  ref t = ref::steal(type), trace = ref::steal(tb);
  return ref::steal(value);
}

// ---------------------------------------------------------------------------
// Settings and the module logger

ref env(const char* name, PyObject* fallback) {
  ref environ = getattr(import("os"), "environ");
  return call_method(environ, "get", name, fallback);
}

ref env(const char* name, const char* fallback) { return env(name, str(fallback)); }

ref module_logger(PyObject* m, const char* name) {
  ref logger = call(import_from("mirn_sdk.logging", "get_logger"), name);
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
  if (!PyNumber_Check(v)) raise_arg_type(what, "int", v);
  return check(PyNumber_Long(v));
}

double expect_real(PyObject* v, const char* what) {
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (!PyNumber_Check(v)) raise_arg_type(what, "float", v);
  return to_double(v);
}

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

// Walks the method resolution order and returns the raw entry of the first class that has the
// name, without binding descriptors or asking the metaclass. The pointer is borrowed from that
// class's dict, so it is good only while the entry stays there; null means not found, with no
// error set.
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
