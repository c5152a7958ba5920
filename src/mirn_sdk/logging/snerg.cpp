/*
 * Makes identifiers from a kind prefix, the start of the node id, the source index and a last part
 * that tells one from the next: a random piece for sessions, a running number for errors and
 * events. Each SnergGenerator keeps its session id, two counters and one lock as Python
 * attributes, and the generating methods change them only under that lock. The formatting methods
 * just put a tag in front of a message and never create a session, so generate_session_id has to
 * run before format_log_with_session tags anything.
 */
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::ref;

// Attribute name, then the text that goes into an identifier, so FRAME_CAPTURE gives ERR-FRAME-...
// GENERAL must stay, as generate_error_id takes its default from it.
constexpr kit::named_text kErrorTypes[] = {
    {"FRAME_CAPTURE", "FRAME"},
    {"REDIS_READ", "REDIS_READ"},
    {"REDIS_WRITE", "REDIS_WRITE"},
    {"INITIALIZATION", "INIT"},
    {"HEALTH_CHECK", "HEALTH"},
    {"CONNECTION", "CONN"},
    {"CONFIGURATION", "CONFIG"},
    {"PROCESSING", "PROC"},
    {"DETECTION", "DETECT"},
    {"FILTERING", "FILTER"},
    {"QUEUE_FULL", "QUEUE_FULL"},
    {"QUEUE_EMPTY", "QUEUE_EMPTY"},
    {"MQTT", "MQTT"},
    {"GENERAL", "GEN"},
};

// GENERAL has the text EVT, so an event identifier made with the default type begins with
// EVT-EVT-.
constexpr kit::named_text kEventTypes[] = {
    {"START", "START"},
    {"STOP", "STOP"},
    {"RESTART", "RESTART"},
    {"TRIGGER", "TRIGGER"},
    {"HEALTH_OK", "HEALTH_OK"},
    {"METADATA_INIT", "META_INIT"},
    {"FRAME_RECEIVED", "FRAME_RX"},
    {"FRAME_DUPLICATE", "FRAME_DUP"},
    {"DETECTION_COMPLETE", "DETECT_OK"},
    {"GENERAL", "EVT"},
};

// The node part of an identifier: the first 8 characters of node_id.
ref node_part(PyObject* self) { return kit::slice(kit::getattr(self, "node_id"), 0, 8); }

KIT_BODY(init, self, node_id_arg, source_idx_arg) {
  ref source_idx = source_idx_arg.integer();  // converted before node_id is checked
  PyObject* node_id = node_id_arg.text();
  kit::setattr(self, "node_id", node_id);
  kit::setattr(self, "source_idx", source_idx);
  kit::setattr(self, "_session_id", Py_None);
  // numbered_id adds one before use, so the first identifier of either kind ends in -1.
  kit::setattr(self, "_error_counter", kit::integer(0));
  kit::setattr(self, "_event_counter", kit::integer(0));
  kit::setattr(self, "_lock", kit::call_method(a.global("threading"), "Lock"));
  return kit::none();
}
kit::fn_spec init_def() { return {"__init__", {arg("node_id"), arg("source_idx")}, init}; }

KIT_BODY(generate_session_id, self, force) {
  // Worked out before the lock is taken: a truth test can run the argument's own __bool__, and the
  // lock is not reentrant, so a call back into this object would hang.
  bool forced = force.truth();
  ref lock = kit::getattr(self, "_lock");
  kit::lock_guard held(lock);
  ref current = kit::getattr(self, "_session_id");
  // Test and store share one hold of the lock, so threads that ask together without force get the
  // same identifier.
  if (current.is_none() || forced) {
    ref uuid = kit::str_of(kit::call_method(a.global("uuid"), "uuid4"));
    // With node_id "camera-north-2", source 0 and a uuid starting 1b9d6bcd-, this gives
    // SES-camera-n-0-1b9d6bcd.
    ref id = kit::concat("SES-", node_part(self), "-", kit::getattr(self, "source_idx"), "-", kit::slice(uuid, 0, 8));
    kit::setattr(self, "_session_id", id);
  }
  return kit::getattr(self, "_session_id");
}
kit::fn_spec generate_session_id_def() {
  return {"generate_session_id",
          {arg("force", false)},
          generate_session_id,
          "The session identifier.\n"
          "\n"
          "Made first when there is none yet or when force is true."};
}

// "<prefix><token>-<node>-<source>-<n>" with n the counter after one step.
ref numbered_id(PyObject* self, const kit::value& type_token_arg, const char* prefix, const char* counter) {
  // Checked before the counter moves, so an argument of the wrong type uses up no number.
  PyObject* type_token = type_token_arg.text();
  ref number;
  {
    ref lock = kit::getattr(self, "_lock");
    kit::lock_guard held(lock);
    // Reading and storing are two steps; without the lock two threads could both read 4 and both
    // hand out 5.
    number = kit::add(kit::getattr(self, counter), kit::integer(1));
    kit::setattr(self, counter, number);
  }
  return kit::concat(prefix, type_token, "-", node_part(self), "-", kit::getattr(self, "source_idx"), "-", number);
}

KIT_BODY(generate_error_id, self, error_type) { return numbered_id(self, error_type, "ERR-", "_error_counter"); }
kit::fn_spec generate_error_id_def(PyObject* error_type) {
  return {"generate_error_id",
          {arg("error_type", kit::getattr(error_type, "GENERAL"))},
          generate_error_id,
          "The next error identifier: ERR-<type>-<node>-<source>-<n>."};
}

KIT_BODY(generate_event_id, self, event_type) { return numbered_id(self, event_type, "EVT-", "_event_counter"); }
kit::fn_spec generate_event_id_def(PyObject* event_type) {
  return {"generate_event_id",
          {arg("event_type", kit::getattr(event_type, "GENERAL"))},
          generate_event_id,
          "The next event identifier: EVT-<type>-<node>-<source>-<n>."};
}

KIT_BODY(get_session_id, self) { return kit::getattr(self, "_session_id"); }
kit::fn_spec get_session_id_def() {
  return {"get_session_id", {}, get_session_id, "The current session identifier, or None."};
}

KIT_BODY(format_log_with_id, message_arg, snerg_arg) {
  PyObject* message = message_arg.text();
  PyObject* snerg = snerg_arg.text();
  return kit::concat("[", snerg, "] ", message);
}
kit::fn_spec format_log_with_id_def() {
  return {
      "format_log_with_id", {arg("message"), arg("snerg")}, format_log_with_id, "\"[\" + snerg + \"] \" + message."};
}

KIT_BODY(format_log_with_session, self, message_arg) {
  PyObject* message = message_arg.text();
  ref session = kit::getattr(self, "_session_id");
  // A missing or empty session leaves the message as it was, without empty brackets.
  if (session.is_none() || !kit::truth(session)) return ref::borrow(message);
  return kit::concat("[", session, "] ", message);
}
kit::fn_spec format_log_with_session_def() {
  return {"format_log_with_session",
          {arg("message")},
          format_log_with_session,
          "The message tagged with the session identifier, when there is one."};
}

void exec(PyObject* m) {
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "uuid", kit::import("uuid"));
  // Both classes come first because the method definitions below read GENERAL from them for their
  // default arguments.
  ref error_type = kit::class_builder(m, "ErrorType").texts(kErrorTypes).add();
  ref event_type = kit::class_builder(m, "EventType").texts(kEventTypes).add();

  kit::class_builder(m, "SnergGenerator")
      .doc("Makes session, error and event identifiers for one node and source index.")
      .method(init_def())
      .method(generate_session_id_def())
      .method(generate_error_id_def(error_type))
      .method(generate_event_id_def(event_type))
      .method(get_session_id_def())
      .static_method(format_log_with_id_def())
      .method(format_log_with_session_def())
      .add();
}

}  // namespace

KIT_MODULE(snerg, exec, "Session, error and event identifiers for correlating a node's log lines.")
