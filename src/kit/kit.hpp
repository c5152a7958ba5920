// The kit's own thin layer over the CPython C API. Every module of the package
// is written against this header instead of raw C API calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kit {

struct function_object;

namespace detail {
// Set by an atexit hook that the kit registers when the first module of an
// extension loads; until then no reference release asks the interpreter.
extern std::atomic<bool> exiting;
bool finalizing_now();
}  // namespace detail

// True once the interpreter has begun to finalise. From then on a thread that
// tries to take the GIL back is ended by a forced unwind, without the GIL.
// Until the interpreter exits this costs the load of one flag.
inline bool finalizing() { return detail::exiting.load(std::memory_order_relaxed) && detail::finalizing_now(); }

// ---------------------------------------------------------------------------
// ref: the owner of one Python reference.

class ref {
 public:
  ref() = default;
  // Moving calls nothing. Everything that may release a reference (and so run
  // Python code, in which a thread can be ended at exit) is noexcept(false):
  // a forced unwind through a noexcept frame would abort the process.
  ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ref& operator=(ref&& o) {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  // Leaks instead of releasing while the interpreter finalises: that is when a
  // forced unwind runs these destructors without the GIL.
  ~ref() noexcept(false) { reset(); }

  static ref steal(PyObject* p) { return ref(p); }
  static ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return ref(p);
  }

  void reset() {
    PyObject* p = p_;
    p_ = nullptr;
    if (p && !finalizing()) Py_DECREF(p);
  }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  ref copy() const { return borrow(p_); }
  explicit operator bool() const { return p_ != nullptr; }
  operator PyObject*() const { return p_; }
  bool is_none() const { return p_ == Py_None; }

 private:
  explicit ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors. kit::error means "a Python exception is pending"; the kit's call path
// turns it back into that exception.

struct error {};

[[noreturn]] void raise();
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

inline ref check(PyObject* p) {
  if (!p) raise();
  return ref::steal(p);
}
inline int check(int rc) {
  if (rc < 0) raise();
  return rc;
}

// Inside `catch (kit::error&)`: takes the pending exception when it is an
// instance of `cls` (as `except cls:`) and returns it; anything else is rethrown.
ref catch_only(PyObject* cls);
// The same for an ordinary exception (Exception and its subclasses); anything
// else (KeyboardInterrupt, SystemExit, ...) is rethrown untouched.
inline ref ordinary_exception() { return catch_only(PyExc_Exception); }

// True when the exception object is an instance of the given class.
bool is_instance(PyObject* obj, PyObject* cls);

// Makes `exc` the exception being handled (what sys.exc_info() reports) for
// the lifetime of the guard, as inside an `except` block.
class handling {
 public:
  explicit handling(PyObject* exc);
  ~handling() noexcept(false);
  handling(const handling&) = delete;
  handling& operator=(const handling&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// ---------------------------------------------------------------------------
// Conversions.

ref none();
ref boolean(bool v);
ref integer(long long v);
ref floating(double v);
ref str(std::string_view s);
ref str_of(PyObject* o);  // str(o)
ref repr_of(PyObject* o);
std::string utf8(PyObject* s);            // a str's UTF-8 text
std::string_view utf8_view(PyObject* s);  // valid while s lives
long long to_ll(PyObject* o);
double to_double(PyObject* o);
bool truth(PyObject* o);
// The truth of `a <op> b` (op: Py_EQ, Py_LT, ...), as a Python `if` takes it.
bool compare(PyObject* a, PyObject* b, int op);
ref to_int(PyObject* o);  // any number to an exact int, truncated

ref tuple(std::initializer_list<PyObject*> items);
ref list(std::initializer_list<PyObject*> items = {});
ref dict();
// A new dict holding the entries in their order: dict({{"flow", feed}, {"port", port}}).
ref dict(std::initializer_list<std::pair<const char*, PyObject*>> entries);

// Length of a sized object.
Py_ssize_t length(PyObject* o);

// ---------------------------------------------------------------------------
// Building text: concat("Failed to ", key, " - ", err) joins the parts as one
// str; objects become their str().

namespace detail {
// One part of a text being joined: a C text as it stands, or a str.
struct piece {
  const char* text = nullptr;
  size_t size = 0;
  ref obj;
};
inline void part(piece& p, const char* s) {
  p.text = s;
  p.size = std::char_traits<char>::length(s);
}
inline void part(piece& p, std::string_view s) {
  p.text = s.data();
  p.size = s.size();
}
inline void part(piece& p, const std::string& s) { part(p, std::string_view(s)); }
inline void part(piece& p, PyObject* o) { p.obj = PyUnicode_CheckExact(o) ? ref::borrow(o) : str_of(o); }
inline void part(piece& p, const ref& o) { part(p, o.get()); }
ref join(piece* parts, size_t n);
}  // namespace detail

template <class... P>
ref concat(const P&... p) {
  detail::piece parts[sizeof...(P)];
  size_t i = 0;
  (detail::part(parts[i++], p), ...);
  return detail::join(parts, sizeof...(P));
}

// ---------------------------------------------------------------------------
// Calls and attributes.

struct kwarg {
  const char* name;
  ref value;
};

namespace detail {
inline ref obj(PyObject* o) { return ref::borrow(o); }
inline ref obj(const ref& o) { return ref::borrow(o.get()); }
inline ref obj(ref&& o) { return std::move(o); }
inline ref obj(const char* s) { return str(s); }
inline ref obj(const std::string& s) { return str(s); }
inline ref obj(bool v) { return boolean(v); }
inline ref obj(int v) { return integer(v); }
inline ref obj(long v) { return integer(v); }
inline ref obj(long long v) { return integer(v); }
inline ref obj(unsigned long v) { return integer(static_cast<long long>(v)); }
inline ref obj(unsigned long long v) { return integer(static_cast<long long>(v)); }
inline ref obj(double v) { return floating(v); }
inline ref obj(std::nullptr_t) { return none(); }

// One call's arguments, laid out on the stack as vectorcall takes them: a spare
// slot (PY_VECTORCALL_ARGUMENTS_OFFSET), the slot for self, the positional
// values, then the keyword values. Objects passed in are borrowed; values the
// call converts (numbers, texts) are held for the length of the call.
template <size_t N, size_t K>
struct frame {
  static constexpr size_t npos = N - K;
  PyObject* argv[N + 2] = {};
  const char* names[K ? K : 1] = {};
  ref held[N ? N : 1];
  size_t p = 0, k = 0, h = 0;

  template <class T>
  void add(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same<D, kwarg>::value) {
      names[k] = v.name;
      argv[2 + npos + k++] = v.value.get();
      if constexpr (!std::is_lvalue_reference<T>::value) held[h++] = std::move(v.value);
    } else if constexpr (std::is_same<D, ref>::value) {
      argv[2 + p++] = v.get();
      if constexpr (!std::is_lvalue_reference<T>::value) held[h++] = std::move(v);
    } else if constexpr (std::is_convertible<D, PyObject*>::value && !std::is_same<D, std::nullptr_t>::value) {
      argv[2 + p++] = static_cast<PyObject*>(v);
    } else {
      held[h] = obj(std::forward<T>(v));
      argv[2 + p++] = held[h++].get();
    }
  }
};

template <class... A>
constexpr size_t count_kwargs() {
  return (size_t{0} + ... + (std::is_same<std::decay_t<A>, kwarg>::value ? 1 : 0));
}

// An interned name for a C text, kept by the running kit function (see function.cpp).
ref name(const char* text);
// The same, kept by function f (the running one, when a caller has it at hand).
ref name_in(function_object* f, const char* text);
// args: npos positional values then nkw keyword values named by `names`;
// args[-1] may be written.
ref invoke(PyObject* callable, PyObject* const* args, size_t npos, const char* const* names, size_t nkw);
// The same with args[0] the instance whose method `method` is called.
ref invoke_method(const char* method, PyObject* const* args, size_t npos, const char* const* names, size_t nkw);
}  // namespace detail

template <class T>
kwarg kw(const char* name, T&& value) {
  return kwarg{name, detail::obj(std::forward<T>(value))};
}

// call(f, a, b, kw("ex", ttl)): positional arguments first, then keywords.
template <class... A>
ref call(PyObject* callable, A&&... a) {
  constexpr size_t K = detail::count_kwargs<A...>();
  detail::frame<sizeof...(A), K> f;
  (f.add(std::forward<A>(a)), ...);
  return detail::invoke(callable, f.argv + 2, f.npos, f.names, K);
}

// Calls a method looked up through the instance, so overrides take effect.
template <class... A>
ref call_method(PyObject* self, const char* name, A&&... a) {
  constexpr size_t K = detail::count_kwargs<A...>();
  detail::frame<sizeof...(A), K> f;
  (f.add(std::forward<A>(a)), ...);
  f.argv[1] = self;
  return detail::invoke_method(name, f.argv + 1, f.npos + 1, f.names, K);
}

ref getattr(PyObject* o, const char* name);
ref getattr(PyObject* o, const char* name, PyObject* fallback);  // no error when missing
void setattr(PyObject* o, const char* name, PyObject* value);
// The same by a name object (an interned name the module keeps), making no text per call.
ref getattr(PyObject* o, PyObject* name);
ref getattr(PyObject* o, PyObject* name, PyObject* fallback);
void setattr(PyObject* o, PyObject* name, PyObject* value);
ref call_method(PyObject* self, PyObject* name);
ref call_method(PyObject* self, PyObject* name, PyObject* arg);
bool hasattr(PyObject* o, const char* name);
ref import(const char* module);
ref import_from(const char* module, const char* name);

// Items of mappings and sequences.
ref getitem(PyObject* o, PyObject* key);
ref getitem(PyObject* o, const char* key);
void setitem(PyObject* o, PyObject* key, PyObject* value);
void setitem(PyObject* o, const char* key, PyObject* value);
ref dict_get(PyObject* d, const char* key);  // borrowed-safe; empty when missing

// ---------------------------------------------------------------------------
// Locks of the platform (threading.Lock and friends), held for a scope.

class lock_guard {
 public:
  explicit lock_guard(PyObject* lock);
  // With the interned names "acquire" and "release" that the module keeps.
  lock_guard(PyObject* lock, PyObject* acquire, PyObject* release);
  ~lock_guard() noexcept(false);
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  ref lock_;
  ref release_name_;  // the name "release" when the module keeps none
  PyObject* release_ = nullptr;
};

// ---------------------------------------------------------------------------
// Functions: the kit's callable type.

struct param {
  // In the order inspect.Parameter numbers its kinds.
  enum kind_t { positional_only, positional, var_positional, keyword_only, var_keyword };
  const char* name;
  kind_t kind = positional;
  ref dflt;  // empty: required
  param(const char* n, kind_t k = positional) : name(n), kind(k) {}
  param(const char* n, kind_t k, ref d) : name(n), kind(k), dflt(std::move(d)) {}
  param(const param& o) : name(o.name), kind(o.kind), dflt(o.dflt.copy()) {}
  param(param&&) = default;
  param& operator=(const param& o) {
    name = o.name;
    kind = o.kind;
    dflt = o.dflt.copy();
    return *this;
  }
  param& operator=(param&&) = default;
};

inline param arg(const char* name) { return param(name); }
template <class T>
param arg(const char* name, T&& dflt) {
  return param(name, param::positional, detail::obj(std::forward<T>(dflt)));
}
// Positional-only parameters come first, as after a "/" in a Python signature.
inline param posonly(const char* name) { return param(name, param::positional_only); }
template <class T>
param posonly(const char* name, T&& dflt) {
  return param(name, param::positional_only, detail::obj(std::forward<T>(dflt)));
}
inline param kwonly(const char* name) { return param(name, param::keyword_only); }
template <class T>
param kwonly(const char* name, T&& dflt) {
  return param(name, param::keyword_only, detail::obj(std::forward<T>(dflt)));
}
inline param varargs(const char* name) { return param(name, param::var_positional); }
inline param varkw(const char* name) { return param(name, param::var_keyword); }

struct function_object;

// One bound argument together with its parameter, whose name the checks put
// into their error texts.
class value {
 public:
  value() = default;
  value(PyObject* v, const function_object* f, size_t i) : v_(v), f_(f), i_(i) {}

  PyObject* get() const { return v_; }
  operator PyObject*() const { return v_; }
  const char* name() const;
  bool is_none() const { return v_ == Py_None; }
  // Checks raising "Argument '<name>' has incorrect type (expected <t>, got <t>)".
  PyObject* exact(PyTypeObject* type) const;
  PyObject* exact_or_none(PyTypeObject* type) const;
  PyObject* text() const { return exact(&PyUnicode_Type); }
  PyObject* text_or_none() const { return exact_or_none(&PyUnicode_Type); }
  // Any number, truncated to an exact int; otherwise the error names int.
  ref integer() const;
  ref integer_or_none() const;  // None stays None
  long long int64() const;
  // Any real number as a float; otherwise the error names float.
  double real() const;
  std::optional<double> real_or_none() const;
  bool truth() const { return kit::truth(v_); }

 private:
  PyObject* v_ = nullptr;
  const function_object* f_ = nullptr;
  size_t i_ = 0;
};

// The bound arguments of one call, in the order of the declared parameters.
class args {
 public:
  args(const function_object* f, PyObject* const* values) : f_(f), v_(values) {}

  // Runs a body written with KIT_BODY on the arguments as its named values.
  template <auto bound, size_t... I>
  ref pass(std::index_sequence<I...>) {
    return bound(*this, value(v_[I], f_, I)...);
  }
  PyObject* globals() const;
  // A module global looked up now, so a replaced one takes effect.
  ref global(const char* name) const;
  // The same by a name object (an interned name the module keeps).
  ref global(PyObject* name) const;

  // The state of the module that made this function (see KIT_MODULE_WITH_STATE).
  template <class S>
  S& state() const {
    return *static_cast<S*>(module_state());
  }

 private:
  void* module_state() const;

  const function_object* f_;
  PyObject* const* v_;
};

[[noreturn]] void raise_arg_type(const char* name, const char* expected, PyObject* got);
// The result check "Expected <type>, got <type>".
PyObject* expect_result(PyObject* value, PyTypeObject* type, bool none_ok);

using body_fn = ref (*)(args&);

// A function's body as KIT_BODY writes it: what runs, and the names of the
// locals its parameters are bound to, in order. kit::function checks them
// against the declared parameters once, when it makes the function.
struct body {
  body_fn run;
  const char* const* locals;
  size_t count;
};

// KIT_BODY(name, self, image, encoder_arg) { ... } defines the body `name`: the
// block runs with `a` (the call's kit::args) and one kit::value per parameter,
// named as given, in the order of the declaration. A local binds the parameter
// of its own name, or of its name without "_arg" (for a body that keeps the
// plain name for the converted value). Up to 16 parameters.
#define KIT_BODY(...) KIT_DETAIL_BODY(KIT_DETAIL_FIRST(__VA_ARGS__, ~), KIT_DETAIL_COUNT(__VA_ARGS__), __VA_ARGS__)

#define KIT_DETAIL_BODY(NAME, N, ...) KIT_DETAIL_BODY_(NAME, N, __VA_ARGS__)
#define KIT_DETAIL_BODY_(NAME, N, ...)                                                                    \
  ::kit::ref NAME##_bound(::kit::args& a KIT_DETAIL_EACH(N, KIT_DETAIL_PARAM, __VA_ARGS__));              \
  constexpr const char* NAME##_locals[] = {KIT_DETAIL_EACH(N, KIT_DETAIL_TEXT, __VA_ARGS__) nullptr};     \
  ::kit::ref NAME##_entry(::kit::args& a) { return a.pass<NAME##_bound>(std::make_index_sequence<N>{}); } \
  constexpr ::kit::body NAME{NAME##_entry, NAME##_locals, N};                                             \
  ::kit::ref NAME##_bound([[maybe_unused]] ::kit::args& a KIT_DETAIL_EACH(N, KIT_DETAIL_PARAM, __VA_ARGS__))
#define KIT_DETAIL_PARAM(x) , [[maybe_unused]] const ::kit::value& x
#define KIT_DETAIL_TEXT(x) #x,
#define KIT_DETAIL_FIRST(x, ...) x
#define KIT_DETAIL_COUNT(...) \
  KIT_DETAIL_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, ~)
#define KIT_DETAIL_COUNT_(_0, _1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, ...) N
#define KIT_DETAIL_CAT(a, b) KIT_DETAIL_CAT_(a, b)
#define KIT_DETAIL_CAT_(a, b) a##b
// M(x) for each parameter x of (NAME, x...); the name itself is skipped.
#define KIT_DETAIL_EACH(N, M, ...) KIT_DETAIL_CAT(KIT_DETAIL_EACH_, N)(M, __VA_ARGS__)
#define KIT_DETAIL_EACH_0(M, NAME)
#define KIT_DETAIL_EACH_1(M, NAME, x) M(x)
#define KIT_DETAIL_EACH_2(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_1(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_3(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_2(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_4(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_3(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_5(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_4(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_6(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_5(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_7(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_6(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_8(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_7(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_9(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_8(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_10(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_9(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_11(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_10(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_12(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_11(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_13(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_12(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_14(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_13(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_15(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_14(M, NAME, __VA_ARGS__)
#define KIT_DETAIL_EACH_16(M, NAME, x, ...) M(x) KIT_DETAIL_EACH_15(M, NAME, __VA_ARGS__)

struct annotation {
  const char* name;  // "return" for the result
  const char* text;
};

struct fn_spec {
  const char* name;
  std::vector<param> params;
  body impl;
  const char* doc = nullptr;
  std::vector<annotation> annotations = {};
};

// A new kit function whose globals and __module__ are those of module `m`.
ref function(PyObject* m, fn_spec definition);
// Adds a kit function to module `m` under its name.
void def(PyObject* m, fn_spec definition);

// ---------------------------------------------------------------------------
// Classes made with type(name, bases, namespace); state lives in __dict__.

// A text constant of a constant holder class.
struct named_text {
  const char* name;
  const char* text;
};

class class_builder {
 public:
  // Without bases the class derives from object.
  class_builder(PyObject* m, const char* name, ref bases = {});
  // A method; "self" is put before the given parameters.
  class_builder& method(fn_spec definition);
  class_builder& static_method(fn_spec definition);
  class_builder& attr(const char* name, ref value);
  // Text constants as class attributes, in the order given.
  class_builder& texts(std::initializer_list<named_text> entries) { return texts(entries.begin(), entries.end()); }
  template <size_t N>
  class_builder& texts(const named_text (&entries)[N]) {
    return texts(entries, entries + N);
  }
  class_builder& texts(const named_text* begin, const named_text* end);
  class_builder& doc(const char* text);
  ref build();
  // Builds the class and adds it to the module.
  ref add();

 private:
  PyObject* m_;
  std::string name_;
  ref bases_;
  ref ns_;
};

// ---------------------------------------------------------------------------
// Logging: one line through a logger of mirn_sdk.logging.

void log(PyObject* logger, const char* level, PyObject* message);
inline void debug(PyObject* logger, PyObject* msg) { log(logger, "debug", msg); }
inline void info(PyObject* logger, PyObject* msg) { log(logger, "info", msg); }
inline void warning(PyObject* logger, PyObject* msg) { log(logger, "warning", msg); }
inline void error_line(PyObject* logger, PyObject* msg) { log(logger, "error", msg); }

// An interned str of the text, for names a module keeps in its state.
ref interned(const char* text);

// ---------------------------------------------------------------------------
// Module state as a struct of named slots, and of plain numbers beside them:
//   struct state { kit::slot put, get, notify; kit::number checked_tag; };
//   KIT_MODULE_WITH_STATE(wendro, exec, state, "...")
// exec fills it with kit::state<state>(m).put.set(...); a function reads it with
// a.state<state>().put. The kit visits and clears every slot for the GC.

class slot {
 public:
  PyObject* get() const { return p_; }
  operator PyObject*() const { return p_; }
  void set(ref value) { Py_XSETREF(p_, value.release()); }

 private:
  PyObject* p_ = nullptr;
};

// A plain number in module state (a version tag, a few bits): no Python object.
// It is held shifted, its lowest bit set, which no object's address has, so the
// kit's visit of the state for the GC passes over it. Up to 63 bits.
class number {
 public:
  unsigned long long get() const { return w_ >> 1; }
  void set(unsigned long long v) { w_ = static_cast<uintptr_t>(v << 1 | 1); }

 private:
  static_assert(sizeof(uintptr_t) >= 8, "kit::number keeps 63 bits in one word");
  uintptr_t w_ = 0;
};

template <class S>
S& state(PyObject* m) {
  return *static_cast<S*>(PyModule_GetState(m));
}

namespace detail {
template <class S>
constexpr bool is_slot_struct() {
  return std::is_standard_layout<S>::value && sizeof(S) % sizeof(slot) == 0 && sizeof(slot) == sizeof(PyObject*) &&
         sizeof(number) == sizeof(slot);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Module initialisation.

namespace detail {
using exec_fn = void (*)(PyObject*);
void register_exit_hook();
void find_own_literals();
int run_exec(PyObject* m, exec_fn f);
int state_traverse(PyObject* m, visitproc visit, void* arg);
int state_clear(PyObject* m);
void state_free(void* m);
}  // namespace detail

}  // namespace kit

// KIT_MODULE(zorvik, exec, doc): multi-phase initialisation of the module
// `zorvik`, whose body `void exec(PyObject* m)` fills the module; `doc` is what
// help() shows for it.
#define KIT_MODULE(NAME, EXEC, DOC) KIT_DETAIL_MODULE(NAME, EXEC, DOC, 0, nullptr, nullptr, nullptr)

// KIT_MODULE_WITH_STATE(wendro, exec, state, doc): as KIT_MODULE, with a module
// state of type `state`, a struct whose members are all kit::slot or kit::number (see slot).
#define KIT_MODULE_WITH_STATE(NAME, EXEC, STATE, DOC)                                                                \
  static_assert(::kit::detail::is_slot_struct<STATE>(), #STATE " must hold kit::slot and kit::number members only"); \
  KIT_DETAIL_MODULE(NAME, EXEC, DOC, static_cast<Py_ssize_t>(sizeof(STATE)), ::kit::detail::state_traverse,          \
                    ::kit::detail::state_clear, ::kit::detail::state_free)

// The slots after exec. The kit keeps process-wide state (the function type
// reached through one capsule, the finalising flag), so from 3.12 its modules
// refuse a sub-interpreter that checks: importing one there raises ImportError.
#if PY_VERSION_HEX >= 0x030C0000
#define KIT_DETAIL_LAST_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, { 0, nullptr }
#else
#define KIT_DETAIL_LAST_SLOTS {0, nullptr}
#endif

#define KIT_DETAIL_MODULE(NAME, EXEC, DOC, SIZE, TRAVERSE, CLEAR, FREE)                          \
  static int NAME##_exec(PyObject* m) { return ::kit::detail::run_exec(m, EXEC); }               \
  static PyModuleDef_Slot NAME##_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(NAME##_exec)}, \
                                            KIT_DETAIL_LAST_SLOTS};                              \
  static PyModuleDef NAME##_def = {PyModuleDef_HEAD_INIT, #NAME,    DOC,   SIZE, nullptr,        \
                                   NAME##_slots,          TRAVERSE, CLEAR, FREE};                \
  PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_def); }

// ===========================================================================
// The modules' shared words: what two or more modules wrote for themselves.
// (src/kit/words.cpp)

namespace kit {

// A buffer view of an object (a bytes-like object, an array), released with the scope.
struct if_offered_t {};
inline constexpr if_offered_t if_offered{};

class buffer {
 public:
  explicit buffer(PyObject* o, int flags = PyBUF_SIMPLE);
  // An object that offers no such view gives an empty guard instead of an error
  // (ordinary exceptions only; KeyboardInterrupt and the like pass through).
  buffer(PyObject* o, int flags, if_offered_t);
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  explicit operator bool() const { return held_; }
  const Py_buffer* operator->() const { return &view_; }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  void* writable() const { return view_.buf; }
  Py_ssize_t size() const { return view_.len; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// The exception in flight.

// Sets the pending exception aside while a clean-up calls Python. It is put back
// when the scope ends (or by raise_again()), unless the clean-up raised one of
// its own, which then goes on instead, as from a `finally` block.
class saved_error {
 public:
  saved_error();
  ~saved_error() noexcept(false);
  saved_error(const saved_error&) = delete;
  saved_error& operator=(const saved_error&) = delete;

  // The exception, normalised, its traceback attached (borrowed; null when none was pending).
  PyObject* get();
  // Takes it for good, as an `except` block that binds it: nothing is put back.
  ref take();
  // `raise` at the end of an `except` block: puts it back now and throws kit::error.
  [[noreturn]] void raise_again();

 private:
  void put_back();
  void drop();
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_ = nullptr;
#else
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
#endif
};

// Reports the pending exception as unraisable (sys.unraisablehook) and clears
// it: for a failure inside a clean-up that has nobody to raise to.
void unraisable(PyObject* where);

// `try: body()` / `except cls: pass`: true when the body ran to its end, false
// when an exception of `cls` ended it; any other goes on. Without `cls`, the
// ordinary exceptions, as ordinary_exception() takes them.
template <class Body>
bool suppress(PyObject* cls, Body&& body) {
  try {
    body();
    return true;
  } catch (error&) {
    catch_only(cls);
    return false;
  }
}
template <class Body>
bool suppress(Body&& body) {
  return suppress(PyExc_Exception, std::forward<Body>(body));
}

// `try: return body()` / `finally: cleanup()`: the clean-up runs however the
// body ends; an exception the clean-up raises replaces the body's, as in Python.
template <class Body, class Cleanup>
ref finally(Body&& body, Cleanup&& cleanup) {
  ref result;
  try {
    result = body();
  } catch (error&) {
    saved_error in_flight;
    cleanup();
    in_flight.raise_again();
  }
  cleanup();
  return result;
}

namespace detail {
// manager.__exit__(type(exc), exc, exc.__traceback__), true when it swallows exc.
bool exit_swallows(PyObject* manager, PyObject* exc);
}  // namespace detail

// `with manager as entered: return body(entered)`: __exit__ runs however the
// body ends and sees its exception; one that it swallows makes the result None.
template <class Body>
ref within(PyObject* manager, Body&& body) {
  ref entered = call_method(manager, "__enter__");
  ref result;
  try {
    result = body(entered.get());
  } catch (error&) {
    saved_error in_flight;
    if (!detail::exit_swallows(manager, in_flight.get())) in_flight.raise_again();
    in_flight.take();
    return none();
  }
  call_method(manager, "__exit__", Py_None, Py_None, Py_None);
  return result;
}

// ---------------------------------------------------------------------------
// Settings and the module's logger. The kit imports no module of the package:
// what it needs from one, the module hands it.

// os.environ.get(name, fallback), looked up now.
ref env(const char* name, PyObject* fallback);
ref env(const char* name, const char* fallback);

// The module's logger: get_logger(name) (the module hands in
// mirn_sdk.logging.get_logger), kept as the module attribute "logger", which
// tests and users may replace, and returned.
ref module_logger(PyObject* m, PyObject* get_logger, const char* name);

// ---------------------------------------------------------------------------
// The kit's argument checks for a value that is not itself a parameter (an
// entry of a mapping, an item of a sequence), raising "Argument '<what>' has
// incorrect type (expected <t>, got <t>)". They are the one path of the number
// coercions: kit::value's integer() and real() and kit::to_int come here.

PyObject* expect_exact(PyObject* v, PyTypeObject* type, const char* what);
inline PyObject* expect_text(PyObject* v, const char* what) { return expect_exact(v, &PyUnicode_Type, what); }
// Any number truncated to an exact int; text and bytes refused, which int()
// would parse. Without `what` the error is "expected int, got <t>".
ref expect_int(PyObject* v, const char* what);
// Any real number as a float; text refused.
double expect_real(PyObject* v, const char* what);

// ---------------------------------------------------------------------------
// Containers and iteration.

bool contains(PyObject* container, PyObject* item);  // `item in container`
void append(PyObject* list, PyObject* item);
ref list_of(PyObject* iterable);                            // list(iterable)
ref tuple_of(PyObject* iterable);                           // tuple(iterable)
ref instance_dict(PyObject* o);                             // o.__dict__, made when the object has none yet
ref slice(PyObject* o, Py_ssize_t start, Py_ssize_t stop);  // o[start:stop]
ref dict_get(PyObject* d, PyObject* key);                   // empty when missing

// Iteration: for (kit::iterator it(o); ref item = it.next();) ...; errors raise.
// A default-made one iterates nothing and is false.
class iterator {
 public:
  iterator() = default;
  explicit iterator(PyObject* iterable);
  ref next();  // empty at the end
  explicit operator bool() const { return static_cast<bool>(it_); }

 private:
  ref it_;
};

namespace detail {
void unpack_into(PyObject* item, ref* out, size_t n);
}  // namespace detail

// `a, b, c, d = item` for N names (auto [a, b, c, d] = kit::unpack<4>(item)),
// with the interpreter's errors for the wrong number of values.
template <size_t N>
std::array<ref, N> unpack(PyObject* item) {
  std::array<ref, N> parts;
  detail::unpack_into(item, parts.data(), N);
  return parts;
}
// The same for two, as a pair (for std::tie).
inline std::pair<ref, ref> unpack_pair(PyObject* item) {
  auto [first, second] = unpack<2>(item);
  return {std::move(first), std::move(second)};
}

// ---------------------------------------------------------------------------
// Classes.

// The first entry for `name` in the class dictionaries along the type's MRO,
// as attribute lookup finds it, without calling a descriptor (borrowed; null
// when no class defines it).
PyObject* class_lookup(PyTypeObject* type, PyObject* name);

// The type's version tag, or 0 when it has none that is valid now: each change to
// a class or one of its bases drops it, a lookup gives it a new one. What is
// derived from a class's attributes can be kept as long as the tag stays.
inline unsigned int version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
}

// ---------------------------------------------------------------------------
// Text and arithmetic.

bool equals(PyObject* text, const char* ascii);  // a str equal to an ASCII text
ref decode_utf8(PyObject* bytes);                // bytes.decode("utf-8")

// Arithmetic as Python's operators do it.
ref add(PyObject* a, PyObject* b);
ref subtract(PyObject* a, PyObject* b);

}  // namespace kit
