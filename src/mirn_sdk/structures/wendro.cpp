// A bounded first-in-first-out queue that keeps the newest items: put never
// waits and drops the oldest item when full; drain_fast takes many items out
// under one acquisition of the queue's lock.
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kwonly;
using kit::ref;

// What the calls use on every run, kept in the module state.
enum kept : size_t {
  k_mutex,
  k_queue,
  k_maxsize,
  k_unfinished_tasks,
  k_not_empty,
  k_all_tasks_done,
  k_debug,
  k_logger,
  k_qsize,
  k_get,
  k_put,
  k_acquire,
  k_release,
  k_notify,
  k_notify_all,
  k_waiters,
  k_popleft,
  k_append,
  k_appendleft,
  k_warning,
  k_drop_text,
  k_deque,
  k_condition,
  k_wendro,
  k_base_qsize,
  k_base_get,
  k_base_put,
  k_count
};

constexpr struct {
  kept slot;
  const char* name;
} kNames[] = {
    {k_mutex, "mutex"},
    {k_queue, "queue"},
    {k_maxsize, "maxsize"},
    {k_unfinished_tasks, "unfinished_tasks"},
    {k_not_empty, "not_empty"},
    {k_all_tasks_done, "all_tasks_done"},
    {k_debug, "debug"},
    {k_logger, "logger"},
    {k_qsize, "_qsize"},
    {k_get, "_get"},
    {k_put, "_put"},
    {k_acquire, "acquire"},
    {k_release, "release"},
    {k_notify, "notify"},
    {k_notify_all, "notify_all"},
    {k_waiters, "_waiters"},
    {k_popleft, "popleft"},
    {k_append, "append"},
    {k_appendleft, "appendleft"},
    {k_warning, "warning"},
    {k_drop_text, "Throwing away element"},
};

constexpr const char* kLoggerName = "RQ: ";

constexpr const char* kDrainDoc =
    "Moves up to max_items of the oldest items out of the queue under the internal mutex and returns them, "
    "oldest first: in a new list, or as dest_factory(that list).\n\n"
    "Faster than calling get_nowait() in a loop, because the lock is taken once instead of once per item. "
    "With adjust_unfinished true (the default) the items taken count as done, which keeps the meaning of "
    "join() intact; with it false, call task_done() for each item received, as after get().";

bool below(PyObject* a, PyObject* b) { return kit::compare(a, b, Py_LT); }

// count - n, but never below 0.
ref lowered(PyObject* count, PyObject* n) {
  ref zero = kit::integer(0);
  ref v = kit::check(PyNumber_Subtract(count, n));
  return below(v, zero) ? std::move(zero) : std::move(v);
}

// The attributes of one object as the methods here reach them. Up to 3.10 an
// object of exactly the given class, which defines nothing that could intercept
// its attributes, is read and written through its __dict__ directly. From 3.11
// on, asking for the __dict__ would make one where the interpreter keeps the
// attributes inline, slowing down the base's own methods, so there it always
// takes the generic lookup.
class fields {
 public:
  fields(const kit::args& a, PyObject* obj, PyObject* exact_class) : a_(a), obj_(obj) {
#if PY_VERSION_HEX < 0x030B0000
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(exact_class))
      dict_ = kit::check(PyObject_GenericGetDict(obj, nullptr));
#else
    (void)exact_class;
#endif
  }

  ref get(kept name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : kit::getattr(obj_, a_.kept(name));
  }

  // Empty when the attribute is missing.
  ref find(kept name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : kit::getattr(obj_, a_.kept(name), nullptr);
  }

  void set(kept name, PyObject* value) const {
    if (dict_)
      kit::check(PyDict_SetItem(dict_, a_.kept(name), value));
    else
      kit::setattr(obj_, a_.kept(name), value);
  }

 private:
  ref find_in_dict(kept name) const {
    if (!dict_) return ref();
    PyObject* v = PyDict_GetItemWithError(dict_, a_.kept(name));
    if (!v && PyErr_Occurred()) kit::raise();
    return ref::borrow(v);
  }

  const kit::args& a_;
  PyObject* obj_;
  ref dict_;
};

// Condition.notify is Python code that does nothing when no thread waits, so
// that case is decided here without calling it.
void notify_one(const kit::args& a, PyObject* condition) {
  ref waiters = fields(a, condition, a.kept(k_condition)).find(k_waiters);
  if (waiters && Py_TYPE(waiters.get()) == reinterpret_cast<PyTypeObject*>(a.kept(k_deque)) &&
      kit::length(waiters) == 0)
    return;
  kit::call_method(condition, a.kept(k_notify));
}

// The instance's logger, made on first need when debug was turned on later.
ref logger_of(const kit::args& a, const fields& q) {
  ref logger = q.find(k_logger);
  if (logger) return logger;
  logger = kit::call(a.global("get_logger"), kLoggerName);
  q.set(k_logger, logger);
  return logger;
}

ref init(kit::args& a) {
  PyObject* self = a[0];
  ref batch_size = a.integer(1);
  if (below(batch_size, kit::integer(1)))
    kit::raise_format(PyExc_ValueError, "batch_size must be at least 1, got %R", batch_size.get());
  ref parent = kit::call(reinterpret_cast<PyObject*>(&PySuper_Type), a.kept(k_wendro), self);
  kit::call_method(parent, "__init__", kit::kw("maxsize", batch_size));
  kit::setattr(self, a.kept(k_debug), a[2]);
  if (a.truth(2)) kit::setattr(self, a.kept(k_logger), kit::call(a.global("get_logger"), kLoggerName));
  return kit::none();
}

// True when self.<name> is the base's own method, neither overridden by a
// class nor hidden by an attribute of the instance.
bool is_base_method(PyObject* self, PyObject* name, PyObject* base_function) {
  PyObject* found = nullptr;
  int unbound = _PyObject_GetMethod(self, name, &found);
  ref owned = ref::steal(found);
  if (!found) kit::raise();
  return unbound == 1 && found == base_function;
}

// _qsize, _get and _put of one queue. Where the instance uses the base's own,
// their one-line bodies run here on the store, sparing a Python frame each;
// an override, on a class or on the instance, is called instead.
class store_ops {
 public:
  store_ops(const kit::args& a, PyObject* self, const fields& q) : a_(a), self_(self), q_(q) {}

  // _qsize() == maxsize, compared as the base compares them.
  bool full() {
    if (!is_base_method(self_, a_.kept(k_qsize), a_.kept(k_base_qsize))) {
      ref size = kit::call_method(self_, a_.kept(k_qsize));
      return kit::compare(size, q_.get(k_maxsize), Py_EQ);
    }
    Py_ssize_t size = kit::length(store());
    ref maxsize = q_.get(k_maxsize);
    if (PyLong_CheckExact(maxsize.get())) {
      int overflow = 0;
      long long cap = PyLong_AsLongLongAndOverflow(maxsize, &overflow);
      if (cap == -1 && PyErr_Occurred()) kit::raise();
      return overflow == 0 && cap == size;
    }
    return kit::compare(kit::integer(size), maxsize, Py_EQ);
  }

  // _get(), its item discarded.
  void drop_oldest() {
    if (is_base_method(self_, a_.kept(k_get), a_.kept(k_base_get)))
      kit::call_method(store(), a_.kept(k_popleft));
    else
      kit::call_method(self_, a_.kept(k_get));
  }

  // _put(item).
  void append(PyObject* item) {
    if (is_base_method(self_, a_.kept(k_put), a_.kept(k_base_put)))
      kit::call_method(store(), a_.kept(k_append), item);
    else
      kit::call_method(self_, a_.kept(k_put), item);
  }

 private:
  PyObject* store() {
    if (!store_) store_ = q_.get(k_queue);
    return store_;
  }

  const kit::args& a_;
  PyObject* self_;
  const fields& q_;
  ref store_;
};

// unfinished_tasks + delta, never below 0.
void count(const fields& q, long long delta) {
  ref tasks = q.get(k_unfinished_tasks);
  q.set(k_unfinished_tasks,
        delta < 0 ? lowered(tasks, kit::integer(-delta)) : kit::check(PyNumber_Add(tasks, kit::integer(delta))));
}

ref put(kit::args& a) {
  PyObject* self = a[0];
  PyObject* item = a[1];
  a.truth(2);
  a.real_or_none(3);
  fields q(a, self, a.kept(k_wendro));
  ref mutex = q.get(k_mutex);
  kit::lock_guard held(mutex, a.kept(k_acquire), a.kept(k_release));
  store_ops ops(a, self, q);
  if (ops.full()) {
    if (kit::truth(q.get(k_debug))) kit::call_method(logger_of(a, q), a.kept(k_warning), a.kept(k_drop_text));
    ops.drop_oldest();
    // Nobody will receive the dropped item, so it leaves the count too.
    count(q, -1);
  }
  ops.append(item);
  count(q, 1);
  notify_one(a, q.get(k_not_empty));
  return kit::none();
}

// How many items a drain takes: max_items, at most what is held, 0 when negative.
Py_ssize_t drain_count(PyObject* max_items, Py_ssize_t held) {
  int overflow = 0;
  long long wanted = PyLong_AsLongLongAndOverflow(max_items, &overflow);
  if (wanted == -1 && PyErr_Occurred()) kit::raise();
  if (overflow < 0 || (overflow == 0 && wanted <= 0)) return 0;
  if (overflow > 0 || wanted >= held) return held;
  return static_cast<Py_ssize_t>(wanted);
}

// Puts the first n items of the list back at the front of the store, in their
// order, keeping the exception that is on its way out.
void put_back(const kit::args& a, PyObject* store, PyObject* items, Py_ssize_t n) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    PyObject* r = PyObject_CallMethodOneArg(store, a.kept(k_appendleft), PyList_GET_ITEM(items, i));
    if (!r) {
      PyErr_WriteUnraisable(store);
      break;
    }
    Py_DECREF(r);
  }
  PyErr_Restore(type, value, tb);
}

// A new list of the n oldest items, taken off the front of the store.
ref take_front(const kit::args& a, PyObject* store, Py_ssize_t n) {
  ref items = kit::check(PyList_New(n));
  if (n == 0) return items;
  ref popleft = kit::getattr(store, a.kept(k_popleft));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyObject_CallNoArgs(popleft);
    if (!item) {
      put_back(a, store, items, i);
      kit::raise();
    }
    PyList_SET_ITEM(items.get(), i, item);
  }
  return items;
}

ref drain_fast(kit::args& a) {
  PyObject* self = a[0];
  ref max_items = a.integer(1);
  PyObject* dest_factory = a[2];
  bool adjust = a.truth(3);
  fields q(a, self, a.kept(k_wendro));
  ref mutex = q.get(k_mutex);
  kit::lock_guard held(mutex, a.kept(k_acquire), a.kept(k_release));
  ref store = q.get(k_queue);
  Py_ssize_t n = drain_count(max_items, kit::length(store));
  ref items = take_front(a, store, n);
  ref result;
  if (dest_factory == reinterpret_cast<PyObject*>(&PyList_Type)) {
    result = std::move(items);
  } else {
    // dest_factory may change the list it is given before it fails.
    ref taken = kit::check(PyList_GetSlice(items, 0, n));
    PyObject* r = PyObject_CallOneArg(dest_factory, items);
    if (!r) {
      put_back(a, store, taken, n);
      kit::raise();
    }
    result = ref::steal(r);
  }
  if (adjust && n > 0) {
    ref tasks = q.get(k_unfinished_tasks);
    ref zero = kit::integer(0);
    if (kit::compare(tasks, zero, Py_NE)) {
      ref left = lowered(tasks, kit::integer(n));
      q.set(k_unfinished_tasks, left);
      if (!kit::truth(left)) kit::call_method(q.get(k_all_tasks_done), a.kept(k_notify_all));
    }
  }
  return result;
}

void exec(PyObject* m) {
  ref queue = kit::import("queue");
  kit::setattr(m, "queue", queue);
  kit::setattr(m, "get_logger", kit::import_from("mirn_sdk.logging", "get_logger"));
  for (const auto& n : kNames) kit::keep(m, n.slot, kit::interned(n.name));
  kit::keep(m, k_deque, kit::import_from("collections", "deque"));
  kit::keep(m, k_condition, kit::import_from("threading", "Condition"));
  ref base = kit::getattr(queue, "Queue");
  kit::keep(m, k_base_qsize, kit::getattr(base, "_qsize"));
  kit::keep(m, k_base_get, kit::getattr(base, "_get"));
  kit::keep(m, k_base_put, kit::getattr(base, "_put"));

  ref bases = kit::tuple({base.get()});
  ref cls = kit::class_builder(m, "Wendro", std::move(bases))
                .doc(
                    "A thread-safe first-in-first-out queue of fixed capacity that keeps the newest items: "
                    "put never waits and, when the queue is full, drops the oldest item to make room.")
                .method({"__init__",
                         {arg("batch_size"), arg("debug", false)},
                         init,
                         "Makes an empty queue holding at most batch_size items; with debug true every drop "
                         "logs a warning."})
                .method({"put",
                         {arg("item"), arg("block", true), arg("timeout", Py_None)},
                         put,
                         "Puts item at the back without waiting; a full queue first drops its oldest item. "
                         "block and timeout are accepted and have no effect."})
                .method({"drain_fast",
                         {arg("max_items"), kwonly("dest_factory", reinterpret_cast<PyObject*>(&PyList_Type)),
                          kwonly("adjust_unfinished", true)},
                         drain_fast,
                         kDrainDoc})
                .add();
  kit::keep(m, k_wendro, std::move(cls));
}

}  // namespace

KIT_MODULE_STATE(wendro, exec, k_count,
                 "A bounded first-in-first-out queue that keeps the newest items: put never waits and drops the oldest item when full; drain_fast takes many items out under one acquisition of the queue's lock.")
