/*
 * Logs where a process's Python memory grows and runs the garbage collector, through a class that
 * exec registers on the module. With debug on, construction starts tracemalloc and stores a first
 * snapshot; a later check takes a new one, logs its largest sites and its differences from the
 * stored baselines, then stores a copy as the next baseline. Settings and snapshots live as
 * ordinary Python attributes on the instance, and modules are looked up as module globals when a
 * method runs. Tracing must be on when a debug check takes its snapshot, so such checks belong
 * between construction and stop.
 */
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

constexpr const char* kLoggerName = "tracemalloc";
// Applies to each baseline separately and is independent of the instance's limit, which governs
// the top-sites listing.
constexpr long long kCompareLines = 10;

// Every report line goes through the instance's logger, looked up per line as
// `self.logger.info(...)` would.
void report(PyObject* self, const ref& line) { kit::info(kit::getattr(self, "logger"), line); }

// seq[start:stop] with the interpreter's slice rules; an empty ref stands for None.
ref slice(PyObject* seq, PyObject* start, PyObject* stop) {
  // PySlice_New takes a null pointer as None, so a null start with a stop of 10 gives the first
  // ten items, or fewer when the sequence is shorter.
  ref s = kit::check(PySlice_New(start, stop, nullptr));
  return kit::getitem(seq, s);
}

// sum(entry.size for entry in entries)
ref size_sum(PyObject* entries) {
  // The sum stays a Python integer, so it cannot overflow, and an empty sequence gives 0.
  ref total = kit::integer(0);
  for (kit::iterator it(entries); ref entry = it.next();) total = kit::add(total, kit::getattr(entry, "size"));
  return total;
}

// format(size / 1024, pattern), e.g. ".2f"
ref kib(PyObject* size, const char* pattern) {
  // True division gives a float even for two integers: 1536 bytes become 1.5, which ".2f" prints
  // as 1.50.
  ref value = kit::check(PyNumber_TrueDivide(size, kit::integer(1024)));
  return kit::check(PyObject_Format(value, kit::str(pattern)));
}

KIT_BODY(init, self, limit_arg, logger_arg, debug_arg) {
  // Both arguments are converted before self is touched, so a bad limit raises with the instance
  // unchanged.
  ref limit = limit_arg.integer();
  bool debug = debug_arg.truth();

  // This __init__ replaces the inherited one, so Thread's own must be called explicitly or the
  // Thread part of the object would have no state.
  kit::call_method(kit::getattr(a.global("threading"), "Thread"), "__init__", self);
  ref logger = logger_arg.is_none() ? kit::call(a.global("get_logger"), kLoggerName) : ref::borrow(logger_arg);
  kit::setattr(self, "logger", logger);
  kit::setattr(self, "debug", kit::boolean(debug));
  kit::setattr(self, "_limit", limit);
  // None marks a baseline as not set, which is what compare_with tests. Both attributes are
  // created with debug off too, so they can be read in either mode.
  kit::setattr(self, "_first_tm_snapshot", Py_None);
  kit::setattr(self, "_last_tm_snapshot", Py_None);

  if (kit::truth(kit::getattr(self, "debug"))) {
    ref tracemalloc = a.global("tracemalloc");
    // take_snapshot raises RuntimeError unless tracing is on, so start has to come first. Blocks
    // allocated before tracing began are absent from the reports.
    kit::call_method(tracemalloc, "start");
    kit::setattr(self, "_first_tm_snapshot", kit::call_method(tracemalloc, "take_snapshot"));
  }
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("limit", 10), arg("logger", Py_None), arg("debug", false)},
          init,
          nullptr,
          {{"limit", "int"}, {"logger", "Optional[logging.Logger]"}, {"debug", "bool"}}};
}

// One line per listed site, followed by its source line when one can be read.
void report_site(PyObject* self, PyObject* linecache, long long number, PyObject* entry) {
  // With the "lineno" grouping a traceback holds a single frame, so index 0 is the allocation site
  // itself.
  ref frame = kit::getitem(kit::getattr(entry, "traceback"), kit::integer(0));
  ref filename = kit::getattr(frame, "filename");
  ref lineno = kit::getattr(frame, "lineno");
  report(self, kit::concat("leak.tm -  #", kit::integer(number), ": ", filename, ":", lineno, ": ",
                           kib(kit::getattr(entry, "size"), ".2f"), "KiB"));
  // getline returns an empty string when the file or line cannot be read. Grouping by "filename"
  // sets the line number to 0, which has the same effect, so the second report line is left out.
  ref line = kit::call_method(kit::call_method(linecache, "getline", filename, lineno), "strip");
  if (kit::truth(line)) report(self, kit::concat("leak.tm - \t", line));
}

KIT_BODY(display_top_trace_scripts, self, snapshot, key_type_arg) {
  PyObject* key_type = key_type_arg.text();

  ref tracemalloc = a.global("tracemalloc");
  ref filter = kit::getattr(tracemalloc, "Filter");
  // The False makes both filters exclusive: matching traces are dropped and the rest kept.
  // filter_traces returns a new snapshot, so the caller's stays complete for the later comparison.
  ref frozen = kit::call(filter, false, "<frozen importlib._bootstrap>");
  ref unknown = kit::call(filter, false, "<unknown>");
  ref filtered = kit::call_method(snapshot, "filter_traces", kit::tuple({frozen.get(), unknown.get()}));
  // The statistics come sorted from largest to smallest, which is why a prefix of the list is the
  // top list.
  ref top_stats = kit::call_method(filtered, "statistics", key_type);

  ref limit = kit::getattr(self, "_limit");
  report(self, kit::concat("leak.tm - Top ", limit, " lines"));
  ref linecache = a.global("linecache");
  long long number = 0;
  // This slice and the one for the rest cut at the same limit, so an entry falls in exactly one of
  // them: 25 entries with a limit of 10 give 10 listed sites and "15 other".
  for (kit::iterator it(slice(top_stats, nullptr, limit)); ref entry = it.next();)
    report_site(self, linecache, ++number, entry);

  ref other = slice(top_stats, limit, nullptr);
  if (kit::truth(other))
    report(self, kit::concat("leak.tm -  ", kit::integer(kit::length(other)), " other: ", kib(size_sum(other), ".1f"),
                             " KiB"));
  // The total covers the whole filtered list, listed sites and the rest together.
  report(self, kit::concat("leak.tm -  Total allocated size: ", kib(size_sum(top_stats), ".1f"), " KiB"));
  return kit::none();
}
kit::fn_spec display_top_trace_scripts_def() {
  return {"display_top_trace_scripts",
          {arg("snapshot"), arg("key_type", "lineno")},
          display_top_trace_scripts,
          "Logs the largest allocation sites of a snapshot.\n"
          "\n"
          "Then the size of the rest and the total, leaving out the import\n"
          "machinery and traces of unknown origin.",
          {{"snapshot", "tracemalloc.Snapshot"}, {"key_type", "str"}, {"return", "None"}}};
}

// The ten largest differences against one baseline, under a header; nothing
// when the baseline is not set.
void compare_with(PyObject* self, PyObject* current, const char* attr, const char* prefix) {
  ref baseline = kit::getattr(self, attr);
  if (baseline.is_none()) return;
  report(self, kit::concat(prefix, "======================="));
  // compare_to sorts by the absolute change in size, so a large shrinkage can rank above a small
  // growth. Neither snapshot is filtered here, so import machinery can appear.
  ref diffs = kit::call_method(current, "compare_to", baseline, "lineno");
  for (kit::iterator it(slice(diffs, nullptr, kit::integer(kCompareLines))); ref entry = it.next();)
    report(self, kit::concat(prefix, entry));
}

KIT_BODY(compare_snapshots, self, cur_tm_snapshot) {
  compare_with(self, cur_tm_snapshot, "_first_tm_snapshot", "leak.tm - compare with first: ");
  // On the first check after construction this baseline is still None, so the comparison with the
  // first snapshot stands alone.
  compare_with(self, cur_tm_snapshot, "_last_tm_snapshot", "leak.tm - compare with last: ");
  return kit::none();
}
kit::fn_spec compare_snapshots_def() {
  return {"compare_snapshots",
          {arg("cur_tm_snapshot")},
          compare_snapshots,
          "Logs the ten largest differences against the baselines.\n"
          "\n"
          "First against the first baseline, then against the last one, for each\n"
          "that is set.",
          {{"cur_tm_snapshot", "tracemalloc.Snapshot"}, {"return", "None"}}};
}

KIT_BODY(tracemalloc_check, self) {
  ref gc = a.global("gc");
  if (!kit::truth(kit::getattr(self, "debug"))) {
    kit::call_method(gc, "collect");
    return kit::boolean(true);
  }

  ref tracemalloc = a.global("tracemalloc");
  // The listing, the comparisons and the next baseline share this one snapshot and so describe the
  // same moment. It is taken before the collection below, so unreachable cycles still waiting to
  // be collected count in it.
  ref current = kit::call_method(tracemalloc, "take_snapshot");
  // Called through the instance, so an override in a subclass takes effect; key_type keeps its
  // "lineno" default.
  kit::call_method(self, "display_top_trace_scripts", kw("snapshot", current));
  auto [traced, peak] = kit::unpack<2>(kit::call_method(tracemalloc, "get_traced_memory"));
  report(self, kit::concat("leak.tm - get_traced_memory: ", traced, ", ", peak));
  // Compared before the baseline moves on, so the growth shown is since the previous check.
  kit::call_method(self, "compare_snapshots", kw("cur_tm_snapshot", current));
  kit::setattr(self, "_last_tm_snapshot", kit::call_method(a.global("copy"), "copy", current));

  report(self, kit::concat("leak.gc - get_count (before): ", kit::call_method(gc, "get_count")));
  // collect returns the number of unreachable objects it found; the counts logged on either side
  // show the collector's counters before and after.
  report(self, kit::concat("leak.gc - collect: ", kit::call_method(gc, "collect")));
  report(self, kit::concat("leak.gc - get_count (after): ", kit::call_method(gc, "get_count")));
  return kit::boolean(true);
}
kit::fn_spec tracemalloc_check_def() {
  return {"tracemalloc_check",
          {},
          tracemalloc_check,
          "One diagnostic pass; always returns True.\n"
          "\n"
          "With debug off it is only a full garbage collection.",
          {{"return", "bool"}}};
}

KIT_BODY(stop, self) {
  // Tracing is process-wide: this ends it for every user, whoever started it.
  if (kit::truth(kit::getattr(self, "debug"))) kit::call_method(a.global("tracemalloc"), "stop");
  return kit::none();
}
kit::fn_spec stop_def() {
  return {"stop", {}, stop, "With debug on, stops the allocation tracer for the whole process.", {{"return", "None"}}};
}

void exec(PyObject* m) {
  // The methods fetch these modules by name on each call, so the names set here must match the
  // strings given to a.global. "logging" and "Optional" appear in the annotation text of __init__
  // instead.
  kit::setattr(m, "copy", kit::import("copy"));
  kit::setattr(m, "gc", kit::import("gc"));
  kit::setattr(m, "linecache", kit::import("linecache"));
  kit::setattr(m, "logging", kit::import("logging"));
  kit::setattr(m, "threading", kit::import("threading"));
  kit::setattr(m, "tracemalloc", kit::import("tracemalloc"));
  kit::setattr(m, "Optional", kit::import_from("typing", "Optional"));
  kit::setattr(m, "get_logger", kit::import_from("mirn_sdk.logging", "get_logger"));

  // Reads "threading" back from the module, so it has to follow the assignments above.
  ref thread_base = kit::tuple({kit::getattr(kit::getattr(m, "threading"), "Thread").get()});
  kit::class_builder(m, "FlanxManager", std::move(thread_base))
      .doc(
          "Memory-leak and garbage-collector diagnostics for a long-running node: call tracemalloc_check() "
          "periodically and stop() at shutdown. A plain object on the caller's thread; it is never started.")
      .method(init_def())
      .method(display_top_trace_scripts_def())
      .method(compare_snapshots_def())
      .method(tracemalloc_check_def())
      .method(stop_def())
      .add();
}

}  // namespace

KIT_MODULE(flanx, exec,
           "Memory and garbage-collector diagnostics for long-running nodes.\n"
           "\n"
           "Allocation snapshots, the top allocation sites, their growth and the\n"
           "collector's counts, logged as \"leak.tm - \" and \"leak.gc - \" lines.\n"
           "With debug on a check traces allocations and logs the top allocation\n"
           "sites and their growth since the first and the previous check; every\n"
           "check runs a full collection, and with debug off that is all it does.")
