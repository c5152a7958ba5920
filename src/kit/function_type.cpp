// The one function type of the package: made once by mirn_sdk._kit, which also
// makes every kit function, so the type's slots exist in one extension only.
// The call path stays with each extension (see function.cpp).
#include <cstring>

#include "kit/function_object.hpp"
#include "structmember.h"

namespace kit {

namespace {

// Defines the heap type behind the kit's functions and makes its instances for the extensions.
// When the module is executed, kit_exec fills its state with the type and the make entry point,
// then publishes that state as a capsule. An extension passes make a borrowed description and gets
// back an object that holds its own references and the extension's vectorcall pointer, so calls go
// straight to that extension. The rest serves the object's life: collection, binding to instances,
// attributes, and a signature built on demand. The module state must outlive the users of the
// capsule, which merely points into it.
function_object* as_fn(PyObject* self) { return reinterpret_cast<function_object*>(self); }

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  function_object* f = as_fn(self);
  Py_VISIT(Py_TYPE(self));  // a heap type: its instances keep it alive
  Py_VISIT(f->dict);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->signature);
  Py_VISIT(f->owner);
  // n_params counts just the entries that are filled, so this loop stays within initialised
  // memory.
  for (Py_ssize_t i = 0; i < f->n_params; ++i) Py_VISIT(f->params[i].dflt);
  return 0;
}

int fn_clear(PyObject* self) {
  // Breaks reference cycles but leaves the name strings and the parameter array, so a cleared
  // function can still be printed. fn_dealloc runs it too; Py_CLEAR leaves null behind, which
  // makes a second run harmless.
  function_object* f = as_fn(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->owner);
  for (Py_ssize_t i = 0; i < f->n_params; ++i) Py_CLEAR(f->params[i].dflt);
  return 0;
}

void fn_dealloc(PyObject* self) {
  function_object* f = as_fn(self);
  // Read now because self is gone after tp_free. An instance of a heap type holds a reference to
  // its type, and that one is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // Comes first, so the collector cannot visit an object that is partly taken apart.
  PyObject_GC_UnTrack(self);
  // Weak reference callbacks may run Python code, so they run while the fields are still in place.
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  // Has to come before the array is freed and n_params is reset; the defaults were already dropped
  // by fn_clear.
  for (Py_ssize_t i = 0; i < f->n_params; ++i) Py_CLEAR(f->params[i].name);
  PyMem_Free(f->params);
  f->params = nullptr;
  f->n_params = 0;
  // The call path fills this cache during calls, but its references belong to the object and end
  // here.
  for (auto& e : f->names) Py_CLEAR(e.name);
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds like a Python function: through an instance it gives a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    // Access through the class, where obj is null, gives the function itself with a new reference.
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) { return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self); }

PyObject* get_text(PyObject* v) {
  Py_INCREF(v);
  return v;
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // A null value is a del of the attribute. It is refused like a non-str, because the repr and the
  // error messages format these fields with %U, which needs a str.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  // Stores the new value before dropping the old one, so the slot holds a valid object throughout.
  Py_SETREF(*slot, value);
  return 0;
}

PyObject* fn_get_name(PyObject* self, void*) { return get_text(as_fn(self)->name); }
int fn_set_name(PyObject* self, PyObject* v, void*) { return set_text(&as_fn(self)->name, v, "__name__"); }
PyObject* fn_get_qualname(PyObject* self, void*) { return get_text(as_fn(self)->qualname); }
int fn_set_qualname(PyObject* self, PyObject* v, void*) { return set_text(&as_fn(self)->qualname, v, "__qualname__"); }

PyObject* fn_get_annotations(PyObject* self, void*) {
  function_object* f = as_fn(self);
  // The empty dict is stored, not just returned, so that entries a caller adds are still there at
  // the next access.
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
  // May be null when no annotations were given; parameters and return value then get the empty
  // marker.
  PyObject* ann = f->annotations;
  ref params = list();
  for (Py_ssize_t i = 0; i < f->n_params; ++i) {
    const param_info& p = f->params[i];
    PyObject* a = ann ? PyDict_GetItemWithError(ann, p.name) : nullptr;
    // Null alone means that the parameter has no annotation; only a pending exception is a
    // failure.
    if (!a && PyErr_Occurred()) raise();
    // p.kind is the index into kinds, so the two orders must stay in step. A parameter b with
    // default 2 and no annotation becomes Parameter("b", POSITIONAL_OR_KEYWORD, default=2,
    // annotation=empty).
    ref one = call(parameter, p.name, kinds[p.kind].get(), kw("default", p.dflt ? p.dflt : empty.get()),
                   kw("annotation", a ? a : empty.get()));
    check(PyList_Append(params, one));
  }
  // The return annotation shares the dict with the parameters, under the key "return", which no
  // Python parameter written in source can have.
  ref ret = ann ? dict_get(ann, "return") : ref();
  return call(signature, params, kw("return_annotation", ret ? ret.get() : empty.get()));
}

// Python errors come back as the pending exception; anything else the C++
// side raises becomes one, and a foreign exception passes on untouched.
template <class F>
PyObject* guarded(F&& body) {
  try {
    return body();
  } catch (error&) {
    return nullptr;
  } catch (...) {
    // current_exception() is null for a forced unwind, which has to go on so that the thread can
    // end.
    if (!std::current_exception()) throw;
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a kit function's type");
    return nullptr;
  }
}

PyObject* fn_get_signature(PyObject* self, void*) {
  return guarded([&] {
    function_object* f = as_fn(self);
    // Built at the first request, from the annotations as they are then, and kept. If building
    // throws, the field stays null and the next access starts again.
    if (!f->signature) f->signature = build_signature(f).release();
    Py_INCREF(f->signature);
    return f->signature;
  });
}

// Pickled and copied like a built-in function: by its qualified name, found
// again in its module (copy and deepcopy then give the function itself).
PyObject* fn_reduce(PyObject* self, PyObject*) { return get_text(as_fn(self)->qualname); }

// Entries without a setter cannot be assigned: __annotations__ may be changed in place but not
// replaced, and __signature__ is read-only.
PyGetSetDef fn_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are how a type made from a spec tells the interpreter where the dict,
// the weak reference list and the vectorcall pointer sit in the object. They must follow the
// layout of function_object.
PyMemberDef fn_members[] = {
    {"__module__", T_OBJECT, offsetof(function_object, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(function_object, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(function_object, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(function_object, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(function_object, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nThe qualified name, by which pickle finds the function again."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so a call with a tuple and dict ends in the same
// per-object vectorcall pointer as a direct one.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {Py_tp_methods, fn_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) with obj put in front of the
// arguments, without making a bound method. This agrees with what fn_descr_get does. The type has
// no base type flag, so Python code cannot subclass it.
PyType_Spec fn_spec_of_type = {
    "mirn_sdk._kit.function",
    static_cast<int>(sizeof(function_object)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL
#ifdef Py_TPFLAGS_IMMUTABLETYPE
        | Py_TPFLAGS_IMMUTABLETYPE
#endif
    ,
    fn_slots,
};

PyObject* make(const function_api* api, const function_init* init) {
  return guarded([&] {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(api->type);
    function_object* f = PyObject_GC_New(function_object, type);
    if (!f) raise();
    // PyObject_GC_New leaves the fields as they were: clear them before the
    // object can be released.
    std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0, sizeof(function_object) - sizeof(PyObject));
    // 0 is a valid index, so the cleared fields need -1 to say that there is no star parameter.
    f->var_positional = f->var_keyword = -1;
    // From here on a throw releases the object through fn_dealloc, which is why the fields had to
    // be cleared first.
    ref owner = ref::steal(reinterpret_cast<PyObject*>(f));
    f->vectorcall = init->vectorcall;
    f->impl = init->impl;
    if (init->n_params) {
      // Zeroed memory gives null names and defaults for entries not reached yet.
      f->params = static_cast<param_info*>(PyMem_Calloc(init->n_params, sizeof(param_info)));
      if (!f->params) {
        PyErr_NoMemory();
        raise();
      }
    }
    for (size_t i = 0; i < init->n_params; ++i) {
      param_info& p = f->params[i];
      p.name = interned(init->param_names[i]).release();
      p.dflt = ref::borrow(init->param_defaults[i]).release();
      p.kind = init->param_kinds[i];
      // Raised after each entry is filled, so a failure halfway makes fn_dealloc release just the
      // finished ones.
      f->n_params = static_cast<Py_ssize_t>(i + 1);
      // Ends as one past the last positional parameter, so these must come first. For (a, b,
      // *rest, c) the result is n_positional 2, var_positional 2 and n_params 4.
      if (p.kind == param::positional || p.kind == param::positional_only) f->n_positional = f->n_params;
      if (p.kind == param::var_positional) f->var_positional = static_cast<Py_ssize_t>(i);
      if (p.kind == param::var_keyword) f->var_keyword = static_cast<Py_ssize_t>(i);
    }
    f->name = str(init->name).release();
    // Starts equal to the name; a class builder sets the dotted form afterwards through the
    // attribute.
    f->qualname = str(init->name).release();
    f->module = getattr(init->module, "__name__").release();
    f->doc = init->doc ? str(init->doc).release() : none().release();
    // PyModule_GetDict lends its result, so the function takes a reference of its own to the
    // globals, and likewise to the module below.
    f->globals = ref::borrow(PyModule_GetDict(init->module)).release();
    f->owner = ref::borrow(init->module).release();
    if (init->n_annotations) {
      ref ann = dict();
      for (size_t i = 0; i < init->n_annotations; ++i)
        setitem(ann, init->annotation_names[i], str(init->annotation_texts[i]));
      // Stored only when complete; if an entry fails, the local ref frees the dict.
      f->annotations = ann.release();
    }
    // Tracking starts once the fields are set, so a collection triggered by the allocations above
    // does not visit a half-made function.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return owner.release();
  });
}

// The module state is the function_api struct itself. It can be null while the module is still
// being created, which traverse and clear allow for.
function_api* api_of(PyObject* m) { return static_cast<function_api*>(PyModule_GetState(m)); }

int kit_exec(PyObject* m) {
  PyObject* done = guarded([&] {
    function_api* api = api_of(m);
    api->version = function_api_version;
    api->object_size = sizeof(function_object);
    api->make = make;
    // The state keeps this reference, and the module attribute set next holds another, so deleting
    // the attribute does not free the type that make uses.
    api->type = check(PyType_FromSpec(&fn_spec_of_type)).release();
    setattr(m, "function", api->type);
    // The capsule has no destructor, since the memory it points to belongs to the module. It is
    // published after the fields are filled, so an extension that finds it can use them.
    setattr(m, "_function_api", check(PyCapsule_New(api, function_api_capsule, nullptr)));
    // Serves just as a non-null sign of success. It is compared and dropped below, so no reference
    // is taken.
    return Py_None;
  });
  return done ? 0 : -1;
}

int kit_traverse(PyObject* m, visitproc visit, void* arg) {
  function_api* api = api_of(m);
  if (api) Py_VISIT(api->type);
  return 0;
}

int kit_clear(PyObject* m) {
  function_api* api = api_of(m);
  // Leaves null behind, so the later call from kit_free does not drop the reference twice.
  if (api) Py_CLEAR(api->type);
  return 0;
}

void kit_free(void* m) { kit_clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot kit_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(kit_exec)}, KIT_DETAIL_LAST_SLOTS};

PyModuleDef kit_def = {PyModuleDef_HEAD_INIT,
                       "_kit",
                       "The kit's shared runtime: the one function type of the package.",
                       static_cast<Py_ssize_t>(sizeof(function_api)),
                       nullptr,
                       kit_slots,
                       kit_traverse,
                       kit_clear,
                       kit_free};

}  // namespace

namespace detail {
// Returns the prepared definition rather than a finished module; the import system then creates
// the module and runs the slots.
PyObject* init_shared_module() { return PyModuleDef_Init(&kit_def); }
}  // namespace detail

}  // namespace kit
