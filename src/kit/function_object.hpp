// The kit function object as two sides see it: the one function type of the
// package, which lives in mirn_sdk._kit and owns the object's memory and type
// slots, and each extension's copy of the call path, which binds arguments and
// runs the bodies compiled into that extension. Everything here is plain C data
// (object pointers, integers, function pointers), so both sides read one layout
// whatever else differs between their builds.
#pragma once

#include "kit/kit.hpp"

namespace kit {

struct param_info {
  PyObject* name;  // owned, interned
  PyObject* dflt;  // owned or null: required
  int kind;        // param::kind_t
};

// Interned names of the keywords and methods that a function's body uses,
// keyed by the C text the body names them with (see detail::name).
struct name_entry {
  const char* key;   // the body's text, compared by address and then by content
  const char* text;  // the name's own UTF-8, valid while name lives
  PyObject* name;    // owned, interned
};
constexpr size_t name_cache_size = 32;

struct function_object {
  PyObject ob_base;           // PyObject_HEAD
  vectorcallfunc vectorcall;  // the call path of the extension that made it
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* globals;
  PyObject* signature;
  PyObject* owner;  // the module that made it, for its state
  body_fn impl;
  param_info* params;  // PyMem array of n_params
  Py_ssize_t n_params;
  Py_ssize_t n_positional;    // leading positional(-only) parameters
  Py_ssize_t var_positional;  // index or -1
  Py_ssize_t var_keyword;     // index or -1
  name_entry names[name_cache_size];
};

// What an extension hands over to make one function; all pointers are borrowed.
struct function_init {
  vectorcallfunc vectorcall;
  body_fn impl;
  PyObject* module;  // the module that makes it: globals, __module__, state
  const char* name;
  const char* doc;  // or null
  size_t n_params;
  const char* const* param_names;
  const int* param_kinds;
  PyObject* const* param_defaults;  // null entries: required
  size_t n_annotations;
  const char* const* annotation_names;
  const char* const* annotation_texts;
};

// The entry points of mirn_sdk._kit, reached through the capsule below.
struct function_api {
  unsigned version;
  // sizeof(function_object) as _kit was built.
  size_t object_size;
  PyObject* (*make)(const function_api* api, const function_init* init);  // new reference or null
  PyObject* type;  // the function type; owned by _kit's module state
};
constexpr unsigned function_api_version = 2;
constexpr const char* function_api_capsule = "mirn_sdk._kit._function_api";

}  // namespace kit
