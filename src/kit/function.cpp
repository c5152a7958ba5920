// The kit's callable type and its argument binding.
#include <cxxabi.h>

#include <new>
#include <stdexcept>

#include "kit/kit.hpp"
#include "structmember.h"

namespace kit {

namespace {

struct param_info {
  PyObject* name;  // owned, interned
  PyObject* dflt;  // owned or null
  param::kind_t kind;
};

struct fn_data {
  std::vector<param_info> params;
  body impl = nullptr;
  size_t n_positional = 0;  // leading positional-or-keyword parameters
  int var_positional = -1;
  int var_keyword = -1;
};

}  // namespace

struct function_object {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* globals;
  PyObject* signature;
  PyObject* owner;  // the module that made it, for its state
  fn_data* data;
};

namespace {

PyObject* fn_vectorcall(PyObject* self, PyObject* const* argv, size_t nargsf, PyObject* kwnames);

// "'a', 'b' and 'c'" as the interpreter words a list of missing arguments.
ref quoted_list(const std::vector<PyObject*>& names) {
  ref out = str("");
  for (size_t i = 0; i < names.size(); ++i) {
    const char* sep = i == 0 ? "" : (i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ");
    out = check(PyUnicode_FromFormat("%U%s'%U'", out.get(), sep, names[i]));
  }
  return out;
}

[[noreturn]] void raise_missing(function_object* f, const std::vector<PyObject*>& names, const char* what) {
  ref list = quoted_list(names);
  raise_format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname,
               static_cast<Py_ssize_t>(names.size()), what, names.size() == 1 ? "" : "s", list.get());
}

[[noreturn]] void raise_too_many(function_object* f, size_t given) {
  const fn_data& d = *f->data;
  size_t required = 0;
  for (size_t i = 0; i < d.n_positional; ++i)
    if (!d.params[i].dflt) ++required;
  if (required == d.n_positional) {
    raise_format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname,
                 static_cast<Py_ssize_t>(d.n_positional), d.n_positional == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
  }
  raise_format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", f->qualname,
               static_cast<Py_ssize_t>(required), static_cast<Py_ssize_t>(d.n_positional),
               static_cast<Py_ssize_t>(given), given == 1 ? "was" : "were");
}

int find_param(const fn_data& d, PyObject* key) {
  for (size_t i = 0; i < d.params.size(); ++i)
    if (d.params[i].name == key) return static_cast<int>(i);
  for (size_t i = 0; i < d.params.size(); ++i) {
    int eq = PyObject_RichCompareBool(d.params[i].name, key, Py_EQ);
    if (eq < 0) raise();
    if (eq) return static_cast<int>(i);
  }
  return -1;
}

ref bind_and_run(function_object* f, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  const fn_data& d = *f->data;
  const size_t n = d.params.size();
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  PyObject* small[12];
  std::vector<PyObject*> big;
  PyObject** vals = small;
  if (n > 12) {
    big.resize(n);
    vals = big.data();
  }
  for (size_t i = 0; i < n; ++i) vals[i] = nullptr;
  ref star, starstar;

  size_t take = nargs < d.n_positional ? nargs : d.n_positional;
  for (size_t i = 0; i < take; ++i) vals[i] = argv[i];
  if (nargs > d.n_positional) {
    if (d.var_positional < 0) raise_too_many(f, nargs);
    star = check(PyTuple_New(static_cast<Py_ssize_t>(nargs - d.n_positional)));
    for (size_t i = d.n_positional; i < nargs; ++i) {
      Py_INCREF(argv[i]);
      PyTuple_SET_ITEM(star.get(), static_cast<Py_ssize_t>(i - d.n_positional), argv[i]);
    }
  }

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      PyObject* value = argv[nargs + static_cast<size_t>(k)];
      int i = find_param(d, key);
      bool named = i >= 0 && (d.params[i].kind == param::positional || d.params[i].kind == param::keyword_only);
      if (!named && i >= 0 && d.params[i].kind == param::positional_only && d.var_keyword < 0)
        raise_format(PyExc_TypeError,
                     "%U() got some positional-only arguments passed as keyword arguments: '%U'", f->qualname, key);
      if (!named) {
        if (d.var_keyword < 0)
          raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
        if (!starstar) starstar = dict();
        check(PyDict_SetItem(starstar, key, value));
        continue;
      }
      if (vals[i])
        raise_format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
      vals[i] = value;
    }
  }

  std::vector<PyObject*> missing_pos, missing_kw;
  for (size_t i = 0; i < n; ++i) {
    const param_info& p = d.params[i];
    if (p.kind == param::var_positional) {
      if (!star) star = check(PyTuple_New(0));
      vals[i] = star.get();
    } else if (p.kind == param::var_keyword) {
      if (!starstar) starstar = dict();
      vals[i] = starstar.get();
    } else if (!vals[i]) {
      if (p.dflt)
        vals[i] = p.dflt;
      else
        (p.kind == param::keyword_only ? missing_kw : missing_pos).push_back(p.name);
    }
  }
  if (!missing_pos.empty()) raise_missing(f, missing_pos, "positional");
  if (!missing_kw.empty()) raise_missing(f, missing_kw, "keyword-only");

  args a(f, vals, n);
  ref result = d.impl(a);
  if (!result) raise(PyExc_SystemError, "kit function returned no result");
  return result;
}

// The call path: nothing here is noexcept, and the forced unwind that ends a
// thread at interpreter exit passes through untouched.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<function_object*>(self);
  try {
    return bind_and_run(f, argv, nargsf, kwnames).release();
  }
#ifdef __GLIBCXX__
  catch (abi::__forced_unwind&) {
    throw;
  }
#endif
  catch (error&) {
    return nullptr;
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Type slots

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<function_object*>(self);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->signature);
  Py_VISIT(f->owner);
  if (f->data)
    for (auto& p : f->data->params) Py_VISIT(p.dflt);
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->owner);
  if (f->data)
    for (auto& p : f->data->params) Py_CLEAR(p.dflt);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  PyObject_GC_UnTrack(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  if (f->data) {
    for (auto& p : f->data->params) Py_CLEAR(p.name);
    delete f->data;
    f->data = nullptr;
  }
  Py_TYPE(self)->tp_free(self);
}

// Binds like a Python function: through an instance it gives a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<function_object*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_text(PyObject* v) {
  Py_INCREF(v);
  return v;
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*slot, value);
  return 0;
}

PyObject* fn_get_name(PyObject* self, void*) { return get_text(reinterpret_cast<function_object*>(self)->name); }
int fn_set_name(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<function_object*>(self)->name, v, "__name__");
}
PyObject* fn_get_qualname(PyObject* self, void*) {
  return get_text(reinterpret_cast<function_object*>(self)->qualname);
}
int fn_set_qualname(PyObject* self, PyObject* v, void*) {
  return set_text(&reinterpret_cast<function_object*>(self)->qualname, v, "__qualname__");
}

PyObject* fn_get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<function_object*>(self);
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  Py_INCREF(f->annotations);
  return f->annotations;
}

ref build_signature(function_object* f) {
  ref inspect = import("inspect");
  ref parameter = getattr(inspect, "Parameter");
  ref signature = getattr(inspect, "Signature");
  ref empty = getattr(parameter, "empty");
  // In the order of param::kind_t.
  ref kinds[] = {getattr(parameter, "POSITIONAL_ONLY"), getattr(parameter, "POSITIONAL_OR_KEYWORD"),
                 getattr(parameter, "VAR_POSITIONAL"), getattr(parameter, "KEYWORD_ONLY"),
                 getattr(parameter, "VAR_KEYWORD")};
  PyObject* ann = f->annotations;
  ref params = list();
  for (auto& p : f->data->params) {
    PyObject* a = ann ? PyDict_GetItemWithError(ann, p.name) : nullptr;
    if (!a && PyErr_Occurred()) raise();
    ref one = call(parameter, p.name, kinds[p.kind].get(), kw("default", p.dflt ? p.dflt : empty.get()),
                   kw("annotation", a ? a : empty.get()));
    check(PyList_Append(params, one));
  }
  PyObject* ret = ann ? PyDict_GetItemString(ann, "return") : nullptr;
  return call(signature, params, kw("return_annotation", ret ? ret : empty.get()));
}

PyObject* fn_get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<function_object*>(self);
  try {
    if (!f->signature) f->signature = build_signature(f).release();
    Py_INCREF(f->signature);
    return f->signature;
  } catch (error&) {
    return nullptr;
  }
}

PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
  // One static type per extension module that links the kit, readied once.
  static PyTypeObject type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "mirn_sdk.function";
    t.tp_basicsize = sizeof(function_object);
    t.tp_dealloc = fn_dealloc;
    t.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    t.tp_repr = fn_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_members = fn_members;
    t.tp_getset = fn_getset;
    t.tp_descr_get = fn_descr_get;
    t.tp_dictoffset = offsetof(function_object, dict);
    return t;
  }();
  if (!(type.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&type));
  return &type;
}

}  // namespace

// ---------------------------------------------------------------------------
// args

PyObject* args::globals() const { return f_->globals; }

ref args::global(const char* name) const {
  ref v = dict_get(f_->globals, name);
  if (!v) raise_format(PyExc_NameError, "name '%s' is not defined", name);
  return v;
}

void raise_arg_type(const char* name, const char* expected, PyObject* got) {
  raise_format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", name, expected,
               Py_TYPE(got)->tp_name);
}

const char* value::name() const { return PyUnicode_AsUTF8(f_->data->params[i_].name); }

PyObject* value::exact(PyTypeObject* type) const {
  if (Py_TYPE(v_) != type) raise_arg_type(name(), type->tp_name, v_);
  return v_;
}

PyObject* value::exact_or_none(PyTypeObject* type) const {
  if (v_ != Py_None && Py_TYPE(v_) != type) raise_arg_type(name(), type->tp_name, v_);
  return v_;
}

ref value::integer() const {
  if (PyLong_CheckExact(v_)) return ref::borrow(v_);
  if (!PyNumber_Check(v_)) raise_arg_type(name(), "int", v_);
  return check(PyNumber_Long(v_));
}

ref value::integer_or_none() const {
  if (v_ == Py_None) return none();
  return integer();
}

long long value::int64() const { return to_ll(integer()); }

double value::real() const {
  if (PyFloat_CheckExact(v_)) return PyFloat_AS_DOUBLE(v_);
  if (!PyNumber_Check(v_)) raise_arg_type(name(), "float", v_);
  return to_double(v_);
}

std::optional<double> value::real_or_none() const {
  if (v_ == Py_None) return std::nullopt;
  return real();
}

PyObject* args::exact(size_t i, PyTypeObject* type) const { return at(i).exact(type); }
ref args::integer(size_t i) const { return at(i).integer(); }
long long args::int64(size_t i) const { return at(i).int64(); }
std::optional<double> args::real_or_none(size_t i) const { return at(i).real_or_none(); }

void args::raise_bind_count(size_t n) const {
  raise_format(PyExc_SystemError, "%U binds %zu arguments but declares %zu parameters", f_->qualname, n, n_);
}

void* args::module_state() const {
  void* state = f_->owner ? PyModule_GetState(f_->owner) : nullptr;
  if (!state) raise(PyExc_SystemError, "the module that made this function has no state");
  return state;
}

// ---------------------------------------------------------------------------
// Module state

namespace {

// The state's table and its length; a module without state has none.
PyObject** state_table(PyObject* m, size_t* count) {
  *count = 0;
  PyModuleDef* def = PyModule_GetDef(m);
  void* state = PyModule_GetState(m);
  if (!def || !state || def->m_size <= 0) return nullptr;
  *count = static_cast<size_t>(def->m_size) / sizeof(PyObject*);
  return static_cast<PyObject**>(state);
}

}  // namespace

void keep(PyObject* m, size_t i, ref value) {
  size_t count;
  PyObject** table = state_table(m, &count);
  if (i >= count) raise_format(PyExc_SystemError, "module state has no entry %zu", i);
  Py_XSETREF(table[i], value.release());
}

void args::load_kept(size_t i) const {
  size_t count = 0;
  PyObject** table = f_->owner ? state_table(f_->owner, &count) : nullptr;
  if (i >= count || !table[i]) raise_format(PyExc_SystemError, "module state has no entry %zu", i);
  kept_ = table;
  kept_count_ = count;
}

namespace detail {

int state_traverse(PyObject* m, visitproc visit, void* arg) {
  size_t count;
  PyObject** table = state_table(m, &count);
  for (size_t i = 0; i < count; ++i) Py_VISIT(table[i]);
  return 0;
}

int state_clear(PyObject* m) {
  size_t count;
  PyObject** table = state_table(m, &count);
  for (size_t i = 0; i < count; ++i) Py_CLEAR(table[i]);
  return 0;
}

void state_free(void* m) { state_clear(static_cast<PyObject*>(m)); }

}  // namespace detail

PyObject* expect_result(PyObject* value, PyTypeObject* type, bool none_ok) {
  if ((none_ok && value == Py_None) || Py_TYPE(value) == type) return value;
  raise_format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
}

// ---------------------------------------------------------------------------
// Making functions

ref function(PyObject* m, fn_spec definition) {
  PyTypeObject* type = function_type();
  auto* f = PyObject_GC_New(function_object, type);
  if (!f) raise();
  f->vectorcall = fn_vectorcall;
  f->dict = f->name = f->qualname = f->module = f->doc = f->annotations = f->globals = f->signature = nullptr;
  f->owner = nullptr;
  f->data = nullptr;
  ref owner = ref::steal(reinterpret_cast<PyObject*>(f));
  f->data = new fn_data();
  f->data->impl = definition.impl;
  for (auto& p : definition.params) {
    PyObject* name = PyUnicode_InternFromString(p.name);
    if (!name) raise();
    param_info info{name, p.dflt.copy().release(), p.kind};
    f->data->params.push_back(info);
    size_t idx = f->data->params.size() - 1;
    if (p.kind == param::positional || p.kind == param::positional_only) f->data->n_positional = idx + 1;
    if (p.kind == param::var_positional) f->data->var_positional = static_cast<int>(idx);
    if (p.kind == param::var_keyword) f->data->var_keyword = static_cast<int>(idx);
  }
  f->name = str(definition.name).release();
  f->qualname = str(definition.name).release();
  f->module = getattr(m, "__name__").release();
  f->doc = definition.doc ? str(definition.doc).release() : ref::borrow(Py_None).release();
  f->globals = ref::borrow(PyModule_GetDict(m)).release();
  f->owner = ref::borrow(m).release();
  if (!definition.annotations.empty()) {
    ref ann = dict();
    for (auto& a : definition.annotations) setitem(ann, a.name, str(a.text));
    f->annotations = ann.release();
  }
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return owner;
}

void def(PyObject* m, fn_spec definition) {
  const char* name = definition.name;
  ref f = function(m, std::move(definition));
  setattr(m, name, f);
}

// ---------------------------------------------------------------------------
// Classes

class_builder::class_builder(PyObject* m, const char* name, ref bases) : m_(m), name_(name) {
  bases_ = bases ? std::move(bases) : tuple({reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
  ns_ = dict();
  setitem(ns_, "__module__", getattr(m, "__name__"));
  setitem(ns_, "__qualname__", str(name_));
}

class_builder& class_builder::method(fn_spec definition) {
  definition.params.insert(definition.params.begin(), arg("self"));
  const char* name = definition.name;
  ref f = function(m_, std::move(definition));
  setattr(f, "__qualname__", str(name_ + "." + name));
  setitem(ns_, name, f);
  return *this;
}

class_builder& class_builder::static_method(fn_spec definition) {
  const char* name = definition.name;
  ref f = function(m_, std::move(definition));
  setattr(f, "__qualname__", str(name_ + "." + name));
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
    function_type();
    f(m);
    return 0;
  } catch (error&) {
    return -1;
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
}
}  // namespace detail

}  // namespace kit
