// References, errors, conversions, calls, locks and logging of the kit layer.
#include <cstdarg>
#include <cstring>

#include "kit/kit.hpp"

namespace kit {

namespace detail {

// Goes from false to true once, when the atexit hook runs, and is not reset here. Relaxed ordering
// is enough because the flag publishes no other data.
std::atomic<bool> exiting{false};

// atexit hooks run before finalisation begins, so from the hook on the
// interpreter's own public state tells (Py_IsInitialized() turns 0 at the
// moment finalisation begins, before 3.13 made Py_IsFinalizing() public).
bool finalizing_now() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return Py_IsInitialized() == 0;
#endif
}

namespace {
PyObject* mark_exiting(PyObject*, PyObject*) {
  exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}
// Needs static storage: PyCFunction_New keeps a pointer to this definition instead of copying it.
PyMethodDef exit_hook = {"_kit_exiting", mark_exiting, METH_NOARGS, nullptr};
bool hook_registered = false;
}  // namespace

void register_exit_hook() {
  // Each module's run_exec comes through here, and the flag is set only after the registration
  // went through. A failed attempt therefore leaves it false, and the next call tries again.
  if (hook_registered) return;
  ref hook = check(PyCFunction_New(&exit_hook, nullptr));
  call_method(import("atexit"), "register", hook);
  hook_registered = true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Errors

void raise() {
  // The C++ error carries no details; they stay in Python's error indicator. The fallback ensures
  // that a catch site that just returns null never does so without an exception set.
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
  // The format follows PyUnicode_FromFormat and not printf, so %U takes a str object and %zd a
  // Py_ssize_t.
  PyErr_FormatV(type, format, va);
  va_end(va);
  throw error{};
}

bool is_instance(PyObject* obj, PyObject* cls) { return check(PyObject_IsInstance(obj, cls)) == 1; }

// Makes exc the exception being handled, as inside an except block, and keeps the previous triple
// for the destructor.
handling::handling(PyObject* exc) {
  PyErr_GetExcInfo(&type_, &value_, &tb_);
  PyObject* tb = PyException_GetTraceback(exc);  // new reference
  // PyErr_SetExcInfo steals all three references. The type and exc are only borrowed here and need
  // one each, while tb is already a new reference or null.
  Py_INCREF(Py_TYPE(exc));
  Py_INCREF(exc);
  PyErr_SetExcInfo(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb);
}

handling::~handling() noexcept(false) {
  if (finalizing()) return;
  // Hands the references obtained in the constructor back, so no decref follows. The early return
  // above leaves them unreleased during finalisation.
  PyErr_SetExcInfo(type_, value_, tb_);
}

// ---------------------------------------------------------------------------
// Conversions

ref none() { return ref::borrow(Py_None); }
ref boolean(bool v) { return ref::borrow(v ? Py_True : Py_False); }
ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
ref floating(double v) { return check(PyFloat_FromDouble(v)); }
ref str(std::string_view s) { return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
ref str_of(PyObject* o) { return check(PyObject_Str(o)); }
ref repr_of(PyObject* o) { return check(PyObject_Repr(o)); }

// The view points into the UTF-8 that the str object caches, so it is valid only while s lives.
// The size counts bytes, not characters, and a str with lone surrogates raises.
std::string_view utf8_view(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) raise();
  return std::string_view(p, static_cast<size_t>(n));
}
std::string utf8(PyObject* s) { return std::string(utf8_view(s)); }

long long to_ll(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  // -1 is both a valid result and the failure mark, so only the error indicator tells them apart.
  // With an exception already pending, a genuine -1 would be taken for a failure.
  if (v == -1 && PyErr_Occurred()) raise();
  return v;
}

double to_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) raise();
  return v;
}

bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) == 1; }

// A rich comparison may return an object other than a bool, so its truth is a second step that can
// raise too.
bool compare(PyObject* a, PyObject* b, int op) { return truth(check(PyObject_RichCompare(a, b, op))); }

ref tuple(std::initializer_list<PyObject*> items) {
  ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* o : items) {
    // The SET_ITEM macro steals a reference while the items are borrowed. Null items are not
    // allowed.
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
// One new str of the parts' total length, filled in place: no str per C text,
// no tuple, no separator.
ref join(piece* parts, size_t n) {
  // The first pass finds the length in code points and the widest character, both of which
  // PyUnicode_New needs up front. Example: the C text "ab" and a str holding U+20AC give total 3
  // and maxchar 0xffff, hence two bytes per character.
  Py_ssize_t total = 0;
  Py_UCS4 maxchar = 0;
  for (size_t i = 0; i < n; ++i) {
    piece& p = parts[i];
    if (!p.obj) {
      bool ascii = true;
      // Pure ASCII text stays as raw bytes, since there the byte count equals the character count.
      // Other text must be decoded first: "é" is two bytes but one character.
      for (size_t j = 0; j < p.size && ascii; ++j) ascii = static_cast<unsigned char>(p.text[j]) < 0x80;
      if (ascii) {
        total += static_cast<Py_ssize_t>(p.size);
        if (p.size && maxchar < 0x7f) maxchar = 0x7f;
        continue;
      }
      p.obj = check(PyUnicode_DecodeUTF8(p.text, static_cast<Py_ssize_t>(p.size), nullptr));
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(p.obj.get()) < 0) raise();
#endif
    total += PyUnicode_GET_LENGTH(p.obj.get());
    // This is an upper bound for the str's storage (0x7f, 0xff, 0xffff or 0x10ffff), not its exact
    // widest character.
    Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(p.obj.get());
    if (m > maxchar) maxchar = m;
  }
  ref out = check(PyUnicode_New(total, maxchar));
  const int kind = PyUnicode_KIND(out.get());
  void* data = PyUnicode_DATA(out.get());
  Py_ssize_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    piece& p = parts[i];
    if (p.obj) {
      Py_ssize_t len = PyUnicode_GET_LENGTH(p.obj.get());
      // The kind is the bytes per character, so equal kinds allow a plain copy at byte offset at *
      // kind: in the example above, U+20AC lands at 2 * 2 = 4. A narrower part is widened by
      // PyUnicode_CopyCharacters.
      if (kind == PyUnicode_KIND(p.obj.get()))
        std::memcpy(static_cast<char*>(data) + at * kind, PyUnicode_DATA(p.obj.get()), static_cast<size_t>(len * kind));
      else if (len && PyUnicode_CopyCharacters(out, at, p.obj, 0, len) < 0)
        raise();
      at += len;
    } else if (kind == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data) + at, p.text, p.size);
      at += static_cast<Py_ssize_t>(p.size);
    } else {
      // Only ASCII text gets here, so each byte is its own code point, widened to two or four
      // bytes.
      for (size_t j = 0; j < p.size; ++j) PyUnicode_WRITE(kind, data, at++, static_cast<unsigned char>(p.text[j]));
    }
  }
  return out;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Calls and attributes

namespace detail {

namespace {
// The keyword names of one call as the tuple vectorcall takes.
ref keyword_names(const char* const* names, size_t nkw) {
  // Vectorcall takes a null kwnames for a call without keywords.
  if (!nkw) return ref();
  ref t = check(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
  // release() hands the reference to the tuple. If a later name throws, the partly filled tuple is
  // still freed properly.
  for (size_t i = 0; i < nkw; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), name(names[i]).release());
  return t;
}
}  // namespace

ref invoke(PyObject* callable, PyObject* const* args, size_t npos, const char* const* names, size_t nkw) {
  // args holds npos positional values followed by nkw keyword values in the order of names. The
  // offset flag lets the callee overwrite args[-1] temporarily, so that slot must exist and be
  // writable.
  ref kwnames = keyword_names(names, nkw);
  return check(PyObject_Vectorcall(callable, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

ref invoke_method(const char* method, PyObject* const* args, size_t npos, const char* const* names, size_t nkw) {
  // Here args[0] is the object itself and counts in npos; the offset flag makes args[0] the slot
  // that may be changed during the call.
  ref n = name(method);
  ref kwnames = keyword_names(names, nkw);
  return check(PyObject_VectorcallMethod(n, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace detail

ref getattr(PyObject* o, const char* name) { return check(PyObject_GetAttr(o, detail::name(name))); }

ref getattr(PyObject* o, const char* name, PyObject* fallback) {
  PyObject* v = PyObject_GetAttr(o, detail::name(name));
  if (v) return ref::steal(v);
  // Only AttributeError selects the fallback; an exception of another type from a property or
  // __getattr__ goes on to the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return ref::borrow(fallback);
}

void setattr(PyObject* o, const char* name, PyObject* value) { check(PyObject_SetAttr(o, detail::name(name), value)); }

bool hasattr(PyObject* o, const char* name) {
  // Really fetches the attribute, so a property's getter runs.
  PyObject* v = PyObject_GetAttr(o, detail::name(name));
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

ref import(const char* module) { return check(PyImport_ImportModule(module)); }

ref import_from(const char* module, const char* name) {
  // A non-empty fromlist makes the import return the named module itself: for "a.b" it gives a.b,
  // where an empty one would give a. It also lets a submodule called name be imported.
  ref fromlist = tuple({str(name).get()});
  ref m = check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist, 0));
  PyObject* v = PyObject_GetAttrString(m, name);
  if (!v) {
    // Reported as ImportError, as a from-import statement does.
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
  ref k = detail::name(key);
  // Gives a borrowed value, or null without an exception for an absent key, which the caller
  // receives as an empty ref. A dict subclass's __missing__ is not consulted.
  PyObject* v = PyDict_GetItemWithError(d, k);
  if (!v && PyErr_Occurred()) raise();
  return ref::borrow(v);
}

// ---------------------------------------------------------------------------
// Locks

lock_guard::lock_guard(PyObject* lock) : lock_(ref::borrow(lock)), release_name_(detail::name("release")) {
  // release_name_ owns the name that release_ points to. It is made before the lock is acquired,
  // so a failure there cannot leave the lock held.
  release_ = release_name_.get();
  call_method(lock, "acquire");
}

lock_guard::lock_guard(PyObject* lock, PyObject* acquire, PyObject* release) : lock_(ref::borrow(lock)) {
  // No reference is taken to the release name, so the caller must keep it alive as long as the
  // guard. If acquire throws, the destructor does not run and nothing is released.
  release_ = release;
  call_method(lock, acquire);
}

namespace {
void release(PyObject* lock, PyObject* method) {
  ref released = ref::steal(PyObject_CallMethodNoArgs(lock, method));
  // A failing release is reported and not thrown, since the guard may be running during the
  // unwinding of another exception.
  if (!released) unraisable(lock);
}
}  // namespace

lock_guard::~lock_guard() noexcept(false) {
  // During finalisation no Python code is called, and the lock stays held.
  if (finalizing()) return;
  if (!PyErr_Occurred()) {
    release(lock_.get(), release_);
    return;
  }
  // Released also while an exception is on its way out, keeping that exception.
  saved_error in_flight;
  release(lock_.get(), release_);
}

// ---------------------------------------------------------------------------
// Logging

void log(PyObject* logger, const char* level, PyObject* message) { call_method(logger, level, message); }

}  // namespace kit
