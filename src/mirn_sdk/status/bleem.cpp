#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// In seconds. Serves both as the default of log_interval and as the module constant
// STATUS_LOG_INTERVAL.
constexpr long long kStatusLogInterval = 60;

// Finds the logger by name among the module's globals, where exec puts it while the module loads.
ref logger(const kit::args& a) { return a.global("logger"); }

ref wall_clock(const kit::args& a) { return kit::call_method(a.global("time"), "time"); }

// The wall clock in whole seconds, fraction cut off.
ref whole_seconds(const kit::args& a) { return kit::to_int(wall_clock(a)); }

// Read again at each use, so setting the attribute on a live object takes effect from the next
// message. __init__ stores the flag unconverted, hence the truth test here.
bool verbose(PyObject* self) { return kit::truth(kit::getattr(self, "verbose")); }

// orjson's compact UTF-8 JSON of a record, as text.
ref json_text(const kit::args& a, PyObject* record) {
  // orjson.dumps returns bytes, hence the decode. A value it can't encode raises here, and both
  // reporters call this outside their try blocks, so that exception ends the loop in run.
  return kit::call_method(kit::call_method(a.global("orjson"), "dumps", record), "decode");
}

KIT_BODY(init, self, node_id, node_name, node_type, log_interval, verbose) {
  PyObject* id = node_id.text();
  PyObject* name = node_name.text();
  PyObject* type = node_type.text();
  ref interval = log_interval.integer();

  kit::call_method(kit::getattr(a.global("threading"), "Thread"), "__init__", self);
  kit::setattr(self, "node_id", id);
  kit::setattr(self, "node_name", name);
  kit::setattr(self, "node_type", type);
  kit::setattr(self, "log_interval", interval);
  kit::setattr(
      self, "_status_buf",
      kit::dict({{"ts", kit::integer(0)}, {"id", id}, {"name", name}, {"msg_type", kit::str("info")}, {"type", type}}));
  kit::setattr(self, "_error_buf", kit::dict());
  kit::setattr(self, "_b_stop", kit::call_method(a.global("threading"), "Event"));
  kit::setattr(self, "verbose", verbose);
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("node_id", ""), arg("node_name", ""), arg("node_type", ""), arg("log_interval", kStatusLogInterval),
           arg("verbose", false)},
          init,
          "Builds both records; connects nothing and starts no thread."};
}

// Writes the error record that is pending now; it stays pending when the
// publish fails or finds the client not connected.
void report_error(const kit::args& a, PyObject* self, PyObject* mqtt) {
  // Holding this reference keeps the record alive until the identity test at the end, so a newer
  // record can't turn up at the same address and be taken for this one.
  ref record = kit::getattr(self, "_error_buf");
  ref error_json = json_text(a, record);
  ref cloud = kit::getattr(kit::getattr(a.global("PREFIX"), "MQTT"), "CLOUD");
  // Errors go to the CLOUD prefix and status to DEBUG. With a prefix "c" and node_id "n1" the
  // topic is "c_n1".
  ref topic = kit::concat(cloud, "_", kit::getattr(self, "node_id"));
  try {
    ref result = kit::call_method(mqtt, "publish", kw("topic", topic), kw("message", error_json));
    if (!kit::truth(kit::getitem(result, kit::integer(0)))) return;
  } catch (kit::error&) {
    // Hands back ordinary exceptions only; one such as KeyboardInterrupt passes through and ends
    // the loop.
    ref e = kit::ordinary_exception();
    kit::warning(logger(a), kit::concat("Failed to publish error message to MQTT - ", e));
    return;
  }
  kit::warning(logger(a), kit::concat("Published error message to MQTT - ", error_json));
  // An error recorded since the serialisation waits for the next report. No
  // Python code runs between the test and the assignment, so nothing slips in.
  if (kit::getattr(self, "_error_buf").get() == record.get()) kit::setattr(self, "_error_buf", kit::dict());
}

// Publishes the status record and stores it in Redis. A failure of either is
// logged and the other still happens; the next report comes an interval later.
void report_status(const kit::args& a, PyObject* self, PyObject* mqtt, PyObject* redis) {
  // Serialised once, so MQTT, Redis and the verbose log line carry the same text even if
  // update_status_info runs in between.
  ref status_json = json_text(a, kit::getattr(self, "_status_buf"));
  ref node_id = kit::getattr(self, "node_id");
  ref debug = kit::getattr(kit::getattr(a.global("PREFIX"), "MQTT"), "DEBUG");
  try {
    // The result is not looked at, unlike in report_error: nothing has to be kept for a retry,
    // since the next interval sends the whole record again.
    kit::call_method(mqtt, "publish", kw("topic", kit::concat(debug, "_", node_id)), kw("message", status_json));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(logger(a), kit::concat("Failed to publish status message to MQTT - ", e));
  }
  ref key = kit::call(a.global("gen_redis_key_status"), kw("node_id", node_id));
  try {
    kit::call_method(redis, "write_data", kw("redis_key", key), kw("data", status_json));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(logger(a), kit::concat("Failed to write status to Redis ", key, " - ", e));
  }
  if (verbose(self)) kit::info(logger(a), kit::concat("publish message - ", status_json));
}

// More than log_interval seconds since `last`, strictly.
bool due(const kit::args& a, PyObject* self, PyObject* last) {
  // With last = 100.0 and an interval of 60, a clock of 160.0 gives false and 160.1 gives true.
  // The interval is read on each call, so changing the attribute takes effect at the next test.
  ref elapsed = kit::check(PyNumber_Subtract(wall_clock(a), last));
  return kit::compare(elapsed, kit::getattr(self, "log_interval"), Py_GT);
}

// One thread serves both records, each with its own timestamp, so a recent status report does not
// hold back an error.
void report_until_stopped(const kit::args& a, PyObject* self, PyObject* mqtt, PyObject* redis) {
  // Starting from 0.0 makes the time elapsed since the epoch count, so with an interval such as 60
  // the first pass already reports.
  ref last_error_log_ts = kit::floating(0.0);
  ref last_status_log_ts = kit::floating(0.0);
  for (;;) {
    ref stop = kit::getattr(self, "_b_stop");
    if (kit::truth(kit::call_method(stop, "is_set"))) return;
    // While nothing is pending the timestamp stays as it is, so an error after a quiet spell goes
    // out on the next pass. With an interval of 60 and the last error report at 100, an error at
    // 130 waits until just after 160, while one at 500 goes out at once.
    if (kit::truth(kit::getattr(self, "_error_buf")) && due(a, self, last_error_log_ts)) {
      report_error(a, self, mqtt);
      // Taken after the report and whether or not it succeeded. A failed publish is thus retried
      // an interval later, not on each 0.1 s pass.
      last_error_log_ts = wall_clock(a);
    }
    if (due(a, self, last_status_log_ts)) {
      report_status(a, self, mqtt, redis);
      last_status_log_ts = wall_clock(a);
    }
    // Waiting on the event instead of sleeping lets stop() end the pause at once.
    kit::call_method(stop, "wait", 0.1);
  }
}

// mqtt is null when its constructor failed, which leaves just the hook to remove. The join is
// bounded, so this can return while the client's thread is still finishing.
void shut_down(PyObject* atexit, PyObject* hook, PyObject* mqtt) {
  if (mqtt) {
    kit::call_method(mqtt, "stop");
    kit::call_method(mqtt, "join", 0.5);
  }
  // Once unregistered, atexit no longer holds the bound method, and through it this object.
  kit::call_method(atexit, "unregister", hook);
}

KIT_BODY(run, self) {
  ref atexit = a.global("atexit");
  ref hook = kit::getattr(self, "_stop_at_exit");
  kit::call_method(atexit, "register", hook);
  ref mqtt;
  try {
    mqtt = kit::call(a.global("MirnMqtt"));
    ref redis = kit::call(a.global("MirnRedis"));
    report_until_stopped(a, self, mqtt, redis);
  } catch (kit::error&) {
    // Whatever ended the loop, the MQTT client thread must not outlive it: a
    // non-daemon one would keep the process from ending.
    kit::saved_error failure;
    kit::suppress([&] { shut_down(atexit, hook, mqtt); });
    failure.raise_again();
  }
  shut_down(atexit, hook, mqtt);
  return kit::none();
}
kit::fn_spec run_def() {
  return {"run",
          {},
          run,
          "Reports the pending error and the status record until stop().\n"
          "\n"
          "Every log_interval seconds; then it stops its MQTT client."};
}

// The new list that a key gets when it holds no list yet: "" up to the position.
ref padding(PyObject* count) {
  // A count of 3 gives ["", "", ""]. The slots share one string object, which is harmless because
  // strings are immutable.
  ref empty = kit::str("");
  ref one = kit::list({empty.get()});
  return kit::check(PyNumber_Multiply(one, count));
}

// With idx 2 and value 7, a missing key becomes ["", "", 7] and an existing [1] becomes [1, "",
// 7]. A longer list keeps its length and has just that slot replaced.
void record_value(PyObject* status, PyObject* key, PyObject* value, PyObject* idx) {
  // get makes a missing key and a stored None look alike; both start a fresh list.
  ref current = kit::call_method(status, "get", key);
  ref length = kit::check(PyNumber_Add(idx, kit::integer(1)));
  if (current.is_none()) {
    ref fresh = padding(length);
    kit::setitem(fresh, idx, value);
    kit::setitem(status, key, fresh);
  } else if (PyList_Check(current.get())) {
    ref have = kit::integer(kit::length(current));
    if (kit::compare(have, length, Py_LT))
      kit::call_method(current, "extend", padding(kit::check(PyNumber_Subtract(length, have))));
    kit::setitem(current, idx, value);
    kit::setitem(status, key, current);
  } else {
    // A value that is neither None nor a list is replaced outright and idx plays no part. The
    // record's fixed text fields, such as "name", fall in this case.
    kit::setitem(status, key, value);
  }
}

KIT_BODY(update_status_info, self, info, source_idx) {
  PyObject* entries = info.exact(&PyDict_Type);
  ref idx = source_idx.integer();
  ref status = kit::getattr(self, "_status_buf");
  kit::setitem(status, "ts", whole_seconds(a));
  // The entries as they are now: another thread may change the mapping meanwhile.
  ref items = kit::check(PyDict_Items(entries));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    record_value(status, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), idx);
  }
  if (verbose(self)) kit::info(logger(a), kit::concat("Status info: ", status));
  return kit::none();
}
kit::fn_spec update_status_info_def() {
  return {"update_status_info",
          {arg("info"), arg("source_idx")},
          update_status_info,
          "Records each value of info in the status record.\n"
          "\n"
          "At position source_idx of its key's list."};
}

KIT_BODY(update_error_info, self, msg) {
  PyObject* message = msg.text();
  // Built whole and then put in place, so the reporter never sees half a record.
  ref record = kit::dict({{"ts", whole_seconds(a)},
                          {"id", kit::getattr(self, "node_id")},
                          {"name", kit::getattr(self, "node_name")},
                          {"type", kit::getattr(self, "node_type")},
                          {"msg_type", kit::str("error")},
                          {"message", message}});
  kit::setattr(self, "_error_buf", record);
  kit::warning(logger(a), kit::concat("Updated error buf - ", record));
  return kit::none();
}
kit::fn_spec update_error_info_def() {
  return {"update_error_info",
          {arg("msg")},
          update_error_info,
          "Makes a new error record with msg the pending one.\n"
          "\n"
          "It takes the place of any earlier one."};
}

KIT_BODY(info, msg) {
  kit::info(logger(a), msg);
  return kit::none();
}
kit::fn_spec info_def() { return {"info", {arg("msg")}, info, "Writes msg at info level on the STATUS logger."}; }

KIT_BODY(warning, msg) {
  kit::warning(logger(a), msg);
  return kit::none();
}
kit::fn_spec warning_def() {
  return {"warning", {arg("msg")}, warning, "Writes msg at warning level on the STATUS logger."};
}

KIT_BODY(error, self, msg) {
  msg.text();
  kit::call_method(self, "update_error_info", kw("msg", msg));
  return kit::none();
}
kit::fn_spec error_def() {
  return {"error", {arg("msg")}, error, "Records msg as the pending error, reported at the next error report."};
}

KIT_BODY(stop, self) {
  kit::call_method(kit::getattr(self, "_b_stop"), "set");
  return kit::none();
}
kit::fn_spec stop_def() { return {"stop", {}, stop, "Asks the reporter loop to end; join the thread to wait for it."}; }

KIT_BODY(stop_at_exit, self) {
  kit::suppress([&] {
    kit::call_method(self, "stop");
    if (kit::truth(kit::call_method(self, "is_alive"))) kit::call_method(self, "join", 1.0);
  });
  return kit::none();
}
kit::fn_spec stop_at_exit_def() {
  return {"_stop_at_exit",
          {},
          stop_at_exit,
          "Process-exit hook of a running reporter.\n"
          "\n"
          "Stops it and waits up to 1 s for it to end."};
}

KIT_BODY(get_bleem, node_id, node_name, node_type) {
  ref id = node_id.is_none() ? a.global("NODE_ID") : ref::borrow(node_id);
  ref type = node_type.is_none() ? a.global("NODE_TYPE") : ref::borrow(node_type);
  return kit::call(a.global("StatusCaching"), id, node_name, type);
}
kit::fn_spec get_bleem_def() {
  return {"get_bleem",
          {arg("node_id", Py_None), arg("node_name", ""), arg("node_type", Py_None)},
          get_bleem,
          "A new, unstarted StatusCaching for the node.\n"
          "\n"
          "A missing or None node_id or node_type is NODE_ID or NODE_TYPE."};
}

void exec(PyObject* m) {
  for (const char* name : {"atexit", "orjson", "threading", "time"}) kit::setattr(m, name, kit::import(name));
  kit::setattr(m, "STATUS_LOG_INTERVAL", kit::integer(kStatusLogInterval));
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "get_logger", get_logger);
  kit::module_logger(m, get_logger, "STATUS");
  kit::setattr(m, "MirnMqtt", kit::import_from("mirn_sdk.mqtt.quontal", "Quontal"));
  kit::setattr(m, "MirnRedis", kit::import_from("mirn_sdk.redis.zorvik", "Zorvik"));
  kit::setattr(m, "gen_redis_key_status", kit::import_from("mirn_sdk.redis.utils", "gen_redis_key_status"));
  for (const char* name : {"PREFIX", "NODE_ID", "NODE_TYPE"})
    kit::setattr(m, name, kit::import_from("mirn_sdk.constants", name));

  ref thread_base = kit::tuple({kit::getattr(kit::getattr(m, "threading"), "Thread").get()});
  kit::class_builder(m, "StatusCaching", std::move(thread_base))
      .doc(
          "The node's status record and pending error record, and the thread that reports them over MQTT and "
          "to Redis.")
      .method(init_def())
      .method(run_def())
      .method(update_status_info_def())
      .method(update_error_info_def())
      .static_method(info_def())
      .static_method(warning_def())
      .method(error_def())
      .method(stop_def())
      .method(stop_at_exit_def())
      .add();
  kit::def(m, get_bleem_def());
}

}  // namespace

KIT_MODULE(bleem, exec,
           "Status reporting.\n"
           "\n"
           "StatusCaching keeps the node's status record and its pending error\n"
           "record, and as a thread publishes both over MQTT and stores the status\n"
           "record in Redis, each at most once per log_interval seconds.")
