#include <utility>

#include "kit/kit.hpp"
#include "kit/queue.hpp"

namespace {

using kit::arg;
using kit::kwonly;
using kit::ref;

// What the calls use on every run, made once when the module loads.
struct state {
  // queue.Queue's own store operations and the names they use (kit/queue.hpp).
  kit::queue_base base;
  // Interned attribute and method names of this module's own.
  kit::slot all_tasks_done, debug, logger, notify_all, appendleft, clear, warning;
  kit::slot drop_text;  // the drop warning's text
  kit::slot wendro;
};

// The interned names and texts of the state, by member.
constexpr std::pair<kit::slot state::*, const char*> kNames[] = {
    {&state::all_tasks_done, "all_tasks_done"},
    {&state::debug, "debug"},
    {&state::logger, "logger"},
    {&state::notify_all, "notify_all"},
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

// The instance's logger, made on first need when debug was turned on later.
ref logger_of(const kit::args& a, const kit::attrs& q) {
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

// _qsize, _get and _put of one queue. Where the instance uses the base's own,
// their one-line bodies run here on the store, sparing a Python frame each;
// an override, on a class or on the instance, is called instead.
class store_ops {
 public:
  store_ops(kit::queue_base& b, PyObject* self, const kit::attrs& q) : b_(b), self_(self), q_(q) {}

  // _qsize() == maxsize, compared as the base compares them.
  bool full() {
    if (!b_.uses_own(self_, q_, b_.op_qsize)) {
      ref size = kit::call_method(self_, b_.method[b_.op_qsize]);
      return kit::compare(size, q_.get(b_.maxsize), Py_EQ);
    }
    Py_ssize_t size = kit::length(store());
    ref maxsize = q_.get(b_.maxsize);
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
    if (b_.uses_own(self_, q_, b_.op_get))
      kit::call_method(store(), b_.popleft);
    else
      kit::call_method(self_, b_.method[b_.op_get]);
  }

  // _put(item).
  void append(PyObject* item) {
    if (b_.uses_own(self_, q_, b_.op_put_item))
      kit::call_method(store(), b_.append, item);
    else
      kit::call_method(self_, b_.method[b_.op_put_item], item);
  }

 private:
  PyObject* store() {
    if (!store_) store_ = q_.get(b_.queue);
    return store_;
  }

  kit::queue_base& b_;
  PyObject* self_;
  const kit::attrs& q_;
  ref store_;
};

KIT_BODY(put, self, item, block, timeout) {
  state& s = a.state<state>();
  kit::queue_base& b = s.base;
  block.truth();
  timeout.real_or_none();
  kit::attrs q(self, s.wendro);
  ref mutex = q.get(b.mutex);
  kit::lock_guard held(mutex, b.acquire, b.release);
  store_ops ops(b, self, q);
  if (ops.full()) {
    if (kit::truth(q.get(s.debug))) kit::call_method(logger_of(a, q), s.warning, s.drop_text);
    ops.drop_oldest();
    // Nobody will receive the dropped item, so it leaves the count too.
    q.set(b.unfinished_tasks, lowered(q.get(b.unfinished_tasks), kit::integer(1)));
  }
  ops.append(item);
  b.added(q);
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
  if (n > 0 && Py_TYPE(store) == reinterpret_cast<PyTypeObject*>(s.base.deque.get()) && kit::length(store) == n) {
    ref items = kit::list_of(store);
    kit::call_method(store, s.clear);
    return items;
  }
  ref items = kit::check(PyList_New(n));
  if (n == 0) return items;
  ref popleft = kit::getattr(store, s.base.popleft);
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
  const kit::queue_base& b = s.base;
  ref max_items = max_items_arg.integer();
  bool adjust = adjust_unfinished_arg.truth();
  kit::attrs q(self, s.wendro);
  ref mutex = q.get(b.mutex);
  kit::lock_guard held(mutex, b.acquire, b.release);
  ref store = q.get(b.queue);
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
    ref tasks = q.get(b.unfinished_tasks);
    ref zero = kit::integer(0);
    if (kit::compare(tasks, zero, Py_NE)) {
      ref left = lowered(tasks, kit::integer(n));
      q.set(b.unfinished_tasks, left);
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
  s.base.load(queue);

  s.wendro.set(kit::class_builder(m, "Wendro", kit::tuple({s.base.type.get()}))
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
