/*
 * Runs OpenCV's non-maximum suppression over Python lists of boxes and scores, for all boxes
 * together or class by class, and returns positions into the caller's lists. Both entry points
 * copy the lists, convert boxes and scores to single-precision values, build arrays for the
 * library and turn its result into plain integers. The per-class form converts everything once,
 * then calls the library once per class and maps each local position back. Boxes take a fast path
 * in C++ when all are plain numbers or simple arrays, and otherwise go through NumPy.
 */
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

// The dependencies, looked up once per call so that replaced modules take effect.
struct library {
  ref nms;      // cv2.dnn.NMSBoxes
  ref empty;    // np.empty
  ref float32;  // np.float32
  ref float64;  // np.float64
  ref array;    // np.array

  explicit library(const kit::args& a) {
    nms = kit::getattr(kit::getattr(a.global("cv2"), "dnn"), "NMSBoxes");
    ref np = a.global("np");
    empty = kit::getattr(np, "empty");
    float32 = kit::getattr(np, "float32");
    float64 = kit::getattr(np, "float64");
    array = kit::getattr(np, "array");
  }
};

// Up to this size an integer converts to double without loss. Beyond it the value may be rounded
// once to double and again to float, which can differ from a direct conversion.
constexpr double kExactIntLimit = 9007199254740992.0;  // 2**53

// A plain number as single precision; false where NumPy's own conversion must decide.
bool single(PyObject* v, double* out) {
  double d;
  // The exact type checks leave out subclasses, bool among them, whose own conversion may behave
  // differently.
  if (PyFloat_CheckExact(v)) {
    d = PyFloat_AS_DOUBLE(v);
  } else if (PyLong_CheckExact(v)) {
    d = PyLong_AsDouble(v);
    // -1.0 is both a legal value and PyLong_AsDouble's error mark, so the error state decides. The
    // overflow error is cleared because NumPy is tried next.
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (std::fabs(d) > kExactIntLimit) return false;
  } else {
    return false;
  }
  // A finite value outside float's range cannot be cast with a defined result, so it is left to
  // NumPy. Infinity and NaN pass.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return false;
  *out = static_cast<float>(d);
  return true;
}

// One box of four plain numbers, or a one-dimensional single or double array of four.
bool read_box(PyObject* box, double* out) {
  if (PyList_CheckExact(box) || PyTuple_CheckExact(box)) {
    if (PySequence_Fast_GET_SIZE(box) != 4) return false;
    PyObject** items = PySequence_Fast_ITEMS(box);
    // A box refused part-way leaves some numbers written to `out`; convert_boxes discards them.
    for (int k = 0; k < 4; ++k)
      if (!single(items[k], out + k)) return false;
    return true;
  }
  // With if_offered, an object without a suitable buffer gives an empty view instead of an
  // exception.
  kit::buffer view(box, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT, kit::if_offered);
  if (!view) return false;
  // The format must be exactly one character, so codes with a byte-order prefix such as ">d" are
  // refused instead of being misread.
  bool ok = view->ndim == 1 && view->shape[0] == 4 && view->format && view->format[1] == '\0';
  if (ok && view->format[0] == 'f') {
    float f[4];
    // Copying avoids assuming that the buffer is aligned for the element type.
    std::memcpy(f, view->buf, sizeof f);
    for (int k = 0; k < 4; ++k) out[k] = f[k];
  } else if (ok && view->format[0] == 'd') {
    double d[4];
    std::memcpy(d, view->buf, sizeof d);
    for (int k = 0; k < 4; ++k) {
      if (std::isfinite(d[k]) && std::fabs(d[k]) > FLT_MAX) ok = false;
      out[k] = static_cast<float>(d[k]);
    }
  } else {
    ok = false;
  }
  return ok;
}

// The boxes as the library takes them. Normally one (n, 4) array of doubles
// holding single-precision values, which the library reads fastest; boxes of
// any other form become one single-precision array each and the library
// judges them itself.
struct converted_boxes {
  // One of the two fields is in use: a non-empty `arrays` means the slow form, and `values` is
  // then cleared.
  std::vector<double> values;  // n rows of four
  ref arrays;                  // list of per-box float32 arrays, or empty
};

converted_boxes convert_boxes(const library& lib, PyObject* boxes) {
  const Py_ssize_t n = PyList_GET_SIZE(boxes);
  converted_boxes out;
  out.values.resize(static_cast<size_t>(n) * 4);
  bool plain = true;
  // Stops at the first box that is not plain, since one such box sends the whole list through
  // NumPy.
  for (Py_ssize_t i = 0; i < n && plain; ++i) plain = read_box(PyList_GET_ITEM(boxes, i), &out.values[i * 4]);
  if (plain) return out;
  out.values.clear();
  out.arrays = kit::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Raises whatever NumPy raises for a box it cannot convert; the number of coordinates is not
    // checked here.
    ref a = kit::call(lib.array, PyList_GET_ITEM(boxes, i), kw("dtype", lib.float32));
    PyList_SET_ITEM(out.arrays.get(), i, a.release());
  }
  return out;
}

// A new array of the given shape and type, filled from `src`.
ref filled_array(const library& lib, PyObject* dtype, ref shape, const void* src, size_t bytes) {
  ref a = kit::call(lib.empty, shape, kw("dtype", dtype));
  kit::buffer view(a, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
  // The copy below trusts `bytes`, so the array NumPy returned must have exactly that size.
  if (static_cast<size_t>(view.size()) != bytes) kit::raise(PyExc_SystemError, "unexpected array size");
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (bytes) std::memcpy(view.writable(), src, bytes);
  return a;
}

// The library's boxes for the given positions.
ref boxes_at(const library& lib, const converted_boxes& cb, const std::vector<Py_ssize_t>& pos) {
  // Order is preserved: item j of the result is box pos[j], which the per-class caller relies on
  // when mapping positions back.
  const Py_ssize_t k = static_cast<Py_ssize_t>(pos.size());
  if (cb.arrays) {
    ref l = kit::check(PyList_New(k));
    for (Py_ssize_t j = 0; j < k; ++j) {
      // borrow adds a reference and release hands it to the new list, so both lists own the array.
      PyList_SET_ITEM(l.get(), j, ref::borrow(PyList_GET_ITEM(cb.arrays.get(), pos[j])).release());
    }
    return l;
  }
  std::vector<double> rows(pos.size() * 4);
  // For positions 0 and 2 this copies values 0 to 3 and 8 to 11 into two adjacent rows.
  for (size_t j = 0; j < pos.size(); ++j) std::memcpy(&rows[j * 4], &cb.values[pos[j] * 4], 4 * sizeof(double));
  ref shape = kit::tuple({kit::integer(k).get(), kit::integer(4).get()});
  return filled_array(lib, lib.float64, std::move(shape), rows.data(), rows.size() * sizeof(double));
}

// float(score), rounded to single precision as the library takes it.
float score_value(PyObject* s) {
  if (PyFloat_CheckExact(s)) return static_cast<float>(PyFloat_AS_DOUBLE(s));
  // Goes through Python's float(), so objects with __float__ and numeric text are accepted.
  ref f = kit::check(PyNumber_Float(s));
  return static_cast<float>(PyFloat_AS_DOUBLE(f.get()));
}

ref scores_array(const library& lib, const std::vector<float>& values) {
  ref shape = kit::tuple({kit::integer(static_cast<long long>(values.size())).get()});
  return filled_array(lib, lib.float32, std::move(shape), values.data(), values.size() * sizeof(float));
}

// A shallow copy to work on: the conversions may run the caller's Python code,
// which must not pull items from under the loops.
ref snapshot(PyObject* list) { return kit::slice(list, 0, PyList_GET_SIZE(list)); }

// The library's result as a new list of plain integers, in its order.
ref positions(PyObject* result) {
  // OpenCV returns an empty tuple when no box is kept, and an array otherwise.
  if (PyTuple_Check(result)) return kit::list_of(result);
  if (kit::length(result) == 0) return kit::list();
  // Flattening makes a column of shape (n, 1) and a flat array of n positions come out alike.
  ref flat = kit::call_method(result, "flatten");
  return kit::call_method(flat, "tolist");
}

ref suppress(const library& lib, PyObject* boxes, PyObject* scores, const ref& score_threshold,
             const ref& iou_threshold) {
  ref result = kit::call(lib.nms, kw("bboxes", boxes), kw("scores", scores), kw("score_threshold", score_threshold),
                         kw("nms_threshold", iou_threshold));
  return positions(result);
}

KIT_BODY(non_max_suppression_cv, boxes_arg, scores_arg, score_threshold_arg, iou_threshold_arg) {
  // The thresholds are converted before the empty check, so a wrong type raises even when there
  // are no boxes.
  ref score_threshold = kit::floating(score_threshold_arg.real());
  ref iou_threshold = kit::floating(iou_threshold_arg.real());
  ref boxes = snapshot(boxes_arg.exact(&PyList_Type));
  ref scores = snapshot(scores_arg.exact(&PyList_Type));
  if (PyList_GET_SIZE(boxes.get()) == 0) return kit::list();
  // Comes after the empty check, so a call without boxes needs neither cv2 nor NumPy lookups.
  library lib(a);
  converted_boxes cb = convert_boxes(lib, boxes);
  // Sized by the score list, not the box list, so a difference in length reaches the library as it
  // is.
  std::vector<float> values(static_cast<size_t>(PyList_GET_SIZE(scores.get())));
  for (size_t i = 0; i < values.size(); ++i) values[i] = score_value(PyList_GET_ITEM(scores.get(), i));
  ref lib_boxes;
  if (cb.arrays) {
    lib_boxes = std::move(cb.arrays);
  } else {
    ref shape = kit::tuple({kit::integer(PyList_GET_SIZE(boxes.get())).get(), kit::integer(4).get()});
    lib_boxes = filled_array(lib, lib.float64, std::move(shape), cb.values.data(), cb.values.size() * sizeof(double));
  }
  return suppress(lib, lib_boxes, scores_array(lib, values), score_threshold, iou_threshold);
}
kit::fn_spec non_max_suppression_cv_def() {
  return {"non_max_suppression_cv",
          {arg("boxes"), arg("scores"), arg("score_threshold", 0.5), arg("iou_threshold", 0.5)},
          non_max_suppression_cv,
          "Positions of the boxes kept by non-maximum suppression over all boxes.",
          {{"boxes", "List[List[float]]"},
           {"scores", "List[float]"},
           {"score_threshold", "float"},
           {"iou_threshold", "float"},
           {"return", "List[int]"}}};
}

// Positions of each class, the classes in order of first appearance.
std::vector<std::vector<Py_ssize_t>> group_by_class(PyObject* class_ids) {
  // Maps a class id to its index in `groups`. Ids must be hashable and follow Python equality, so
  // 1 and 1.0 share a group while 1 and "1" do not.
  ref seen = kit::dict();
  std::vector<std::vector<Py_ssize_t>> groups;
  const Py_ssize_t n = PyList_GET_SIZE(class_ids);
  for (Py_ssize_t i = 0; i < n; ++i) {
    ref cid = ref::borrow(PyList_GET_ITEM(class_ids, i));
    ref g = kit::dict_get(seen, cid);
    size_t group;
    if (g) {
      group = static_cast<size_t>(kit::to_ll(g));
    } else {
      // The new index is the size before the append, so dictionary and vector stay in step. Ids
      // "car", 2, "car" give the groups [0, 2] and [1].
      group = groups.size();
      kit::setitem(seen, cid, kit::integer(static_cast<long long>(group)));
      groups.emplace_back();
    }
    groups[group].push_back(i);
  }
  return groups;
}

KIT_BODY(non_max_suppression_cv_per_class, boxes_arg, scores_arg, class_ids_arg, score_threshold_arg,
         iou_threshold_arg) {
  ref score_threshold = kit::floating(score_threshold_arg.real());
  ref iou_threshold = kit::floating(iou_threshold_arg.real());
  ref boxes = snapshot(boxes_arg.exact(&PyList_Type));
  ref scores = snapshot(scores_arg.exact(&PyList_Type));
  ref class_ids = snapshot(class_ids_arg.exact(&PyList_Type));
  const Py_ssize_t n = PyList_GET_SIZE(boxes.get());
  if (n == 0) return kit::list();
  // Boxes past the end of a shorter class list would otherwise vanish unnoticed.
  if (PyList_GET_SIZE(class_ids.get()) != n)
    kit::raise_format(PyExc_ValueError, "class_ids has %zd entries but boxes has %zd", PyList_GET_SIZE(class_ids.get()),
                      n);
  std::vector<std::vector<Py_ssize_t>> groups = group_by_class(class_ids);
  library lib(a);
  // Converted once for all classes; boxes_at then picks each class's rows.
  converted_boxes cb = convert_boxes(lib, boxes);
  std::vector<float> values(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A score list that is too short raises here; scores beyond the last box are ignored.
    if (i >= PyList_GET_SIZE(scores.get())) kit::raise(PyExc_IndexError, "list index out of range");
    values[i] = score_value(PyList_GET_ITEM(scores.get(), i));
  }

  ref kept = kit::list();
  std::vector<float> class_scores;
  for (const auto& pos : groups) {
    class_scores.clear();
    // Collected in the order of `pos`, the same order as boxes_at uses, so score and box match by
    // index.
    for (Py_ssize_t i : pos) class_scores.push_back(values[i]);
    ref local = suppress(lib, boxes_at(lib, cb, pos), scores_array(lib, class_scores), score_threshold, iou_threshold);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(local.get()); ++j) {
      auto at = static_cast<Py_ssize_t>(kit::to_ll(PyList_GET_ITEM(local.get(), j)));
      // `at` indexes a C++ vector next, which has no bounds check of its own.
      if (at < 0 || at >= static_cast<Py_ssize_t>(pos.size())) kit::raise(PyExc_IndexError, "list index out of range");
      // Positions from the library count within the class: for pos [1, 4] a local result of [1, 0]
      // adds 4, then 1. The final list is thus grouped by class and not sorted.
      kit::append(kept, kit::integer(pos[at]));
    }
  }
  return kept;
}
kit::fn_spec non_max_suppression_cv_per_class_def() {
  return {"non_max_suppression_cv_per_class",
          {arg("boxes"), arg("scores"), arg("class_ids"), arg("score_threshold", 0.5), arg("iou_threshold", 0.5)},
          non_max_suppression_cv_per_class,
          "Positions of the boxes kept by non-maximum suppression in each class.\n"
          "\n"
          "Boxes of different classes never suppress each other.",
          {{"boxes", "List[List[float]]"},
           {"scores", "List[float]"},
           {"class_ids", "List[Union[int, str]]"},
           {"score_threshold", "float"},
           {"iou_threshold", "float"},
           {"return", "List[int]"}}};
}

void exec(PyObject* m) {
  // The library struct reads "cv2" and "np" under these names. "List" and "Union" occur in the
  // annotation text.
  kit::setattr(m, "cv2", kit::import("cv2"));
  kit::setattr(m, "np", kit::import("numpy"));
  kit::setattr(m, "List", kit::import_from("typing", "List"));
  kit::setattr(m, "Union", kit::import_from("typing", "Union"));

  kit::def(m, non_max_suppression_cv_def());
  kit::def(m, non_max_suppression_cv_per_class_def());
}

}  // namespace

KIT_MODULE(plurn, exec,
           "Non-maximum suppression over a detector's boxes, through OpenCV.\n"
           "\n"
           "Over all boxes or within each class. Results are positions into the\n"
           "caller's lists.")
