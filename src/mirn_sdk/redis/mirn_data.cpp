#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;
using kit::varkw;

// ---------------------------------------------------------------------------
// Open records: MetaSource, MetaModule, MetaFrameFormat. Their attributes are
// the entries of the instance __dict__, which to_dict() hands out itself.

bool is_dunder(PyObject* name) {
  // The shortest match is a name like "__x__" with 5 characters; the length test also keeps the
  // indexed reads inside the text. The name must already be known to be a str.
  Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  if (n < 5) return false;
  int kind = PyUnicode_KIND(name);
  const void* d = PyUnicode_DATA(name);
  return PyUnicode_READ(kind, d, 0) == '_' && PyUnicode_READ(kind, d, 1) == '_' &&
         PyUnicode_READ(kind, d, n - 1) == '_' && PyUnicode_READ(kind, d, n - 2) == '_';
}

ref instance_map(PyObject* self) { return kit::instance_dict(self); }

ref wall_clock(const kit::args& a) { return kit::call_method(a.global("time"), "time"); }

// Names arrive from other nodes, so a record's operations and dunder names come
// from its class: an entry of the same name stays a plain entry of the map.
KIT_BODY(record_getattribute, self, name) {
  if (PyUnicode_Check(name)) {
    PyTypeObject* type = Py_TYPE(self.get());
    ref found = ref::borrow(kit::class_lookup(type, name));
    if (found) {
      descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
      if (get) return kit::check(get(found, self, reinterpret_cast<PyObject*>(type)));
      if (is_dunder(name)) return found;
    }
  }
  return kit::check(PyObject_GenericGetAttr(self, name));
}
kit::fn_spec record_getattribute_def() { return {"__getattribute__", {arg("name")}, record_getattribute}; }

// A name's value in the record: its own entry, else its class-level default.
ref current_value(PyObject* self, PyObject* map, PyObject* name) {
  ref own = kit::dict_get(map, name);
  if (own) return own;
  // Class-level values of dunder names are not defaults of the record. Reporting none lets apply()
  // store the incoming entry.
  if (is_dunder(name)) return {};
  PyObject* declared = kit::class_lookup(Py_TYPE(self), name);
  // A descriptor such as a method is an operation, not a value, so an incoming entry of that name
  // is compared with nothing and is stored.
  if (declared && !Py_TYPE(declared)->tp_descr_get) return ref::borrow(declared);
  return {};
}

// None never sets a value; an equal value leaves the current one in place.
void apply(PyObject* self, PyObject* map, PyObject* key, PyObject* value) {
  // This comes before the check of the key, so a None entry is skipped even when its key is not a
  // string.
  if (value == Py_None) return;
  if (!PyUnicode_Check(key))
    kit::raise_format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(key)->tp_name);
  ref current = current_value(self, map, key);
  // The comparison includes class defaults. A fresh frame format record has with_base64 as False
  // on its class, so an incoming False writes nothing and the name stays absent from to_dict(),
  // while True is stored.
  if (current && !kit::compare(current, value, Py_NE)) return;
  kit::setitem(map, key, value);
}

ref update_record(PyObject* self, PyObject* info) {
  ref map = instance_map(self);
  if (PyDict_CheckExact(info)) {
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(info);
    PyObject *k, *v;
    while (PyDict_Next(info, &pos, &k, &v)) {
      ref key = ref::borrow(k), value = ref::borrow(v);
      apply(self, map, key, value);
      if (PyDict_GET_SIZE(info) != size) kit::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    return kit::none();
  }
  kit::iterator items(kit::call_method(info, "items"));
  while (ref item = items.next()) {
    auto [key, value] = kit::unpack<2>(item);
    apply(self, map, key, value);
  }
  return kit::none();
}
// Each record's update names its parameter after the record.
KIT_BODY(source_update, self, source_info) { return update_record(self, source_info); }
KIT_BODY(module_update, self, module_info) { return update_record(self, module_info); }
KIT_BODY(frame_format_update, self, frame_format_info) { return update_record(self, frame_format_info); }
kit::fn_spec record_update_def(const char* param, kit::body update) {
  return {"update",
          {arg(param)},
          update,
          "Takes each entry whose value is not None.\n"
          "\n"
          "New names are added at the end; equal values stay."};
}

KIT_BODY(record_to_dict, self) { return instance_map(self); }
kit::fn_spec record_to_dict_def() {
  return {"to_dict", {}, record_to_dict, "The record's own attribute mapping, not a copy."};
}

ref node_entry(PyObject* node, const char* key) { return kit::call_method(node, "get", key, Py_None); }

KIT_BODY(source_init, self, src_node, src_output_port, src_name) {
  if (src_node.is_none()) return kit::none();
  ref id = node_entry(src_node, "id");
  ref type = node_entry(src_node, "type");
  ref name = node_entry(src_node, "name");
  ref source_name = src_name.truth() ? ref::borrow(src_name) : kit::concat(type, "_", src_output_port.get());
  ref source_key = kit::concat(id, "_", src_output_port.get());
  ref map = instance_map(self);
  kit::setitem(map, "id", id);
  kit::setitem(map, "type", type);
  kit::setitem(map, "name", name);
  kit::setitem(map, "source_name", source_name);
  kit::setitem(map, "source_key", source_key);
  kit::setitem(map, "output_port_idx", src_output_port);
  kit::setitem(map, "frame_id", Py_None);
  kit::setitem(map, "ts", wall_clock(a));
  return kit::none();
}
kit::fn_spec source_init_def() {
  return {
      "__init__", {arg("src_node", nullptr), arg("src_output_port", nullptr), arg("src_name", nullptr)}, source_init};
}

KIT_BODY(module_init, self, cur_node, feed_port_idx) {
  if (cur_node.is_none()) return kit::none();
  ref id = node_entry(cur_node, "id");
  ref type = node_entry(cur_node, "type");
  ref map = instance_map(self);
  kit::setitem(map, "id", id);
  kit::setitem(map, "type", type);
  kit::setitem(map, "feed_port_idx", feed_port_idx);
  return kit::none();
}
kit::fn_spec module_init_def() {
  return {"__init__", {arg("cur_node", nullptr), arg("feed_port_idx", nullptr)}, module_init};
}

KIT_BODY(frame_format_init, self, kwargs) {
  kit::check(PyDict_Update(instance_map(self), kwargs));
  return kit::none();
}
kit::fn_spec frame_format_init_def() { return {"__init__", {varkw("kwargs")}, frame_format_init}; }

// A class-level default for one attribute. The pointer is borrowed, so the object must stay alive
// until open_record() has handed it to the builder.
struct default_attr {
  const char* name;
  PyObject* value = Py_None;
};

ref open_record(PyObject* m, const char* name, const char* doc, kit::fn_spec init, kit::fn_spec update,
                std::initializer_list<default_attr> defaults) {
  kit::class_builder b(m, name);
  b.doc(doc);
  for (const default_attr& d : defaults) b.attr(d.name, ref::borrow(d.value));
  return b.method(std::move(init))
      .method(std::move(update))
      .method(record_to_dict_def())
      .method(record_getattribute_def())
      .add();
}

// ---------------------------------------------------------------------------
// Meta: one record of each kind, rendered as the envelope's "meta" mapping.

KIT_BODY(meta_init, self, cur_node, feed_idx, src_node, src_port, src_name) {
  kit::setattr(self, "ts", wall_clock(a));
  kit::setattr(self, "module",
               kit::call(a.global("MetaModule"), kw("cur_node", cur_node), kw("feed_port_idx", feed_idx)));
  kit::setattr(self, "source",
               kit::call(a.global("MetaSource"), kw("src_node", src_node), kw("src_output_port", src_port),
                         kw("src_name", src_name)));
  kit::setattr(self, "frame_format", kit::call(a.global("MetaFrameFormat")));
  return kit::none();
}
kit::fn_spec meta_init_def() {
  return {"__init__", {arg("cur_node"), arg("feed_idx"), arg("src_node"), arg("src_port"), arg("src_name")}, meta_init};
}

ref update_part(PyObject* self, PyObject* info_arg, const char* part) {
  ref info = info_arg == Py_None ? kit::dict() : ref::borrow(info_arg);
  kit::call_method(kit::getattr(self, part), "update", info);
  return kit::none();
}

KIT_BODY(meta_update_source, self, source_info) { return update_part(self, source_info, "source"); }
kit::fn_spec meta_update_source_def() {
  return {"update_source", {arg("source_info", nullptr)}, meta_update_source, "Updates the source record."};
}

KIT_BODY(meta_update_frame_format, self, frame_format_info) {
  return update_part(self, frame_format_info, "frame_format");
}
kit::fn_spec meta_update_frame_format_def() {
  return {"update_frame_format",
          {arg("frame_format_info", nullptr)},
          meta_update_frame_format,
          "Updates the frame format record."};
}

KIT_BODY(meta_update_module, self, module_info) { return update_part(self, module_info, "module"); }
kit::fn_spec meta_update_module_def() {
  return {"update_module", {arg("module_info", nullptr)}, meta_update_module, "Updates the module record."};
}

KIT_BODY(meta_to_dict, self) {
  ref ts = wall_clock(a);
  ref source = kit::call_method(kit::getattr(self, "source"), "to_dict");
  ref module = kit::call_method(kit::getattr(self, "module"), "to_dict");
  ref frame_format = kit::call_method(kit::getattr(self, "frame_format"), "to_dict");
  return kit::dict({{"ts", ts}, {"source", source}, {"module", module}, {"frame_format", frame_format}});
}
kit::fn_spec meta_to_dict_def() {
  return {"to_dict", {}, meta_to_dict, "A new meta mapping holding the records' own mappings."};
}

// ---------------------------------------------------------------------------
// MirnData: one input of the node and the envelopes it builds and parses.

KIT_BODY(mirn_init, self, feed_idx, cur_node, src_node, src_port, src_name) {
  ref meta = kit::call(a.global("Meta"), kw("cur_node", cur_node), kw("feed_idx", feed_idx), kw("src_node", src_node),
                       kw("src_port", src_port), kw("src_name", src_name));
  kit::setattr(self, "meta", meta);
  return kit::none();
}
kit::fn_spec mirn_init_def() {
  return {
      "__init__",
      {arg("feed_idx"), arg("cur_node"), arg("src_node", nullptr), arg("src_port", nullptr), arg("src_name", nullptr)},
      mirn_init};
}

bool compares(PyObject* version, int op) { return kit::compare(version, kit::integer(0), op); }

// The given value, or the record's frame format entry for None.
ref format_value(PyObject* given, PyObject* meta, const char* name) {
  // Only None means "not given". An explicit False for with_base64 is a choice and overrides the
  // record.
  if (given != Py_None) return ref::borrow(given);
  return kit::getattr(kit::getattr(meta, "frame_format"), name);
}

KIT_BODY(create_mirn_data, self, version, ext_info, result_arg, frame, encoder_arg, with_base64_arg) {
  if (!compares(version, Py_GT)) {
    if (frame.is_none()) return kit::none();
    return kit::call(a.global("img_to_base64str"), kw("image", frame));
  }
  ref meta_record = kit::getattr(self, "meta");
  ref meta = kit::call_method(meta_record, "to_dict");
  if (ext_info.truth() && PyDict_Check(ext_info.get())) kit::check(PyDict_Update(meta, ext_info));
  ref result = result_arg.is_none() ? kit::list() : ref::borrow(result_arg);
  ref frame_text = kit::none();
  if (!frame.is_none()) {
    ref encoder = format_value(encoder_arg, meta_record, "encoder");
    ref with_base64 = format_value(with_base64_arg, meta_record, "with_base64");
    frame_text = kit::call(a.global("img_to_str"), kw("image", frame), kw("encoder", encoder.get()),
                           kw("with_base64", with_base64.get()));
    kit::setitem(meta, "frame_format", kit::dict({{"encoder", encoder}, {"with_base64", with_base64}}));
  }
  return kit::dict({{"meta", meta}, {"result", result}, {"frame", frame_text}});
}
kit::fn_spec create_mirn_data_def(PyObject* default_encoder) {
  return {"create_mirn_data",
          {arg("version", 1), arg("ext_info", nullptr), arg("result", nullptr), arg("frame", nullptr),
           arg("encoder", default_encoder), arg("with_base64", false)},
          create_mirn_data,
          "The envelope {\"meta\", \"result\", \"frame\"}.\n"
          "\n"
          "For a version not above 0 the frame's base64 text, or None without a\n"
          "frame."};
}

// The envelope's JSON encoder refuses integers beyond 64 bits, text that is not
// UTF-8 (lone surrogates) and nesting deeper than its limit; where a value that
// would be adopted holds one, the place of the first such value.
constexpr int kEncoderDepth = 254;
constexpr const char* kTooDeep = "nested deeper than JSON output allows";

[[noreturn]] void refuse(const std::string& where, std::string place, const char* what) {
  if (place.size() > 120) {
    size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(place[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    place = place.substr(0, cut) + "...";
  }
  kit::raise_format(PyExc_ValueError, "payload%s%s holds %s", where.c_str(), place.c_str(), what);
}

bool find_unwritable(PyObject* v, int depth, std::string& place, std::string& what) {
  if (depth > kEncoderDepth) {
    what = kTooDeep;
    return true;
  }
  if (PyLong_Check(v)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow > 0) {
      PyLong_AsUnsignedLongLong(v);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        overflow = 2;
      } else {
        overflow = 0;
      }
    }
    if (overflow) what = "an integer outside 64 bits";
    return overflow != 0;
  }
  if (PyUnicode_Check(v)) {
    if (PyUnicode_AsUTF8AndSize(v, nullptr)) return false;
    PyErr_Clear();
    what = "text that is not valid UTF-8";
    return true;
  }
  if (PyDict_Check(v)) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item)) {
      std::string inner;
      if (PyUnicode_Check(key) && PyUnicode_AsUTF8AndSize(key, nullptr)) {
        inner = "\"" + kit::utf8(key) + "\"";
      } else {
        PyErr_Clear();
        inner = "<key>";
      }
      if (find_unwritable(item, depth + 1, place, what)) {
        place = "[" + inner + "]" + place;
        return true;
      }
    }
    return false;
  }
  if (PyList_Check(v)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
      if (find_unwritable(PyList_GET_ITEM(v, i), depth + 1, place, what)) {
        place = "[" + std::to_string(i) + "]" + place;
        return true;
      }
    }
  }
  return false;
}

// Adopted names are written again with every later envelope: one the encoder
// cannot write would fail all of them, so such a payload is refused whole.
void check_adoptable(const kit::args& a, PyObject* info, const char* part) {
  if (!info || !PyDict_Check(info)) return;
  ref wrapped = kit::dict({{"meta", kit::dict({{part, info}}).get()}});
  try {
    kit::call_method(a.global("orjson"), "dumps", wrapped);
    return;
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    std::string place, what;
    // The envelope, "meta" and the record are three levels above the record's values.
    if (find_unwritable(info, 3, place, what)) refuse(std::string(" meta[\"") + part + "\"]", place, what.c_str());
    kit::raise(PyExc_ValueError,
               kit::utf8(kit::concat("payload meta[\"", part, "\"] cannot be written as JSON - ", e)).c_str());
  }
}

// The raw JSON of a payload read as far as its first value nested deeper than
// the encoder can write: the keys and indexes of the containers around that
// value, or nothing when it has none. The reader only follows the brackets
// outside strings; it does not check the JSON.
class depth_scan {
 public:
  depth_scan(const char* text, size_t size) : s_(text), n_(size) {}

  bool find(const kit::args& a, std::vector<std::string>& path) {
    enum { value, key, after } expect = value;
    for (size_t i = 0; i < n_;) {
      char c = s_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (expect == value) {
        if (c == ']' && !open_.empty() && !open_.back().object) {  // an empty array
          open_.pop_back();
          expect = after;
          ++i;
          continue;
        }
        // The payload itself is the first level.
        if (open_.size() + 1 > kEncoderDepth) return render(a, path);
        if (c == '{' || c == '[') {
          open_.push_back({c == '{', 0, 0, 0});
          expect = c == '{' ? key : value;
          ++i;
        } else {
          i = c == '"' ? string_end(i) : literal_end(i);
          expect = after;
        }
      } else if (expect == key) {
        if (c == '}') {
          open_.pop_back();
          expect = after;
          ++i;
        } else if (c == '"') {
          open_.back().key_begin = i;
          i = open_.back().key_end = string_end(i);
          expect = after;
        } else {
          return false;
        }
      } else if (open_.empty()) {
        return false;
      } else if (c == ',') {
        if (!open_.back().object) ++open_.back().index;
        expect = open_.back().object ? key : value;
        ++i;
      } else if (c == ':') {
        expect = value;
        ++i;
      } else if (c == ']' || c == '}') {
        open_.pop_back();
        ++i;
      } else {
        return false;
      }
    }
    return false;
  }

 private:
  struct level {
    bool object;
    size_t key_begin, key_end;  // the current key's JSON text, quotes included
    long long index;
  };

  size_t string_end(size_t i) const {
    for (++i; i < n_; ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
    return n_;
  }
  size_t literal_end(size_t i) const {
    while (i < n_ && !std::strchr(",:]} \t\n\r", s_[i])) ++i;
    return i;
  }

  // Each key as find_unwritable names it: its text in quotes, or <key> for one
  // that is not UTF-8 once its escapes are read.
  bool render(const kit::args& a, std::vector<std::string>& path) const {
    for (const level& l : open_) {
      if (!l.object) {
        path.push_back("[" + std::to_string(l.index) + "]");
        continue;
      }
      std::string token(s_ + l.key_begin, l.key_end - l.key_begin);
      std::string text = token.substr(1, token.size() - 2);
      if (token.find('\\') != std::string::npos) {
        ref key = kit::call_method(a.global("json"), "loads", kit::str(token));
        if (PyUnicode_AsUTF8AndSize(key, nullptr)) {
          text = kit::utf8(key);
        } else {
          PyErr_Clear();
          path.push_back("[<key>]");
          continue;
        }
      }
      path.push_back("[\"" + text + "\"]");
    }
    return true;
  }

  const char* s_;
  size_t n_;
  std::vector<level> open_;
};

// The standard JSON reader recurses and gives up with RecursionError long
// before memory runs out; nesting that deep is refused as the encoder refuses it.
ref read_payload(const kit::args& a, PyObject* raw) {
  ref text = kit::decode_utf8(raw);
  try {
    return kit::call_method(a.global("json"), "loads", text);
  } catch (kit::error&) {
    ref gave_up = kit::catch_only(PyExc_RecursionError);
    std::vector<std::string> path;
    if (!depth_scan(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))).find(a, path)) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(gave_up.get())), gave_up);
      kit::raise();
    }
    // Named from the meta record it lies in, as for the values that are adopted.
    size_t head = path.size() >= 2 && path[0] == "[\"meta\"]" ? 2 : std::min<size_t>(path.size(), 1);
    std::string where = head == 2 ? " meta" + path[1] : head == 1 ? path[0] : "";
    std::string place;
    for (size_t i = head; i < path.size(); ++i) place += path[i];
    refuse(where, place, kTooDeep);
  }
}

KIT_BODY(parse_mirn_data, self, data_arg, version, encoder_arg, with_base64_arg) {
  if (compares(version, Py_EQ)) return kit::call(a.global("base64_to_img"), kw("b64_bytes", data_arg));
  ref data = ref::borrow(data_arg);
  if (PyBytes_Check(data.get())) data = read_payload(a, data);
  ref meta_info = kit::call_method(data, "get", "meta", kit::dict());
  ref source_info = kit::call_method(meta_info, "get", "source");
  ref frame_format_info = kit::call_method(meta_info, "get", "frame_format");
  check_adoptable(a, source_info, "source");
  check_adoptable(a, frame_format_info, "frame_format");
  ref meta_record = kit::getattr(self, "meta");
  kit::call_method(meta_record, "update_source", kw("source_info", source_info));
  kit::call_method(meta_record, "update_frame_format", frame_format_info);
  ref frame_data = kit::call_method(data, "get", "frame", Py_None);
  ref frame = kit::none();
  if (kit::truth(frame_data)) {
    ref encoder = format_value(encoder_arg, meta_record, "encoder");
    ref with_base64 = format_value(with_base64_arg, meta_record, "with_base64");
    frame = kit::call(a.global("str_to_img"), kw("img_as_str", frame_data), kw("encoder", encoder.get()),
                      kw("with_base64", with_base64.get()));
  }
  kit::setitem(data, "frame", frame);
  return data;
}
kit::fn_spec parse_mirn_data_def() {
  return {"parse_mirn_data",
          {arg("data"), arg("version", 1), arg("encoder", nullptr), arg("with_base64", nullptr)},
          parse_mirn_data,
          "Adopts the payload's source and frame format.\n"
          "\n"
          "Returns the payload with \"frame\" decoded; for version 0 the image\n"
          "decoded from base64."};
}

void exec(PyObject* m) {
  kit::setattr(m, "time", kit::import("time"));
  kit::setattr(m, "json", kit::import("json"));
  kit::setattr(m, "orjson", kit::import("orjson"));
  for (const char* name : {"img_to_str", "str_to_img", "Encoder", "base64_to_img", "img_to_base64str"})
    kit::setattr(m, name, kit::import_from("mirn_sdk.redis.utils", name));
  ref default_encoder = kit::getattr(kit::getattr(m, "Encoder"), "JPG");

  open_record(m, "MetaSource", "Where the frame comes from: the upstream node, its output port, frame number and time.",
              source_init_def(), record_update_def("source_info", source_update),
              {{"id"}, {"type"}, {"name"}, {"source_name"}, {"source_key"}, {"output_port_idx"}, {"frame_id"}, {"ts"}});
  open_record(m, "MetaModule", "The node that processes the frame and the input on which it arrives.",
              module_init_def(), record_update_def("module_info", module_update),
              {{"id"}, {"type"}, {"feed_port_idx"}});
  open_record(m, "MetaFrameFormat", "How the frame text is encoded: the encoder and whether it is base64.",
              frame_format_init_def(), record_update_def("frame_format_info", frame_format_update),
              {{"encoder"}, {"with_base64", Py_False}});

  kit::class_builder(m, "Meta")
      .doc("The metadata of a node's envelopes: source, module and frame format records.")
      .method(meta_init_def())
      .method(meta_update_source_def())
      .method(meta_update_frame_format_def())
      .method(meta_update_module_def())
      .method(meta_to_dict_def())
      .add();

  kit::class_builder(m, "MirnData")
      .doc("Builds and parses the frame payload envelopes of one input of the node.")
      .attr("frame", kit::none())
      .attr("result", kit::none())
      .method(mirn_init_def())
      .method(create_mirn_data_def(default_encoder))
      .method(parse_mirn_data_def())
      .add();
}

}  // namespace

KIT_MODULE(mirn_data, exec,
           "The frame payload envelope between a node and its neighbours.\n"
           "\n"
           "A node writes it for its downstream neighbours and parses it from its\n"
           "upstream one, with the metadata records that describe the frame's\n"
           "source, the processing module and the frame encoding.")
