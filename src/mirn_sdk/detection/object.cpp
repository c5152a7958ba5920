/*
 * Defines the Python class Detection, a box with score, label, class and regions, and two filters
 * over lists of such records. The constructor takes either keywords or a mapping, brings both to
 * the same set of optional values, and stores checked copies as ordinary attributes. The
 * conversion methods read the box back from the attribute and check it again, since Python code
 * may have assigned to it. The overlap filter scales the boxes, hands them with scores and class
 * ids to the plurn module, and turns the positions it returns back into records.
 */
#include <cmath>
#include <string>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kwonly;
using kit::ref;

// `n` real numbers from a sequence (a list, a tuple or an array).
void numbers(PyObject* seq, double* out, Py_ssize_t n, const char* what) {
  // A string is a sequence too, so it is excluded by name; otherwise it would fail later with a
  // less direct message.
  if (!PySequence_Check(seq) || PyUnicode_Check(seq))
    kit::raise_format(PyExc_TypeError, "%s must be a sequence of %zd numbers, got %.200s", what, n,
                      Py_TYPE(seq)->tp_name);
  // A tuple, so that a number's own conversion cannot change the items under the loop.
  ref items = kit::tuple_of(seq);
  if (PyTuple_GET_SIZE(items.get()) != n)
    kit::raise_format(PyExc_ValueError, "%s must hold %zd numbers, got %zd", what, n, PyTuple_GET_SIZE(items.get()));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyTuple_GET_ITEM(items.get(), i);
    // PyNumber_Check accepts complex numbers, which have no real value to store, so they are
    // refused separately. Numeric text such as "5" is refused rather than parsed.
    if (!PyNumber_Check(v) || PyComplex_Check(v))
      kit::raise_format(PyExc_TypeError, "%s must hold %zd numbers, got %.200s", what, n, Py_TYPE(v)->tp_name);
    // A failure part-way leaves the earlier numbers written, so `out` should be a local array that
    // is dropped when the exception passes.
    out[i] = kit::to_double(v);
  }
}

ref float_list(const double* v, size_t n) {
  ref l = kit::check(PyList_New(static_cast<Py_ssize_t>(n)));
  // PyList_SET_ITEM takes over the reference, hence release(). The list is new on each call, so
  // records do not share a box.
  for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), kit::floating(v[i]).release());
  return l;
}

// Nothing gives an empty list, a list a copy of it, any other value a list of that one value.
ref region_list(PyObject* v) {
  if (!v || v == Py_None) return kit::list();
  if (PyList_Check(v)) return kit::slice(v, 0, PyList_GET_SIZE(v));
  // A tuple counts as one value: (1, 2) becomes [(1, 2)], while the list [1, 2] stays two regions.
  return kit::list({v});
}

// fmax and fmin ignore a NaN operand, so NaN comes out as 0.
double clip01(double v) { return std::fmin(std::fmax(v, 0.0), 1.0); }

// Clips both ends of one side into the frame; an untouched side keeps its exact length.
void clamp_side(double* start, double* length) {
  // Start -0.1 with length 0.5 ends at 0.4 and becomes start 0, length 0.4. Start 1.2 with length
  // 0.3 lies wholly outside and becomes start 1, length 0.
  double end = *start + *length;
  double s = clip01(*start), e = clip01(end);
  // Recomputing the length as end minus start can change its last digits: 0.1 + 0.2 - 0.1 is
  // 0.20000000000000004 in doubles, not 0.2. Returning early avoids that for a side within the
  // frame.
  if (s == *start && e == end) return;
  *start = s;
  *length = std::fmax(e - s, 0.0);
}

// A pixel box normalised to a frame of the given size and clamped to it.
void normalise(double* box, PyObject* frame_sz) {
  double size[2];
  numbers(frame_sz, size, 2, "frame_sz");
  // Written as a negated "greater than" so that NaN is refused as well as zero and negative sizes.
  // An infinite size would turn finite coordinates into 0.
  if (!(size[0] > 0 && size[1] > 0) || !std::isfinite(size[0]) || !std::isfinite(size[1]))
    kit::raise_format(PyExc_ValueError, "frame_sz must be a positive width and height, got %R", frame_sz);
  // Left and width are divided by the frame's width, top and height by its height: [100, 50, 200,
  // 100] in a 400 by 200 frame becomes [0.25, 0.25, 0.5, 0.5].
  box[0] /= size[0];
  box[2] /= size[0];
  box[1] /= size[1];
  box[3] /= size[1];
  clamp_side(&box[0], &box[2]);
  clamp_side(&box[1], &box[3]);
}

ref key_text(PyObject* key_holder, const char* name) { return kit::getattr(key_holder, name); }

// A field of `det`, or empty when it is absent or None.
ref det_field(PyObject* det, PyObject* key) {
  // An empty ref means "not given", the same convention as given() uses for keywords, so the
  // constructor can treat both sources alike.
  ref v = kit::dict_get(det, key);
  return v && !v.is_none() ? std::move(v) : ref();
}

ref given(PyObject* v) { return v == Py_None ? ref() : ref::borrow(v); }

KIT_BODY(init, self, tlwh_arg, score_arg, label_arg, class_id_arg, roi_id_arg, roi_name_arg, frame_sz, det_arg) {
  PyObject* det = det_arg.exact_or_none(&PyDict_Type);
  ref key = a.global("KEY");
  // From here on a test such as `if (score)` asks whether a value was given, not whether it is
  // true: a score of 0.0 or an empty label still counts as given.
  ref tlwh = given(tlwh_arg), score = given(score_arg), label = given(label_arg), class_id = given(class_id_arg);
  ref roi_id = given(roi_id_arg), roi_name = given(roi_name_arg);
  std::string from = "";
  if (det != Py_None) {
    // roi_id, roi_name and frame_sz are not part of this conflict and may accompany det.
    if (tlwh || score || label || class_id)
      kit::raise(PyExc_TypeError, "Detection takes tlwh, score, label and class_id either from det or as keywords");
    // Prefixes the field names in error messages, so a bad score from the mapping is reported as
    // "det score".
    from = "det ";
    tlwh = det_field(det, key_text(key, "TLWH"));
    if (!tlwh) {
      // The Python exception is set by hand with the key itself as its argument; the throw then
      // only unwinds the C++ frames. A box stored as None counts as missing too.
      PyErr_SetObject(PyExc_KeyError, key_text(key, "TLWH"));
      throw kit::error{};
    }
    score = det_field(det, key_text(key, "SCORE"));
    label = det_field(det, key_text(key, "LABEL"));
    class_id = det_field(det, key_text(key, "CLASS_ID"));
    // An explicit keyword wins over the mapping, which only fills the gap.
    if (!roi_id) roi_id = det_field(det, key_text(key, "ROI_ID"));
    if (!roi_name) roi_name = det_field(det, key_text(key, "ROI_NAME"));
  } else if (!tlwh) {
    kit::raise(PyExc_TypeError, "Detection needs a tlwh box or a det mapping");
  }

  double box[4];
  // The box is read and normalised in a local array before the first setattr, so a bad box or
  // frame size leaves self untouched.
  numbers(tlwh, box, 4, "tlwh");
  // Without frame_sz the numbers are stored as given, neither scaled nor clamped.
  if (!frame_sz.is_none()) normalise(box, frame_sz);
  kit::setattr(self, "tlwh", float_list(box, 4));
  kit::setattr(self, "score",
               score ? kit::floating(kit::expect_real(score, (from + "score").c_str())) : kit::floating(0.0));
  kit::setattr(self, "label", label ? kit::expect_text(label, (from + "label").c_str()) : kit::str("").get());
  // -1 stands for an unknown class id, as 0 can be a real class.
  kit::setattr(self, "class_id", class_id ? kit::expect_int(class_id, (from + "class_id").c_str()) : kit::integer(-1));
  // region_list copies, so later changes to the caller's list do not reach the record.
  kit::setattr(self, "roi_id", region_list(roi_id));
  kit::setattr(self, "roi_name", region_list(roi_name));
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("tlwh", Py_None), arg("score", Py_None), arg("label", Py_None), arg("class_id", Py_None),
           arg("roi_id", Py_None), arg("roi_name", Py_None), arg("frame_sz", Py_None), arg("det", Py_None)},
          init};
}

void read_tlwh(PyObject* record, double* box) { numbers(kit::getattr(record, "tlwh"), box, 4, "tlwh"); }

KIT_BODY(to_tlbr, self) {
  double b[4];
  read_tlwh(self, b);
  // [0.25, 0.25, 0.5, 0.5] gives [0.25, 0.25, 0.75, 0.75].
  const double out[4] = {b[0], b[1], b[0] + b[2], b[1] + b[3]};
  return float_list(out, 4);
}
kit::fn_spec to_tlbr_def() { return {"to_tlbr", {}, to_tlbr, "The box as [left, top, right, bottom]."}; }

// A box of zero height has an infinite (or undefined) aspect, not an error.
KIT_BODY(to_xyah, self) {
  double b[4];
  read_tlwh(self, b);
  // The aspect is a ratio of stored units. For a normalised box it equals the pixel aspect only in
  // a square frame: 0.5 by 0.5 gives 1.0, though in a 400 by 200 frame that box is 200 by 100
  // pixels.
  const double out[4] = {b[0] + b[2] / 2, b[1] + b[3] / 2, b[2] / b[3], b[3]};
  return float_list(out, 4);
}
kit::fn_spec to_xyah_def() {
  return {"to_xyah", {}, to_xyah, "The box as [centre x, centre y, width / height, height]."};
}

KIT_BODY(to_dict, self) {
  ref key = a.global("KEY");
  double box[4];
  read_tlwh(self, box);
  ref d = kit::dict();
  kit::setitem(d, key_text(key, "CLASS_ID"), kit::getattr(self, "class_id"));
  kit::setitem(d, key_text(key, "LABEL"), kit::getattr(self, "label"));
  // Uses Python's own rounding, so 0.876 becomes 0.88. The keys are those the constructor reads,
  // so the mapping can be passed back as det, but the score then keeps two places.
  kit::setitem(d, key_text(key, "SCORE"), kit::call_method(kit::getattr(self, "score"), "__round__", 2));
  kit::setitem(d, key_text(key, "ROI_ID"), region_list(kit::getattr(self, "roi_id")));
  kit::setitem(d, key_text(key, "ROI_NAME"), region_list(kit::getattr(self, "roi_name")));
  kit::setitem(d, key_text(key, "TLWH"), float_list(box, 4));
  return d;
}
kit::fn_spec to_dict_def() {
  return {"to_dict",
          {},
          to_dict,
          "The record as a mapping under the KEY constants.\n"
          "\n"
          "The score is rounded to two places."};
}

KIT_BODY(repr, self_arg) {
  PyObject* self = self_arg;
  auto field = [self](const char* name) { return kit::repr_of(kit::getattr(self, name)); };
  return kit::concat("Detection(tlwh=", field("tlwh"), ", score=", field("score"), ", label=", field("label"),
                     ", class_id=", field("class_id"), ", roi_id=", field("roi_id"), ", roi_name=", field("roi_name"),
                     ")");
}
kit::fn_spec repr_def() { return {"__repr__", {}, repr}; }

KIT_BODY(filter_labels, detections_arg, labels_to_detect_arg) {
  PyObject* detections = detections_arg.exact(&PyList_Type);
  PyObject* labels = labels_to_detect_arg.exact_or_none(&PyList_Type);
  const Py_ssize_t n = PyList_GET_SIZE(detections);
  // A copy even when nothing is filtered, so the caller can change the result without touching its
  // input. The records themselves are shared.
  if (labels == Py_None || PyList_GET_SIZE(labels) == 0) return kit::slice(detections, 0, n);
  ref kept = kit::list();
  // Reading a label and comparing it can run Python code that changes the list, so the size is
  // read again on each pass and the record is held by its own reference.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(detections); ++i) {
    ref record = ref::borrow(PyList_GET_ITEM(detections, i));
    if (kit::contains(labels, kit::getattr(record, "label"))) kit::append(kept, record);
  }
  return kept;
}
kit::fn_spec filter_labels_def() {
  return {"filter_labels",
          {arg("detections"), kwonly("labels_to_detect", Py_None)},
          filter_labels,
          "The records whose label is one of labels_to_detect.\n"
          "\n"
          "All of them when it is None or empty."};
}

// Suppression within each class, through the kit's own per-class suppression;
// the kept records stay in their input order.
KIT_BODY(filter_iou_threshold, detections_arg, score_threshold_arg, iou_threshold_arg, img_sz) {
  PyObject* detections = detections_arg.exact(&PyList_Type);
  double score_threshold = score_threshold_arg.real();
  double iou_threshold = iou_threshold_arg.real();
  // Scale 1 leaves the boxes as they are when img_sz is absent; otherwise normalised coordinates
  // are multiplied up to pixels.
  double scale[2] = {1.0, 1.0};
  if (!img_sz.is_none()) {
    numbers(img_sz, scale, 2, "img_sz");
    if (!(scale[0] > 0 && scale[1] > 0) || !std::isfinite(scale[0]) || !std::isfinite(scale[1]))
      kit::raise_format(PyExc_ValueError, "img_sz must be a positive width and height, got %R", img_sz.get());
  }
  // Works on a copy: reading attributes below may run Python code, and the positions returned must
  // still refer to the same records.
  ref records = kit::slice(detections, 0, PyList_GET_SIZE(detections));
  const Py_ssize_t n = PyList_GET_SIZE(records.get());
  if (n == 0) return kit::list();

  ref boxes = kit::check(PyList_New(n));
  ref scores = kit::check(PyList_New(n));
  ref class_ids = kit::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* record = PyList_GET_ITEM(records.get(), i);
    double b[4];
    read_tlwh(record, b);
    // With img_sz (400, 200), [0.25, 0.25, 0.5, 0.5] becomes [100, 50, 200, 100]. Only these
    // temporary boxes are scaled, not the records.
    const double pixels[4] = {b[0] * scale[0], b[1] * scale[1], b[2] * scale[0], b[3] * scale[1]};
    PyList_SET_ITEM(boxes.get(), i, float_list(pixels, 4).release());
    PyList_SET_ITEM(scores.get(), i, kit::getattr(record, "score").release());
    PyList_SET_ITEM(class_ids.get(), i, kit::getattr(record, "class_id").release());
  }
  ref suppress = kit::getattr(a.global("plurn"), "non_max_suppression_cv_per_class");
  ref kept = kit::call(suppress, boxes, scores, class_ids, score_threshold, iou_threshold);
  // The positions arrive grouped by class, so sorting is what restores input order: for class ids
  // 7, 3, 7 with all kept, [0, 2, 1] becomes [0, 1, 2].
  kit::check(PyList_Sort(kept));
  ref out = kit::list();
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(kept.get()); ++j) {
    auto at = static_cast<Py_ssize_t>(kit::to_ll(PyList_GET_ITEM(kept.get(), j)));
    // PyList_GET_ITEM does no bounds check, and the function that supplied the position can be
    // replaced from Python.
    if (at < 0 || at >= n) kit::raise(PyExc_IndexError, "list index out of range");
    kit::append(out, PyList_GET_ITEM(records.get(), at));
  }
  return out;
}
kit::fn_spec filter_iou_threshold_def() {
  return {"filter_iou_threshold",
          {arg("detections"), kwonly("score_threshold", 0.5), kwonly("iou_threshold", 0.5), kwonly("img_sz", Py_None)},
          filter_iou_threshold,
          "The records that pass score_threshold and survive suppression.\n"
          "\n"
          "Non-maximum suppression runs within each class; the records keep their\n"
          "input order."};
}

void exec(PyObject* m) {
  // The methods look up "KEY" and "plurn" under these names at call time.
  kit::setattr(m, "KEY", kit::import_from("mirn_sdk.constants", "KEY"));
  kit::setattr(m, "plurn", kit::import("mirn_sdk.detection.plurn"));

  kit::class_builder(m, "Detection")
      .doc(
          "One detected object: its box [left, top, width, height] normalised to the frame, score, label, class "
          "id and the ids and names of the regions that hold it.")
      .method(init_def())
      .method(to_tlbr_def())
      .method(to_xyah_def())
      .method(to_dict_def())
      .method(repr_def())
      .add();

  kit::def(m, filter_labels_def());
  kit::def(m, filter_iou_threshold_def());
}

}  // namespace

KIT_MODULE(object, exec,
           "The detection record that node programs pass around.\n"
           "\n"
           "A box normalised to the frame, its score, label and class, and the\n"
           "regions that hold it; with filters over lists of records by label and by\n"
           "overlap.")
