#include <utility>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kwonly;
using kit::ref;

// What the calls use on every run, made once when the module loads.
struct state {
  // Interned attribute and method names.
  kit::slot mutex, queue, maxsize, unfinished_tasks, not_empty, all_tasks_done, debug, logger;
  kit::slot qsize, get, put, acquire, release, notify, notify_all, waiters, popleft, append, appendleft, clear, warning;
  kit::slot drop_text;  // the drop warning's text
  // Classes, and the base's own store operations.
  kit::slot deque, condition, wendro, base_qsize, base_get, base_put;
  // Wendro's version tag at which its class was checked, times 8, plus one bit
  // per store operation (kOps) that it resolves to the base's own; or None.
  kit::slot checked_tag;
};

// The interned names and texts of the state, by member.
constexpr std::pair<kit::slot state::*, const char*> kNames[] = {
    {&state::mutex, "mutex"},
    {&state::queue, "queue"},
    {&state::maxsize, "maxsize"},
    {&state::unfinished_tasks, "unfinished_tasks"},
    {&state::not_empty, "not_empty"},
    {&state::all_tasks_done, "all_tasks_done"},
    {&state::debug, "debug"},
    {&state::logger, "logger"},
    {&state::qsize, "_qsize"},
    {&state::get, "_get"},
    {&state::put, "_put"},
    {&state::acquire, "acquire"},
    {&state::release, "release"},
    {&state::notify, "notify"},
    {&state::notify_all, "notify_all"},
    {&state::waiters, "_waiters"},
    {&state::popleft, "popleft"},
    {&state::append, "append"},
    {&state::appendleft, "appendleft"},
    {&state::clear, "clear"},
    {&state::warning, "warning"},
    {&state::drop_text, "Throwing away element"},
};

constexpr const char* kLoggerName = "RQ: ";

bool below(PyObject* a, PyObject* b) { return kit::compare(a, b, Py_LT); }

// count - n, but never below 0.
ref lowered(PyObject* count, PyObject* n) {
  ref zero = kit::integer(0);
  ref v = kit::subtract(count, n);
  return below(v, zero) ? std::move(zero) : std::move(v);
}

// The attributes of one object as the methods here reach them. An object of
// exactly the given class, which defines nothing that could intercept its
// attributes, is read and written through its __dict__ directly: up to 3.10,
// and from 3.13, whose __dict__ shares the attributes the interpreter keeps
// inline. On 3.11 and 3.12 asking for the __dict__ would move them out of line,
// slowing down the base's own methods, so there it takes the generic lookup.
class fields {
 public:
  fields(PyObject* obj, PyObject* exact_class) : obj_(obj) {
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(exact_class)) dict_ = kit::instance_dict(obj);
#else
    (void)exact_class;
#endif
  }

  ref get(PyObject* name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : kit::getattr(obj_, name);
  }

  // Empty when the attribute is missing.
  ref find(PyObject* name) const {
    ref v = find_in_dict(name);
    return v ? std::move(v) : kit::getattr(obj_, name, nullptr);
  }

  // Whether the instance's own attributes are at hand, and whether they hold `name`.
  bool has_dict() const { return static_cast<bool>(dict_); }
  bool own(PyObject* name) const { return static_cast<bool>(find_in_dict(name)); }

  void set(PyObject* name, PyObject* value) const {
    if (dict_)
      kit::setitem(dict_, name, value);
    else
      kit::setattr(obj_, name, value);
  }

 private:
  ref find_in_dict(PyObject* name) const { return dict_ ? kit::dict_get(dict_, name) : ref(); }

  PyObject* obj_;
  ref dict_;
};

// Condition.notify is Python code that does nothing when no thread waits, so
// that case is decided here without calling it.
void notify_one(const state& s, PyObject* condition) {
  ref waiters = fields(condition, s.condition).find(s.waiters);
  if (waiters && Py_TYPE(waiters.get()) == reinterpret_cast<PyTypeObject*>(s.deque.get()) && kit::length(waiters) == 0)
    return;
  kit::call_method(condition, s.notify);
}

// The instance's logger, made on first need when debug was turned on later.
ref logger_of(const kit::args& a, const fields& q) {
  const state& s = a.state<state>();
  ref logger = q.find(s.logger);
  if (logger) return logger;
  logger = kit::call(a.global("get_logger"), kLoggerName);
  q.set(s.logger, logger);
  return logger;
}

KIT_BODY(init, self, batch_size_arg, debug) {
  const state& s = a.state<state>();
  ref batch_size = batch_size_arg.integer();
  if (below(batch_size, kit::integer(1)))
    kit::raise_format(PyExc_ValueError, "batch_size must be at least 1, got %R", batch_size.get());
  ref parent = kit::call(reinterpret_cast<PyObject*>(&PySuper_Type), s.wendro, self);
  kit::call_method(parent, "__init__", kit::kw("maxsize", batch_size));
  kit::setattr(self, s.debug, debug);
  if (debug.truth()) kit::setattr(self, s.logger, kit::call(a.global("get_logger"), kLoggerName));
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("batch_size"), arg("debug", false)},
          init,
          "Makes an empty queue holding at most batch_size items.\n"
          "\n"
          "With debug true every drop logs a warning."};
}

// The store operations whose override a call checks.
enum op { op_qsize, op_get, op_put };
constexpr kit::slot state::* kOps[][2] = {
    {&state::qsize, &state::base_qsize}, {&state::get, &state::base_get}, {&state::put, &state::base_put}};

// Whether the class resolves the operation to the base's own method. For
// Wendro itself the answer is kept per version of the class, so that a change
// to it or to queue.Queue is seen on the next call.
bool class_uses_base(const state& s, PyTypeObject* type, op which) {
  auto uses_base = [&](size_t i) { return kit::class_lookup(type, s.*kOps[i][0]) == (s.*kOps[i][1]).get(); };
  if (type != reinterpret_cast<PyTypeObject*>(s.wendro.get())) return uses_base(which);
  unsigned long long tag = kit::version_tag(type);
  if (tag != 0 && PyLong_CheckExact(s.checked_tag.get())) {
    unsigned long long kept = PyLong_AsUnsignedLongLong(s.checked_tag);
    if (kept >> 3 == tag) return kept & (1ull << which);
  }
  unsigned long long bits = 0;
  for (size_t i = 0; i < 3; ++i)
    if (uses_base(i)) bits |= 1ull << i;
  if (tag != 0) const_cast<kit::slot&>(s.checked_tag).set(kit::check(PyLong_FromUnsignedLongLong(tag << 3 | bits)));
  return bits & (1ull << which);
}

// True when self.<name> is the base's own method, neither overridden by a
// class nor hidden by an attribute of the instance. A class that intercepts
// its attributes, or an instance whose own attributes are not at hand in
// `q`, is asked as a call would ask it.
bool is_base_method(const state& s, PyObject* self, const fields& q, op which) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject* name = s.*kOps[which][0];
  PyObject* base_function = s.*kOps[which][1];
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    if (!class_uses_base(s, type, which)) return false;
    if (q.has_dict()) return !q.own(name);
  }
  ref found = kit::getattr(self, name);
  return PyMethod_Check(found.get()) && PyMethod_GET_FUNCTION(found.get()) == base_function &&
         PyMethod_GET_SELF(found.get()) == self;
}

// _qsize, _get and _put of one queue. Where the instance uses the base's own,
// their one-line bodies run here on the store, sparing a Python frame each;
// an override, on a class or on the instance, is called instead.
class store_ops {
 public:
  store_ops(const state& s, PyObject* self, const fields& q) : s_(s), self_(self), q_(q) {}

  // _qsize() == maxsize, compared as the base compares them.
  bool full() {
    if (!is_base_method(s_, self_, q_, op_qsize)) {
      ref size = kit::call_method(self_, s_.qsize);
      return kit::compare(size, q_.get(s_.maxsize), Py_EQ);
    }
    Py_ssize_t size = kit::length(store());
    ref maxsize = q_.get(s_.maxsize);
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
    if (is_base_method(s_, self_, q_, op_get))
      kit::call_method(store(), s_.popleft);
    else
      kit::call_method(self_, s_.get);
  }

  // _put(item).
  void append(PyObject* item) {
    if (is_base_method(s_, self_, q_, op_put))
      kit::call_method(store(), s_.append, item);
    else
      kit::call_method(self_, s_.put, item);
  }

 private:
  PyObject* store() {
    if (!store_) store_ = q_.get(s_.queue);
    return store_;
  }

  const state& s_;
  PyObject* self_;
  const fields& q_;
  ref store_;
};

// unfinished_tasks + delta, never below 0.
void count(const state& s, const fields& q, long long delta) {
  ref tasks = q.get(s.unfinished_tasks);
  q.set(s.unfinished_tasks, delta < 0 ? lowered(tasks, kit::integer(-delta)) : kit::add(tasks, kit::integer(delta)));
}

KIT_BODY(put, self, item, block, timeout) {
  const state& s = a.state<state>();
  block.truth();
  timeout.real_or_none();
  fields q(self, s.wendro);
  ref mutex = q.get(s.mutex);
  kit::lock_guard held(mutex, s.acquire, s.release);
  store_ops ops(s, self, q);
  if (ops.full()) {
    if (kit::truth(q.get(s.debug))) kit::call_method(logger_of(a, q), s.warning, s.drop_text);
    ops.drop_oldest();
    // Nobody will receive the dropped item, so it leaves the count too.
    count(s, q, -1);
  }
  ops.append(item);
  count(s, q, 1);
  notify_one(s, q.get(s.not_empty));
  return kit::none();
}
kit::fn_spec put_def() {
  return {"put",
          {arg("item"), arg("block", true), arg("timeout", Py_None)},
          put,
          "Puts item at the back without waiting.\n"
          "\n"
          "A full queue first drops its oldest item. block and timeout are accepted\n"
          "and have no effect."};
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
void put_back(const state& s, PyObject* store, PyObject* items, Py_ssize_t n) {
  kit::saved_error pending;
  for (Py_ssize_t i = n - 1; i >= 0; --i) {
    try {
      kit::call_method(store, s.appendleft, PyList_GET_ITEM(items, i));
    } catch (kit::error&) {
      // The failure already on its way out is the one to report; this one goes to sys.unraisablehook.
      kit::unraisable(store);
      break;
    }
  }
}

// A new list of the n oldest items, taken off the front of the store.
ref take_front(const state& s, PyObject* store, Py_ssize_t n) {
  // All of a plain deque: copied in one go and cleared, which nothing in
  // between can see or interrupt; the same as n poplefts.
  if (n > 0 && Py_TYPE(store) == reinterpret_cast<PyTypeObject*>(s.deque.get()) && kit::length(store) == n) {
    ref items = kit::list_of(store);
    kit::call_method(store, s.clear);
    return items;
  }
  ref items = kit::check(PyList_New(n));
  if (n == 0) return items;
  ref popleft = kit::getattr(store, s.popleft);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Called raw: kit::call packs even no arguments into vectors, which halves this loop's speed.
    PyObject* item = PyObject_CallNoArgs(popleft);
    if (!item) {
      put_back(s, store, items, i);
      kit::raise();
    }
    PyList_SET_ITEM(items.get(), i, item);
  }
  return items;
}

KIT_BODY(drain_fast, self, max_items_arg, dest_factory, adjust_unfinished_arg) {
  const state& s = a.state<state>();
  ref max_items = max_items_arg.integer();
  bool adjust = adjust_unfinished_arg.truth();
  fields q(self, s.wendro);
  ref mutex = q.get(s.mutex);
  kit::lock_guard held(mutex, s.acquire, s.release);
  ref store = q.get(s.queue);
  Py_ssize_t n = drain_count(max_items, kit::length(store));
  ref items = take_front(s, store, n);
  ref result;
  if (dest_factory.get() == reinterpret_cast<PyObject*>(&PyList_Type)) {
    result = std::move(items);
  } else {
    // dest_factory may change the list it is given before it fails.
    ref taken = kit::slice(items, 0, n);
    try {
      result = kit::call(dest_factory, items);
    } catch (kit::error&) {
      put_back(s, store, taken, n);
      throw;
    }
  }
  if (adjust && n > 0) {
    ref tasks = q.get(s.unfinished_tasks);
    ref zero = kit::integer(0);
    if (kit::compare(tasks, zero, Py_NE)) {
      ref left = lowered(tasks, kit::integer(n));
      q.set(s.unfinished_tasks, left);
      if (!kit::truth(left)) kit::call_method(q.get(s.all_tasks_done), s.notify_all);
    }
  }
  return result;
}
kit::fn_spec drain_fast_def() {
  return {"drain_fast",
          {arg("max_items"), kwonly("dest_factory", reinterpret_cast<PyObject*>(&PyList_Type)),
           kwonly("adjust_unfinished", true)},
          drain_fast,
          "Moves up to max_items of the oldest items out of the queue.\n"
          "\n"
          "They are taken under the internal mutex and returned oldest first: in a\n"
          "new list, or as dest_factory(that list).\n"
          "\n"
          "Faster than calling get_nowait() in a loop, because the lock is taken\n"
          "once instead of once per item. With adjust_unfinished true (the default)\n"
          "the items taken count as done, which keeps the meaning of join() intact;\n"
          "with it false, call task_done() for each item received, as after get()."};
}

void exec(PyObject* m) {
  ref queue = kit::import("queue");
  kit::setattr(m, "queue", queue);
  kit::setattr(m, "get_logger", kit::import_from("mirn_sdk.logging", "get_logger"));

  state& s = kit::state<state>(m);
  for (const auto& [slot, text] : kNames) (s.*slot).set(kit::interned(text));
  s.deque.set(kit::import_from("collections", "deque"));
  s.condition.set(kit::import_from("threading", "Condition"));
  ref base = kit::getattr(queue, "Queue");
  s.base_qsize.set(kit::getattr(base, "_qsize"));
  s.base_get.set(kit::getattr(base, "_get"));
  s.base_put.set(kit::getattr(base, "_put"));
  s.checked_tag.set(kit::none());

  s.wendro.set(kit::class_builder(m, "Wendro", kit::tuple({base.get()}))
                   .doc("A thread-safe first-in-first-out queue of fixed capacity that keeps the newest items: "
                        "put never waits and, when the queue is full, drops the oldest item to make room.")
                   .method(init_def())
                   .method(put_def())
                   .method(drain_fast_def())
                   .add());
}

}  // namespace

KIT_MODULE_WITH_STATE(wendro, exec, state,
                      "A bounded first-in-first-out queue that keeps the newest items.\n"
                      "\n"
                      "put never waits and drops the oldest item when full; drain_fast takes\n"
                      "many items out under one acquisition of the queue's lock.")
