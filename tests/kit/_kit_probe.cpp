// Test-only module: exercises the kit layer from Python.
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

ref echo(kit::args& a) { return kit::tuple({a[0], a[1]}); }

// Each parameter kind the kit checks, returned after conversion.
ref typed(kit::args& a) {
  PyObject* text = a.text(0);
  PyObject* mapping = a.exact(1, &PyDict_Type);
  PyObject* items = a.exact(2, &PyList_Type);
  PyObject* tags = a.exact(3, &PySet_Type);
  ref count = a.integer(4);
  std::optional<double> ratio = a.real_or_none(5);
  bool flag = a.truth(6);
  PyObject* opt = a.text_or_none(7);
  ref r = ratio ? kit::floating(*ratio) : kit::none();
  return kit::tuple({text, mapping, items, tags, count, r, kit::boolean(flag), opt});
}

ref annotated(kit::args& a) { return kit::list({a[0], a[1]}); }

ref result_check(kit::args& a) {
  return ref::borrow(kit::expect_result(a[0], &PyUnicode_Type, kit::truth(a[1])));
}

// Calls f(value, ex=5) through kit::call.
ref call_kw(kit::args& a) { return kit::call(a[0], a[1], kw("ex", 5)); }

ref call_method(kit::args& a) { return kit::call_method(a[0], kit::utf8(a[1]).c_str(), a[2]); }

// f() whose ordinary exceptions come back as their text; others propagate.
ref catch_ordinary(kit::args& a) {
  try {
    return kit::call(a[0]);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    return kit::concat("caught ", kit::getattr(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), "__name__"), ": ",
                       e);
  }
}

// Calls f() with exc set as the exception being handled.
ref while_handling(kit::args& a) {
  kit::handling h(a[1]);
  return kit::call(a[0]);
}

ref log_line(kit::args& a) {
  kit::warning(a[0], kit::concat("probe ", a[1], " - ", kit::integer(7)));
  return kit::none();
}

ref under_lock(kit::args& a) {
  kit::lock_guard g(a[0]);
  return kit::call(a[1]);
}

ref unpack(kit::args& a) {
  auto [first, second] = kit::unpack_pair(a[0]);
  return kit::tuple({first, second});
}

ref global_value(kit::args& a) { return a.global(kit::utf8(a[0]).c_str()); }

// Blocking calls made from inside kit code, for the interpreter-exit test.
ref block_get(kit::args& a) { return kit::call_method(a[0], "get"); }
ref block_recv(kit::args& a) { return kit::call_method(a[0], "recv", 1); }
ref block_sleep(kit::args& a) {
  ref time = a.global("time");
  return kit::call_method(time, "sleep", a[0]);
}
ref call_repeatedly(kit::args& a) {
  for (;;) kit::call(a[0]);
}

ref describe(kit::args& a) {
  kit::setattr(a[0], "seen", a[1]);
  return kit::concat("described ", a[1]);
}
ref twice(kit::args& a) { return kit::check(PyNumber_Multiply(a[0], kit::integer(2))); }
ref worker_init(kit::args& a) {
  ref thread = a.global("threading");
  ref base = kit::getattr(thread, "Thread");
  kit::call_method(base, "__init__", a[0], kw("daemon", true), kw("name", "ProbeWorker"));
  kit::setattr(a[0], "target", a[1]);
  return kit::none();
}
ref worker_run(kit::args& a) {
  ref target = kit::getattr(a[0], "target");
  return kit::call(target);
}

// Module state: entry 0 is an interned name and entry 1 stays empty.
ref kept_name(kit::args& a) { return ref::borrow(a.kept(0)); }
ref kept_entry(kit::args& a) { return ref::borrow(a.kept(static_cast<size_t>(a.int64(0)))); }
// obj.<kept name> through the name-object calls: set to value, read back, then called with value.
ref kept_attr(kit::args& a) {
  PyObject* name = a.kept(0);
  ref before = kit::getattr(a[0], name, Py_None);
  kit::setattr(a[0], name, a[1]);
  ref after = kit::getattr(a[0], name);
  return kit::tuple({before, after, kit::call_method(a[2], name), kit::call_method(a[2], name, a[1])});
}
ref under_kept_lock(kit::args& a) {
  kit::lock_guard g(a[0], a.kept(2), a.kept(3));
  return kit::call(a[1]);
}

void exec(PyObject* m) {
  kit::keep(m, 0, kit::interned("probe_name"));
  kit::keep(m, 2, kit::interned("acquire"));
  kit::keep(m, 3, kit::interned("release"));
  kit::setattr(m, "time", kit::import("time"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "MARKER", kit::str("original"));
  kit::def(m, {"echo", {kit::varargs("args"), kit::varkw("kwargs")}, echo, "Returns its arguments."});
  kit::def(m, {"typed",
               {arg("text"), arg("mapping"), arg("items"), arg("tags"), arg("count"), arg("ratio", Py_None),
                arg("flag", false), kit::kwonly("opt", Py_None)},
               typed});
  kit::def(m, {"annotated",
               {arg("a"), arg("b", Py_None)},
               annotated,
               nullptr,
               {{"a", "int"}, {"b", "Optional[str]"}, {"return", "List[int]"}}});
  kit::def(m, {"result_check", {arg("value"), arg("none_ok", false)}, result_check});
  kit::def(m, {"call_kw", {arg("f"), arg("value")}, call_kw});
  kit::def(m, {"call_method", {arg("obj"), arg("name"), arg("value")}, call_method});
  kit::def(m, {"catch_ordinary", {arg("f")}, catch_ordinary});
  kit::def(m, {"while_handling", {arg("f"), arg("exc")}, while_handling});
  kit::def(m, {"log_line", {arg("logger"), arg("what")}, log_line});
  kit::def(m, {"under_lock", {arg("lock"), arg("f")}, under_lock});
  kit::def(m, {"global_value", {arg("name")}, global_value});
  kit::def(m, {"unpack", {arg("item")}, unpack});
  kit::def(m, {"block_get", {arg("q")}, block_get});
  kit::def(m, {"block_recv", {arg("sock")}, block_recv});
  kit::def(m, {"block_sleep", {arg("seconds")}, block_sleep});
  kit::def(m, {"call_repeatedly", {arg("f")}, call_repeatedly});
  kit::def(m, {"kept_name", {}, kept_name});
  kit::def(m, {"kept_entry", {arg("i")}, kept_entry});
  kit::def(m, {"kept_attr", {arg("obj"), arg("value"), arg("callee")}, kept_attr});
  kit::def(m, {"under_kept_lock", {arg("lock"), arg("f")}, under_kept_lock});

  kit::class_builder(m, "Probe")
      .doc("A plain class made with type().")
      .attr("FIRST", kit::str("one"))
      .attr("SECOND", kit::integer(2))
      .method({"describe", {arg("x")}, describe})
      .static_method({"twice", {arg("x")}, twice})
      .add();
  ref thread_base = kit::tuple({kit::getattr(kit::import("threading"), "Thread").get()});
  kit::class_builder(m, "Worker", std::move(thread_base))
      .method({"__init__", {arg("target")}, worker_init})
      .method({"run", {}, worker_run})
      .add();
}

}  // namespace

KIT_MODULE_STATE(_kit_probe, exec, 4, "Test-only module: exercises the kit layer from Python.")
