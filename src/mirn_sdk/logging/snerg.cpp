// Session, error and event identifiers for correlating a node's log lines.
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::ref;

constexpr kit::named_text kErrorTypes[] = {
    {"FRAME_CAPTURE", "FRAME"}, {"REDIS_READ", "REDIS_READ"}, {"REDIS_WRITE", "REDIS_WRITE"},
    {"INITIALIZATION", "INIT"}, {"HEALTH_CHECK", "HEALTH"},   {"CONNECTION", "CONN"},
    {"CONFIGURATION", "CONFIG"}, {"PROCESSING", "PROC"},      {"DETECTION", "DETECT"},
    {"FILTERING", "FILTER"},    {"QUEUE_FULL", "QUEUE_FULL"}, {"QUEUE_EMPTY", "QUEUE_EMPTY"},
    {"MQTT", "MQTT"},           {"GENERAL", "GEN"},
};

constexpr kit::named_text kEventTypes[] = {
    {"START", "START"},         {"STOP", "STOP"},
    {"RESTART", "RESTART"},     {"TRIGGER", "TRIGGER"},
    {"HEALTH_OK", "HEALTH_OK"}, {"METADATA_INIT", "META_INIT"},
    {"FRAME_RECEIVED", "FRAME_RX"}, {"FRAME_DUPLICATE", "FRAME_DUP"},
    {"DETECTION_COMPLETE", "DETECT_OK"}, {"GENERAL", "EVT"},
};

// The node part of an identifier: the first 8 characters of node_id.
ref node_part(PyObject* self) {
  ref node_id = kit::getattr(self, "node_id");
  return kit::check(PySequence_GetSlice(node_id, 0, 8));
}

ref init(kit::args& a) {
  PyObject* self = a[0];
  ref source_idx = a.integer(2);  // converted before node_id is checked
  PyObject* node_id = a.text(1);
  kit::setattr(self, "node_id", node_id);
  kit::setattr(self, "source_idx", source_idx);
  kit::setattr(self, "_session_id", Py_None);
  kit::setattr(self, "_error_counter", kit::integer(0));
  kit::setattr(self, "_event_counter", kit::integer(0));
  kit::setattr(self, "_lock", kit::call_method(a.global("threading"), "Lock"));
  return kit::none();
}

ref generate_session_id(kit::args& a) {
  PyObject* self = a[0];
  bool force = a.truth(1);
  ref lock = kit::getattr(self, "_lock");
  kit::lock_guard held(lock);
  ref current = kit::getattr(self, "_session_id");
  if (current.is_none() || force) {
    ref uuid = kit::str_of(kit::call_method(a.global("uuid"), "uuid4"));
    ref short_uuid = kit::check(PySequence_GetSlice(uuid, 0, 8));
    ref id = kit::concat("SES-", node_part(self), "-", kit::getattr(self, "source_idx"), "-", short_uuid);
    kit::setattr(self, "_session_id", id);
  }
  return kit::getattr(self, "_session_id");
}

// "<prefix><token>-<node>-<source>-<n>" with n the counter after one step.
ref numbered_id(kit::args& a, const char* prefix, const char* counter) {
  PyObject* self = a[0];
  PyObject* type_token = a.text(1);
  ref number;
  {
    ref lock = kit::getattr(self, "_lock");
    kit::lock_guard held(lock);
    number = kit::check(PyNumber_Add(kit::getattr(self, counter), kit::integer(1)));
    kit::setattr(self, counter, number);
  }
  return kit::concat(prefix, type_token, "-", node_part(self), "-", kit::getattr(self, "source_idx"), "-", number);
}

ref generate_error_id(kit::args& a) { return numbered_id(a, "ERR-", "_error_counter"); }
ref generate_event_id(kit::args& a) { return numbered_id(a, "EVT-", "_event_counter"); }

ref get_session_id(kit::args& a) { return kit::getattr(a[0], "_session_id"); }

ref format_log_with_id(kit::args& a) {
  PyObject* message = a.text(0);
  PyObject* snerg = a.text(1);
  return kit::concat("[", snerg, "] ", message);
}

ref format_log_with_session(kit::args& a) {
  PyObject* message = a.text(1);
  ref session = kit::getattr(a[0], "_session_id");
  if (session.is_none() || !kit::truth(session)) return ref::borrow(message);
  return kit::concat("[", session, "] ", message);
}

void exec(PyObject* m) {
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "uuid", kit::import("uuid"));
  ref error_type = kit::class_builder(m, "ErrorType").texts(kErrorTypes).add();
  ref event_type = kit::class_builder(m, "EventType").texts(kEventTypes).add();

  kit::class_builder(m, "SnergGenerator")
      .doc("Makes session, error and event identifiers for one node and source index.")
      .method({"__init__", {arg("node_id"), arg("source_idx")}, init})
      .method({"generate_session_id",
               {arg("force", false)},
               generate_session_id,
               "The session identifier, made first when there is none yet or when force is true."})
      .method({"generate_error_id",
               {arg("error_type", kit::getattr(error_type, "GENERAL"))},
               generate_error_id,
               "The next error identifier: ERR-<type>-<node>-<source>-<n>."})
      .method({"generate_event_id",
               {arg("event_type", kit::getattr(event_type, "GENERAL"))},
               generate_event_id,
               "The next event identifier: EVT-<type>-<node>-<source>-<n>."})
      .method({"get_session_id", {}, get_session_id, "The current session identifier, or None."})
      .static_method({"format_log_with_id",
                      {arg("message"), arg("snerg")},
                      format_log_with_id,
                      "\"[\" + snerg + \"] \" + message."})
      .method({"format_log_with_session",
               {arg("message")},
               format_log_with_session,
               "The message tagged with the session identifier, when there is one."})
      .add();
}

}  // namespace

KIT_MODULE(snerg, exec,
           "Session, error and event identifiers for correlating a node's log lines.")
