// queue.Queue's own steps done here (see queue.hpp).
#include "kit/queue.hpp"

#include <utility>

namespace kit {

namespace {

constexpr const char* kMethods[queue_base::op_count] = {"put_nowait", "put", "_qsize", "_get", "_put"};

constexpr unsigned bit(queue_base::op which) { return 1u << which; }

}  // namespace

// ---------------------------------------------------------------------------
// queue_base

void queue_base::load(PyObject* queue_module) {
  const std::pair<slot queue_base::*, const char*> names[] = {
      {&queue_base::queue, "queue"},
      {&queue_base::maxsize, "maxsize"},
      {&queue_base::unfinished_tasks, "unfinished_tasks"},
      {&queue_base::not_empty, "not_empty"},
      {&queue_base::not_full, "not_full"},
      {&queue_base::is_shutdown, "is_shutdown"},
      {&queue_base::mutex, "mutex"},
      {&queue_base::acquire, "acquire"},
      {&queue_base::release, "release"},
      {&queue_base::notify_name, "notify"},
      {&queue_base::waiters, "_waiters"},
      {&queue_base::append, "append"},
      {&queue_base::popleft, "popleft"},
  };
  for (const auto& [member, text] : names) (this->*member).set(interned(text));
  deque.set(import_from("collections", "deque"));
  condition.set(import_from("threading", "Condition"));

  ref cls = getattr(queue_module, "Queue");
  type.set(cls.copy());
  for (size_t i = 0; i < op_count; ++i) {
    method[i].set(interned(kMethods[i]));
    PyObject* found = class_lookup(reinterpret_cast<PyTypeObject*>(cls.get()), method[i]);
    if (!found || !PyFunction_Check(found)) continue;
    ref module = getattr(found, "__module__");
    ref qualname = getattr(found, "__qualname__");
    if (equals(module, "queue") && compare(qualname, concat("Queue.", kMethods[i]), Py_EQ))
      own[i].set(ref::borrow(found));
  }

  // vars(queue.Queue()); a queue without one of the attributes the steps read
  // is not the one they were written for, and every put takes the generic path.
  ref names_made = tuple_of(instance_dict(call(cls)));
  for (PyObject* read : {queue.get(), maxsize.get(), unfinished_tasks.get(), not_empty.get(), not_full.get()})
    if (!contains(names_made, read)) return;
  has_shutdown.set(contains(names_made, is_shutdown));
  fields.set(std::move(names_made));
}

unsigned queue_base::check_class(PyTypeObject* cls, unsigned int tag) {
  unsigned bits = 0;
  for (size_t i = 0; i < op_count; ++i)
    if (own[i] && class_lookup(cls, method[i]) == own[i].get()) bits |= 1u << i;
  if (tag != 0) {
    checked_class.set(reinterpret_cast<uintptr_t>(cls));
    checked_tag.set(tag);
    checked_own.set(bits);
  }
  return bits;
}

bool queue_base::bound_own(PyObject* self, op which) {
  ref found = getattr(self, method[which]);
  return PyMethod_Check(found.get()) && PyMethod_GET_FUNCTION(found.get()) == own[which].get() &&
         PyMethod_GET_SELF(found.get()) == self;
}

void queue_base::notify(PyObject* cond) const {
  if (Py_TYPE(cond) == reinterpret_cast<PyTypeObject*>(condition.get())) {
    ref waiting = attrs(cond, condition).find(waiters);
    if (waiting && Py_TYPE(waiting.get()) == reinterpret_cast<PyTypeObject*>(deque.get()) && length(waiting) == 0)
      return;
  }
  call_method(cond, notify_name);
}

void queue_base::added(const attrs& q) const {
  q.set(unfinished_tasks, add(q.get(unfinished_tasks), integer(1)));
  notify(q.get(not_empty));
}

queue_base::offered queue_base::put_nowait_here(PyObject* q, PyObject* item) {
  constexpr unsigned needed = bit(op_put_nowait) | bit(op_put) | bit(op_qsize) | bit(op_put_item);
  PyTypeObject* cls = Py_TYPE(q);
  if (cls != reinterpret_cast<PyTypeObject*>(type.get()) || !fields || (resolves_own(cls) & needed) != needed)
    return offered::generic;
  ref d = instance_dict(q);
  const Py_ssize_t count = PyTuple_GET_SIZE(fields.get());
  // Exactly the attributes of a fresh queue: then none hides a method.
  if (!PyDict_CheckExact(d.get()) || PyDict_GET_SIZE(d.get()) != count) return offered::generic;
  ref full_cond = dict_get(d, not_full);
  if (!full_cond) return offered::generic;
  // put: `with self.not_full:`, and what it reads of self, in there.
  lock_guard held(full_cond, acquire, release);
  for (Py_ssize_t i = 0; i < count; ++i)
    if (!dict_get(d, PyTuple_GET_ITEM(fields.get(), i))) return offered::generic;
  if (has_shutdown.get() && dict_get(d, is_shutdown).get() != Py_False) return offered::generic;
  ref store = dict_get(d, queue), cap = dict_get(d, maxsize), tasks = dict_get(d, unfinished_tasks);
  if (Py_TYPE(store.get()) != reinterpret_cast<PyTypeObject*>(deque.get()) || !PyLong_CheckExact(cap.get()) ||
      !PyLong_CheckExact(tasks.get()))
    return offered::generic;
  // if self.maxsize > 0 and self._qsize() >= self.maxsize: raise Full
  int overflow = 0;
  long long most = PyLong_AsLongLongAndOverflow(cap, &overflow);
  if (most == -1 && PyErr_Occurred()) raise();
  if (overflow == 0 && most > 0 && length(store) >= most) return offered::full;
  // self._put(item), and what follows it.
  call_method(store, append, item);
  added(attrs(q, std::move(d)));
  return offered::queued;
}

}  // namespace kit
