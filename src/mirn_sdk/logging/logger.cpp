/*
 * Hands out named Python loggers that share one console handler and, when it can be opened, one
 * rotating file handler. exec builds the handlers and keeps them as module globals next to the
 * current level and a dict of the loggers given out. get_logger configures a logger the first time
 * its name is asked for; set_log_level stores the new level for loggers still to come and then
 * walks the dict to change those already there. exception_traceback uses none of that state and
 * writes to whatever logger it is passed.
 */
#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

constexpr const char* kFormat = "%(asctime)s [%(levelname)s] %(name)s %(message)s";
constexpr long kFileBytes = 10L * 1024 * 1024;
// Rolled files kept beside the live one, so the log can take about 6 x 10 MiB = 60 MiB of disk.
constexpr int kFileCount = 5;

// Console output is for the chatty levels; warnings and worse go to the file.
bool console_wanted(PyObject* logging, long level) { return level < kit::to_ll(kit::getattr(logging, "WARNING")); }

// Only adds what is missing, so it can run again on a configured logger. It never takes a handler
// off; set_log_level does that for the console.
void attach(const kit::args& a, PyObject* logger) {
  ref console = a.global("_console");
  ref file = a.global("_file");
  ref handlers = kit::getattr(logger, "handlers");
  if (kit::truth(a.global("_console_on")) && !kit::contains(handlers, console))
    kit::call_method(logger, "addHandler", console);
  if (!file.is_none() && !kit::contains(handlers, file)) kit::call_method(logger, "addHandler", file);
}

KIT_BODY(get_logger, name_arg) {
  PyObject* name = name_arg.text();
  ref logging = a.global("logging");
  ref logger = kit::call_method(logging, "getLogger", name);
  ref known = a.global("_loggers");
  // Checked and recorded with no Python code in between, so one thread configures it.
  if (kit::dict_get(known, name)) return logger;
  kit::setitem(known, name, logger);
  // A logger first asked for after set_log_level("DEBUG") starts at DEBUG, as the level comes from
  // the global.
  kit::call_method(logger, "setLevel", a.global("_level"));
  attach(a, logger);
  return logger;
}
kit::fn_spec get_logger_def() {
  return {"get_logger", {arg("name")}, get_logger, "The named logger with the kit's handlers attached."};
}

KIT_BODY(set_log_level, level_arg) {
  PyObject* level_name = level_arg.text();
  ref upper = kit::call_method(level_name, "upper");
  static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  bool valid = false;
  for (const char* n : names)
    if (kit::equals(upper, n)) valid = true;
  // Tested before any global changes, so a bad name leaves the old level in force. It also keeps
  // the lookup below from fetching other upper-case attributes of logging, such as BASIC_FORMAT.
  if (!valid) {
    ref r = kit::repr_of(level_name);
    kit::raise_format(PyExc_ValueError, "Invalid log level %U: expected DEBUG, INFO, WARNING, ERROR or CRITICAL",
                      r.get());
  }
  ref logging = a.global("logging");
  ref level = kit::getattr(logging, kit::utf8(upper).c_str());
  kit::setitem(a.globals(), "_level", level);
  // DEBUG (10) and INFO (20) lie below WARNING (30) and keep the console; from WARNING up it is
  // taken off.
  bool console = console_wanted(logging, kit::to_ll(level));
  kit::setitem(a.globals(), "_console_on", kit::boolean(console));
  ref handler = a.global("_console");
  // A list copy, because the calls below run Python code, during which another thread may add a
  // logger, and a dict must not grow while it is walked.
  ref loggers = kit::call(reinterpret_cast<PyObject*>(&PyList_Type), kit::call_method(a.global("_loggers"), "values"));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(loggers.get()); ++i) {
    PyObject* logger = PyList_GET_ITEM(loggers.get(), i);
    kit::call_method(logger, "setLevel", level);
    if (console)
      attach(a, logger);
    else
      kit::call_method(logger, "removeHandler", handler);
  }
  return kit::none();
}
kit::fn_spec set_log_level_def() {
  return {"set_log_level",
          {arg("level")},
          set_log_level,
          "Sets the level of every kit logger.\n"
          "\n"
          "The level is DEBUG, INFO, WARNING, ERROR or CRITICAL, in any case."};
}

// Logs the exception being handled with its traceback; never raises.
KIT_BODY(exception_traceback, logger, exc) {
  try {
    ref tb = kit::getattr(exc, "__traceback__", Py_None);
    ref lines = kit::call_method(a.global("traceback"), "format_exception",
                                 reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc, tb);
    ref text = kit::call_method(kit::str(""), "join", lines);
    kit::error_line(logger, kit::call_method(text, "rstrip"));
  } catch (kit::error&) {
    // It runs inside the caller's own error handling, which must go on: a
    // logger that cannot write has nowhere else to report to.
    kit::ordinary_exception();
  }
  return kit::none();
}
kit::fn_spec exception_traceback_def() {
  return {"exception_traceback",
          {arg("logger"), arg("exc")},
          exception_traceback,
          "Logs an exception with its traceback at error level; raises nothing."};
}

// The file handler, or None when the log directory cannot be used: the node
// runs on without its log file, and says why on the console.
ref open_file_handler(PyObject* m) {
  try {
    ref os = kit::getattr(m, "os");
    ref dir = kit::getattr(m, "LOG_DIR");
    kit::call_method(os, "makedirs", dir, kw("exist_ok", true));
    ref path = kit::call_method(kit::getattr(os, "path"), "join", dir, "mirn_sdk.log");
    ref handlers = kit::import("logging.handlers");
    // The handler opens its file at once, so an unwritable directory fails here, inside the try,
    // and not at the first log line.
    return kit::call_method(handlers, "RotatingFileHandler", path, kw("maxBytes", kFileBytes),
                            kw("backupCount", kFileCount), kw("encoding", "utf-8"));
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    // Not get_logger, which needs _file, and that global is set only from this function's result.
    ref logger = kit::call_method(kit::getattr(m, "logging"), "getLogger", "mirn_sdk.logging");
    kit::warning(logger, kit::concat("Log file disabled: cannot use ", kit::getattr(m, "LOG_DIR"), " - ", e));
    return kit::none();
  }
}

void exec(PyObject* m) {
  ref logging = kit::import("logging");
  ref os = kit::import("os");
  kit::setattr(m, "logging", logging);
  kit::setattr(m, "os", os);
  kit::setattr(m, "traceback", kit::import("traceback"));
  ref tempdir = kit::call_method(kit::import("tempfile"), "gettempdir");
  ref fallback = kit::call_method(kit::getattr(os, "path"), "join", tempdir, "mirn_sdk");
  kit::setattr(m, "LOG_DIR", kit::env("MIRN_LOG_DIR", fallback));
  ref level = kit::getattr(logging, "INFO");
  kit::setattr(m, "_level", level);
  kit::setattr(m, "_console_on", kit::boolean(true));
  kit::setattr(m, "_loggers", kit::dict());

  ref formatter = kit::call_method(logging, "Formatter", kFormat);
  ref console = kit::call_method(logging, "StreamHandler");
  kit::call_method(console, "setFormatter", formatter);
  kit::setattr(m, "_console", console);
  // Comes after os, logging and LOG_DIR are set on the module, since the function reads all three
  // from there.
  ref file = open_file_handler(m);
  if (!file.is_none()) kit::call_method(file, "setFormatter", formatter);
  kit::setattr(m, "_file", file);

  kit::def(m, get_logger_def());
  kit::def(m, set_log_level_def());
  kit::def(m, exception_traceback_def());
}

}  // namespace

KIT_MODULE(logger, exec,
           "Named loggers with the kit's console and rotating-file handlers.\n"
           "\n"
           "And a process-wide level switch.")
