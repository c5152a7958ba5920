// Shallow copies as copy.copy makes them. copy.copy of an instance of a plain
// class (one whose classes define no copy, pickle or attribute hooks and no
// __slots__) goes through __reduce_ex__(4) and ends as object.__new__(cls) with
// the original's __dict__ entries; that is done here directly. Anything else, or
// a copy module that is not the one loaded with the module, goes through
// copy.copy itself.
#pragma once

#include <utility>
#include <vector>

#include "kit/kit.hpp"

namespace drusket {

// What copy.copy does with a plain instance: the functions it goes through and
// object's own methods, taken when the module loads. A member of the module state.
struct copy_refs {
  kit::slot name, module, copy, reconstruct, copyreg, newobj, object_new, object_reduce_ex, object_reduce,
      object_getstate, reduce_ex_name, getstate_name, slots_name;

  // Returns the copy module.
  kit::ref load() {
    kit::ref m = kit::import("copy");
    name.set(kit::interned("copy"));
    module.set(m.copy());
    copy.set(kit::getattr(m, "copy"));
    reconstruct.set(kit::getattr(m, "_reconstruct"));
    copyreg.set(kit::import("copyreg"));
    newobj.set(kit::getattr(copyreg, "__newobj__"));
    PyObject* object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    object_new.set(kit::getattr(object, "__new__"));
    object_reduce_ex.set(kit::getattr(object, "__reduce_ex__"));
    object_reduce.set(kit::getattr(object, "__reduce__"));
    object_getstate.set(kit::getattr(object, "__getstate__", Py_None));
    reduce_ex_name.set(kit::interned("__reduce_ex__"));
    getstate_name.set(kit::interned("__getstate__"));
    slots_name.set(kit::interned("__slots__"));
    return m;
  }
};

// Copies for one call: each class is judged once.
class copier {
 public:
  copier(const copy_refs& r, PyObject* copy_module) : r_(r) {
    if (copy_module != r.module.get()) return;
    if (kit::getattr(copy_module, "copy").get() != r.copy.get()) return;
    if (kit::getattr(copy_module, "_reconstruct").get() != r.reconstruct.get()) return;
    if (kit::getattr(r.copyreg, "__newobj__").get() != r.newobj.get()) return;
    dispatch_ = kit::getattr(copy_module, "_copy_dispatch");
    table_ = kit::getattr(copy_module, "dispatch_table");
    on_ = PyDict_CheckExact(dispatch_.get()) && PyDict_CheckExact(table_.get());
  }

  kit::ref copy(PyObject* copy_module, PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    if (on_ && plain_type(type)) {
      kit::ref own = kit::instance_dict(item);
      if (!has(own, r_.reduce_ex_name) && !has(own, r_.getstate_name)) {
        kit::ref out = kit::call(r_.object_new, reinterpret_cast<PyObject*>(type));
        if (PyDict_GET_SIZE(own.get()) > 0) {
          kit::ref fresh = kit::instance_dict(out);
          kit::check(PyDict_Update(fresh, own));
        }
        return out;
      }
    }
    return kit::call(kit::getattr(copy_module, r_.name), item);
  }

 private:
  static bool has(PyObject* dict, PyObject* key) { return static_cast<bool>(kit::dict_get(dict, key)); }

  bool plain_type(PyTypeObject* type) {
    for (auto& [seen, plain] : verdicts_)
      if (seen == type) return plain;
    bool plain = check_type(type);
    verdicts_.emplace_back(type, plain);
    return plain;
  }

  bool same(PyObject* type, const char* name, PyObject* expected) {
    kit::ref found = kit::getattr(type, name, nullptr);
    return found.get() == (expected == Py_None ? nullptr : expected);
  }

  bool check_type(PyTypeObject* type) {
    PyObject* cls = reinterpret_cast<PyObject*>(type);
    if (Py_TYPE(cls) != &PyType_Type || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) ||
        type->tp_getattro != PyObject_GenericGetAttr || type->tp_itemsize != 0 || type->tp_dictoffset == 0)
      return false;
    PyObject* mro = type->tp_mro;
    const Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    if (n < 2 || PyTuple_GET_ITEM(mro, n - 1) != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return false;
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
      if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) || !base->tp_dict || has(base->tp_dict, r_.slots_name)) return false;
    }
    if (has(dispatch_, cls) || has(table_, cls)) return false;
    return same(cls, "__copy__", Py_None) && same(cls, "__setstate__", Py_None) &&
           same(cls, "__getnewargs_ex__", Py_None) && same(cls, "__getnewargs__", Py_None) &&
           same(cls, "__reduce_ex__", r_.object_reduce_ex) && same(cls, "__reduce__", r_.object_reduce) &&
           same(cls, "__getstate__", r_.object_getstate) && same(cls, "__new__", r_.object_new);
  }

  const copy_refs& r_;
  bool on_ = false;
  kit::ref dispatch_, table_;
  std::vector<std::pair<PyTypeObject*, bool>> verdicts_;
};

}  // namespace drusket
