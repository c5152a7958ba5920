#include <vector>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

ref new_set() { return kit::check(PySet_New(nullptr)); }

// A node id as a literal part of a SCAN pattern: ids come from the flow, and a
// glob character in one would match, and so delete, other nodes' keys.
ref glob_literal(PyObject* id) {
  // Worked example: the id a\* becomes a\\* after the backslash round and a\\\* after the star
  // round, so both characters are literal. With the star escaped first, the later backslash round
  // would double the escape itself and leave the star live as a glob.
  ref text = kit::str_of(id);
  for (const char* special : {"\\", "*", "?", "[", "]"})  // the backslash first: it escapes the rest
    text = kit::call_method(text, "replace", special, kit::concat("\\", special));
  return text;
}

KIT_BODY(init, self, zorvik, nodered_flow, node_config, redis_out_key) {
  PyObject* config = node_config.exact(&PyDict_Type);
  PyObject* out_key = redis_out_key.text();
  kit::setattr(self, "zorvik", zorvik);
  kit::setattr(self, "nodered_flow", nodered_flow);
  kit::setattr(self, "node_config", config);
  kit::setattr(self, "redis_out_key", out_key);
  kit::setattr(self, "_keys_cleared", kit::boolean(false));
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("zorvik"), arg("nodered_flow"), arg("node_config"), arg("redis_out_key")},
          init,
          "Borrows the node program's Redis client and flow client.\n"
          "\n"
          "It touches neither."};
}

// One record of the walk whose wires are being read: its ports, the ids of the
// current port and that port's index.
struct wires_read {
  kit::iterator ports;
  kit::iterator ids;
  // Starts at -1 because it is raised each time a port is opened, so the first port reads 0.
  long long port = -1;
};

// The items of wires or of a port, or none when it is not a list: text there
// would be walked character by character, each taken for a node id. What
// cannot be iterated at all raises.
kit::iterator list_items(PyObject* value) {
  kit::iterator items(value);
  return PyList_Check(value) ? std::move(items) : kit::iterator();
}

// Marks the record's id as visited and opens its wires, unless it was visited already.
void enter(PyObject* node, PyObject* visited, std::vector<wires_read>& path) {
  ref id = kit::dict_get(node, "id");
  if (!id) id = kit::none();
  if (kit::check(PySet_Contains(visited, id))) return;
  kit::check(PySet_Add(visited, id));
  ref wires = kit::dict_get(node, "wires");
  path.push_back({wires ? list_items(wires) : kit::iterator(), {}});
}

// Depth first with a stack of its own, so a long chain of nodes cannot exhaust the C stack.
KIT_BODY(discover_downstream_nodes, self, node_arg, visited_arg) {
  PyObject* node = node_arg.exact(&PyDict_Type);
  PyObject* visited = visited_arg.exact(&PySet_Type);
  ref result = kit::list();
  std::vector<wires_read> path;
  enter(node, visited, path);
  while (!path.empty()) {
    wires_read& top = path.back();
    if (!top.ports) {
      path.pop_back();
      continue;
    }
    if (!top.ids) {
      ref targets = top.ports.next();
      if (!targets) {
        path.pop_back();
        continue;
      }
      // A port that leads nowhere still takes its index.
      ++top.port;
      top.ids = list_items(targets);
      continue;
    }
    ref wired = top.ids.next();
    if (!wired) {
      top.ids = {};
      continue;
    }
    // The flow map as it stands now, through the borrowed flow object.
    ref nodes = kit::getattr(kit::getattr(self, "nodered_flow"), "_nodes");
    if (!kit::contains(nodes, wired)) continue;
    ref record = kit::getitem(nodes, wired);
    ref entry = kit::dict({{"node", record}, {"port", kit::integer(top.port)}, {"node_id", wired}});
    kit::append(result, entry);
    // A record is walked as the method walks its argument.
    if (!PyDict_CheckExact(record.get())) kit::raise_arg_type("node", "dict", record);
    enter(record, visited, path);
  }
  return result;
}
kit::fn_spec discover_downstream_nodes_def() {
  return {"_discover_downstream_nodes",
          {arg("node"), arg("visited")},
          discover_downstream_nodes,
          "Entries of every node wired downstream of node, depth first.\n"
          "\n"
          "Each entry is {\"node\", \"port\", \"node_id\"}; the ids whose wires were read\n"
          "are added to visited."};
}

bool is_ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// A key of the node's own: "redis_<id>_" and a port number. The pattern alone
// also matches the keys of a node whose id is <id> followed by "_".
bool is_port_key(PyObject* key, PyObject* prefix) {
  // Only text is judged; other keys go on to the sorting, which refuses them beside the output key.
  if (!PyUnicode_Check(key)) return true;
  Py_ssize_t start = PyUnicode_GET_LENGTH(prefix), end = PyUnicode_GET_LENGTH(key);
  if (end <= start) return false;
  Py_ssize_t starts_so = PyUnicode_Tailmatch(key, prefix, 0, start, -1);
  if (starts_so < 0) kit::raise();
  if (starts_so == 0) return false;
  int kind = PyUnicode_KIND(key);
  const void* data = PyUnicode_DATA(key);
  for (Py_ssize_t i = start; i < end; ++i)
    if (!is_ascii_digit(PyUnicode_READ(kind, data, i))) return false;
  return true;
}

KIT_BODY(collect_stream_redis_keys, self) {
  ref redis_keys = new_set();
  ref node_ids = new_set();
  ref logger = a.global("logger");
  ref node_config = kit::getattr(self, "node_config");
  ref own_id = kit::call_method(node_config, "get", "id");
  kit::info(logger, kit::concat("[trimbo] current_node_id=", kit::repr_of(own_id)));
  if (kit::truth(own_id)) {
    kit::check(PySet_Add(node_ids, own_id));
  } else {
    kit::warning(logger, kit::str("[trimbo] node_config has no 'id' \u2014 current node keys will not be collected"));
  }

  ref downstream = kit::call_method(self, "_discover_downstream_nodes", node_config, new_set());
  ref downstream_ids = kit::list();
  kit::iterator entries(downstream);
  while (ref entry = entries.next()) kit::append(downstream_ids, kit::getitem(entry, "node_id"));
  kit::info(logger, kit::concat("[trimbo] downstream nodes found: ", downstream_ids));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(downstream_ids.get()); ++i)
    kit::check(PySet_Add(node_ids, PyList_GET_ITEM(downstream_ids.get(), i)));

  kit::check(PySet_Add(redis_keys, kit::getattr(self, "redis_out_key")));
  ref zorvik = kit::getattr(self, "zorvik");
  ref scan_order = kit::check(PySequence_List(node_ids));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(scan_order.get()); ++i) {
    ref id = kit::str_of(PyList_GET_ITEM(scan_order.get(), i));
    ref pattern = kit::concat("redis_", glob_literal(id), "_*");
    ref prefix = kit::concat("redis_", id, "_");
    ref found = kit::call_method(zorvik, "scan_keys", kw("pattern", pattern));
    kit::iterator keys(found);
    while (ref key = keys.next())
      if (is_port_key(key, prefix)) kit::check(PySet_Add(redis_keys, key));
  }

  ref sorted_keys = kit::check(PySequence_List(redis_keys));
  kit::check(PyList_Sort(sorted_keys));
  ref count = kit::integer(kit::length(redis_keys));
  kit::info(logger, kit::concat("[trimbo] found ", count, " existing keys: ", sorted_keys));
  return kit::check(PySequence_List(redis_keys));
}
kit::fn_spec collect_stream_redis_keys_def() {
  return {"_collect_stream_redis_keys",
          {},
          collect_stream_redis_keys,
          "The output key and every existing key of the stream's nodes.\n"
          "\n"
          "The own node and the nodes downstream of it, each key once."};
}

KIT_BODY(clear_stream_keys, self, max_ports) {
  max_ports.integer();  // checked only: every port's keys are found by pattern
  ref logger = a.global("logger");
  if (kit::truth(kit::getattr(self, "_keys_cleared"))) {
    kit::debug(logger, kit::str("Redis keys already cleared, skipping"));
    return kit::boolean(true);
  }
  kit::info(logger, kit::str("Clearing all Redis KV stores for this stream"));
  try {
    ref keys = kit::call_method(self, "_collect_stream_redis_keys");
    ref deleted = kit::call_method(kit::getattr(self, "zorvik"), "delete_many", keys);
    ref count = kit::integer(kit::length(keys));
    kit::info(logger, kit::concat("Stream cleanup complete: ", deleted, "/", count, " keys deleted"));
    kit::setattr(self, "_keys_cleared", kit::boolean(true));
    return kit::boolean(true);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::error_line(logger, kit::concat("Failed to clear Redis keys: ", e));
    return kit::boolean(false);
  }
}
kit::fn_spec clear_stream_keys_def() {
  return {"clear_stream_keys",
          {arg("max_ports", 10)},
          clear_stream_keys,
          "Deletes the stream's keys unless this manager already did.\n"
          "\n"
          "False (with an error line) when it failed."};
}

KIT_BODY(reset_cleanup_flag, self) {
  kit::setattr(self, "_keys_cleared", kit::boolean(false));
  return kit::none();
}
kit::fn_spec reset_cleanup_flag_def() {
  return {"reset_cleanup_flag", {}, reset_cleanup_flag, "Allows one more clear."};
}

KIT_BODY(clear_stream_redis_keys, zorvik, nodered_flow, node_config, redis_out_key, max_ports_arg) {
  PyObject* config = node_config.exact(&PyDict_Type);
  PyObject* out_key = redis_out_key.text();
  ref max_ports = max_ports_arg.integer();
  ref manager = kit::call(a.global("TrimboManager"), kw("zorvik", zorvik.get()), kw("nodered_flow", nodered_flow.get()),
                          kw("node_config", config), kw("redis_out_key", out_key));
  return kit::call_method(manager, "clear_stream_keys", kw("max_ports", max_ports));
}
kit::fn_spec clear_stream_redis_keys_def() {
  return {"clear_stream_redis_keys",
          {arg("zorvik"), arg("nodered_flow"), arg("node_config"), arg("redis_out_key"), arg("max_ports", 10)},
          clear_stream_redis_keys,
          "Deletes the Redis keys of the own node and of every node downstream.\n"
          "\n"
          "With a manager of its own; False when that failed."};
}

void exec(PyObject* m) {
  kit::module_logger(m, kit::import_from("mirn_sdk.logging", "get_logger"), "REDIS_TRIMBO");

  kit::class_builder(m, "TrimboManager")
      .doc("Clears the Redis keys of a stream (the own node's and every downstream node's) once per manager.")
      .method(init_def())
      .method(discover_downstream_nodes_def())
      .method(collect_stream_redis_keys_def())
      .method(clear_stream_keys_def())
      .method(reset_cleanup_flag_def())
      .add();

  kit::def(m, clear_stream_redis_keys_def());
}

}  // namespace

KIT_MODULE(trimbo, exec,
           "Removal of a stream's Redis keys when it starts.\n"
           "\n"
           "The own node's output keys and those of every node downstream of it in\n"
           "the flow, once per manager.")
