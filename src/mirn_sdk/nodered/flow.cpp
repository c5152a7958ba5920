#include <vector>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// Serves both as the constructor's default and as the replacement for a port passed explicitly as
// None.
constexpr long kDefaultPort = 1880;
// In seconds, and measured over the whole retry loop rather than a single request.
constexpr long kLoadTimeout = 300;

// An entry of a node record, or an empty ref when the record has none.
ref entry_of(PyObject* record, const char* key) {
  // A plain dict is read directly, with an absent key giving an empty ref. Other records are asked
  // through their own item lookup, where an absent key shows up as a KeyError instead.
  if (PyDict_Check(record)) return kit::dict_get(record, key);
  try {
    return kit::getitem(record, key);
  } catch (kit::error&) {
    kit::catch_only(PyExc_KeyError);
    return {};
  }
}

// The port is an index into the "wires" list of the node that sends: the neighbour itself for a
// previous node, the current node for a next one. The entry refers to the flow's own record and
// does not copy it.
ref neighbour(PyObject* node, Py_ssize_t port) { return kit::dict({{"node", node}, {"port", kit::integer(port)}}); }

KIT_BODY(init, self, host_arg, port_arg, node_id_arg, node_type_arg) {
  PyObject* host = host_arg.text();
  ref port = port_arg.integer_or_none();
  PyObject* node_id = node_id_arg.text_or_none();
  PyObject* node_type = node_type_arg.text_or_none();
  // An address needs a port number: None stands for the default one.
  if (port.is_none()) port = kit::integer(kDefaultPort);
  kit::setattr(self, "url", kit::concat("http://", host, ":", port));
  kit::setattr(self, "_nodes", kit::dict());
  kit::setattr(self, "_visited_node_ids", kit::list());
  bool own_id = node_id != Py_None && PyUnicode_GET_LENGTH(node_id) > 0;
  bool own_type = node_type != Py_None && PyUnicode_GET_LENGTH(node_type) > 0;
  kit::setattr(self, "node_id", own_id ? ref::borrow(node_id) : a.global("NODE_ID"));
  kit::setattr(self, "node_type", own_type ? ref::borrow(node_type) : a.global("NODE_TYPE"));
  return kit::none();
}
kit::fn_spec init_def(PyObject* default_host) {
  return {"__init__",
          {arg("host", default_host), arg("port", kDefaultPort), arg("node_id", ""), arg("node_type", "")},
          init};
}

// A socket shut down for reading and writing, which ends a read or write
// blocked on it at once; one already closed is left alone.
void shut_down(const kit::args& a, PyObject* sock) {
  kit::suppress(PyExc_OSError,
                [&] { kit::call_method(sock, "shutdown", kit::getattr(a.global("socket"), "SHUT_RDWR")); });
}

// connect() of the flow request's connections: the socket is noted on the
// request's thread, so a caller that gives the request up can shut it down; a
// connection made after that is shut down at once.
KIT_BODY(request_connect, self) {
  kit::call_method(kit::getattr(a.global("_RequestConnection"), "__base__"), "connect", self);
  ref thread = kit::call_method(a.global("threading"), "current_thread");
  ref sockets = kit::getattr(thread, "_sockets", Py_None);
  if (sockets.is_none()) return kit::none();
  ref sock = kit::getattr(self, "sock");
  kit::append(sockets, sock);
  if (kit::truth(kit::getattr(thread, "_abandoned"))) shut_down(a, sock);
  return kit::none();
}
kit::fn_spec request_connect_def() {
  return {"connect", {}, request_connect, "Connects, noting the socket on the flow request's thread."};
}

// The GET on a session of its own whose connections note their sockets, closed
// however the request ends: the reply's JSON body.
ref get_flows(const kit::args& a, PyObject* url, PyObject* timeout) {
  ref session = kit::call_method(a.global("requests"), "Session");
  auto get = [&] {
    ref manager = kit::getattr(kit::call_method(session, "get_adapter", url), "poolmanager");
    ref pools = kit::check(PyDict_Copy(kit::getattr(manager, "pool_classes_by_scheme")));
    kit::setitem(pools, "http", a.global("_RequestPool"));
    kit::setattr(manager, "pool_classes_by_scheme", pools);
    ref headers = kit::dict({{"Node-RED-API-Version", kit::str("v2")}});
    ref reply = kit::call_method(session, "get", url, kw("headers", headers), kw("timeout", timeout));
    return kit::call_method(reply, "json");
  };
  return kit::finally(get, [&] { kit::call_method(session, "close"); });
}

// One GET of the flow and its JSON body, run on a thread of its own: the
// socket timeout bounds each read, not a server that trickles its reply, so the
// caller waits for the whole request only up to its deadline. The outcome goes
// into `box` as ("ok", body) or ("error", exception).
KIT_BODY(fetch_attempt, box, url, timeout) {
  ref outcome;
  try {
    outcome = kit::tuple({kit::str("ok").get(), get_flows(a, url, timeout).get()});
  } catch (kit::error&) {
    // Any exception, KeyboardInterrupt included, goes back to the caller's thread.
    ref e = kit::catch_only(PyExc_BaseException);
    outcome = kit::tuple({kit::str("error").get(), e.get()});
  }
  kit::append(box, outcome);
  return kit::none();
}
kit::fn_spec fetch_attempt_def() {
  return {"_fetch_attempt",
          {arg("box"), arg("url"), arg("timeout")},
          fetch_attempt,
          "One GET of the flow, its outcome appended to box.\n"
          "\n"
          "Run on a thread of its own."};
}

// A request past its deadline is given up: its connections are shut down, so
// its thread ends at once instead of reading on for as long as the server sends.
void abandon(const kit::args& a, PyObject* worker) {
  kit::setattr(worker, "_abandoned", Py_True);
  ref sockets = kit::getattr(worker, "_sockets");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sockets.get()); ++i)
    shut_down(a, ref::borrow(PyList_GET_ITEM(sockets.get(), i)));
}

// One attempt to fetch the flow: the reply's "flows" value, or an empty ref with
// the failure's text in `why`. The attempt ends after REQUEST_TIMEOUT in all.
ref fetch_flows(const kit::args& a, PyObject* self, ref& why) {
  ref timeout = a.global("REQUEST_TIMEOUT");
  ref body;
  try {
    ref url = kit::concat(kit::getattr(self, "url"), "/flows");
    ref box = kit::list();
    ref worker = kit::call(kit::getattr(a.global("threading"), "Thread"), kw("target", a.global("_fetch_attempt")),
                           kw("args", kit::tuple({box.get(), url.get(), timeout.get()})), kw("daemon", true),
                           kw("name", "FlowRequest"));
    // The sockets its connections open, and whether it was given up.
    kit::setattr(worker, "_sockets", kit::list());
    kit::setattr(worker, "_abandoned", Py_False);
    kit::call_method(worker, "start");
    kit::call_method(worker, "join", timeout);
    if (PyList_GET_SIZE(box.get()) == 0) {
      abandon(a, worker);
      why = kit::concat("the request timed out after ", timeout, " s");
      return {};
    }
    auto [status, result] = kit::unpack<2>(PyList_GET_ITEM(box.get(), 0));
    if (kit::compare(status, kit::str("error"), Py_EQ)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(result.get())), result);
      kit::raise();
    }
    body = std::move(result);
  } catch (kit::error&) {
    why = kit::str_of(kit::ordinary_exception());
    return {};
  }
  if (!PyDict_Check(body)) {
    why = kit::concat("expected a JSON object, got ", Py_TYPE(body.get())->tp_name);
    return {};
  }
  ref flows = kit::dict_get(body, "flows");
  return flows ? std::move(flows) : kit::none();
}

// Node id to record in the reply's order; a repeated id keeps its first place.
ref build_flow_map(PyObject* flows) {
  // When an id repeats, the later record replaces the earlier one in the earlier one's place. The
  // order matters because seek_prev_nodes() walks the map in it, which decides which of several
  // feeds the search meets first.
  ref nodes = kit::dict();
  kit::iterator it(flows);
  while (ref record = it.next()) kit::setitem(nodes, kit::getitem(record, "id"), record);
  return nodes;
}

KIT_BODY(load_flow, self, timeout_arg) {
  ref timeout = timeout_arg.integer();
  ref clock = a.global("time");
  ref start = kit::call_method(clock, "time");
  for (;;) {
    ref why;
    ref flows = fetch_flows(a, self, why);
    if (flows) {
      kit::setattr(self, "_nodes", build_flow_map(flows));
      return kit::boolean(true);
    }
    ref logger = a.global("logger");
    kit::error_line(logger, kit::concat("Failed to parse flow - ", why));
    ref elapsed = kit::subtract(kit::call_method(clock, "time"), start);
    if (kit::compare(elapsed, timeout, Py_GT)) {
      kit::error_line(logger, kit::concat("Failed to download flow in ", timeout, " sec, exiting..."));
      return kit::boolean(false);
    }
    kit::call_method(clock, "sleep", a.global("RETRY_INTERVAL"));
  }
}
kit::fn_spec load_flow_def() {
  return {"_load_flow",
          {arg("timeout", kLoadTimeout)},
          load_flow,
          "Fetches the flow; false when it gave up.\n"
          "\n"
          "It retries once per second for up to timeout seconds."};
}

KIT_BODY(parse_flow, self) {
  kit::setattr(self, "_visited_node_ids", kit::list());
  if (!kit::truth(kit::call_method(self, "_load_flow"))) return kit::none();
  ref node_id = kit::getattr(self, "node_id");
  ref node_type = kit::getattr(self, "node_type");
  ref logger = a.global("logger");
  ref own = kit::getitem(kit::getattr(self, "_nodes"), node_id);
  if (!kit::compare(kit::getitem(own, "type"), node_type, Py_EQ)) {
    kit::error_line(logger, kit::concat("Could not to find node(", node_type, ") with id(", node_id, "), exiting..."));
    return kit::none();
  }
  kit::info(logger, kit::concat("Node info: ", own));
  ref prev = kit::call_method(self, "seek_prev_nodes", own);
  kit::info(logger, kit::concat("Previous nodes - ", prev));
  ref next = kit::call_method(self, "seek_next_nodes", own);
  kit::info(logger, kit::concat("Next nodes - ", next));
  auto [feed, feed_port] = kit::unpack<2>(kit::call_method(self, "seek_video_feed", own));
  kit::info(logger, kit::concat("vid-fed node - ", feed, ", ", feed_port));

  ref vid_fed = kit::dict({{"flow", feed}, {"port", feed_port}});
  return kit::dict({{"cur_node", own}, {"prev_nodes", prev}, {"next_nodes", next}, {"vid_fed", vid_fed}});
}
kit::fn_spec parse_flow_def() {
  return {"parse_flow",
          {},
          parse_flow,
          "Loads the flow: the own record, its neighbours and its video feed.\n"
          "\n"
          "None when the flow could not be loaded or the own record has another\n"
          "type."};
}

KIT_BODY(seek_prev_nodes, self, cur_node_arg) {
  PyObject* cur_node = cur_node_arg.exact(&PyDict_Type);
  ref records = kit::check(PyMapping_Values(kit::getattr(self, "_nodes")));
  ref result = kit::list();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
    PyObject* record = PyList_GET_ITEM(records.get(), i);
    ref wires = entry_of(record, "wires");
    if (!wires) continue;
    ref ports = kit::check(PySequence_Fast(wires, "wires must be a list of lists"));
    if (!PyList_Check(wires)) continue;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(ports.get()); ++k) {
      ref id = entry_of(cur_node, "id");
      ref targets = ref::borrow(PySequence_Fast_GET_ITEM(ports.get(), k));
      // A port that is not a list of ids leads nowhere: in a text, `in` would find any part of it.
      if (!PyList_Check(targets)) continue;
      if (kit::contains(targets, id ? id.get() : Py_None)) kit::append(result, neighbour(record, k));
    }
  }
  return result;
}
kit::fn_spec seek_prev_nodes_def() {
  return {"seek_prev_nodes",
          {arg("cur_node")},
          seek_prev_nodes,
          "Neighbour entries of the nodes wired to cur_node.\n"
          "\n"
          "With their output ports, in flow order."};
}

KIT_BODY(seek_next_nodes, self, cur_node_arg) {
  PyObject* cur_node = cur_node_arg.exact(&PyDict_Type);
  ref result = kit::list();
  ref wires = entry_of(cur_node, "wires");
  if (!wires) return result;
  ref nodes = kit::getattr(self, "_nodes");
  ref ports = kit::check(PySequence_Fast(wires, "wires must be a list of lists"));
  if (!PyList_Check(wires)) return result;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(ports.get()); ++k) {
    // A port that is not a list of ids leads nowhere: a text would be walked character by character.
    if (!PyList_Check(PySequence_Fast_GET_ITEM(ports.get(), k))) continue;
    ref ids = kit::check(PySequence_Fast(PySequence_Fast_GET_ITEM(ports.get(), k), "a wire must be a list of ids"));
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(ids.get()); ++j)
      kit::append(result, neighbour(kit::getitem(nodes, PySequence_Fast_GET_ITEM(ids.get(), j)), k));
  }
  return result;
}
kit::fn_spec seek_next_nodes_def() {
  return {"seek_next_nodes",
          {arg("cur_node")},
          seek_next_nodes,
          "Neighbour entries of the nodes cur_node is wired to.\n"
          "\n"
          "With its output ports."};
}

// The types are taken from the Module constants on each call. A new kind of feed must be added to
// this list, or the search walks past it as an ordinary node.
bool is_feed_type(const kit::args& a, PyObject* type) {
  ref module = a.global("Module");
  for (const char* kind : {"VideoFeed", "VFVideoFile", "VFUsbCamera", "VFIpCamera"}) {
    ref feed_type = kit::getattr(kit::getattr(module, kind), "type");
    if (kit::compare(type, feed_type, Py_EQ)) return true;
  }
  return false;
}

// Parents of one expanded node, and how far the search has gone through them.
struct level {
  // The neighbour entries from seek_prev_nodes(), held here so that they stay alive while deeper
  // levels are searched.
  ref entries;
  // Index of the next parent to look at. It keeps its place while levels above this one are worked
  // through, so the search resumes where it branched off.
  Py_ssize_t next = 0;
};

// The only place that adds an id to the visited list, so a node is on the list exactly when its
// parents have been put on the stack.
level expand(PyObject* self, PyObject* node, ref parents) {
  ref visited = kit::getattr(self, "_visited_node_ids");
  kit::call_method(visited, "append", kit::getitem(node, "id"));
  return level{kit::check(PySequence_Fast(parents, "expected a list of neighbour entries")), 0};
}

// Depth-first upstream, with an explicit stack so a long chain cannot exhaust
// the C stack; each node is expanded once, which ends loops.
KIT_BODY(seek_video_feed, self, cur_node_arg) {
  PyObject* cur_node = cur_node_arg.exact(&PyDict_Type);
  kit::setattr(self, "_visited_node_ids", kit::list());
  std::vector<level> path;
  path.push_back(expand(self, cur_node, kit::call_method(self, "seek_prev_nodes", cur_node)));
  while (!path.empty()) {
    level& top = path.back();
    if (top.next == PySequence_Fast_GET_SIZE(top.entries.get())) {
      path.pop_back();
      continue;
    }
    ref entry = ref::borrow(PySequence_Fast_GET_ITEM(top.entries.get(), top.next++));
    ref parent = kit::getitem(entry, "node");
    if (is_feed_type(a, kit::getitem(parent, "type"))) return kit::tuple({parent, kit::getitem(entry, "port")});
    ref grandparents = kit::call_method(self, "seek_prev_nodes", parent);
    if (!kit::truth(grandparents)) continue;
    ref visited = kit::getattr(self, "_visited_node_ids");
    if (kit::contains(visited, kit::getitem(parent, "id"))) continue;
    path.push_back(expand(self, parent, std::move(grandparents)));
  }
  return kit::tuple({Py_None, Py_None});
}
kit::fn_spec seek_video_feed_def() {
  return {"seek_video_feed",
          {arg("cur_node")},
          seek_video_feed,
          "The first video-feed node upstream of cur_node and its output port.\n"
          "\n"
          "Found depth first; (None, None) when there is none."};
}

void exec(PyObject* m) {
  kit::setattr(m, "requests", kit::import("requests"));
  kit::setattr(m, "time", kit::import("time"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "socket", kit::import("socket"));
  ref constants = kit::import("mirn_sdk.constants");
  for (const char* name : {"NODE_ID", "NODE_TYPE", "Module"}) kit::setattr(m, name, kit::getattr(constants, name));
  ref host = kit::env("NODE_RED_HOST", "127.0.0.1");
  kit::setattr(m, "NODE_RED_HOST", host);
  kit::setattr(m, "RETRY_INTERVAL", kit::integer(1));
  // A request must end, whatever the server does, so the retry budget takes effect.
  kit::setattr(m, "REQUEST_TIMEOUT", kit::integer(10));
  kit::module_logger(m, kit::import_from("mirn_sdk.logging", "get_logger"), "FLOW");

  kit::def(m, fetch_attempt_def());
  // The flow request's connections and their pool.
  ref connection = kit::class_builder(m, "_RequestConnection",
                                      kit::tuple({kit::import_from("urllib3.connection", "HTTPConnection").get()}))
                       .method(request_connect_def())
                       .add();
  kit::class_builder(m, "_RequestPool",
                     kit::tuple({kit::import_from("urllib3.connectionpool", "HTTPConnectionPool").get()}))
      .attr("ConnectionCls", std::move(connection))
      .add();

  kit::class_builder(m, "FlowAPIWrapper")
      .doc("The Node-RED flow of one node: its own record, its neighbours and its video feed.")
      .method(init_def(host))
      .method(load_flow_def())
      .method(parse_flow_def())
      .method(seek_prev_nodes_def())
      .method(seek_next_nodes_def())
      .method(seek_video_feed_def())
      .add();
}

}  // namespace

KIT_MODULE(flow, exec,
           "The Node-RED flow as a node program sees it.\n"
           "\n"
           "Fetched from the server's admin interface, then searched for the node's\n"
           "own record, its neighbours and the video feed upstream of it.")
