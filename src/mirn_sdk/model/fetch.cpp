#include <cctype>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

constexpr long kUrlTimeout = 30;
constexpr long kDownloadTimeout = 300;
// Permission bits a member keeps: no setuid, setgid or sticky bit, no group or other write.
constexpr long kModeMask = 0755;

// ---------------------------------------------------------------------------
// Text helpers

// Position of the first "?" in a text, or -1.
Py_ssize_t query_start(PyObject* text) {
  Py_ssize_t i = PyUnicode_FindChar(text, '?', 0, PY_SSIZE_T_MAX, 1);
  if (i == -2) kit::raise();
  return i;
}

// A link or model id as a log line may show it: everything from the first "?" on left out.
ref without_query(PyObject* text) {
  Py_ssize_t i = query_start(text);
  if (i < 0) return ref::borrow(text);
  return kit::check(PyUnicode_Substring(text, 0, i));
}

// The query of a link or model id from its first "?" on; empty text when it has none.
ref query_of(PyObject* text) {
  Py_ssize_t i = query_start(text);
  if (i < 0) return kit::str("");
  return kit::check(PyUnicode_Substring(text, i, PY_SSIZE_T_MAX));
}

bool starts_with(PyObject* text, PyObject* prefix) {
  return kit::check(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1)) == 1;
}

bool contains(PyObject* text, const char* part) { return kit::contains(text, kit::str(part)); }

// A text's characters by position.
class chars {
 public:
  explicit chars(PyObject* text) : text_(text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) kit::raise();
#endif
    kind_ = PyUnicode_KIND(text);
    data_ = PyUnicode_DATA(text);
  }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
  Py_ssize_t size() const { return PyUnicode_GET_LENGTH(text_); }
  bool at(Py_ssize_t i, const char* ascii) const {
    for (; *ascii; ++i, ++ascii) {
      if (i >= size() || (*this)[i] != static_cast<Py_UCS4>(*ascii)) return false;
    }
    return true;
  }

 private:
  PyObject* text_;
  int kind_;
  const void* data_;
};

bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
bool is_quote(Py_UCS4 c) { return c == '\'' || c == '"'; }
bool is_scheme_char(Py_UCS4 c) {
  return c < 128 && (std::isalnum(static_cast<int>(c)) || c == '+' || c == '-' || c == '.');
}

// A "://" that ends a URL's scheme.
bool scheme_end(const chars& s, Py_ssize_t i, Py_ssize_t token) {
  return i > token && is_scheme_char(s[i - 1]) && s.at(i, "://");
}

// Where the link that holds the "?" at `q` begins inside its token (a URL with a
// scheme, or a request target such as the HTTP client's "with url: /m?q"), or -1
// when the token is no link.
Py_ssize_t link_start(const chars& s, Py_ssize_t token, Py_ssize_t q) {
  for (Py_ssize_t i = token; i < q; ++i) {
    if (!scheme_end(s, i, token)) continue;
    Py_ssize_t start = i;
    while (start > token && is_scheme_char(s[start - 1])) --start;
    return start;
  }
  Py_ssize_t start = token;
  while (start < q && (is_quote(s[start]) || s[start] == '(' || s[start] == '[' || s[start] == '<')) ++start;
  return start < q && s[start] == '/' ? start : -1;
}

// Where the query that begins at `q` ends: with its token, or at the quote that
// closes a quoted link.
Py_ssize_t query_end(const chars& s, Py_ssize_t token, Py_ssize_t start, Py_ssize_t q) {
  Py_ssize_t end = q;
  while (end < s.size() && !is_space(s[end])) ++end;
  if (start > token && is_quote(s[start - 1])) {
    for (Py_ssize_t j = end - 1; j > q; --j) {
      if (s[j] == s[start - 1]) return j;
    }
  }
  return end;
}

// A text with every link's query and fragment, and the user:password before a
// host, cut out, found by the shape of a link rather than by any one spelling of it,
// since the HTTP client re-encodes the links that it repeats in its errors.
ref without_link_secrets(PyObject* text) {
  chars s(text);
  ref pieces = kit::list();
  Py_ssize_t kept = 0;   // the start of what is still to be copied
  Py_ssize_t token = 0;  // the start of the blank-free run that holds position i
  auto cut = [&](Py_ssize_t from, Py_ssize_t to) {
    kit::append(pieces, kit::check(PyUnicode_Substring(text, kept, from)));
    kept = to;
  };
  for (Py_ssize_t i = 0; i < s.size();) {
    if (is_space(s[i])) {
      token = ++i;
    } else if (scheme_end(s, i, token)) {
      Py_ssize_t end = i + 3, at = -1;
      for (; end < s.size() && !is_space(s[end]) && s[end] != '/' && s[end] != '?' && s[end] != '#'; ++end) {
        if (s[end] == '@') at = end;
      }
      if (at >= 0) cut(i + 3, at + 1);
      i = end;
    } else if (s[i] == '?' && link_start(s, token, i) >= 0) {
      Py_ssize_t end = query_end(s, token, link_start(s, token, i), i);
      cut(i, end);
      i = end;
    } else {
      ++i;
    }
  }
  if (kept == 0) return ref::borrow(text);
  kit::append(pieces, kit::check(PyUnicode_Substring(text, kept, s.size())));
  return kit::check(PyUnicode_Join(kit::str(""), pieces));
}

// A link or model id as a log line may show it: everything from the first "?" on
// left out, and no user:password.
ref logged_link(PyObject* text) { return without_link_secrets(without_query(text)); }

// The texts in which an error may repeat a secret as it was given: as it is and inside a repr().
void add_secret_forms(PyObject* forms, PyObject* secret) {
  if (!PyUnicode_Check(secret) || PyUnicode_GET_LENGTH(secret) == 0) return;
  kit::append(forms, secret);
  ref quoted = kit::repr_of(secret);
  kit::append(forms, kit::check(PyUnicode_Substring(quoted, 1, PyUnicode_GET_LENGTH(quoted.get()) - 1)));
}

// The forms of a link's own query, for the errors that repeat the link as given,
// blanks and all, where its shape alone cannot tell where the query ends.
ref link_secrets(PyObject* link) {
  ref forms = kit::list();
  add_secret_forms(forms, query_of(link));
  return forms;
}

// An error text fit for a log line: no secret in the forms given, and no link's query or credentials.
ref scrubbed(ref text, PyObject* forms) {
  Py_ssize_t n = PyList_GET_SIZE(forms);
  for (Py_ssize_t i = 0; i < n; ++i) {
    text = kit::check(PyUnicode_Replace(text, PyList_GET_ITEM(forms, i), kit::str(""), -1));
  }
  return without_link_secrets(text);
}

// ---------------------------------------------------------------------------
// Model link resolution

KIT_BODY(get_device_token) {
  try {
    ref file =
        kit::call(kit::getattr(kit::import("builtins"), "open"), a.global("TOKEN_FILE"), kw("encoding", "utf-8"));
    ref content = kit::within(file, [](PyObject* f) { return kit::call_method(f, "read"); });
    // Universal newlines made every line end a line feed; none of them is part of the token.
    return kit::call_method(content, "replace", "\n", "");
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    ref logger = a.global("logger");
    if (kit::is_instance(e, PyExc_FileNotFoundError)) {
      kit::warning(logger, kit::concat("Token file not found at ", a.global("TOKEN_FILE")));
    } else {
      kit::warning(logger, kit::concat("Failed to read device token: ", e));
    }
    return kit::none();
  }
}
kit::fn_spec get_device_token_def() {
  return {"get_device_token",
          {},
          get_device_token,
          "The device token, or None when it cannot be read.\n"
          "\n"
          "The token file's text with every line end removed.",
          {{"return", "Optional[str]"}}};
}

// One resolution of a model key; raises what the guarded part of get_model_url catches.
ref resolve(const kit::args& a, PyObject* model_id, PyObject* secrets) {
  kit::info(a.global("logger"), kit::concat("Get the download url from model_id:", logged_link(model_id)));
  if (starts_with(model_id, kit::str("http"))) return ref::borrow(model_id);

  ref token = kit::call(a.global("get_device_token"));
  if (token.is_none()) {
    kit::warning(a.global("logger"), kit::str("No device token available, cannot fetch model URL"));
    return kit::none();
  }
  add_secret_forms(secrets, token);
  // Escaped, so that "&", "#", "?" or "/" in a key cannot change the request that carries the token.
  ref key = kit::call(a.global("quote"), model_id, kw("safe", ""));
  ref request_url = kit::call_method(a.global("MODEL_URL"), "replace", "<MODEL_KEY>", key);
  ref headers = kit::dict({{"x-device-token", kit::concat("Bearer ", token)}});
  ref reply =
      kit::call_method(a.global("requests"), "get", request_url, kw("headers", headers), kw("timeout", kUrlTimeout));
  ref status = kit::getattr(reply, "status_code");
  if (kit::compare(status, kit::integer(200), Py_NE)) {
    kit::warning(a.global("logger"), kit::concat("failed to get the model url with status. ", status));
    return kit::none();
  }
  // The body is UTF-8 whatever the reply declares.
  ref text = kit::call_method(kit::getattr(reply, "content"), "decode", "utf-8");
  ref parsed = kit::call_method(a.global("json"), "loads", text);
  ref url = kit::getitem(parsed, "url");
  kit::expect_result(url, &PyUnicode_Type, true);
  return url;
}

KIT_BODY(get_model_url, model_id_arg) {
  PyObject* model_id = model_id_arg.text();
  // What an error text may repeat and a log line must not carry: the id's query, also
  // as the key is escaped into the request, and the token.
  ref secrets = link_secrets(model_id);
  try {
    add_secret_forms(secrets, kit::call(a.global("quote"), query_of(model_id), kw("safe", "")));
    return resolve(a, model_id, secrets);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(a.global("logger"), kit::concat("failed to get the model url ", scrubbed(kit::str_of(e), secrets)));
    return kit::none();
  }
}
kit::fn_spec get_model_url_def() {
  return {"get_model_url",
          {arg("model_id")},
          get_model_url,
          "The download link of a model, or None on any failure.\n"
          "\n"
          "A direct link (text beginning with \"http\") unchanged, otherwise the\n"
          "signed link that the model-URL service hands out for the model key\n"
          "against the device token.",
          {{"model_id", "str"}, {"return", "Optional[str]"}}};
}

// ---------------------------------------------------------------------------
// Model type detection

// The lower-cased extensions of the regular files directly in a directory, links followed.
ref get_extensions(const kit::args& a, PyObject* dir_path) {
  ref os = a.global("os");
  ref path = kit::getattr(os, "path");
  ref found = kit::check(PySet_New(nullptr));
  ref names = kit::call_method(os, "listdir", dir_path);
  kit::iterator it(names);
  while (ref name = it.next()) {
    if (!kit::truth(kit::call_method(path, "isfile", kit::call_method(path, "join", dir_path, name)))) continue;
    ref ext = kit::getitem(kit::call_method(path, "splitext", name), kit::integer(1));
    kit::check(PySet_Add(found, kit::call_method(ext, "lower")));
  }
  return found;
}

// The names of the directories directly in a directory, links followed.
ref get_sub_dirs(const kit::args& a, PyObject* dir_path) {
  ref os = a.global("os");
  ref path = kit::getattr(os, "path");
  ref dirs = kit::list();
  ref names = kit::call_method(os, "listdir", dir_path);
  kit::iterator it(names);
  while (ref name = it.next()) {
    if (kit::truth(kit::call_method(path, "isdir", kit::call_method(path, "join", dir_path, name)))) {
      kit::append(dirs, name);
    }
  }
  return dirs;
}

// True when the directory holds a file of every one of the extensions.
bool b_include_ext(const kit::args& a, std::initializer_list<const char*> search_exts, PyObject* dir_path) {
  ref exts = get_extensions(a, dir_path);
  for (const char* ext : search_exts) {
    if (kit::check(PySet_Contains(exts, kit::str(ext))) != 1) return false;
  }
  return true;
}

bool b_include_dir(const kit::args& a, const char* search_dirname, PyObject* dir_path) {
  ref dirs = get_sub_dirs(a, dir_path);
  return kit::contains(dirs, kit::str(search_dirname));
}

ref model_type(const kit::args& a, const char* name) {
  ref value = kit::getattr(a.global("MODEL_TYPE"), name);
  kit::expect_result(value, &PyUnicode_Type, false);
  return value;
}

KIT_BODY(check_model_type, model_dir_arg) {
  PyObject* model_dir = model_dir_arg.text();
  if (b_include_ext(a, {".weights"}, model_dir) && (contains(model_dir, "yolov") || contains(model_dir, "yolo_"))) {
    return model_type(a, "TF_YOLO");
  }
  if (b_include_ext(a, {".xml", ".bin"}, model_dir)) return model_type(a, "OPENVINO");
  if (b_include_ext(a, {".tflite"}, model_dir)) return model_type(a, "TF_LITE");
  if (b_include_ext(a, {".trt"}, model_dir)) return model_type(a, "TensorRT");
  if (contains(kit::call_method(model_dir, "lower"), "yolo") &&
      (b_include_ext(a, {".pb"}, model_dir) || b_include_dir(a, "saved_model", model_dir))) {
    return model_type(a, "TF_YOLO");
  }
  if (b_include_dir(a, "saved_model", model_dir)) {
    ref saved = kit::call_method(kit::getattr(a.global("os"), "path"), "join", model_dir, "saved_model");
    if (b_include_ext(a, {".pb"}, saved)) return model_type(a, "TF_V2");
  } else if (b_include_ext(a, {".pb"}, model_dir)) {
    return model_type(a, "TF_V1");
  }
  if (b_include_ext(a, {".weights"}, model_dir)) return model_type(a, "TF_V2");
  if (b_include_ext(a, {".cfg", ".pt"}, model_dir)) return model_type(a, "TORCH");
  kit::warning(a.global("logger"), kit::concat("Could not determine model type for: ", model_dir));
  return kit::none();
}
kit::fn_spec check_model_type_def() {
  return {"check_model_type",
          {arg("model_dir")},
          check_model_type,
          "The framework of a model directory: a MODEL_TYPE member, or None.\n"
          "\n"
          "Told from its files' extensions, its sub-directories and the words of\n"
          "its path; None when no rule matches.",
          {{"model_dir", "str"}, {"return", "Optional[str]"}}};
}

// ---------------------------------------------------------------------------
// Safe archive extraction

[[noreturn]] void refuse(const char* why, PyObject* name) {
  ref message = kit::concat(why, name);
  PyErr_SetObject(PyExc_Exception, message);
  kit::raise();
}

// Whether a path lies strictly below a directory, as text ("<dir><sep>" prefix).
bool below(PyObject* candidate, PyObject* dir, PyObject* sep) { return starts_with(candidate, kit::concat(dir, sep)); }

constexpr const char* kTraversal = "Attempted path traversal in tar archive: ";

// How many links one path may pass through, as the kernel allows; past that the
// rest of the path is taken as written.
constexpr int kMaxLinks = 40;

// A directory tree judged as it will stand at `root` (the components of its real
// path then), its entries read meanwhile from `disk`.
struct tree_place {
  ref os, ospath, sep, disk;
  std::vector<ref> root;
};

// The components of a path onto a stack, the first on top.
void push_components(std::vector<ref>& pending, PyObject* path, PyObject* sep) {
  ref parts = kit::call_method(path, "split", sep);
  for (Py_ssize_t i = PyList_GET_SIZE(parts.get()); i-- > 0;)
    pending.push_back(ref::borrow(PyList_GET_ITEM(parts.get(), i)));
}

tree_place place(PyObject* os, PyObject* disk, PyObject* final_real) {
  tree_place t{ref::borrow(os), kit::getattr(os, "path"), kit::getattr(os, "sep"), ref::borrow(disk), {}};
  ref parts = kit::call_method(final_real, "split", t.sep);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
    PyObject* part = PyList_GET_ITEM(parts.get(), i);
    if (PyUnicode_GET_LENGTH(part) > 0) t.root.push_back(ref::borrow(part));
  }
  return t;
}

// The tree's entry that the resolved components past its root name, where it lies now.
ref on_disk(const tree_place& t, const std::vector<ref>& resolved) {
  ref inner = kit::list();
  for (size_t i = t.root.size(); i < resolved.size(); ++i) kit::append(inner, resolved[i]);
  return kit::concat(t.disk, t.sep, kit::check(PyUnicode_Join(t.sep, inner)));
}

// Whether an absolute path leads inside the tree (or to the tree itself, unless
// `strictly`) once every link on it is followed as the kernel will follow it, with
// the tree in its place. Missing entries are taken as written; the way may pass
// the directories that lead to the tree, but any other entry outside it is not the
// tree's to follow, so a way through one counts as leaving.
bool leads_inside(const tree_place& t, PyObject* path, bool strictly) {
  std::vector<ref> pending, resolved;
  push_components(pending, path, t.sep);
  int links = 0;
  while (!pending.empty()) {
    ref name = std::move(pending.back());
    pending.pop_back();
    if (PyUnicode_GET_LENGTH(name.get()) == 0 || kit::equals(name, ".")) continue;
    if (kit::equals(name, "..")) {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(name));
    size_t n = resolved.size();
    if (n <= t.root.size()) {
      if (!kit::compare(resolved.back(), t.root[n - 1], Py_EQ)) return false;
      continue;
    }
    if (links == kMaxLinks) continue;
    ref entry = on_disk(t, resolved);
    if (!kit::truth(kit::call_method(t.ospath, "islink", entry))) continue;
    ++links;
    ref target = kit::call_method(t.os, "readlink", entry);
    resolved.pop_back();
    if (starts_with(target, t.sep)) resolved.clear();
    push_components(pending, target, t.sep);
  }
  return resolved.size() > t.root.size() || (!strictly && resolved.size() == t.root.size());
}

// The containment rule for one member, judged before anything of it is written;
// gives where the member lands, with the links on its way followed as the kernel
// follows them when the archive object writes it.
ref check_member(PyObject* os, PyObject* path, PyObject* abs_path, PyObject* real_base, PyObject* member) {
  ref ospath = kit::getattr(os, "path");
  ref sep = kit::getattr(os, "sep");
  ref name = kit::getattr(member, "name");
  ref member_path = kit::call_method(ospath, "abspath", kit::call_method(ospath, "join", path, name));
  if (!below(member_path, abs_path, sep)) refuse(kTraversal, name);
  // Followed before it is normalised, as the kernel does: a ".." after a link climbs from where the link leads.
  ref written = kit::call_method(ospath, "join", abs_path, name);
  if (!below(kit::call_method(ospath, "realpath", written), real_base, sep)) refuse(kTraversal, name);
  ref parent = kit::call_method(ospath, "realpath", kit::call_method(ospath, "dirname", written));
  if (kit::truth(kit::call_method(member, "issym"))) {
    ref target = kit::call_method(ospath, "join", parent, kit::getattr(member, "linkname"));
    if (!below(kit::call_method(ospath, "realpath", target), real_base, sep)) refuse(kTraversal, name);
  } else if (kit::truth(kit::call_method(member, "islnk"))) {
    ref target = kit::call_method(ospath, "join", abs_path, kit::getattr(member, "linkname"));
    if (!below(kit::call_method(ospath, "realpath", target), real_base, sep)) refuse(kTraversal, name);
  }
  // Device nodes and pipes have no place in a model and could open the host's devices.
  if (kit::truth(kit::call_method(member, "ischr")) || kit::truth(kit::call_method(member, "isblk")) ||
      kit::truth(kit::call_method(member, "isfifo"))) {
    refuse("Attempted to extract a device or FIFO from tar archive: ", name);
  }
  return kit::call_method(ospath, "join", parent, kit::call_method(ospath, "basename", written));
}

// The member as it is written: no special permission bits, no group or other
// write, and owned by this process rather than by the archive's owners.
ref tamed(PyObject* os, PyObject* member) {
  ref copy = kit::call_method(kit::import("copy"), "copy", member);
  ref mode = kit::check(PyNumber_And(kit::getattr(member, "mode"), kit::integer(kModeMask)));
  kit::setattr(copy, "mode", mode);
  kit::setattr(copy, "uid", kit::call_method(os, "geteuid"));
  kit::setattr(copy, "gid", kit::call_method(os, "getegid"));
  kit::setattr(copy, "uname", kit::str(""));
  kit::setattr(copy, "gname", kit::str(""));
  return copy;
}

KIT_BODY(safe_extract, tar, path_arg) {
  PyObject* path = path_arg.text();
  ref os = a.global("os");
  ref abs_path = kit::call_method(kit::getattr(os, "path"), "abspath", path);
  ref real_base = kit::call_method(kit::getattr(os, "path"), "realpath", abs_path);
  // Archives that know extraction filters would otherwise warn or filter on
  // their own; the checks here are the filter.
  bool has_filters = kit::hasattr(tar, "extraction_filter");
  // The links written, with where each landed, judged again once every member is in
  // place: a later member can change where an earlier link leads. Hard links too, as
  // the archive object writes a copy of their target when that is a link leading nowhere yet.
  std::vector<std::pair<ref, ref>> links;
  kit::iterator it(tar);
  while (ref member = it.next()) {
    ref landed = check_member(os, path, abs_path, real_base, member);
    if (kit::truth(kit::call_method(member, "issym")) || kit::truth(kit::call_method(member, "islnk"))) {
      links.emplace_back(kit::getattr(member, "name"), std::move(landed));
    }
    ref safe = tamed(os, member);
    if (has_filters) {
      kit::call_method(tar, "extract", safe, kw("path", path), kw("filter", "fully_trusted"));
    } else {
      kit::call_method(tar, "extract", safe, kw("path", path));
    }
  }
  tree_place tree = place(os, real_base, real_base);
  for (const auto& [name, landed] : links) {
    if (!leads_inside(tree, landed, true)) refuse(kTraversal, name);
  }
  return kit::none();
}
kit::fn_spec safe_extract_def() {
  return {"_safe_extract",
          {arg("tar"), arg("path")},
          safe_extract,
          "Extracts an open tar archive into path, member by member.\n"
          "\n"
          "Raises Exception at the first member, or link target, that would leave\n"
          "path, and refuses device nodes and FIFOs.",
          {{"tar", "tarfile.TarFile"}, {"path", "str"}, {"return", "None"}}};
}

// ---------------------------------------------------------------------------
// Archive download and reuse

constexpr long kChunkSize = 1048576;

long long floor_div(long long a, long long b) {
  long long q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

long long mebibytes(long long n) { return floor_div(floor_div(n, 1024), 1024); }

// The body of a 200 reply written to `file` chunk by chunk, with a progress line
// for every new multiple of 5 percent; the bytes written.
long long stream_body(const kit::args& a, PyObject* reply, PyObject* file, long long total) {
  long long downloaded = 0;
  long long last_pct = -1;
  ref chunks = kit::call_method(reply, "iter_content", kw("chunk_size", kChunkSize));
  kit::iterator it(chunks);
  while (ref chunk = it.next()) {
    kit::call_method(file, "write", chunk);
    downloaded += kit::length(chunk);
    if (total == 0) continue;
    auto pct = static_cast<long long>(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
    if (pct != last_pct && pct % 5 == 0) {
      kit::info(a.global("logger"),
                kit::concat("Downloading... ", kit::integer(pct), "% (", kit::integer(mebibytes(downloaded)), "MB / ",
                            kit::integer(mebibytes(total)), "MB)"));
      last_pct = pct;
    }
  }
  return downloaded;
}

KIT_BODY(download_file, cloud_url_arg, local_file_arg) {
  PyObject* cloud_url = cloud_url_arg.text();
  PyObject* local_file = local_file_arg.text();
  kit::info(a.global("logger"), kit::str("Downloading..."));
  kit::info(a.global("logger"), kit::concat("\tcloud url: ", logged_link(cloud_url)));
  kit::info(a.global("logger"), kit::concat("\ttar.xz file: ", local_file));
  ref reply = kit::call_method(a.global("requests"), "get", cloud_url, kw("stream", true),
                               kw("timeout", a.global("DOWNLOAD_MODEL_TIMEOUT")));
  auto body = [&]() -> ref {
    ref status = kit::getattr(reply, "status_code");
    if (kit::compare(status, kit::integer(200), Py_NE)) {
      kit::warning(a.global("logger"), kit::concat("failed downloading status code: ", status));
      return kit::boolean(false);
    }
    ref length = kit::call_method(kit::getattr(reply, "headers"), "get", "Content-Length", 0);
    long long total = kit::to_ll(kit::check(PyNumber_Long(length)));
    ref file = kit::call(kit::getattr(kit::import("builtins"), "open"), local_file, "wb");
    ref written = kit::within(file, [&](PyObject* f) { return kit::integer(stream_body(a, reply, f, total)); });
    long long downloaded = kit::to_ll(written);
    if (total != 0 && downloaded < total) {
      kit::warning(a.global("logger"),
                   kit::concat("Download incomplete: ", written, "/", kit::integer(total), " bytes"));
      return kit::boolean(false);
    }
    return kit::boolean(true);
  };
  // Closed however it ends, so a streamed connection is never left open.
  return kit::finally(body, [&] {
    if (kit::hasattr(reply, "close")) kit::call_method(reply, "close");
  });
}
kit::fn_spec download_file_def() {
  return {"download_file",
          {arg("cloud_url"), arg("local_file")},
          download_file,
          "Streams the body of a 200 reply into local_file.\n"
          "\n"
          "In chunks of 1 MiB, logging progress every 5 percent; False for another\n"
          "status or a body shorter than its Content-Length.",
          {{"cloud_url", "str"}, {"local_file", "str"}, {"return", "bool"}}};
}

struct model_paths {
  ref base, archive, model_name, tar_xz_file, model_dir;
};

bool is_dir(PyObject* ospath, PyObject* p) { return kit::truth(kit::call_method(ospath, "isdir", p)); }

// Refuses the extracted model when one of its links would lead out of it once it
// stands as `final_dir`: beside it after the move lie other models, not its own files.
void check_model_links(PyObject* os, PyObject* extracted, PyObject* final_dir, PyObject* model_name) {
  tree_place tree = place(os, extracted, final_dir);
  std::vector<ref> dirs;  // the directories still to list, relative to the model with a leading separator
  dirs.push_back(kit::str(""));
  while (!dirs.empty()) {
    ref rel = std::move(dirs.back());
    dirs.pop_back();
    ref names = kit::call_method(os, "listdir", kit::concat(extracted, rel));
    kit::call_method(names, "sort");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
      ref entry = kit::concat(rel, tree.sep, PyList_GET_ITEM(names.get(), i));
      ref here = kit::concat(extracted, entry);
      if (kit::truth(kit::call_method(tree.ospath, "islink", here))) {
        if (!leads_inside(tree, kit::concat(final_dir, entry), false))
          refuse(kTraversal, kit::concat(model_name, entry));
      } else if (is_dir(tree.ospath, here)) {
        dirs.push_back(std::move(entry));
      }
    }
  }
}

// Extraction of the archive into a partial directory beside the model's, moved
// into place only once complete; None after a logged failure.
ref extract(const kit::args& a, const model_paths& p) {
  ref os = a.global("os");
  ref ospath = kit::getattr(os, "path");
  // Unique per model: the caller holds the model's lock, so one left here was
  // interrupted and is never taken for a model.
  ref partial = kit::call_method(ospath, "join", p.base, kit::concat(".", p.model_name, ".partial"));
  kit::info(a.global("logger"), kit::concat("Extracting model file - ", p.tar_xz_file, " to ", p.base));
  try {
    if (kit::truth(kit::call_method(ospath, "lexists", partial)))
      kit::call_method(a.global("shutil"), "rmtree", partial);
    kit::call_method(os, "mkdir", partial);
    ref tar = kit::call_method(a.global("tarfile"), "open", p.tar_xz_file, "r:xz");
    kit::within(tar, [&](PyObject* t) {
      kit::call(a.global("_safe_extract"), t, partial);
      kit::call_method(a.global("os"), "remove", p.tar_xz_file);
      return kit::none();
    });
    ref extracted = kit::call_method(ospath, "join", partial, p.model_name);
    if (!is_dir(ospath, extracted) || kit::truth(kit::call_method(ospath, "islink", extracted))) {
      PyErr_SetObject(PyExc_Exception, kit::concat("no directory ", p.model_name, " in the archive"));
      kit::raise();
    }
    ref final_dir = kit::call_method(ospath, "join", kit::call_method(ospath, "realpath", p.base), p.model_name);
    check_model_links(os, extracted, final_dir, p.model_name);
    kit::call_method(os, "rename", extracted, p.model_dir);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(a.global("logger"), kit::concat("Failed to extracting tarxz ", p.tar_xz_file, " - ", e));
    // A failed removal of the OSError family (such as a path already gone) is ignored.
    kit::suppress(PyExc_OSError, [&] { kit::call_method(a.global("os"), "remove", p.tar_xz_file); });
    kit::suppress(PyExc_OSError, [&] { kit::call_method(a.global("shutil"), "rmtree", partial); });
    return kit::none();
  }
  // What the archive held beside the model directory goes with the partial directory.
  kit::suppress(PyExc_OSError, [&] { kit::call_method(a.global("shutil"), "rmtree", partial); });
  return p.model_dir.copy();
}

ref existing_model(const kit::args& a, const model_paths& p) {
  kit::info(a.global("logger"), kit::concat("model dir already exists, skipping download - ", p.model_dir));
  return p.model_dir.copy();
}

// The steps that find, fetch and extract the archive, under the model's lock.
ref fetch_model(const kit::args& a, PyObject* cloud_url, const model_paths& p) {
  ref os = a.global("os");
  ref ospath = kit::getattr(os, "path");
  if (is_dir(ospath, p.model_dir)) return existing_model(a, p);  // made meanwhile by another process
  if (kit::truth(kit::call_method(ospath, "lexists", p.model_dir))) {
    kit::info(a.global("logger"), kit::concat("remove model file (not a directory) - ", p.model_dir));
    kit::call_method(os, "remove", p.model_dir);
  }
  bool need_download = true;
  if (kit::truth(kit::call_method(ospath, "exists", p.tar_xz_file))) {
    kit::info(a.global("logger"), kit::concat("tar.xz file already exists - ", p.tar_xz_file));
    ref ret = kit::call_method(a.global("fm"), "from_file", p.tar_xz_file);
    bool is_valid_tar = !ret.is_none() && !kit::contains(ret, kit::str("empty"));
    if (is_valid_tar) {
      need_download = false;
    } else {
      kit::info(a.global("logger"), kit::concat("tar.xz is invalid, re-downloading - ", p.tar_xz_file));
      kit::call_method(a.global("os"), "remove", p.tar_xz_file);
    }
  }
  if (need_download) {
    ref done = kit::call(a.global("download_file"), kw("cloud_url", cloud_url), kw("local_file", p.tar_xz_file));
    if (!kit::truth(done)) return kit::none();
  }
  ref model_dir = extract(a, p);
  if (model_dir.is_none()) return model_dir;
  kit::info(a.global("logger"), kit::str("Finished the downloading"));
  return model_dir;
}

bool same_file(PyObject* os, PyObject* file, PyObject* path) {
  ref held = kit::call_method(os, "fstat", kit::call_method(file, "fileno"));
  ref now;
  if (!kit::suppress(PyExc_FileNotFoundError, [&] { now = kit::call_method(os, "stat", path); })) return false;
  return kit::compare(kit::getattr(held, "st_ino"), kit::getattr(now, "st_ino"), Py_EQ) &&
         kit::compare(kit::getattr(held, "st_dev"), kit::getattr(now, "st_dev"), Py_EQ);
}

// Runs the body holding an exclusive lock on the file at lock_path, which exists
// only while someone holds it: the holder removes it before letting go, and a
// waiter that then finds the path gone or remade starts over on the new file.
template <class F>
ref locked(const kit::args& a, PyObject* lock_path, F&& body) {
  ref fcntl = kit::import("fcntl");
  ref open = kit::getattr(kit::import("builtins"), "open");
  for (;;) {
    bool held = false;
    ref file = kit::call(open, lock_path, "ab");
    ref result = kit::within(file, [&](PyObject* f) -> ref {
      kit::call_method(fcntl, "flock", kit::call_method(f, "fileno"), kit::getattr(fcntl, "LOCK_EX"));
      if (!same_file(a.global("os"), f, lock_path)) return kit::none();
      held = true;
      auto unlock = [&] {
        kit::suppress(PyExc_OSError, [&] { kit::call_method(a.global("os"), "remove", lock_path); });
      };
      return kit::finally(body, unlock);
    });
    if (held) return result;
  }
}

bool is_one_of_dots(PyObject* name) {
  return PyUnicode_GET_LENGTH(name) == 0 || PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
         PyUnicode_CompareWithASCIIString(name, "..") == 0;
}

KIT_BODY(download_url, cloud_url_arg) {
  PyObject* cloud_url = cloud_url_arg.text();
  ref logged = logged_link(cloud_url);
  ref secrets = link_secrets(cloud_url);
  try {
    ref parsed = kit::call(a.global("urlparse"), cloud_url);
    ref os = a.global("os");
    ref ospath = kit::getattr(os, "path");
    model_paths p;
    p.base = a.global("BASE_MODEL_DIR");
    kit::call_method(os, "makedirs", p.base, kw("exist_ok", true));
    p.archive = kit::getitem(kit::call_method(kit::getattr(parsed, "path"), "rpartition", "/"), kit::integer(2));
    p.model_name = kit::call_method(p.archive, "replace", ".tar.xz", "");
    // Such a name would make the base directory or its parent the model.
    if (is_one_of_dots(p.archive) || is_one_of_dots(p.model_name)) {
      kit::warning(a.global("logger"), kit::concat("Failed to download from ", logged, " - invalid archive name"));
      return kit::none();
    }
    p.tar_xz_file = kit::call_method(ospath, "join", p.base, p.archive);
    p.model_dir = kit::call_method(ospath, "join", p.base, p.model_name);
    // Checked before the lock too, so a model on a read-only volume is still found.
    if (is_dir(ospath, p.model_dir)) return existing_model(a, p);
    // One process at a time fetches and extracts a model; the others then find it.
    ref lock_path = kit::call_method(ospath, "join", p.base, kit::concat(".", p.model_name, ".lock"));
    return locked(a, lock_path, [&] { return fetch_model(a, cloud_url, p); });
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::warning(a.global("logger"),
                 kit::concat("Failed to download from ", logged, " - ", scrubbed(kit::str_of(e), secrets)));
    return kit::none();
  }
}
kit::fn_spec download_url_def() {
  return {"download_url",
          {arg("cloud_url")},
          download_url,
          "The model directory for the signed link of a .tar.xz archive.\n"
          "\n"
          "Under BASE_MODEL_DIR: reused when it exists, otherwise the archive\n"
          "(reused when valid, else downloaded) extracted and removed; None on any\n"
          "failure.",
          {{"cloud_url", "str"}, {"return", "Optional[str]"}}};
}

// ---------------------------------------------------------------------------
// Download driver

KIT_BODY(download_detection_model, model_id_arg) {
  PyObject* model_id = model_id_arg.text();
  if (kit::compare(model_id, kit::getattr(a.global("MODEL_TYPE"), "INTERNAL"), Py_EQ)) return ref::borrow(model_id);
  // A steady clock: a step of the wall clock neither ends the budget early nor stretches it.
  ref s_time = kit::call_method(a.global("time"), "monotonic");
  kit::info(a.global("logger"), kit::str("Download model"));
  ref model_dir = kit::none();
  for (;;) {
    ref elapsed = kit::check(PyNumber_Subtract(kit::call_method(a.global("time"), "monotonic"), s_time));
    if (!kit::compare(elapsed, a.global("DOWNLOAD_MODEL_TIMEOUT"), Py_LT)) break;
    ref model_url = kit::call(a.global("get_model_url"), model_id);
    try {
      // No link: get_model_url has logged why; the pause below is the attempt's only one.
      if (kit::truth(model_url)) {
        model_dir = kit::call(a.global("download_url"), kw("cloud_url", model_url));
        if (!model_dir.is_none()) break;
      }
    } catch (kit::error&) {
      ref e = kit::ordinary_exception();
      ref secrets = PyUnicode_Check(model_url) ? link_secrets(model_url) : kit::list();
      kit::warning(a.global("logger"), kit::concat("Failed download mirn model: ", scrubbed(kit::str_of(e), secrets)));
    }
    kit::call_method(a.global("time"), "sleep", 1);
  }
  kit::expect_result(model_dir, &PyUnicode_Type, true);
  return model_dir;
}
kit::fn_spec download_detection_model_def() {
  return {"download_detection_model",
          {arg("model_id")},
          download_detection_model,
          "The local directory of a model, or None when the budget is spent.\n"
          "\n"
          "MODEL_TYPE.INTERNAL as it is, otherwise the link resolved and the\n"
          "archive downloaded and extracted, retried once a second for up to\n"
          "DOWNLOAD_MODEL_TIMEOUT seconds.",
          {{"model_id", "str"}, {"return", "Optional[str]"}}};
}

// ---------------------------------------------------------------------------

void exec(PyObject* m) {
  kit::setattr(m, "os", kit::import("os"));
  kit::setattr(m, "time", kit::import("time"));
  kit::setattr(m, "shutil", kit::import("shutil"));
  kit::setattr(m, "requests", kit::import("requests"));
  kit::setattr(m, "tarfile", kit::import("tarfile"));
  kit::setattr(m, "json", kit::import("json"));
  ref magic = kit::import("magic");
  kit::setattr(m, "magic", magic);
  kit::setattr(m, "Optional", kit::import_from("typing", "Optional"));
  kit::setattr(m, "urlparse", kit::import_from("urllib.parse", "urlparse"));
  kit::setattr(m, "quote", kit::import_from("urllib.parse", "quote"));
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "get_logger", get_logger);
  kit::setattr(m, "MODEL_TYPE", kit::import_from("mirn_sdk.constants", "MODEL_TYPE"));
  kit::setattr(m, "TOKEN_FILE", kit::import_from("mirn_sdk.constants.variables", "TOKEN_FILE"));
  kit::setattr(m, "BASE_MODEL_DIR", kit::import_from("mirn_sdk.constants", "BASE_MODEL_DIR"));
  kit::setattr(m, "MODEL_URL", kit::import_from("mirn_sdk.constants", "MODEL_URL"));
  kit::module_logger(m, get_logger, "MODEL");
  kit::setattr(m, "fm", kit::call(kit::getattr(magic, "Magic"), kw("mime", false), kw("uncompress", false)));
  kit::setattr(m, "DOWNLOAD_MODEL_TIMEOUT", kit::integer(kDownloadTimeout));

  kit::def(m, get_device_token_def());
  kit::def(m, get_model_url_def());
  kit::def(m, download_detection_model_def());
  kit::def(m, check_model_type_def());
  kit::def(m, safe_extract_def());
  kit::def(m, download_file_def());
  kit::def(m, download_url_def());
}

}  // namespace

KIT_MODULE(fetch, exec,
           "Model download.\n"
           "\n"
           "A model key resolved to a signed link with the device token, the archive\n"
           "fetched and extracted without leaving the model directory, and the\n"
           "model's framework told from its files.")
