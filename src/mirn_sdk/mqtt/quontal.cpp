#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// Version texts that begin with a character below "2" get the version-1 callback form.
bool version1_callbacks(PyObject* version) { return kit::compare(kit::slice(version, 0, 1), kit::str("2"), Py_LT); }

// The flag is read afresh for each message, so setting the attribute on a live object takes effect
// at once. None, which the constructor accepts, counts as off.
bool verbose(PyObject* self) { return kit::truth(kit::getattr(self, "verbose")); }

// Each topic gets the same listener. Without a topic list the map is empty, so a new connection
// subscribes nothing until the caller fills callbacks.
ref callback_map(PyObject* subscribe_topics, PyObject* listener) {
  ref callbacks = kit::dict();
  if (subscribe_topics == Py_None) return callbacks;
  ref topics = kit::list_of(subscribe_topics);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(topics.get()); ++i) {
    PyObject* topic = PyList_GET_ITEM(topics.get(), i);
    if (topic == Py_None) continue;
    // A repeated topic adds nothing: ["a", None, "a"] ends as the single entry "a", and on_connect
    // later subscribes it once.
    if (!kit::dict_get(callbacks, topic)) kit::setitem(callbacks, topic, listener);
  }
  return callbacks;
}

ref make_client(const kit::args& a) {
  ref mqtt = a.global("mqtt");
  ref client_class = kit::getattr(mqtt, "Client");
  // This test must come first, because the 1.x library has no CallbackAPIVersion to look up, while
  // the 2.x one wants the callback form named when the client is built.
  if (version1_callbacks(a.global("mqtt_v"))) return kit::call(client_class);
  ref version2 = kit::getattr(kit::getattr(mqtt, "CallbackAPIVersion"), "VERSION2");
  return kit::call(client_class, kw("callback_api_version", version2));
}

KIT_BODY(init, self, host_arg, port_arg, subscribe_topics_arg, verbose_arg, username, password) {
  ref port = port_arg.integer_or_none();
  PyObject* host = host_arg.text();
  PyObject* subscribe_topics = subscribe_topics_arg.exact_or_none(&PyList_Type);
  PyObject* verbose_flag = verbose_arg.exact_or_none(&PyBool_Type);

  ref thread = kit::getattr(a.global("threading"), "Thread");
  kit::call_method(thread, "__init__", self);
  kit::setattr(self, "callbacks", callback_map(subscribe_topics, kit::getattr(self, "_on_mirn_msg_listen")));
  kit::setattr(self, "host", host);
  kit::setattr(self, "port", port);
  kit::setattr(self, "verbose", verbose_flag);

  ref client = make_client(a);
  // Nothing raised on the library's network thread may end it; a user callback's
  // exception is reported by on_message itself. The library gets no logger: its
  // packet chatter is not the kit's to log.
  kit::setattr(client, "suppress_exceptions", Py_True);
  // Once its network loop runs, the library reconnects by itself: once a second, as the run loop would.
  kit::call_method(client, "reconnect_delay_set", kw("min_delay", 1), kw("max_delay", 1));
  kit::setattr(self, "client", client);

  kit::setattr(self, "_username", username);
  kit::setattr(self, "_password", password);
  if (username.truth() && password.truth()) kit::call_method(client, "username_pw_set", username, password);

  kit::setattr(client, "on_connect", kit::getattr(self, "_on_connect"));
  kit::setattr(client, "on_publish", kit::getattr(self, "_on_publish"));
  kit::setattr(client, "on_message", kit::getattr(self, "_on_message"));
  kit::setattr(client, "on_connect_fail", kit::getattr(self, "_on_connect_fail"));

  ref threading = a.global("threading");
  kit::setattr(self, "_b_stop", kit::call_method(threading, "Event"));
  kit::setattr(self, "_lock", kit::call_method(threading, "Lock"));
  kit::setattr(self, "msg_subscribed", kit::dict());
  kit::setattr(self, "_pending_since", Py_None);
  kit::setattr(self, "_network_loop", Py_False);

  kit::call_method(self, "start");
  return kit::none();
}
kit::fn_spec init_def(PyObject* default_host, PyObject* default_port) {
  return {"__init__",
          {arg("host", default_host), arg("port", default_port), arg("subscribe_topics", Py_None),
           arg("verbose", false), arg("username", Py_None), arg("password", Py_None)},
          init};
}

KIT_BODY(connect, self) {
  ref client = kit::getattr(self, "client");
  ref host = kit::getattr(self, "host");
  ref port = kit::getattr(self, "port");
  try {
    kit::call_method(client, "connect", kw("host", host), kw("port", port));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(a.global("logger"), kit::concat("Failed to connect to ", host, ":", port, " - ", e));
    return kit::boolean(false);
  }
  // The CONNECT is on its way; the broker's reply is awaited, not pre-empted.
  kit::setattr(self, "_pending_since", kit::call_method(a.global("time"), "monotonic"));
  kit::call_method(client, "loop_start");
  kit::setattr(self, "_network_loop", Py_True);
  return kit::boolean(true);
}
kit::fn_spec connect_def() {
  return {"connect", {}, connect, "Connects to the broker and starts the network loop; false on failure."};
}

// True while a connection attempt (socket open, no CONNACK yet) is younger than
// CONNECT_TIMEOUT: a broker that answers slowly must get to answer. Whether the
// kit or the library's own network loop made the attempt does not matter.
bool attempt_pending(const kit::args& a, PyObject* self, PyObject* client) {
  // The None default covers an object on which the attribute is missing, which then counts as
  // having no attempt on record.
  ref since = kit::getattr(self, "_pending_since", Py_None);
  // No socket means the attempt failed or never began. The old start time is dropped so that it
  // cannot shorten the next attempt's allowance, and run() is told to connect right away.
  if (kit::call_method(client, "socket").is_none()) {
    if (!since.is_none()) kit::setattr(self, "_pending_since", Py_None);
    return false;
  }
  ref now = kit::call_method(a.global("time"), "monotonic");
  // A socket without a start time was opened by the library's own loop. Its clock starts when it
  // is first noticed, which can be about one polling interval after the real start.
  if (since.is_none()) {
    kit::setattr(self, "_pending_since", now);
    return true;
  }
  // With a start at 100.0 and a limit of 10, a check at 109.0 gives 9.0 and the attempt goes on.
  // At 110.0 the age is no longer below the limit, so run() calls connect(), which sets a new
  // start time.
  ref age = kit::check(PyNumber_Subtract(now, since));
  return kit::compare(age, a.global("CONNECT_TIMEOUT"), Py_LT);
}

// One connection attempt at a time: once the network loop runs, it makes the
// attempts itself (a second one made here at the same moment would race it for
// the client's socket and leave one of the two unclosed), so the run loop only
// ends an attempt that got no CONNACK within CONNECT_TIMEOUT.
bool needs_connect(const kit::args& a, PyObject* self, PyObject* client) {
  if (attempt_pending(a, self, client)) return false;
  return !kit::truth(kit::getattr(self, "_network_loop")) || !kit::call_method(client, "socket").is_none();
}

KIT_BODY(run, self) {
  for (;;) {
    ref stop = kit::getattr(self, "_b_stop");
    if (kit::truth(kit::call_method(stop, "is_set"))) return kit::none();
    ref client = kit::getattr(self, "client");
    if (kit::truth(kit::call_method(client, "is_connected")))
      kit::setattr(self, "_pending_since", Py_None);
    else if (needs_connect(a, self, client))
      kit::call_method(self, "connect");
    // Waiting on the event instead of sleeping lets stop() end the loop at once.
    kit::call_method(stop, "wait", 1);
  }
}
kit::fn_spec run_def() {
  return {"run", {}, run, "Checks the connection once per second and reconnects until stop()."};
}

KIT_BODY(disconnect, self) {
  ref client = kit::getattr(self, "client");
  kit::setattr(self, "_network_loop", Py_False);
  kit::call_method(client, "loop_stop");
  kit::call_method(client, "disconnect");
  return kit::none();
}
kit::fn_spec disconnect_def() { return {"disconnect", {}, disconnect, "Stops the network loop and disconnects."}; }

KIT_BODY(stop, self) {
  kit::call_method(kit::getattr(self, "_b_stop"), "set");
  return kit::none();
}
kit::fn_spec stop_def() { return {"stop", {}, stop, "Ends the reconnect loop; the connection itself stays open."}; }

KIT_BODY(publish, self, topic, message) {
  ref client = kit::getattr(self, "client");
  ref info = kit::call_method(client, "publish", topic, message);
  auto [rc, mid] = kit::unpack<2>(info);
  ref connected = kit::call_method(client, "is_connected");
  return kit::tuple({connected.get(), mid.get()});
}
kit::fn_spec publish_def() {
  return {"publish", {arg("topic"), arg("message")}, publish, "Publishes a message; returns (connected, message id)."};
}

KIT_BODY(subscribe, self, topic) {
  kit::call_method(kit::getattr(self, "client"), "subscribe", topic);
  return kit::none();
}
kit::fn_spec subscribe_def() {
  return {"subscribe", {arg("topic")}, subscribe, "Subscribes a topic now; callbacks is not touched."};
}

KIT_BODY(unsubscribe, self, topic) {
  kit::call_method(kit::getattr(self, "client"), "unsubscribe", topic);
  return kit::none();
}
kit::fn_spec unsubscribe_def() {
  return {"unsubscribe", {arg("topic")}, unsubscribe, "Unsubscribes a topic; callbacks is not touched."};
}

KIT_BODY(on_connect, self, client, userdata, flags, reason_code, properties) {
  ref code = kit::hasattr(reason_code, "value") ? kit::getattr(reason_code, "value") : ref::borrow(reason_code);
  ref logger = a.global("logger");
  kit::info(logger, kit::concat("Connected with result code ", code));
  if (!kit::compare(code, kit::integer(0), Py_EQ)) return kit::none();
  // The keys present now; the map may change on other threads meanwhile.
  ref topics = kit::list_of(kit::getattr(self, "callbacks"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(topics.get()); ++i) {
    PyObject* topic = PyList_GET_ITEM(topics.get(), i);
    // One topic the library refuses must not keep the others unsubscribed.
    try {
      kit::call_method(self, "subscribe", kw("topic", topic));
    } catch (kit::error&) {
      ref e = kit::ordinary_exception();
      kit::error_line(logger, kit::concat("Failed to subscribe to topic '", topic, "' - ", e));
    }
  }
  return kit::none();
}
kit::fn_spec on_connect_def() {
  return {"_on_connect",
          {arg("client"), arg("userdata"), arg("flags"), arg("reason_code"), arg("properties", Py_None)},
          on_connect};
}

// The network loop's own attempt failed; it tells us inside its handler of the error.
KIT_BODY(on_connect_fail, self, client, userdata) {
  // The attempts are the run loop's to report: after stop() the library retries on its own, silently.
  if (kit::truth(kit::call_method(kit::getattr(self, "_b_stop"), "is_set"))) return kit::none();
  ref e = kit::getitem(kit::call_method(a.global("sys"), "exc_info"), kit::integer(1));
  kit::error_line(a.global("logger"), kit::concat("Failed to connect to ", kit::getattr(self, "host"), ":",
                                                  kit::getattr(self, "port"), " - ", e));
  return kit::none();
}
kit::fn_spec on_connect_fail_def() { return {"_on_connect_fail", {arg("client"), arg("userdata")}, on_connect_fail}; }

KIT_BODY(on_publish, self, client, userdata, mid, reason_code, properties) {
  if (verbose(self)) kit::info(a.global("logger"), kit::concat("Published message with ID: ", mid.get()));
  return kit::none();
}
kit::fn_spec on_publish_def() {
  return {"_on_publish",
          {arg("client"), arg("userdata"), arg("mid"), arg("reason_code", Py_None), arg("properties", Py_None)},
          on_publish};
}

KIT_BODY(on_message, self, client, userdata, msg) {
  ref topic = kit::getattr(msg, "topic");
  ref payload = kit::getattr(msg, "payload");
  ref logger = a.global("logger");
  ref text;
  try {
    text = kit::check(PyUnicode_FromEncodedObject(payload, "utf-8", "strict"));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(logger, kit::concat("Failed to decode message on topic '", topic, "' - ", e));
    return kit::none();
  }
  if (verbose(self)) kit::info(logger, kit::concat("Received a message(`", text, "`) on topic: `", topic, "`"));
  // One lookup, so an entry removed meanwhile on another thread cannot fail the call.
  ref callback = kit::call_method(kit::getattr(self, "callbacks"), "get", topic);
  if (!PyCallable_Check(callback)) {
    kit::error_line(logger, kit::concat("Callback of topic '", topic, "' is not callable!"));
    return kit::none();
  }
  try {
    kit::call(callback, kw("topic", topic), kw("msg", text));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(logger, kit::concat("Caught exception in on_message: ", e));
  }
  return kit::none();
}
kit::fn_spec on_message_def() { return {"_on_message", {arg("client"), arg("userdata"), arg("msg")}, on_message}; }

KIT_BODY(on_mirn_msg_listen, self, topic, msg) {
  ref logger = a.global("logger");
  ref value;
  try {
    value = kit::call_method(a.global("json"), "loads", msg);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(logger, kit::concat("Failed to parse subscribed message(", msg.get(), ") - ", e));
    return kit::none();
  }
  if (!PyDict_Check(value.get())) {
    kit::error_line(logger, kit::concat("Failed to parse subscribed message(", msg.get(), ") - not a JSON object"));
    return kit::none();
  }
  kit::lock_guard held(kit::getattr(self, "_lock"));
  bool keyed = static_cast<bool>(kit::dict_get(value, "source_key"));
  ref key = keyed ? ref::borrow(topic) : kit::integer(0);
  kit::setitem(kit::getattr(self, "msg_subscribed"), key, value);
  return kit::none();
}
kit::fn_spec on_mirn_msg_listen_def() {
  return {"_on_mirn_msg_listen", {arg("topic"), arg("msg")}, on_mirn_msg_listen};
}

KIT_BODY(get_last_published_msg, self) {
  try {
    return kit::getattr(self, "msg_subscribed");
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    if (verbose(self)) kit::warning(a.global("logger"), e);
    return kit::dict();
  }
}
kit::fn_spec get_last_published_msg_def() {
  return {"get_last_published_msg",
          {},
          get_last_published_msg,
          "The live store of the last JSON objects.\n"
          "\n"
          "Those received by the default listener."};
}

void exec(PyObject* m) {
  kit::module_logger(m, kit::import_from("mirn_sdk.logging", "get_logger"), "MQTT");
  kit::setattr(m, "json", kit::import("json"));
  kit::setattr(m, "sys", kit::import("sys"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "time", kit::import("time"));
  // How long a connection attempt may wait for the broker's CONNACK before the next one.
  kit::setattr(m, "CONNECT_TIMEOUT", kit::integer(10));
  kit::setattr(m, "mqtt", kit::import("paho.mqtt.client"));

  ref default_host = kit::str("127.0.0.1");
  ref default_port = kit::integer(1883);
  kit::setattr(m, "DEFAULT_MQTT_HOST", default_host);
  kit::setattr(m, "DEFAULT_MQTT_PORT", default_port);
  ref version = kit::getattr(kit::import("paho.mqtt"), "__version__");
  kit::setattr(m, "mqtt_v", version);
  if (version1_callbacks(version)) kit::info(kit::getattr(m, "logger"), kit::concat("mqtt version is ", version, " "));
  ref host = kit::env("MQTT_HOST", default_host);

  kit::class_builder(m, "Quontal", kit::tuple({kit::getattr(kit::getattr(m, "threading"), "Thread").get()}))
      .doc("A thread that keeps one MQTT client connected and dispatches its messages to per-topic callbacks.")
      .method(init_def(host, default_port))
      .method(connect_def())
      .method(run_def())
      .method(disconnect_def())
      .method(stop_def())
      .method(publish_def())
      .method(subscribe_def())
      .method(unsubscribe_def())
      .method(on_connect_def())
      .method(on_connect_fail_def())
      .method(on_publish_def())
      .method(on_message_def())
      .method(on_mirn_msg_listen_def())
      .method(get_last_published_msg_def())
      .add();
}

}  // namespace

KIT_MODULE(quontal, exec,
           "Quontal: a thread that keeps one paho-mqtt client connected.\n"
           "\n"
           "It resubscribes its topics on every accepted connection and hands\n"
           "messages to per-topic callbacks.")
