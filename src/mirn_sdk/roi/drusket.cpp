// Polygon regions of interest: keeps the detections and tracks of a frame whose
// anchor point lies strictly inside an include region and not inside that
// region's overlap with an exclude region, and tags each kept item with the ids
// and labels of all its include regions.
#include <tuple>
#include <utility>

#include "kit/kit.hpp"

namespace {

using kit::arg;
using kit::kw;
using kit::ref;

struct state {
  kit::slot info, tlwh, get, rect, contains, copy, one;
};

constexpr const char* kPolygonKey = "shapely_polygon";

// The next item of an iterator; empty at the end.
ref next(PyObject* it) {
  ref item = ref::steal(PyIter_Next(it));
  if (!item && PyErr_Occurred()) kit::raise();
  return item;
}

ref iterate(PyObject* o) { return kit::check(PyObject_GetIter(o)); }

void append(PyObject* list, PyObject* item) { kit::check(PyList_Append(list, item)); }

// The interpreter's id() of an object.
ref identity(PyObject* o) { return kit::check(PyLong_FromVoidPtr(o)); }

ref roi_key(const kit::args& a, const char* name) { return kit::getattr(a.global("RoiData"), name); }

// Shapely 1.8 cannot build a polygon from an empty array; an empty polygon is what that means.
ref polygon_of(PyObject* polygon_cls, PyObject* points) {
  if (kit::length(points) == 0) return kit::call(polygon_cls);
  return kit::call(polygon_cls, points);
}

// Every record gets its points as 32-bit floats and its polygon.
void convert(const kit::args& a, PyObject* rois) {
  ref points_key = roi_key(a, "POINTS_KEY");
  ref it = iterate(rois);
  while (ref roi = next(it)) {
    ref np = a.global("np");
    ref points = kit::getitem(roi, points_key);
    kit::setitem(roi, points_key, kit::call(kit::getattr(np, "array"), points, kw("dtype", kit::getattr(np, "float32"))));
    kit::setitem(roi, kPolygonKey, polygon_of(a.global("Polygon"), kit::getitem(roi, points_key)));
  }
}

ref excludes_of(const kit::args& a, PyObject* rois) {
  ref include_key = roi_key(a, "INCLUDE_KEY");
  ref out = kit::list();
  ref it = iterate(rois);
  while (ref roi = next(it))
    if (!kit::truth(kit::getitem(roi, include_key))) append(out, roi);
  return out;
}

// The non-empty intersections of one include polygon with every exclude polygon, touching outlines included.
ref pieces_of(PyObject* roi, PyObject* excludes) {
  ref polygon = kit::getitem(roi, kPolygonKey);
  ref pieces = kit::list();
  ref it = iterate(excludes);
  while (ref exclude = next(it)) {
    ref piece = kit::call_method(polygon, "intersection", kit::getitem(exclude, kPolygonKey));
    if (!kit::truth(kit::getattr(piece, "is_empty"))) append(pieces, piece);
  }
  return pieces;
}

ref init(kit::args& a) {
  auto [self, polygons, frame_sz] = a.bind<3>();
  kit::setattr(self, "polygons", Py_None);
  if (polygons.truth()) kit::setattr(self, "polygons", kit::call_method(a.global("copy"), "deepcopy", polygons.get()));
  kit::setattr(self, "rois", polygons);
  if (!frame_sz.truth()) {
    kit::setattr(self, "frame_sz", kit::list({kit::floating(1.0), kit::floating(1.0)}));
  } else {
    ref width = kit::check(PyNumber_Float(kit::getitem(frame_sz, kit::integer(0))));
    ref height = kit::check(PyNumber_Float(kit::getitem(frame_sz, kit::integer(1))));
    kit::setattr(self, "frame_sz", kit::list({width, height}));
  }
  ref included = kit::list();
  kit::setattr(self, "_included_rois", included);
  kit::setattr(self, "_empty_polygon", Py_None);
  ref intersections = kit::dict();
  kit::setattr(self, "_exclusion_intersections", intersections);
  if (!polygons.truth()) return kit::none();

  convert(a, polygons);
  ref excludes = excludes_of(a, polygons);
  ref points_key = roi_key(a, "POINTS_KEY");
  ref include_key = roi_key(a, "INCLUDE_KEY");
  ref it = iterate(polygons);
  while (ref roi = next(it)) {
    if (kit::length(kit::getitem(roi, points_key)) == 0) {
      kit::setattr(self, "_empty_polygon", roi);
      continue;
    }
    if (!kit::truth(kit::getitem(roi, include_key))) continue;
    append(included, roi);
    kit::setitem(intersections, identity(roi), pieces_of(roi, excludes));
  }
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__", {arg("polygons", Py_None), arg("frame_sz", Py_None)}, init,
          "Prepares the regions: converts each record's points to 32-bit floats and adds its polygon under "
          "\"shapely_polygon\" (in the caller's records), and computes each include polygon's overlaps with "
          "the exclude polygons."};
}

ref is_point_excluded_for_polygon(kit::args& a) {
  auto [self, point_shapely, polygon] = a.bind<3>();
  ref intersections = kit::getattr(self, "_exclusion_intersections");
  ref pieces = kit::call_method(intersections, "get", identity(polygon), kit::list());
  ref it = iterate(pieces);
  while (ref piece = next(it))
    if (kit::truth(kit::call_method(piece, a.state<state>().contains, point_shapely))) return kit::boolean(true);
  return kit::boolean(false);
}
kit::fn_spec is_point_excluded_for_polygon_def() {
  return {"_is_point_excluded_for_polygon", {arg("point_shapely"), arg("polygon")}, is_point_excluded_for_polygon,
          "True when one of the include record's overlaps with the exclude polygons holds the point in its "
          "interior."};
}

// `a, b, c, d = box`, with the interpreter's errors for the wrong number of values.
void unpack4(PyObject* box, ref (&out)[4]) {
  if ((PyTuple_CheckExact(box) || PyList_CheckExact(box)) && PySequence_Fast_GET_SIZE(box) == 4) {
    for (Py_ssize_t i = 0; i < 4; ++i) out[i] = ref::borrow(PySequence_Fast_GET_ITEM(box, i));
    return;
  }
  PyObject* raw = PyObject_GetIter(box);
  if (!raw) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) kit::raise();
    PyErr_Clear();
    kit::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(box)->tp_name);
  }
  ref it = ref::steal(raw);
  int got = 0;
  for (; got < 4; ++got) {
    out[got] = next(it);
    if (!out[got]) break;
  }
  if (got < 4) kit::raise_format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", got);
  if (next(it)) kit::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
}

// What filter_in_roi works with for one call.
struct frame {
  PyObject* self;
  ref fx, fy, ax, ay;
  ref included, empty;
};

// The anchor point of a box, normalised when the box is in pixels, computed with
// the box values' own arithmetic.
std::pair<ref, ref> anchor_of(const state& st, const frame& f, ref (&box)[4]) {
  ref rx = kit::check(PyNumber_Add(box[0], kit::check(PyNumber_Multiply(box[2], f.ax))));
  ref ry = kit::check(PyNumber_Add(box[1], kit::check(PyNumber_Multiply(box[3], f.ay))));
  if (kit::compare(box[2], st.one, Py_GT) && kit::compare(box[3], st.one, Py_GT)) {
    rx = kit::check(PyNumber_TrueDivide(rx, f.fx));
    ry = kit::check(PyNumber_TrueDivide(ry, f.fy));
  }
  return {std::move(rx), std::move(ry)};
}

// The include records that hold the point, asked through the instance's own methods.
ref matches(const kit::args& a, const frame& f, PyObject* rx, PyObject* ry) {
  ref point = kit::call(a.global("Point"), rx, ry);
  ref matched = kit::list();
  ref it = iterate(f.included);
  while (ref roi = next(it)) {
    if (!kit::truth(kit::call(kit::getattr(f.self, "_is_point_in_polygon"), point, roi))) continue;
    if (kit::truth(kit::call(kit::getattr(f.self, "_is_point_excluded_for_polygon"), point, roi))) continue;
    append(matched, roi);
  }
  return matched;
}

// A track handed back untagged must not keep the tags of a region it has left.
void clear_tags(const kit::args& a, PyObject* item) {
  ref info = kit::getattr(item, a.state<state>().info);
  ref key = a.global("KEY");
  ref id_key = kit::getattr(key, "ROI_ID"), name_key = kit::getattr(key, "ROI_NAME");
  if (!kit::check(PySequence_Contains(info, id_key)) && !kit::check(PySequence_Contains(info, name_key))) return;
  kit::setitem(info, id_key, kit::list());
  kit::setitem(info, name_key, kit::list());
}

void filter_item(const kit::args& a, const frame& f, PyObject* item, PyObject* out) {
  const state& st = a.state<state>();
  ref info = kit::getattr(item, st.info, nullptr);
  bool has_info = static_cast<bool>(info);
  ref box_obj;
  if (has_info) {
    info = kit::getattr(item, st.info);
    ref tlwh = kit::getattr(item, st.tlwh);
    box_obj = kit::call(kit::getattr(info, st.get), st.rect, tlwh);
  } else {
    box_obj = kit::getattr(item, st.tlwh);
  }
  ref box[4];
  unpack4(box_obj, box);
  auto [rx, ry] = anchor_of(st, f, box);
  ref matched = matches(a, f, rx, ry);
  bool none_matched = PyList_GET_SIZE(matched.get()) == 0;
  if (kit::truth(f.empty) && none_matched) {
    if (has_info) clear_tags(a, item);
    append(out, item);
  } else if (!none_matched) {
    ref item_copy = kit::call(kit::getattr(a.global("copy"), st.copy), item);
    kit::call(kit::getattr(f.self, "_assign_roi_info"), item_copy, matched, kit::boolean(has_info));
    append(out, item_copy);
  }
}

ref filter(const kit::args& a, PyObject* self, PyObject* det_or_trk, PyObject* frame_sz, PyObject* anchor_pt) {
  ref size = kit::truth(frame_sz) ? ref::borrow(frame_sz) : kit::getattr(self, "frame_sz");
  if (!kit::truth(kit::getattr(self, "rois"))) return ref::borrow(det_or_trk);
  frame f{self, {}, {}, {}, {}, {}, {}};
  f.fx = kit::getitem(size, kit::integer(0));
  f.fy = kit::getitem(size, kit::integer(1));
  std::tie(f.ax, f.ay) = kit::unpack_pair(anchor_pt);
  f.included = kit::getattr(self, "_included_rois");
  f.empty = kit::getattr(self, "_empty_polygon");
  ref out = kit::list();
  ref it = iterate(det_or_trk);
  while (ref item = next(it)) filter_item(a, f, item, out);
  return out;
}

ref filter_in_roi(kit::args& a) {
  auto [self, det_or_trk, frame_sz, anchor_pt] = a.bind<4>();
  try {
    return filter(a, self, det_or_trk, frame_sz, anchor_pt);
  } catch (kit::error&) {
    ref e = kit::ordinary_exception();
    kit::handling handled(e);
    kit::call(a.global("exception_traceback"), a.global("logger"), e);
    return kit::list();
  }
}
kit::fn_spec filter_in_roi_def() {
  return {"filter_in_roi",
          {arg("det_or_trk"), arg("frame_sz", Py_None), arg("anchor_pt", kit::tuple({kit::floating(0.5), kit::floating(0.5)}))},
          filter_in_roi,
          "The items whose anchor point lies in an include region and outside its exclude overlaps, each as a "
          "shallow copy tagged with all its regions; with a record without points, every other item is handed "
          "back as it is. The input itself when there are no records; [] after a failure, which is logged."};
}

ref is_point_in_polygon(kit::args& a) {
  auto [point_shapely, polygon] = a.bind<2>();
  return kit::call_method(kit::getitem(polygon, kPolygonKey), a.state<state>().contains, point_shapely);
}
kit::fn_spec is_point_in_polygon_def() {
  return {"_is_point_in_polygon", {arg("point_shapely"), arg("polygon")}, is_point_in_polygon,
          "Whether the record's polygon holds the point in its interior (a point on the outline is outside)."};
}

// The ids and labels of the records, defaulting to the empty text.
ref values_of(PyObject* records, PyObject* key) {
  ref out = kit::list();
  ref empty = kit::str("");
  ref it = iterate(records);
  while (ref record = next(it)) append(out, kit::call(kit::getattr(record, "get"), key, empty));
  return out;
}

ref assign_roi_info(kit::args& a) {
  auto [item_copy, matched_polygons, has_info_attr] = a.bind<3>();
  ref ids = values_of(matched_polygons, roi_key(a, "ROI_ID_KEY"));
  ref names = values_of(matched_polygons, roi_key(a, "ROI_LABEL_KEY"));
  if (has_info_attr.truth()) {
    ref info = kit::getattr(item_copy, a.state<state>().info);
    ref key = a.global("KEY");
    kit::setitem(info, kit::getattr(key, "ROI_ID"), ids);
    kit::setitem(info, kit::getattr(key, "ROI_NAME"), names);
  } else {
    kit::setattr(item_copy, "roi_id", ids);
    kit::setattr(item_copy, "roi_name", names);
  }
  return kit::none();
}
kit::fn_spec assign_roi_info_def() {
  return {"_assign_roi_info", {arg("item_copy"), arg("matched_polygons"), arg("has_info_attr")}, assign_roi_info,
          "Tags the copy with the records' ids and labels: in its info mapping under KEY.ROI_ID and "
          "KEY.ROI_NAME for a track, as the attributes roi_id and roi_name otherwise."};
}

void exec(PyObject* m) {
  state& st = kit::state<state>(m);
  st.info.set(kit::interned("info"));
  st.tlwh.set(kit::interned("tlwh"));
  st.get.set(kit::interned("get"));
  st.rect.set(kit::interned("rect"));
  st.contains.set(kit::interned("contains"));
  st.copy.set(kit::interned("copy"));
  st.one.set(kit::floating(1.0));

  kit::setattr(m, "copy", kit::import("copy"));
  kit::setattr(m, "np", kit::import("numpy"));
  kit::setattr(m, "Polygon", kit::import_from("shapely.geometry", "Polygon"));
  kit::setattr(m, "Point", kit::import_from("shapely.geometry", "Point"));
  kit::setattr(m, "KEY", kit::import_from("mirn_sdk.constants", "KEY"));
  kit::setattr(m, "exception_traceback", kit::import_from("mirn_sdk.logging", "exception_traceback"));
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "get_logger", get_logger);
  kit::setattr(m, "logger", kit::call(get_logger, "Drusket"));

  kit::class_builder(m, "RoiData")
      .doc("Keys of the ROI record, and two constants the kit itself does not read.")
      .texts({{"POLYGON_INFO", "polygon_roi"},
              {"ROI_ID_KEY", "roi_id"},
              {"ROI_LABEL_KEY", "label"},
              {"INCLUDE_KEY", "include"},
              {"POINTS_KEY", "points"}})
      .attr("POLYGON_EDGE", kit::integer(1))
      .add();

  kit::class_builder(m, "Drusket")
      .doc(
          "The region filter of one stream: built once from the ROI records, then asked once per frame for the "
          "detections or tracks in the regions.")
      .method(init_def())
      .method(is_point_excluded_for_polygon_def())
      .method(filter_in_roi_def())
      .static_method(is_point_in_polygon_def())
      .static_method(assign_roi_info_def())
      .add();
}

}  // namespace

KIT_MODULE_WITH_STATE(drusket, exec, state,
                      "Polygon regions of interest: Drusket keeps the detections and tracks whose anchor point lies in "
                      "an include region and outside the exclude regions that overlap it, and tags them with their "
                      "regions.")
