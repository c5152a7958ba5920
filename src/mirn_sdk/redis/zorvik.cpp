#include "kit/kit.hpp"
#include "kit/queue.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// What the thread-mode hand-off needs of queue.Queue, made once when the module loads.
struct state {
  kit::queue_base hand_off;
};

ref client(PyObject* self) { return kit::getattr(self, "_redis_client"); }

ref larger(PyObject* a, long long b) {
  ref bound = kit::integer(b);
  return ref::borrow(kit::compare(a, bound, Py_GT) ? a : bound.get());
}

// The change signal after a stored value; a failure is only logged.
void notify(const kit::args& a, PyObject* redis_client, PyObject* key) {
  ref channel = kit::concat(key, "_notify");
  try {
    kit::call_method(redis_client, "publish", channel, "1");
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(a.global("logger"), kit::concat("Failed to publish notification to ", channel, ": ", e));
  }
}

void log_write_failure(const kit::args& a, PyObject* key, PyObject* e) {
  kit::error_line(a.global("logger"), kit::concat("Failed to write data to redis`", key, "` - ", e));
}

KIT_BODY(init, self, thread, host_arg, port_arg, workers_arg) {
  bool threaded = thread.truth();
  PyObject* host = host_arg.text();
  ref port = port_arg.integer();
  ref workers = workers_arg.integer();
  kit::setattr(self, "_use_thread", kit::boolean(threaded));

  ref redis = a.global("redis");
  ref five_each = kit::check(PyNumber_Multiply(kit::integer(5), workers));
  ref pool = kit::call_method(redis, "ConnectionPool", kw("host", host), kw("port", port),
                              kw("max_connections", larger(five_each, 10)), kw("decode_responses", false));
  kit::setattr(self, "_redis_client", kit::call_method(redis, "StrictRedis", kw("connection_pool", pool)));
  kit::setattr(self, "_queue", Py_None);
  kit::setattr(self, "_worker", Py_None);
  kit::setattr(self, "_stop_evt", kit::call_method(a.global("threading"), "Event"));
  if (!threaded) return kit::none();

  // A size of 0 or less would make the platform queue unbounded.
  ref q = kit::call_method(a.global("queue"), "Queue", kw("maxsize", larger(workers, 1)));
  // Its __dict__ made now, which the hand-off reads (3.11 and 3.12 keep a
  // fresh object's attributes inline until something asks for it).
  kit::instance_dict(q);
  kit::setattr(self, "_queue", q);
  ref worker = kit::call_method(a.global("threading"), "Thread", kw("target", kit::getattr(self, "_worker_loop")),
                                kw("name", "ZorvikWorker"), kw("daemon", true));
  // The writer's progress, on the thread that makes it: the key it is writing
  // and its count of finished writes, which a deletion of that key waits on.
  kit::setattr(worker, "_writing", Py_None);
  kit::setattr(worker, "_writes_done", kit::integer(0));
  kit::setattr(worker, "_write_finished", kit::call_method(a.global("threading"), "Condition"));
  kit::setattr(self, "_worker", worker);
  kit::call_method(worker, "start");
  kit::call_method(a.global("atexit"), "register", kit::getattr(self, "_shutdown_executor"));
  return kit::none();
}
kit::fn_spec init_def(PyObject* default_host) {
  return {"__init__",
          {arg("thread", true), arg("host", default_host), arg("port", 6379), arg("workers", 2)},
          init,
          "Makes the connection pool and, in thread mode, the writer thread.\n"
          "\n"
          "It sends nothing to the server."};
}

// Also the process-exit hook, which stays silent: an ordinary failure is swallowed.
KIT_BODY(shutdown_executor, self) {
  kit::suppress([&] {
    kit::call_method(kit::getattr(self, "_stop_evt"), "set");
    ref worker = kit::getattr(self, "_worker");
    if (!worker.is_none()) kit::call_method(worker, "join", kw("timeout", 0.5));
    kit::setattr(self, "_queue", Py_None);
    kit::setattr(self, "_use_thread", Py_False);
  });
  return kit::none();
}
kit::fn_spec shutdown_executor_def() {
  return {"_shutdown_executor",
          {},
          shutdown_executor,
          "Stops the writer thread.\n"
          "\n"
          "Queued writes are dropped and later writes happen on the caller's\n"
          "thread."};
}

void write_item(const kit::args& a, PyObject* self, PyObject* item) {
  if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 3)
    kit::raise(PyExc_TypeError, "queued write is not a (data, redis_key, ttl) triple");
  PyObject* key = PyTuple_GET_ITEM(item, 1);
  try {
    kit::call_method(self, "_write_", PyTuple_GET_ITEM(item, 0), key, PyTuple_GET_ITEM(item, 2));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    log_write_failure(a, key, e);
  }
}

// Notes on the writer thread's record the key it writes now (None: none) and,
// when a write has finished, counts it; wakes a deletion waiting on it.
void mark_writing(PyObject* self, PyObject* key, bool finished_one) {
  ref worker = kit::getattr(self, "_worker");
  ref finished = worker.is_none() ? ref() : kit::getattr(worker, "_write_finished", nullptr);
  if (!finished) return;
  kit::lock_guard held(finished);
  kit::setattr(worker, "_writing", key);
  if (finished_one)
    kit::setattr(worker, "_writes_done",
                 kit::check(PyNumber_Add(kit::getattr(worker, "_writes_done"), kit::integer(1))));
  kit::call_method(finished, "notify_all");
}

PyObject* item_key(PyObject* item) {
  return PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 3 ? PyTuple_GET_ITEM(item, 1) : Py_None;
}

KIT_BODY(worker_loop, self) {
  ref empty = kit::getattr(a.global("queue"), "Empty");
  while (!kit::truth(kit::call_method(kit::getattr(self, "_stop_evt"), "is_set"))) {
    ref q = kit::getattr(self, "_queue");
    if (q.is_none()) break;
    ref item;
    try {
      item = kit::call_method(q, "get", kw("timeout", 0.2));
    } catch (kit::error&) {
      kit::catch_only(empty);
      continue;
    }
    mark_writing(self, item_key(item), false);
    write_item(a, self, item);
    // Marked done on the queue it came from, which a shutdown meanwhile has
    // already let go; the write itself is done either way, so a failed marking is dropped.
    kit::suppress([&] { kit::call_method(q, "task_done"); });
    mark_writing(self, Py_None, true);
  }
  return kit::none();
}
kit::fn_spec worker_loop_def() { return {"_worker_loop", {}, worker_loop, "Body of the writer thread."}; }

KIT_BODY(write_, self, data_arg, redis_key_arg, ttl_arg) {
  PyObject* data = data_arg.exact(&PyDict_Type);
  PyObject* key = redis_key_arg.text();
  ref ttl = ttl_arg.integer_or_none();
  ref value = kit::call_method(a.global("orjson"), "dumps", data);
  ref redis_client = client(self);
  try {
    ref reply = kit::call_method(redis_client, "set", key, value, kw("ex", ttl));
    if (!kit::truth(reply)) return kit::boolean(false);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    log_write_failure(a, key, e);
    return kit::boolean(false);
  }
  notify(a, redis_client, key);
  return kit::boolean(true);
}
kit::fn_spec write__def() {
  return {"_write_",
          {arg("data"), arg("redis_key"), arg("ttl", Py_None)},
          write_,
          "Stores one mapping as JSON and signals it.\n"
          "\n"
          "A failed SET is logged and gives False."};
}

// The envelope as queued: the caller's next frame rewrites its metadata
// mappings in place, and that must not reach a write still in the queue.
ref snapshot(PyObject* data) {
  ref copy = kit::check(PyDict_Copy(data));
  ref meta = kit::dict_get(copy, "meta");
  if (!meta || !PyDict_Check(meta.get())) return copy;
  ref meta_copy = kit::check(PyDict_Copy(meta));
  PyObject *name, *entry;
  Py_ssize_t pos = 0;
  while (PyDict_Next(meta_copy, &pos, &name, &entry)) {
    if (!PyDict_Check(entry)) continue;
    ref entry_copy = kit::check(PyDict_Copy(entry));
    kit::setitem(meta_copy, name, entry_copy);  // same keys: safe while iterating
  }
  kit::setitem(copy, "meta", meta_copy);
  return copy;
}

// What a deletion may have to wait for: the write the writer holds, known by the
// writer's count of finished writes when the deletion began.
struct held_write {
  ref worker;
  ref done;  // empty: the writer holds nothing
};

// Takes the pending writes for `key` out of the queue and marks them done; notes
// the write that the writer has taken out but not finished yet.
held_write drop_queued(PyObject* self, PyObject* q, PyObject* key) {
  Py_ssize_t dropped = 0;
  held_write pending_write;
  {
    kit::lock_guard held(kit::getattr(q, "mutex"));
    // Taken out of the queue but not yet marked done: in the writer's hands.
    ref taken = kit::check(
        PyNumber_Subtract(kit::getattr(q, "unfinished_tasks"), kit::integer(kit::length(kit::getattr(q, "queue")))));
    ref worker = kit::getattr(self, "_worker");
    ref done = worker.is_none() ? ref() : kit::getattr(worker, "_writes_done", nullptr);
    if (done && kit::compare(taken, kit::integer(0), Py_GT)) {
      pending_write.done = std::move(done);
      pending_write.worker = std::move(worker);
    }
    ref pending = kit::getattr(q, "queue");
    ref items = kit::list_of(pending);
    ref kept = kit::list();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      bool same = PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 3 &&
                  kit::compare(PyTuple_GET_ITEM(item, 1), key, Py_EQ);
      if (same)
        ++dropped;
      else
        kit::append(kept, item);
    }
    if (dropped == 0) return pending_write;
    kit::call_method(pending, "clear");
    kit::call_method(pending, "extend", kept);
    kit::call_method(kit::getattr(q, "not_full"), "notify", kit::integer(dropped));
  }
  // task_done takes the queue's mutex itself.
  for (Py_ssize_t i = 0; i < dropped; ++i) kit::call_method(q, "task_done");
  return pending_write;
}

// Waits while the write the writer held when the deletion began is one of `key`:
// it must not land after the deletion. Until the writer has noted its key (just
// after taking it out of the queue) it is waited for too.
void wait_for(const held_write& w, PyObject* q, PyObject* key) {
  if (!w.done) return;
  ref finished = kit::getattr(w.worker, "_write_finished");
  kit::lock_guard held(finished);
  for (;;) {
    if (!kit::compare(kit::getattr(w.worker, "_writes_done"), w.done, Py_EQ)) return;  // it has finished
    if (!kit::truth(kit::call_method(w.worker, "is_alive"))) return;
    ref taken = kit::check(
        PyNumber_Subtract(kit::getattr(q, "unfinished_tasks"), kit::integer(kit::length(kit::getattr(q, "queue")))));
    if (!kit::compare(taken, kit::integer(0), Py_GT)) return;  // marked done, about to be counted
    ref writing = kit::getattr(w.worker, "_writing");
    if (!writing.is_none() && !kit::compare(writing, key, Py_EQ)) return;  // another key's write
    kit::call_method(finished, "wait", 0.05);
  }
}

// q.put_nowait(item): true when queued, false when the queue was full.
bool offer(const kit::args& a, PyObject* q, PyObject* item) {
  switch (a.state<state>().hand_off.put_nowait_here(q, item)) {
    case kit::queue_base::offered::queued:
      return true;
    case kit::queue_base::offered::full:
      return false;
    case kit::queue_base::offered::generic:
      break;
  }
  ref full = kit::getattr(a.global("queue"), "Full");
  return kit::suppress(full, [&] { kit::call_method(q, "put_nowait", item); });
}

KIT_BODY(write_mirn_data, self, data_arg, redis_key_arg, ttl_arg) {
  PyObject* data = data_arg.exact_or_none(&PyDict_Type);
  PyObject* key = redis_key_arg.text();
  ref ttl = ttl_arg.integer_or_none();
  ref q = kit::getattr(self, "_queue");
  if (data == Py_None) {
    // No earlier write of the key may land after the deletion: the queued ones
    // are dropped, the one the writer may be carrying out is waited for.
    if (!q.is_none()) wait_for(drop_queued(self, q, key), q, key);
    return kit::call_method(self, "delete_data", key);
  }
  if (!kit::truth(kit::getattr(self, "_use_thread")) || q.is_none())
    return kit::call_method(self, "_write_", data, key, ttl);

  ref item = kit::tuple({snapshot(data).get(), key, ttl.get()});
  if (offer(a, q, item)) return kit::boolean(true);
  // Empty: the writer took that write meanwhile, which makes room just as well.
  kit::suppress([&] {
    kit::call_method(q, "get_nowait");  // the oldest pending write, dropped unwritten
    kit::call_method(q, "task_done");
  });
  bool queued = false;
  kit::suppress([&] { queued = offer(a, q, item); });
  if (queued) return kit::boolean(true);
  // Still full (other threads filled it meanwhile): written on this thread instead.
  return kit::call_method(self, "_write_", data, key, ttl);
}
kit::fn_spec write_mirn_data_def() {
  return {"write_mirn_data",
          {arg("data"), arg("redis_key"), arg("ttl", Py_None)},
          write_mirn_data,
          "Writes a frame payload envelope; None deletes the key.\n"
          "\n"
          "In thread mode the write goes through the writer thread."};
}

KIT_BODY(delete_data, self, redis_key) {
  ref reply = kit::call_method(client(self), "delete", redis_key.text());
  return kit::boolean(kit::truth(reply));
}
kit::fn_spec delete_data_def() {
  return {"delete_data", {arg("redis_key")}, delete_data, "Deletes one key; True when it existed."};
}

KIT_BODY(delete_many, self, redis_keys_arg) {
  PyObject* keys = redis_keys_arg.exact(&PyList_Type);
  if (PyList_GET_SIZE(keys) == 0) return kit::integer(0);
  ref del = kit::getattr(client(self), "delete");
  ref args = kit::check(PyList_AsTuple(keys));
  // delete(*keys): the kit's calls take a fixed number of arguments.
  return kit::to_int(kit::check(PyObject_CallObject(del, args)));
}
kit::fn_spec delete_many_def() {
  return {
      "delete_many", {arg("redis_keys")}, delete_many, "Deletes the listed keys in one command; the number removed."};
}

KIT_BODY(scan_keys, self, pattern) {
  ref scan = kit::call_method(client(self), "scan_iter", kw("match", pattern.text()));
  ref keys = kit::list();
  kit::iterator it(scan);
  while (ref key = it.next()) kit::append(keys, PyBytes_Check(key.get()) ? kit::decode_utf8(key) : std::move(key));
  return keys;
}
kit::fn_spec scan_keys_def() {
  return {"scan_keys", {arg("pattern")}, scan_keys, "Every key matching the glob pattern, as text."};
}

KIT_BODY(write_data, self, redis_key_arg, data, ttl_arg) {
  PyObject* key = redis_key_arg.text();
  ref ttl = ttl_arg.integer_or_none();
  ref value = PyDict_Check(data.get()) ? kit::call_method(a.global("orjson"), "dumps", data) : ref::borrow(data);
  ref redis_client = client(self);
  ref reply = kit::call_method(redis_client, "set", key, value, kw("ex", ttl));
  if (!kit::truth(reply)) return kit::boolean(false);
  notify(a, redis_client, key);
  return kit::boolean(true);
}
kit::fn_spec write_data_def() {
  return {"write_data",
          {arg("redis_key"), arg("data"), arg("ttl", Py_None)},
          write_data,
          "Stores a value (a mapping as JSON) and signals it on <key>_notify."};
}

KIT_BODY(read_data, self, redis_key) { return kit::call_method(client(self), "get", redis_key.text()); }
kit::fn_spec read_data_def() { return {"read_data", {arg("redis_key")}, read_data, "The stored bytes, or None."}; }

KIT_BODY(read_mirn_data, self, redis_key_arg) {
  PyObject* key = redis_key_arg.text();
  try {
    ref value = kit::call_method(self, "read_data", kw("redis_key", key));
    if (!PyBytes_Check(value.get())) return value;
    return kit::call_method(a.global("orjson"), "loads", value);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(a.global("logger"), kit::concat("Failed to get redis frame from ", key, " - ", e));
    return kit::none();
  }
}
kit::fn_spec read_mirn_data_def() {
  return {"read_mirn_data",
          {arg("redis_key")},
          read_mirn_data,
          "The decoded frame payload envelope, or None when missing or unreadable."};
}

void exec(PyObject* m) {
  for (const char* name : {"redis", "orjson", "os", "threading", "atexit", "queue"})
    kit::setattr(m, name, kit::import(name));
  kit::state<state>(m).hand_off.load(kit::getattr(m, "queue"));
  kit::module_logger(m, kit::import_from("mirn_sdk.logging", "get_logger"), "REDIS");
  ref default_host = kit::env("REDIS_HOST", "localhost");

  kit::class_builder(m, "Zorvik")
      .doc("Redis client of a node: JSON values signalled on <key>_notify, with an optional background writer.")
      .method(init_def(default_host))
      .method(shutdown_executor_def())
      .method(worker_loop_def())
      .method(write__def())
      .method(write_mirn_data_def())
      .method(delete_data_def())
      .method(delete_many_def())
      .method(scan_keys_def())
      .method(write_data_def())
      .method(read_data_def())
      .method(read_mirn_data_def())
      .add();
}

}  // namespace

KIT_MODULE_WITH_STATE(zorvik, exec, state,
                      "The kit's Redis client.\n"
                      "\n"
                      "JSON values, the <key>_notify change signal, scan and bulk delete, and a\n"
                      "background writer that takes frame payloads off the caller's thread\n"
                      "through a small drop-oldest queue.")
