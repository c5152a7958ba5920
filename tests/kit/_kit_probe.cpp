// Test-only module: exercises the kit layer from Python.
#include <new>
#include <stdexcept>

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

ref echo(kit::args& a) {
  auto [args, kwargs] = a.bind<2>();
  return kit::tuple({args, kwargs});
}
kit::fn_spec echo_def() {
  return {"echo", {kit::varargs("args"), kit::varkw("kwargs")}, echo, "Returns its arguments."};
}

// Each parameter kind the kit checks, returned after conversion.
ref typed(kit::args& a) {
  auto [text, mapping, items, tags, count, ratio, flag, opt] = a.bind<8>();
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

ref positional(kit::args& a) {
  auto [image, size, mode] = a.bind<3>();
  return kit::tuple({image, size, mode});
}
kit::fn_spec positional_def() {
  return {"positional", {kit::posonly("image"), arg("size", 1), kit::kwonly("mode", "fit")}, positional};
}

ref annotated(kit::args& a) {
  auto [x, y] = a.bind<2>();
  return kit::list({x, y});
}
kit::fn_spec annotated_def() {
  return {"annotated",
          {arg("a"), arg("b", Py_None)},
          annotated,
          nullptr,
          {{"a", "int"}, {"b", "Optional[str]"}, {"return", "List[int]"}}};
}

ref result_check(kit::args& a) {
  auto [value, none_ok] = a.bind<2>();
  return ref::borrow(kit::expect_result(value, &PyUnicode_Type, none_ok.truth()));
}
kit::fn_spec result_check_def() { return {"result_check", {arg("value"), arg("none_ok", false)}, result_check}; }

// Calls f(value, ex=5) through kit::call.
ref call_kw(kit::args& a) {
  auto [f, value] = a.bind<2>();
  return kit::call(f, value, kw("ex", 5));
}
kit::fn_spec call_kw_def() { return {"call_kw", {arg("f"), arg("value")}, call_kw}; }

// Calls f(a, b, c, d, e, x=.., y=..) with values the call converts and values it borrows.
ref call_mixed(kit::args& a) {
  auto [f, obj] = a.bind<2>();
  return kit::call(f, 1, "two", obj, kit::floating(4.5), nullptr, kw("x", obj), kw("y", true));
}
kit::fn_spec call_mixed_def() { return {"call_mixed", {arg("f"), arg("obj")}, call_mixed}; }

ref call_method(kit::args& a) {
  auto [obj, name, value] = a.bind<3>();
  return kit::call_method(obj, kit::utf8(name.text()).c_str(), value);
}
kit::fn_spec call_method_def() { return {"call_method", {arg("obj"), arg("name"), arg("value")}, call_method}; }

// obj.<name>(value) for each name in turn, from one buffer that each name
// overwrites: a name's text, not its address, picks the method.
ref call_methods(kit::args& a) {
  auto [obj, names, value] = a.bind<3>();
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

ref join(kit::args& a) {
  auto [x, y] = a.bind<2>();
  return kit::concat("<", x, "|", std::string("é"), y, std::string_view("ü>"));
}
kit::fn_spec join_def() { return {"join", {arg("x"), arg("y")}, join}; }

// f() whose ordinary exceptions come back as their text; others propagate.
ref catch_ordinary(kit::args& a) {
  auto [f] = a.bind<1>();
  try {
    return kit::call(f);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    return kit::concat("caught ", kit::getattr(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), "__name__"), ": ", e);
  }
}
kit::fn_spec catch_ordinary_def() { return {"catch_ordinary", {arg("f")}, catch_ordinary}; }

// Calls f() with exc set as the exception being handled.
ref while_handling(kit::args& a) {
  auto [f, exc] = a.bind<2>();
  kit::handling h(exc);
  return kit::call(f);
}
kit::fn_spec while_handling_def() { return {"while_handling", {arg("f"), arg("exc")}, while_handling}; }

ref log_line(kit::args& a) {
  auto [logger, what] = a.bind<2>();
  kit::warning(logger, kit::concat("probe ", what, " - ", kit::integer(7)));
  return kit::none();
}
kit::fn_spec log_line_def() { return {"log_line", {arg("logger"), arg("what")}, log_line}; }

ref under_lock(kit::args& a) {
  auto [lock, f] = a.bind<2>();
  kit::lock_guard g(lock);
  return kit::call(f);
}
kit::fn_spec under_lock_def() { return {"under_lock", {arg("lock"), arg("f")}, under_lock}; }

ref unpack(kit::args& a) {
  auto [item] = a.bind<1>();
  auto [first, second] = kit::unpack_pair(item);
  return kit::tuple({first, second});
}
kit::fn_spec unpack_def() { return {"unpack", {arg("item")}, unpack}; }

ref unpack_four(kit::args& a) {
  auto [item] = a.bind<1>();
  auto [w, x, y, z] = kit::unpack<4>(item);
  return kit::tuple({w, x, y, z});
}
kit::fn_spec unpack_four_def() { return {"unpack_four", {arg("item")}, unpack_four}; }

// try: return body() finally: cleanup()
ref run_finally(kit::args& a) {
  auto [body, cleanup] = a.bind<2>();
  return kit::finally([&] { return kit::call(body); }, [&] { kit::call(cleanup); });
}
kit::fn_spec run_finally_def() { return {"run_finally", {arg("body"), arg("cleanup")}, run_finally}; }

// with manager as entered: return body(entered)
ref run_within(kit::args& a) {
  auto [manager, body] = a.bind<2>();
  return kit::within(manager, [&](PyObject* entered) { return kit::call(body, entered); });
}
kit::fn_spec run_within_def() { return {"run_within", {arg("manager"), arg("body")}, run_within}; }

// body() with exceptions of cls (None: the ordinary ones) suppressed; whether it ran to its end.
ref run_suppressed(kit::args& a) {
  auto [cls, body] = a.bind<2>();
  auto run = [&] { kit::call(body); };
  return kit::boolean(cls.is_none() ? kit::suppress(run) : kit::suppress(cls, run));
}
kit::fn_spec run_suppressed_def() { return {"run_suppressed", {arg("cls"), arg("body")}, run_suppressed}; }

// body(), and when it raises, cleanup() with its exception set aside, the exception then going on.
ref set_aside(kit::args& a) {
  auto [body, cleanup] = a.bind<2>();
  try {
    return kit::call(body);
  } catch (kit::error&) {
    kit::saved_error in_flight;
    kit::call(cleanup);
    throw;
  }
}
kit::fn_spec set_aside_def() { return {"set_aside", {arg("body"), arg("cleanup")}, set_aside}; }

ref global_value(kit::args& a) {
  auto [name] = a.bind<1>();
  return a.global(kit::utf8(name.text()).c_str());
}
kit::fn_spec global_value_def() { return {"global_value", {arg("name")}, global_value}; }

// Blocking calls made from inside kit code, for the interpreter-exit test.
ref block_get(kit::args& a) {
  auto [q] = a.bind<1>();
  return kit::call_method(q, "get");
}
kit::fn_spec block_get_def() { return {"block_get", {arg("q")}, block_get}; }

ref block_recv(kit::args& a) {
  auto [sock] = a.bind<1>();
  return kit::call_method(sock, "recv", 1);
}
kit::fn_spec block_recv_def() { return {"block_recv", {arg("sock")}, block_recv}; }

ref block_sleep(kit::args& a) {
  auto [seconds] = a.bind<1>();
  return kit::call_method(a.global("time"), "sleep", seconds);
}
kit::fn_spec block_sleep_def() { return {"block_sleep", {arg("seconds")}, block_sleep}; }

ref call_repeatedly(kit::args& a) {
  auto [f] = a.bind<1>();
  for (;;) kit::call(f);
}
kit::fn_spec call_repeatedly_def() { return {"call_repeatedly", {arg("f")}, call_repeatedly}; }

ref describe(kit::args& a) {
  auto [self, x] = a.bind<2>();
  kit::setattr(self, "seen", x);
  return kit::concat("described ", x);
}
kit::fn_spec describe_def() { return {"describe", {arg("x")}, describe}; }

ref twice(kit::args& a) {
  auto [x] = a.bind<1>();
  return kit::check(PyNumber_Multiply(x, kit::integer(2)));
}
kit::fn_spec twice_def() { return {"twice", {arg("x")}, twice}; }

ref worker_init(kit::args& a) {
  auto [self, target] = a.bind<2>();
  ref base = kit::getattr(a.global("threading"), "Thread");
  kit::call_method(base, "__init__", self, kw("daemon", true), kw("name", "ProbeWorker"));
  kit::setattr(self, "target", target);
  return kit::none();
}
kit::fn_spec worker_init_def() { return {"__init__", {arg("target")}, worker_init}; }

ref worker_run(kit::args& a) {
  auto [self] = a.bind<1>();
  return kit::call(kit::getattr(self, "target"));
}
kit::fn_spec worker_run_def() { return {"run", {}, worker_run}; }

// Module state: an interned name made once.
ref state_name(kit::args& a) {
  a.bind<0>();
  return ref::borrow(a.state<state>().probe_name);
}
kit::fn_spec state_name_def() { return {"state_name", {}, state_name}; }

// A plain number kept in the state beside its slots: one more on every call.
ref state_count(kit::args& a) {
  a.bind<0>();
  kit::number& calls = a.state<state>().calls;
  calls.set(calls.get() + 1);
  return kit::integer(static_cast<long long>(calls.get()));
}
kit::fn_spec state_count_def() { return {"state_count", {}, state_count}; }

ref state_unfilled(kit::args& a) {
  a.bind<0>();
  return kit::boolean(a.state<state>().unfilled.get() == nullptr);
}
kit::fn_spec state_unfilled_def() { return {"state_unfilled", {}, state_unfilled}; }

// obj.<state name> through the name-object calls: set to value, read back, then called with value.
ref state_attr(kit::args& a) {
  auto [obj, value, callee] = a.bind<3>();
  PyObject* name = a.state<state>().probe_name;
  ref before = kit::getattr(obj, name, Py_None);
  kit::setattr(obj, name, value);
  ref after = kit::getattr(obj, name);
  return kit::tuple({before, after, kit::call_method(callee, name), kit::call_method(callee, name, value)});
}
kit::fn_spec state_attr_def() { return {"state_attr", {arg("obj"), arg("value"), arg("callee")}, state_attr}; }

ref under_state_lock(kit::args& a) {
  auto [lock, f] = a.bind<2>();
  const state& s = a.state<state>();
  kit::lock_guard g(lock, s.acquire, s.release);
  return kit::call(f);
}
kit::fn_spec under_state_lock_def() { return {"under_state_lock", {arg("lock"), arg("f")}, under_state_lock}; }

// Throws a C++ exception of the kind named, for the call path to turn into a Python one.
ref throw_cpp(kit::args& a) {
  auto [kind] = a.bind<1>();
  std::string_view k = kit::utf8_view(kind.text());
  if (k == "runtime") throw std::runtime_error("probe runtime error");
  if (k == "memory") throw std::bad_alloc();
  if (k == "other") throw 42;
  return kit::none();
}
kit::fn_spec throw_cpp_def() { return {"throw_cpp", {arg("kind")}, throw_cpp}; }

// Declares two parameters and binds three.
ref bad_bind(kit::args& a) {
  a.bind<3>();
  return kit::none();
}
kit::fn_spec bad_bind_def() { return {"bad_bind", {arg("x"), arg("y")}, bad_bind}; }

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
  kit::def(m, block_get_def());
  kit::def(m, block_recv_def());
  kit::def(m, block_sleep_def());
  kit::def(m, call_repeatedly_def());
  kit::def(m, state_name_def());
  kit::def(m, state_unfilled_def());
  kit::def(m, state_count_def());
  kit::def(m, state_attr_def());
  kit::def(m, under_state_lock_def());
  kit::def(m, bad_bind_def());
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
