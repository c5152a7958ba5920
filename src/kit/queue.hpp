// queue.Queue's own steps done here, sparing their Python frames, on a queue
// that is what the queue module makes of one: put_nowait on a queue.Queue, and
// the store operations of a subclass that keeps the base's own. Whatever is not
// as these steps expect (a method overridden on a class or an instance, a store
// or a condition of another kind, attributes other than a fresh queue's, a queue
// shut down) is left to the generic path: the queue's own methods.
#pragma once

#include "kit/kit.hpp"

namespace kit {

// The attributes of one object as the steps reach them. An object of exactly
// the given class, which defines nothing that could intercept its attributes,
// is read and written through its __dict__ directly: up to 3.10, and from 3.13,
// whose __dict__ shares the attributes the interpreter keeps inline. On 3.11
// and 3.12 asking for the __dict__ would move them out of line, slowing down the
// class's own Python methods, so there it takes the generic lookup. Its reads
// and writes are inlined into every caller: the rolling queue's put makes a
// dozen, and a call each cost it a tenth of its time.
class attrs {
 public:
  [[gnu::always_inline]] attrs(PyObject* obj, PyObject* exact_class) : obj_(obj) {
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(exact_class)) dict_ = instance_dict(obj);
#else
    (void)exact_class;
#endif
  }
  // Through the object's __dict__, which the caller has at hand.
  attrs(PyObject* obj, ref dict) : obj_(obj), dict_(std::move(dict)) {}

  [[gnu::always_inline]] ref get(PyObject* name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : getattr(obj_, name);
  }
  // Empty when the attribute is missing.
  [[gnu::always_inline]] ref find(PyObject* name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : getattr(obj_, name, nullptr);
  }
  // Whether the object's own attributes are at hand, and whether they hold `name`.
  [[gnu::always_inline]] bool has_dict() const { return static_cast<bool>(dict_); }
  [[gnu::always_inline]] bool own(PyObject* name) const { return static_cast<bool>(find_in_dict(name)); }
  [[gnu::always_inline]] void set(PyObject* name, PyObject* value) const {
    if (dict_)
      setitem(dict_, name, value);
    else
      setattr(obj_, name, value);
  }

 private:
  [[gnu::always_inline]] ref find_in_dict(PyObject* name) const { return dict_ ? dict_get(dict_, name) : ref(); }

  PyObject* obj_;
  ref dict_;
};

// What the steps compare with and the names they use: a member of the state of
// the module that uses them, filled by load() when the module loads.
struct queue_base {
  // The methods the steps stand in for, in the order of `own` and `method`.
  enum op { op_put_nowait, op_put, op_qsize, op_get, op_put_item, op_count };

  // queue.Queue, collections.deque and threading.Condition.
  slot type, deque, condition;
  // queue.Queue's own put_nowait, put, _qsize, _get and _put, and their names.
  // One that is not the queue module's own (patched before the module loaded)
  // stays empty, and what needs it takes the generic path.
  slot own[op_count], method[op_count];
  // The names of a fresh queue's own attributes (vars(queue.Queue())); empty
  // when those the steps read are not all among them.
  slot fields;
  // Interned names.
  slot queue, maxsize, unfinished_tasks, not_empty, not_full, is_shutdown, mutex, acquire, release, notify_name,
      waiters, append, popleft;
  // Whether a fresh queue has is_shutdown (3.13); and the class checked last
  // (its address and version tag) with which methods it resolves to `own`, one bit each.
  number has_shutdown, checked_class, checked_tag, checked_own;

  void load(PyObject* queue_module);

  // One bit per method (1 << op) that the class, through the generic attribute
  // lookup, resolves to queue.Queue's own; kept per version of the class, so a
  // change to it or to one of its bases is seen on the next call. It and
  // uses_own are inlined into their callers, as attrs is: a put asks three times.
  [[gnu::always_inline]] unsigned resolves_own(PyTypeObject* cls) {
    if (cls->tp_getattro != PyObject_GenericGetAttr) return 0;
    const unsigned int tag = version_tag(cls);
    if (tag != 0 && checked_tag.get() == tag && checked_class.get() == reinterpret_cast<uintptr_t>(cls))
      return static_cast<unsigned>(checked_own.get());
    return check_class(cls, tag);
  }
  // True when self.<method> is queue.Queue's own, neither overridden by a class
  // nor hidden by an attribute of the instance. A class that intercepts its
  // attributes, or an instance whose own attributes are not at hand in `q`, is
  // asked as a call would ask it.
  [[gnu::always_inline]] bool uses_own(PyObject* self, const attrs& q, op which) {
    PyTypeObject* cls = Py_TYPE(self);
    if (cls->tp_getattro == PyObject_GenericGetAttr) {
      if (!(resolves_own(cls) & (1u << which))) return false;
      if (q.has_dict()) return !q.own(method[which]);
    }
    return bound_own(self, which);
  }

  // Condition.notify(). It is Python code that does nothing while no thread
  // waits, so for a threading.Condition whose waiters are the deque it keeps
  // them in, that case is decided here without calling it.
  void notify(PyObject* cond) const;
  // What follows putting an item into the store: self.unfinished_tasks += 1;
  // self.not_empty.notify().
  void added(const attrs& q) const;

  enum class offered { queued, full, generic };
  // q.put_nowait(item) done here, exactly as its Python methods do it, for a
  // queue of exactly queue.Queue whose put_nowait, put, _qsize and _put are its
  // own and whose attributes are those a queue is made with (read through its
  // __dict__, made on first use); `generic` for anything else, and for a queue
  // shut down (3.13), whose put raises ShutDown.
  offered put_nowait_here(PyObject* q, PyObject* item);

 private:
  unsigned check_class(PyTypeObject* cls, unsigned int tag);
  bool bound_own(PyObject* self, op which);
};

}  // namespace kit
