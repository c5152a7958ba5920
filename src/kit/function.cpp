// The kit's call path and argument binding, compiled into every extension with
// the bodies it runs; the function type itself lives in mirn_sdk._kit
// (function_type.cpp), which also makes every function.
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/function_object.hpp"

namespace kit {

namespace {

// The kit function running on this thread in this extension: a borrowed
// pointer, set for the length of its call, whose name cache detail::name fills.
thread_local function_object* running = nullptr;

// Makes a function the running one for a scope and puts the earlier one back at the end, also when
// an exception or a forced unwind leaves it. If f calls g in the same extension, names made inside
// g go to g's cache, and after g returns f's cache is in use again. Copying is deleted because
// each copy would restore the pointer once more.
class running_guard {
 public:
  explicit running_guard(function_object* f) : prev_(running) { running = f; }
  ~running_guard() { running = prev_; }
  running_guard(const running_guard&) = delete;
  running_guard& operator=(const running_guard&) = delete;

 private:
  function_object* prev_;
};

bool is_missing(const function_object* f, PyObject* const* vals, Py_ssize_t i, bool keyword_only) {
  int kind = f->params[i].kind;
  // The star parameters belong to neither group, so an empty slot of theirs does not count as
  // missing.
  bool wanted =
      keyword_only ? kind == param::keyword_only : kind == param::positional || kind == param::positional_only;
  return wanted && !vals[i];
}

// Made only when a call fails, so a good call builds no list.
[[noreturn]] void raise_missing(function_object* f, PyObject* const* vals, bool keyword_only) {
  // The total is needed before the first name is written, because the separators depend on it.
  Py_ssize_t total = 0;
  for (Py_ssize_t i = 0; i < f->n_params; ++i) total += is_missing(f, vals, i, keyword_only);
  // "'a', 'b' and 'c'" as the interpreter words a list of missing arguments.
  ref list = str("");
  Py_ssize_t k = 0;
  for (Py_ssize_t i = 0; i < f->n_params; ++i) {
    if (!is_missing(f, vals, i, keyword_only)) continue;
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the last one.
    // A single name gets no separator.
    const char* sep = k == 0 ? "" : (k + 1 == total ? (total > 2 ? ", and " : " and ") : ", ");
    list = check(PyUnicode_FromFormat("%U%s'%U'", list.get(), sep, f->params[i].name));
    ++k;
  }
  raise_format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, total,
               keyword_only ? "keyword-only" : "positional", total == 1 ? "" : "s", list.get());
}

[[noreturn]] void raise_too_many(function_object* f, size_t given) {
  Py_ssize_t required = 0;
  for (Py_ssize_t i = 0; i < f->n_positional; ++i)
    if (!f->params[i].dflt) ++required;
  // Without defaults the message has one number, such as "takes 2 positional arguments but 3 were
  // given". With one default among the two it says "from 1 to 2".
  if (required == f->n_positional) {
    raise_format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, f->n_positional,
                 f->n_positional == 1 ? "" : "s", static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
  }
  raise_format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
               required, f->n_positional, static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
}

Py_ssize_t find_param(const function_object* f, PyObject* key) {
  // Keyword names in a call are mostly interned, as are the parameter names, so comparing pointers
  // usually settles it. The second loop compares contents for a key that is equal but a different
  // object.
  for (Py_ssize_t i = 0; i < f->n_params; ++i)
    if (f->params[i].name == key) return i;
  for (Py_ssize_t i = 0; i < f->n_params; ++i) {
    int eq = PyObject_RichCompareBool(f->params[i].name, key, Py_EQ);
    if (eq < 0) raise();
    if (eq) return i;
  }
  return -1;
}

// Functions with up to this many parameters bind their arguments on the stack.
constexpr Py_ssize_t stack_params = 12;

ref bind_and_run(function_object* f, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = f->n_params;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* small[stack_params];
  std::unique_ptr<PyObject*[]> big;
  PyObject** vals = small;
  if (n > stack_params) {
    big.reset(new PyObject*[static_cast<size_t>(n)]);
    vals = big.get();
  }
  for (Py_ssize_t i = 0; i < n; ++i) vals[i] = nullptr;
  ref star, starstar;

  Py_ssize_t take = nargs < f->n_positional ? nargs : f->n_positional;
  for (Py_ssize_t i = 0; i < take; ++i) vals[i] = argv[i];
  if (nargs > f->n_positional) {
    if (f->var_positional < 0) raise_too_many(f, static_cast<size_t>(nargs));
    star = check(PyTuple_New(nargs - f->n_positional));
    for (Py_ssize_t i = f->n_positional; i < nargs; ++i) {
      Py_INCREF(argv[i]);
      PyTuple_SET_ITEM(star.get(), i - f->n_positional, argv[i]);
    }
  }

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = argv[nargs + k];
      Py_ssize_t i = find_param(f, key);
      int kind = i >= 0 ? f->params[i].kind : -1;
      bool named = kind == param::positional || kind == param::keyword_only;
      if (kind == param::positional_only && f->var_keyword < 0)
        raise_format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     f->qualname, key);
      if (!named) {
        if (f->var_keyword < 0)
          raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
        if (!starstar) starstar = dict();
        check(PyDict_SetItem(starstar, key, value));
        continue;
      }
      if (vals[i]) raise_format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
      vals[i] = value;
    }
  }

  bool missing_pos = false, missing_kw = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const param_info& p = f->params[i];
    if (vals[i]) continue;
    if (p.kind == param::var_positional) {
      if (!star) star = check(PyTuple_New(0));
      vals[i] = star.get();
    } else if (p.kind == param::var_keyword) {
      if (!starstar) starstar = dict();
      vals[i] = starstar.get();
    } else if (p.dflt) {
      vals[i] = p.dflt;
    } else {
      (p.kind == param::keyword_only ? missing_kw : missing_pos) = true;
    }
  }
  if (missing_pos) raise_missing(f, vals, false);
  if (missing_kw) raise_missing(f, vals, true);

  args a(f, vals);
  ref result = f->impl(a);
  if (!result) raise(PyExc_SystemError, "kit function returned no result");
  return result;
}

// The call path: nothing here is noexcept, and the forced unwind that ends a
// thread at interpreter exit passes through untouched.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<function_object*>(self);
  // Placed before the try, so the function still counts as running while the handlers below set an
  // exception.
  running_guard in_call(f);
  try {
    // Hands the caller the one reference that the result held.
    return bind_and_run(f, argv, nargsf, kwnames).release();
  } catch (error&) {
    // The Python exception is already pending, so null is all that is left to return.
    return nullptr;
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    // The forced unwind is not a C++ exception: it has no exception_ptr and
    // goes on, as any exception of another runtime does.
    if (!std::current_exception()) throw;
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in a kit function");
    return nullptr;
  }
}

// The read-only segments of this extension's own image. A C text there (a
// literal of this extension's code) never changes, so its address alone names it.
struct segment {
  uintptr_t begin, end;
};
uintptr_t own_begin = 0, own_end = 0;  // empty until found
bool own_found = false;

// Called once per loaded image. Returning 0 moves on to the next image and 1 ends the walk, which
// happens at the image that contains self whether or not a range is kept.
int find_own_segments(dl_phdr_info* info, size_t, void* self) {
  auto here = reinterpret_cast<uintptr_t>(self);
  bool mine = false;
  for (int i = 0; i < info->dlpi_phnum && !mine; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    // Segment addresses are relative to the load base. The image is ours when the given address
    // falls inside one of its loaded segments, with the end excluded.
    mine = ph.p_type == PT_LOAD && here >= begin && here < begin + ph.p_memsz;
  }
  if (!mine) return 0;
  // One range over the read-only segments, kept only when no writable one lies inside it.
  uintptr_t begin = UINTPTR_MAX, end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    begin = std::min<uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
    end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    uintptr_t at = info->dlpi_addr + ph.p_vaddr;
    // Tests for overlap of two half-open ranges. Read-only parts at 0x0-0x2000 and 0x5000-0x6000
    // give the range 0x0-0x6000; a writable part at 0x3000-0x4000 lies inside, so nothing is
    // stored and names are compared by content instead.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) && at < end && at + ph.p_memsz > begin) return 1;
  }
  if (begin < end) {
    own_begin = begin;
    own_end = end;
  }
  return 1;
}

bool is_own_literal(const char* text) {
  auto at = reinterpret_cast<uintptr_t>(text);
  // Until a range is found both bounds are 0, and the test is false for every address.
  return at >= own_begin && at < own_end;
}

}  // namespace

namespace detail {

void find_own_literals() {
  if (own_found) return;
  // Set before the search, so the walk happens once even if it ends without a range.
  own_found = true;
  // The callback's own address serves as the point known to lie in this extension's image.
  dl_iterate_phdr(find_own_segments, reinterpret_cast<void*>(&find_own_segments));
}

// An interned name for a keyword or method that a body names by its C text:
// made at its first use in a function's call and kept by that function.
ref name(const char* text) { return name_in(running, text); }

ref name_in(function_object* f, const char* text) {
  // Outside a function's call, as during module initialisation, there is no cache, and the caller
  // gets a fresh reference to the interned str.
  if (!f) return interned(text);
  // Two entries a text may sit in, picked by its address.
  size_t h = (reinterpret_cast<uintptr_t>(text) >> 3) % name_cache_size;
  name_entry* two[] = {&f->names[h], &f->names[(h + 1) % name_cache_size]};
  // The address is enough for a literal of this extension. Any other buffer may have been reused
  // for new text at the same address, so its content is compared with the stored name too.
  for (name_entry* e : two)
    if (e->key == text && (is_own_literal(text) || std::strcmp(e->text, text) == 0)) return ref::borrow(e->name);
  ref made = interned(text);
  // Taken before the entry is touched, so a failure leaves the cache as it was.
  const char* utf8 = PyUnicode_AsUTF8(made);
  if (!utf8) raise();
  // Takes the second entry only when it is empty and the first is not; otherwise the first is
  // filled or replaced.
  name_entry* e = two[0]->name && !two[1]->name ? two[1] : two[0];
  // The cache keeps one reference and the caller gets the other. The entry's text points into this
  // str, so name and text have to change together.
  Py_XSETREF(e->name, made.copy().release());
  e->key = text;
  e->text = utf8;
  return made;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// args

PyObject* args::globals() const { return f_->globals; }

ref args::global(const char* name) const {
  // The function is at hand: its name cache without the per-thread look-up.
  return global(detail::name_in(const_cast<function_object*>(f_), name));
}

ref args::global(PyObject* name) const {
  ref v = dict_get(f_->globals, name);
  if (!v) raise_format(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

void raise_arg_type(const char* name, const char* expected, PyObject* got) {
  raise_format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", name, expected,
               Py_TYPE(got)->tp_name);
}

// The pointer belongs to the parameter's name, which the function object owns.
const char* value::name() const { return PyUnicode_AsUTF8(f_->params[i_].name); }

PyObject* value::exact(PyTypeObject* type) const {
  // Compares the type itself, so subclasses are refused: True does not pass for int. The pointer
  // returned is borrowed from the argument slot.
  if (Py_TYPE(v_) != type) raise_arg_type(name(), type->tp_name, v_);
  return v_;
}

PyObject* value::exact_or_none(PyTypeObject* type) const {
  if (v_ != Py_None && Py_TYPE(v_) != type) raise_arg_type(name(), type->tp_name, v_);
  return v_;
}

// An exact int is taken here, so the parameter's name is read only for a conversion.
ref value::integer() const { return PyLong_CheckExact(v_) ? ref::borrow(v_) : expect_int(v_, name()); }

ref value::integer_or_none() const {
  if (v_ == Py_None) return none();
  return integer();
}

// An int beyond the range of long long raises, because to_ll finds the pending overflow error.
long long value::int64() const { return to_ll(integer()); }

double value::real() const { return PyFloat_CheckExact(v_) ? PyFloat_AS_DOUBLE(v_) : expect_real(v_, name()); }

std::optional<double> value::real_or_none() const {
  if (v_ == Py_None) return std::nullopt;
  return real();
}

void* args::module_state() const {
  // The state belongs to the module, which the function keeps alive through owner, so the pointer
  // holds as long as the function does.
  void* state = f_->owner ? PyModule_GetState(f_->owner) : nullptr;
  if (!state) raise(PyExc_SystemError, "the module that made this function has no state");
  return state;
}

// ---------------------------------------------------------------------------
// Module state

namespace {

// The state as a table of words and its length; a module without state has none.
PyObject** state_table(PyObject* m, size_t* count) {
  *count = 0;
  PyModuleDef* def = PyModule_GetDef(m);
  void* state = PyModule_GetState(m);
  // The collector may visit a module before its state is allocated, so a null state has to be
  // accepted. An m_size of zero or less also means there is no table.
  if (!def || !state || def->m_size <= 0) return nullptr;
  *count = static_cast<size_t>(def->m_size) / sizeof(PyObject*);
  // The whole state is read as object pointers: with 8-byte pointers an m_size of 24 gives three
  // slots. A state struct used with these helpers must hold nothing but PyObject pointers.
  return static_cast<PyObject**>(state);
}

// A word with its lowest bit set is a kit::number; every other one a slot.
bool is_slot(PyObject* word) { return (reinterpret_cast<uintptr_t>(word) & 1) == 0; }

}  // namespace

namespace detail {

int state_traverse(PyObject* m, visitproc visit, void* arg) {
  size_t count;
  PyObject** table = state_table(m, &count);
  for (size_t i = 0; i < count; ++i)
    if (is_slot(table[i])) Py_VISIT(table[i]);
  return 0;
}

int state_clear(PyObject* m) {
  size_t count;
  PyObject** table = state_table(m, &count);
  for (size_t i = 0; i < count; ++i)
    if (is_slot(table[i])) Py_CLEAR(table[i]);
  return 0;
}

void state_free(void* m) { state_clear(static_cast<PyObject*>(m)); }

}  // namespace detail

PyObject* expect_result(PyObject* value, PyTypeObject* type, bool none_ok) {
  // Needs the exact type, or None where allowed, and hands back the same pointer without a new
  // reference.
  if ((none_ok && value == Py_None) || Py_TYPE(value) == type) return value;
  raise_format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
}

// ---------------------------------------------------------------------------
// Making functions

namespace {

// The entry points of mirn_sdk._kit, checked against the layout this
// extension was built with.
const function_api* shared_api() {
  // The capsule is released on return, but the api pointer stays usable, as it points into the
  // state of the _kit module.
  ref capsule = getattr(import("mirn_sdk._kit"), "_function_api");
  auto* api = static_cast<const function_api*>(PyCapsule_GetPointer(capsule, function_api_capsule));
  if (!api) raise();
  // The call path here reads and writes fields of objects that _kit allocates. A different size or
  // version would put those fields elsewhere, so such a pair is refused before a function is made.
  if (api->version != function_api_version || api->object_size != sizeof(function_object))
    raise(PyExc_ImportError, "mirn_sdk._kit does not match this extension's build of the kit");
  return api;
}

// A local binds the parameter of its own name, or of its name without "_arg".
bool binds(std::string_view local, std::string_view declared) {
  constexpr std::string_view suffix = "_arg";
  return local == declared || (local.size() == declared.size() + suffix.size() &&
                               local.substr(0, declared.size()) == declared && local.substr(declared.size()) == suffix);
}

// Once, as the function is made: the locals of its body against its declared
// parameters, so that no call binds a value to the wrong name.
void check_binding(const std::string& qualname, const fn_spec& d) {
  const char* q = qualname.c_str();
  const body& b = d.impl;
  const size_t n = d.params.size();
  for (size_t i = 0; i < n || i < b.count; ++i) {
    if (i >= b.count)
      raise_format(PyExc_SystemError, "%s() declares the parameter '%s' but binds no local to it", q, d.params[i].name);
    if (i >= n)
      raise_format(PyExc_SystemError, "%s() binds the local '%s' but declares no parameter for it", q, b.locals[i]);
    if (!binds(b.locals[i], d.params[i].name))
      raise_format(PyExc_SystemError, "%s() binds the parameter '%s' to a local named '%s'", q, d.params[i].name,
                   b.locals[i]);
  }
}

// A new function under the given qualified name, its binding checked first.
ref make_function(PyObject* m, fn_spec definition, const std::string& qualname) {
  check_binding(qualname, definition);
  const function_api* api = shared_api();
  const size_t n = definition.params.size();
  std::vector<const char*> names(n);
  std::vector<int> kinds(n);
  std::vector<PyObject*> defaults(n);
  for (size_t i = 0; i < n; ++i) {
    names[i] = definition.params[i].name;
    kinds[i] = definition.params[i].kind;
    defaults[i] = definition.params[i].dflt.get();
  }
  std::vector<const char*> ann_names, ann_texts;
  for (auto& a : definition.annotations) {
    ann_names.push_back(a.name);
    ann_texts.push_back(a.text);
  }
  function_init init{fn_vectorcall,    definition.impl.run, m,
                     definition.name,  definition.doc,      n,
                     names.data(),     kinds.data(),        defaults.data(),
                     ann_names.size(), ann_names.data(),    ann_texts.data()};
  ref f = check(api->make(api, &init));
  if (qualname != definition.name) setattr(f, "__qualname__", str(qualname));
  return f;
}

}  // namespace

ref function(PyObject* m, fn_spec definition) {
  std::string name = definition.name;
  return make_function(m, std::move(definition), name);
}

void def(PyObject* m, fn_spec definition) {
  // Read before the move, after which definition can no longer be relied on.
  const char* name = definition.name;
  ref f = function(m, std::move(definition));
  setattr(m, name, f);
}

// ---------------------------------------------------------------------------
// Classes

class_builder::class_builder(PyObject* m, const char* name, ref bases) : m_(m), name_(name) {
  bases_ = bases ? std::move(bases) : tuple({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
  ns_ = dict();
  // type() would otherwise take __module__ from the globals of whichever Python frame is running,
  // which need not be those of m.
  setitem(ns_, "__module__", getattr(m, "__name__"));
  setitem(ns_, "__qualname__", str(name_));
}

class_builder& class_builder::method(fn_spec definition) {
  definition.params.insert(definition.params.begin(), arg("self"));
  const char* name = definition.name;
  ref f = make_function(m_, std::move(definition), name_ + "." + name);
  setitem(ns_, name, f);
  return *this;
}

class_builder& class_builder::static_method(fn_spec definition) {
  const char* name = definition.name;
  ref f = make_function(m_, std::move(definition), name_ + "." + name);
  ref sm = check(PyStaticMethod_New(f));
  setitem(ns_, name, sm);
  return *this;
}

class_builder& class_builder::attr(const char* name, ref value) {
  setitem(ns_, name, value);
  return *this;
}

class_builder& class_builder::texts(const named_text* begin, const named_text* end) {
  for (const named_text* e = begin; e != end; ++e) attr(e->name, str(e->text));
  return *this;
}

class_builder& class_builder::doc(const char* text) {
  setitem(ns_, "__doc__", str(text));
  return *this;
}

ref class_builder::build() {
  // Calling type works like a class statement, including the choice of metaclass from the bases.
  // The new class gets a copy of the namespace, so methods added to the builder afterwards do not
  // reach it.
  return call(reinterpret_cast<PyObject*>(&PyType_Type), str(name_), bases_.get(), ns_.get());
}

ref class_builder::add() {
  ref cls = build();
  setattr(m_, name_.c_str(), cls);
  return cls;
}

// ---------------------------------------------------------------------------
// Module initialisation

namespace detail {
int run_exec(PyObject* m, exec_fn f) {
  try {
    // Both set-up steps come before the module body, so its functions start with the exit hook in
    // place and the literal range searched. Repeated runs find them done already.
    register_exit_hook();
    find_own_literals();
    f(m);
    return 0;
  } catch (error&) {
    // -1 tells the import that an exception is pending, so each handler either finds one or sets
    // it.
    return -1;
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  } catch (...) {
    if (!std::current_exception()) throw;  // a foreign exception passes on
    PyErr_SetString(PyExc_ImportError, "unknown C++ exception while loading the module");
    return -1;
  }
}
}  // namespace detail

}  // namespace kit
