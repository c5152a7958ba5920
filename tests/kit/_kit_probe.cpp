// Test-only module: exercises the kit layer from Python.
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// Interned names the functions below use, filled once while the module loads.
struct state {
  kit::slot probe_name, acquire, release, unfilled;
  kit::number calls;
};

KIT_BODY(echo, args, kwargs) { return kit::tuple({args, kwargs}); }
kit::fn_spec echo_def() {
  return {"echo", {kit::varargs("args"), kit::varkw("kwargs")}, echo, "Returns its arguments."};
}

// Each parameter kind the kit checks, returned after conversion.
KIT_BODY(typed, text, mapping, items, tags, count, ratio, flag, opt) {
  std::optional<double> r = ratio.real_or_none();
  return kit::tuple({text.text(), mapping.exact(&PyDict_Type), items.exact(&PyList_Type), tags.exact(&PySet_Type),
                     count.integer(), r ? kit::floating(*r) : kit::none(), kit::boolean(flag.truth()),
                     opt.text_or_none()});
}
kit::fn_spec typed_def() {
  return {"typed",
          {arg("text"), arg("mapping"), arg("items"), arg("tags"), arg("count"), arg("ratio", Py_None),
           arg("flag", false), kit::kwonly("opt", Py_None)},
          typed};
}

KIT_BODY(positional, image, size, mode) { return kit::tuple({image, size, mode}); }
kit::fn_spec positional_def() {
  return {"positional", {kit::posonly("image"), arg("size", 1), kit::kwonly("mode", "fit")}, positional};
}

// "a" is the body's own kit::args: the parameter "a" is bound to a_arg.
KIT_BODY(annotated, a_arg, b) { return kit::list({a_arg, b}); }
kit::fn_spec annotated_def() {
  return {"annotated",
          {arg("a"), arg("b", Py_None)},
          annotated,
          nullptr,
          {{"a", "int"}, {"b", "Optional[str]"}, {"return", "List[int]"}}};
}

KIT_BODY(result_check, value, none_ok) {
  return ref::borrow(kit::expect_result(value, &PyUnicode_Type, none_ok.truth()));
}
kit::fn_spec result_check_def() { return {"result_check", {arg("value"), arg("none_ok", false)}, result_check}; }

// Calls f(value, ex=5) through kit::call.
KIT_BODY(call_kw, f, value) { return kit::call(f, value, kw("ex", 5)); }
kit::fn_spec call_kw_def() { return {"call_kw", {arg("f"), arg("value")}, call_kw}; }

// Calls f(a, b, c, d, e, x=.., y=..) with values the call converts and values it borrows.
KIT_BODY(call_mixed, f, obj) {
  return kit::call(f, 1, "two", obj, kit::floating(4.5), nullptr, kw("x", obj), kw("y", true));
}
kit::fn_spec call_mixed_def() { return {"call_mixed", {arg("f"), arg("obj")}, call_mixed}; }

KIT_BODY(call_method, obj, name, value) { return kit::call_method(obj, kit::utf8(name.text()).c_str(), value); }
kit::fn_spec call_method_def() { return {"call_method", {arg("obj"), arg("name"), arg("value")}, call_method}; }

// obj.<name>(value) for each name in turn, from one buffer that each name
// overwrites: a name's text, not its address, picks the method.
KIT_BODY(call_methods, obj, names, value) {
  ref out = kit::list();
  char buffer[64];
  for (Py_ssize_t i = 0; i < kit::length(names); ++i) {
    std::string_view name = kit::utf8_view(kit::getitem(names, kit::integer(i)));
    if (name.size() >= sizeof buffer) kit::raise(PyExc_ValueError, "name too long");
    name.copy(buffer, name.size());
    buffer[name.size()] = '\0';
    kit::check(PyList_Append(out, kit::call_method(obj, buffer, value, kw("end", "!"))));
  }
  return out;
}
kit::fn_spec call_methods_def() { return {"call_methods", {arg("obj"), arg("names"), arg("value")}, call_methods}; }

KIT_BODY(join, x, y) { return kit::concat("<", x, "|", std::string("é"), y, std::string_view("ü>")); }
kit::fn_spec join_def() { return {"join", {arg("x"), arg("y")}, join}; }

// f() whose ordinary exceptions come back as their text; others propagate.
KIT_BODY(catch_ordinary, f) {
  try {
    return kit::call(f);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    return kit::concat("caught ", kit::getattr(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), "__name__"), ": ", e);
  }
}
kit::fn_spec catch_ordinary_def() { return {"catch_ordinary", {arg("f")}, catch_ordinary}; }

// Calls f() with exc set as the exception being handled.
KIT_BODY(while_handling, f, exc) {
  kit::handling h(exc);
  return kit::call(f);
}
kit::fn_spec while_handling_def() { return {"while_handling", {arg("f"), arg("exc")}, while_handling}; }

KIT_BODY(log_line, logger, what) {
  kit::warning(logger, kit::concat("probe ", what, " - ", kit::integer(7)));
  return kit::none();
}
kit::fn_spec log_line_def() { return {"log_line", {arg("logger"), arg("what")}, log_line}; }

KIT_BODY(under_lock, lock, f) {
  kit::lock_guard g(lock);
  return kit::call(f);
}
kit::fn_spec under_lock_def() { return {"under_lock", {arg("lock"), arg("f")}, under_lock}; }

KIT_BODY(unpack, item) {
  auto [first, second] = kit::unpack_pair(item);
  return kit::tuple({first, second});
}
kit::fn_spec unpack_def() { return {"unpack", {arg("item")}, unpack}; }

KIT_BODY(unpack_four, item) {
  auto [w, x, y, z] = kit::unpack<4>(item);
  return kit::tuple({w, x, y, z});
}
kit::fn_spec unpack_four_def() { return {"unpack_four", {arg("item")}, unpack_four}; }

// try: return body() finally: cleanup()
KIT_BODY(run_finally, body, cleanup) {
  return kit::finally([&] { return kit::call(body); }, [&] { kit::call(cleanup); });
}
kit::fn_spec run_finally_def() { return {"run_finally", {arg("body"), arg("cleanup")}, run_finally}; }

// with manager as entered: return body(entered)
KIT_BODY(run_within, manager, body) {
  return kit::within(manager, [&](PyObject* entered) { return kit::call(body, entered); });
}
kit::fn_spec run_within_def() { return {"run_within", {arg("manager"), arg("body")}, run_within}; }

// body() with exceptions of cls (None: the ordinary ones) suppressed; whether it ran to its end.
KIT_BODY(run_suppressed, cls, body) {
  auto run = [&] { kit::call(body); };
  return kit::boolean(cls.is_none() ? kit::suppress(run) : kit::suppress(cls, run));
}
kit::fn_spec run_suppressed_def() { return {"run_suppressed", {arg("cls"), arg("body")}, run_suppressed}; }

// body(), and when it raises, cleanup() with its exception set aside, the exception then going on.
KIT_BODY(set_aside, body, cleanup) {
  try {
    return kit::call(body);
  } catch (kit::error&) {
    kit::saved_error in_flight;
    kit::call(cleanup);
    throw;
  }
}
kit::fn_spec set_aside_def() { return {"set_aside", {arg("body"), arg("cleanup")}, set_aside}; }

KIT_BODY(global_value, name) { return a.global(kit::utf8(name.text()).c_str()); }
kit::fn_spec global_value_def() { return {"global_value", {arg("name")}, global_value}; }

// The module global named by the state's interned name.
KIT_BODY(state_global) { return a.global(a.state<state>().probe_name.get()); }
kit::fn_spec state_global_def() { return {"state_global", {}, state_global}; }

// Blocking calls made from inside kit code, for the interpreter-exit test.
KIT_BODY(block_get, q) { return kit::call_method(q, "get"); }
kit::fn_spec block_get_def() { return {"block_get", {arg("q")}, block_get}; }

KIT_BODY(block_recv, sock) { return kit::call_method(sock, "recv", 1); }
kit::fn_spec block_recv_def() { return {"block_recv", {arg("sock")}, block_recv}; }

KIT_BODY(block_sleep, seconds) { return kit::call_method(a.global("time"), "sleep", seconds); }
kit::fn_spec block_sleep_def() { return {"block_sleep", {arg("seconds")}, block_sleep}; }

KIT_BODY(call_repeatedly, f) {
  for (;;) kit::call(f);
}
kit::fn_spec call_repeatedly_def() { return {"call_repeatedly", {arg("f")}, call_repeatedly}; }

KIT_BODY(describe, self, x) {
  kit::setattr(self, "seen", x);
  return kit::concat("described ", x);
}
kit::fn_spec describe_def() { return {"describe", {arg("x")}, describe}; }

KIT_BODY(twice, x) { return kit::check(PyNumber_Multiply(x, kit::integer(2))); }
kit::fn_spec twice_def() { return {"twice", {arg("x")}, twice}; }

KIT_BODY(worker_init, self, target) {
  ref base = kit::getattr(a.global("threading"), "Thread");
  kit::call_method(base, "__init__", self, kw("daemon", true), kw("name", "ProbeWorker"));
  kit::setattr(self, "target", target);
  return kit::none();
}
kit::fn_spec worker_init_def() { return {"__init__", {arg("target")}, worker_init}; }

KIT_BODY(worker_run, self) { return kit::call(kit::getattr(self, "target")); }
kit::fn_spec worker_run_def() { return {"run", {}, worker_run}; }

// Module state: an interned name made once.
KIT_BODY(state_name) { return ref::borrow(a.state<state>().probe_name); }
kit::fn_spec state_name_def() { return {"state_name", {}, state_name}; }

// A plain number kept in the state beside its slots: one more on every call.
KIT_BODY(state_count) {
  kit::number& calls = a.state<state>().calls;
  calls.set(calls.get() + 1);
  return kit::integer(static_cast<long long>(calls.get()));
}
kit::fn_spec state_count_def() { return {"state_count", {}, state_count}; }

KIT_BODY(state_unfilled) { return kit::boolean(a.state<state>().unfilled.get() == nullptr); }
kit::fn_spec state_unfilled_def() { return {"state_unfilled", {}, state_unfilled}; }

// obj.<state name> through the name-object calls: set to value, read back, then called with value.
KIT_BODY(state_attr, obj, value, callee) {
  PyObject* name = a.state<state>().probe_name;
  ref before = kit::getattr(obj, name, Py_None);
  kit::setattr(obj, name, value);
  ref after = kit::getattr(obj, name);
  return kit::tuple({before, after, kit::call_method(callee, name), kit::call_method(callee, name, value)});
}
kit::fn_spec state_attr_def() { return {"state_attr", {arg("obj"), arg("value"), arg("callee")}, state_attr}; }

KIT_BODY(under_state_lock, lock, f) {
  const state& s = a.state<state>();
  kit::lock_guard g(lock, s.acquire, s.release);
  return kit::call(f);
}
kit::fn_spec under_state_lock_def() { return {"under_state_lock", {arg("lock"), arg("f")}, under_state_lock}; }

// Throws a C++ exception of the kind named, for the call path to turn into a Python one.
KIT_BODY(throw_cpp, kind) {
  std::string_view k = kit::utf8_view(kind.text());
  if (k == "runtime") throw std::runtime_error("probe runtime error");
  if (k == "memory") throw std::bad_alloc();
  if (k == "other") throw 42;
  return kit::none();
}
kit::fn_spec throw_cpp_def() { return {"throw_cpp", {arg("kind")}, throw_cpp}; }

// Bodies whose locals do not match their declarations, made on request as a
// module's exec makes its functions: the kit refuses each one as it is made.
KIT_BODY(swapped, y, x) { return kit::tuple({x, y}); }
KIT_BODY(three_locals, x, y, z) { return kit::tuple({x, y, z}); }
KIT_BODY(one_local, x) { return ref::borrow(x); }
KIT_BODY(wrong_suffix, y_arg, x) { return kit::tuple({x, y_arg}); }
KIT_BODY(suffixed, x_arg, y) { return kit::tuple({x_arg, y}); }

// The function two(x, y), or a class whose method pair(self, x, y) or static
// method pair(y, z) is, with the body that `kind` names.
ref misbound_function(std::string_view kind) {
  ref m = kit::import("_kit_probe");
  const std::pair<const char*, kit::body> bodies[] = {{"swapped", swapped},
                                                      {"three locals", three_locals},
                                                      {"one local", one_local},
                                                      {"wrong suffix", wrong_suffix},
                                                      {"suffixed", suffixed}};
  for (const auto& [name, body] : bodies)
    if (kind == name) return kit::function(m, {"two", {arg("x"), arg("y")}, body});
  if (kind == "method")
    return kit::class_builder(m, "Misbound").method({"pair", {arg("x"), arg("y")}, swapped}).build();
  if (kind == "static method")
    return kit::class_builder(m, "Misbound").static_method({"pair", {arg("y"), arg("z")}, swapped}).build();
  kit::raise(PyExc_ValueError, "no such kind");
}
KIT_BODY(make_misbound, kind) { return misbound_function(kit::utf8_view(kind.text())); }
kit::fn_spec make_misbound_def() { return {"make_misbound", {arg("kind")}, make_misbound}; }

#if PY_VERSION_HEX >= 0x030C0000
// Runs `code` in a new sub-interpreter that refuses modules made for one
// interpreter only, as isolated ones do; the text the code leaves in `result`.
std::string run_isolated(const char* code) {
  PyInterpreterConfig config{};
  config.use_main_obmalloc = 1;
  config.allow_threads = 1;
  config.check_multi_interp_extensions = 1;
  config.gil = PyInterpreterConfig_SHARED_GIL;
  PyThreadState* caller = PyThreadState_Swap(nullptr);
  PyThreadState* sub = nullptr;
  if (PyStatus_Exception(Py_NewInterpreterFromConfig(&sub, &config))) {
    PyThreadState_Swap(caller);
    kit::raise(PyExc_RuntimeError, "no sub-interpreter could be made");
  }
  std::string out = "the code raised";
  {
    ref globals = ref::steal(PyDict_New());
    ref done = globals ? ref::steal(PyRun_String(code, Py_file_input, globals, globals)) : ref();
    PyObject* result = done ? PyDict_GetItemString(globals, "result") : nullptr;
    if (result && PyUnicode_Check(result)) out = PyUnicode_AsUTF8(result);
    PyErr_Clear();
  }
  Py_EndInterpreter(sub);
  PyThreadState_Swap(caller);
  return out;
}
KIT_BODY(in_subinterpreter, code) { return kit::str(run_isolated(kit::utf8(code.text()).c_str())); }
kit::fn_spec in_subinterpreter_def() { return {"in_subinterpreter", {arg("code")}, in_subinterpreter}; }
#endif

void exec(PyObject* m) {
  state& s = kit::state<state>(m);
  s.probe_name.set(kit::interned("probe_name"));
  s.acquire.set(kit::interned("acquire"));
  s.release.set(kit::interned("release"));
  kit::setattr(m, "time", kit::import("time"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "MARKER", kit::str("original"));
  kit::def(m, echo_def());
  kit::def(m, typed_def());
  kit::def(m, positional_def());
  kit::def(m, annotated_def());
  kit::def(m, result_check_def());
  kit::def(m, call_kw_def());
  kit::def(m, call_mixed_def());
  kit::def(m, call_method_def());
  kit::def(m, call_methods_def());
  kit::def(m, join_def());
  kit::def(m, catch_ordinary_def());
  kit::def(m, while_handling_def());
  kit::def(m, log_line_def());
  kit::def(m, under_lock_def());
  kit::def(m, unpack_def());
  kit::def(m, unpack_four_def());
  kit::def(m, run_finally_def());
  kit::def(m, run_within_def());
  kit::def(m, run_suppressed_def());
  kit::def(m, set_aside_def());
  kit::def(m, global_value_def());
  kit::def(m, state_global_def());
  kit::def(m, block_get_def());
  kit::def(m, block_recv_def());
  kit::def(m, block_sleep_def());
  kit::def(m, call_repeatedly_def());
  kit::def(m, state_name_def());
  kit::def(m, state_unfilled_def());
  kit::def(m, state_count_def());
  kit::def(m, state_attr_def());
  kit::def(m, under_state_lock_def());
  kit::def(m, make_misbound_def());
#if PY_VERSION_HEX >= 0x030C0000
  kit::def(m, in_subinterpreter_def());
#endif
  kit::def(m, throw_cpp_def());

  kit::class_builder(m, "Probe")
      .doc("A plain class made with type().")
      .attr("FIRST", kit::str("one"))
      .attr("SECOND", kit::integer(2))
      .method(describe_def())
      .static_method(twice_def())
      .add();
  ref thread_base = kit::tuple({kit::getattr(kit::import("threading"), "Thread").get()});
  kit::class_builder(m, "Worker", std::move(thread_base)).method(worker_init_def()).method(worker_run_def()).add();
}

}  // namespace

KIT_MODULE_WITH_STATE(_kit_probe, exec, state, "Test-only module: exercises the kit layer from Python.")
