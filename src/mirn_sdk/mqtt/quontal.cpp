// Quontal: a thread that keeps one paho-mqtt client connected, resubscribes its
// topics on every accepted connection and hands messages to per-topic callbacks.
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// Version texts that begin with a character below "2" get the version-1 callback form.
bool version1_callbacks(PyObject* version) {
  ref first = kit::check(PySequence_GetSlice(version, 0, 1));
  return kit::compare(first, kit::str("2"), Py_LT);
}

bool verbose(PyObject* self) { return kit::truth(kit::getattr(self, "verbose")); }

ref callback_map(PyObject* subscribe_topics, PyObject* listener) {
  ref callbacks = kit::dict();
  if (subscribe_topics == Py_None) return callbacks;
  ref topics = kit::check(PySequence_List(subscribe_topics));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(topics.get()); ++i) {
    PyObject* topic = PyList_GET_ITEM(topics.get(), i);
    if (topic == Py_None) continue;
    if (kit::check(PyDict_Contains(callbacks, topic)) == 0) kit::setitem(callbacks, topic, listener);
  }
  return callbacks;
}

ref make_client(kit::args& a) {
  ref mqtt = a.global("mqtt");
  ref client_class = kit::getattr(mqtt, "Client");
  if (version1_callbacks(a.global("mqtt_v"))) return kit::call(client_class);
  ref version2 = kit::getattr(kit::getattr(mqtt, "CallbackAPIVersion"), "VERSION2");
  return kit::call(client_class, kw("callback_api_version", version2));
}

ref init(kit::args& a) {
  PyObject* self = a[0];
  ref port = a.integer_or_none(2);
  PyObject* host = a.text(1);
  PyObject* subscribe_topics = a.exact_or_none(3, &PyList_Type);
  PyObject* verbose_flag = a.exact_or_none(4, &PyBool_Type);
  PyObject* username = a[5];
  PyObject* password = a[6];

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
  // The library's own retries would otherwise back off to 2 minutes and hold up the reconnect.
  kit::call_method(client, "reconnect_delay_set", kw("min_delay", 1), kw("max_delay", 1));
  kit::setattr(self, "client", client);

  kit::setattr(self, "_username", username);
  kit::setattr(self, "_password", password);
  if (kit::truth(username) && kit::truth(password)) kit::call_method(client, "username_pw_set", username, password);

  kit::setattr(client, "on_connect", kit::getattr(self, "_on_connect"));
  kit::setattr(client, "on_publish", kit::getattr(self, "_on_publish"));
  kit::setattr(client, "on_message", kit::getattr(self, "_on_message"));

  ref threading = a.global("threading");
  kit::setattr(self, "_b_stop", kit::call_method(threading, "Event"));
  kit::setattr(self, "_lock", kit::call_method(threading, "Lock"));
  kit::setattr(self, "msg_subscribed", kit::dict());
  kit::setattr(self, "_pending_since", Py_None);

  kit::call_method(self, "start");
  return kit::none();
}

ref connect(kit::args& a) {
  PyObject* self = a[0];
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
  return kit::boolean(true);
}

// True while a connection attempt (socket open, no CONNACK yet) is younger than
// CONNECT_TIMEOUT: a broker that answers slowly must get to answer. Whether the
// kit or the library's own network loop made the attempt does not matter.
bool attempt_pending(const kit::args& a, PyObject* self, PyObject* client) {
  ref since = kit::getattr(self, "_pending_since", Py_None);
  if (kit::call_method(client, "socket").is_none()) {
    if (!since.is_none()) kit::setattr(self, "_pending_since", Py_None);
    return false;
  }
  ref now = kit::call_method(a.global("time"), "monotonic");
  if (since.is_none()) {
    kit::setattr(self, "_pending_since", now);
    return true;
  }
  ref age = kit::check(PyNumber_Subtract(now, since));
  return kit::compare(age, a.global("CONNECT_TIMEOUT"), Py_LT);
}

ref run(kit::args& a) {
  PyObject* self = a[0];
  for (;;) {
    ref stop = kit::getattr(self, "_b_stop");
    if (kit::truth(kit::call_method(stop, "is_set"))) return kit::none();
    ref client = kit::getattr(self, "client");
    if (kit::truth(kit::call_method(client, "is_connected")))
      kit::setattr(self, "_pending_since", Py_None);
    else if (!attempt_pending(a, self, client))
      kit::call_method(self, "connect");
    // Waiting on the event instead of sleeping lets stop() end the loop at once.
    kit::call_method(stop, "wait", 1);
  }
}

ref disconnect(kit::args& a) {
  ref client = kit::getattr(a[0], "client");
  kit::call_method(client, "loop_stop");
  kit::call_method(client, "disconnect");
  return kit::none();
}

ref stop(kit::args& a) {
  kit::call_method(kit::getattr(a[0], "_b_stop"), "set");
  return kit::none();
}

ref publish(kit::args& a) {
  ref client = kit::getattr(a[0], "client");
  ref info = kit::call_method(client, "publish", a[1], a[2]);
  ref mid = kit::unpack_pair(info).second;
  ref connected = kit::call_method(client, "is_connected");
  return kit::tuple({connected.get(), mid.get()});
}

ref subscribe(kit::args& a) {
  kit::call_method(kit::getattr(a[0], "client"), "subscribe", a[1]);
  return kit::none();
}

ref unsubscribe(kit::args& a) {
  kit::call_method(kit::getattr(a[0], "client"), "unsubscribe", a[1]);
  return kit::none();
}

ref on_connect(kit::args& a) {
  PyObject* self = a[0];
  PyObject* reason_code = a[4];
  ref code = kit::hasattr(reason_code, "value") ? kit::getattr(reason_code, "value") : ref::borrow(reason_code);
  ref logger = a.global("logger");
  kit::info(logger, kit::concat("Connected with result code ", code));
  if (!kit::compare(code, kit::integer(0), Py_EQ)) return kit::none();
  // The keys present now; the map may change on other threads meanwhile.
  ref topics = kit::check(PySequence_List(kit::getattr(self, "callbacks")));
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

ref on_publish(kit::args& a) {
  if (verbose(a[0])) kit::info(a.global("logger"), kit::concat("Published message with ID: ", a[3]));
  return kit::none();
}

ref on_message(kit::args& a) {
  PyObject* self = a[0];
  ref topic = kit::getattr(a[3], "topic");
  ref payload = kit::getattr(a[3], "payload");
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

ref on_mirn_msg_listen(kit::args& a) {
  PyObject* self = a[0];
  PyObject* topic = a[1];
  PyObject* msg = a[2];
  ref logger = a.global("logger");
  ref value;
  try {
    value = kit::call_method(a.global("json"), "loads", msg);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(logger, kit::concat("Failed to parse subscribed message(", msg, ") - ", e));
    return kit::none();
  }
  if (!PyDict_Check(value.get())) {
    kit::error_line(logger, kit::concat("Failed to parse subscribed message(", msg, ") - not a JSON object"));
    return kit::none();
  }
  kit::lock_guard held(kit::getattr(self, "_lock"));
  bool keyed = kit::check(PyDict_Contains(value, kit::str("source_key"))) == 1;
  ref key = keyed ? ref::borrow(topic) : kit::integer(0);
  kit::setitem(kit::getattr(self, "msg_subscribed"), key, value);
  return kit::none();
}

ref get_last_published_msg(kit::args& a) {
  PyObject* self = a[0];
  try {
    return kit::getattr(self, "msg_subscribed");
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    if (verbose(self)) kit::warning(a.global("logger"), e);
    return kit::dict();
  }
}

void exec(PyObject* m) {
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "logger", kit::call(get_logger, kw("name", "MQTT")));
  kit::setattr(m, "json", kit::import("json"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "time", kit::import("time"));
  // How long a connection attempt may wait for the broker's CONNACK before the next one.
  kit::setattr(m, "CONNECT_TIMEOUT", kit::integer(10));
  ref mqtt = kit::import("paho.mqtt.client");
  kit::setattr(m, "mqtt", mqtt);

  ref default_host = kit::str("127.0.0.1");
  ref default_port = kit::integer(1883);
  kit::setattr(m, "DEFAULT_MQTT_HOST", default_host);
  kit::setattr(m, "DEFAULT_MQTT_PORT", default_port);
  ref version = kit::getattr(kit::import("paho.mqtt"), "__version__");
  kit::setattr(m, "mqtt_v", version);
  if (version1_callbacks(version)) kit::info(kit::getattr(m, "logger"), kit::concat("mqtt version is ", version, " "));

  ref environ = kit::getattr(kit::import("os"), "environ");
  ref host = kit::call_method(environ, "get", "MQTT_HOST", default_host);

  ref thread_base = kit::tuple({kit::getattr(kit::getattr(m, "threading"), "Thread").get()});
  kit::class_builder(m, "Quontal", std::move(thread_base))
      .doc("A thread that keeps one MQTT client connected and dispatches its messages to per-topic callbacks.")
      .method({"__init__",
               {arg("host", host), arg("port", default_port), arg("subscribe_topics", Py_None), arg("verbose", false),
                arg("username", Py_None), arg("password", Py_None)},
               init})
      .method({"connect", {}, connect, "Connects to the broker and starts the network loop; false on failure."})
      .method({"run", {}, run, "Checks the connection once per second and reconnects until stop()."})
      .method({"disconnect", {}, disconnect, "Stops the network loop and disconnects."})
      .method({"stop", {}, stop, "Ends the reconnect loop; the connection itself stays open."})
      .method(
          {"publish", {arg("topic"), arg("message")}, publish, "Publishes a message; returns (connected, message id)."})
      .method({"subscribe", {arg("topic")}, subscribe, "Subscribes a topic now; callbacks is not touched."})
      .method({"unsubscribe", {arg("topic")}, unsubscribe, "Unsubscribes a topic; callbacks is not touched."})
      .method({"_on_connect",
               {arg("client"), arg("userdata"), arg("flags"), arg("reason_code"), arg("properties", Py_None)},
               on_connect})
      .method({"_on_publish",
               {arg("client"), arg("userdata"), arg("mid"), arg("reason_code", Py_None), arg("properties", Py_None)},
               on_publish})
      .method({"_on_message", {arg("client"), arg("userdata"), arg("msg")}, on_message})
      .method({"_on_mirn_msg_listen", {arg("topic"), arg("msg")}, on_mirn_msg_listen})
      .method({"get_last_published_msg",
               {},
               get_last_published_msg,
               "The live store of the last JSON objects received by the default listener."})
      .add();
}

}  // namespace

KIT_MODULE(quontal, exec,
           "Quontal: a thread that keeps one paho-mqtt client connected, resubscribes its topics on every accepted connection and hands messages to per-topic callbacks.")
