#include <array>
#include <cmath>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "geometry.hpp"
#include "kit/kit.hpp"
#include "shallow_copy.hpp"

namespace {

using drusket::at;
using drusket::outline;
using kit::arg;
using kit::kw;
using kit::ref;

struct state {
  // interned names and the float 1.0
  kit::slot info, tlwh, get, rect, contains, one, in_polygon_name, excluded_name, assign_name;
  kit::slot roi_data_name, key_name, points_key_name, include_key_name, roi_id_key_name, roi_label_key_name,
      roi_id_name, roi_name_name, roi_id_const, roi_name_const, empty_text;
  // what the fast path stands in for: Shapely's classes and the class's own helpers
  kit::slot point, polygon, multi_polygon, geometries, in_polygon, excluded, assign;
  // Shapely's contains for many points of one geometry, and what prepares a geometry for it (prep: None on 2.x)
  kit::slot contains_many, prepare, to_wkb, from_wkb, prep;
  // id(instance) -> its regions as read by the constructor; functools.partial and the entry's remover
  kit::slot regions, partial, forget;
  drusket::copy_refs copying;  // the module global "copy" is looked up by copying.name
};

constexpr const char* kPolygonKey = "shapely_polygon";

// The interpreter's id() of an object.
ref identity(PyObject* o) { return kit::check(PyLong_FromVoidPtr(o)); }

// RoiData.<name>, the class looked up now, so a replaced one takes effect.
ref roi_key(const kit::args& a, PyObject* name) { return kit::getattr(a.global(a.state<state>().roi_data_name), name); }

// Shapely 1.8 cannot build a polygon from an empty array; an empty polygon is what that means.
ref polygon_of(PyObject* polygon_cls, PyObject* points) {
  if (kit::length(points) == 0) return kit::call(polygon_cls);
  return kit::call(polygon_cls, points);
}

// Every record gets its points as 32-bit floats and its polygon.
void convert(const kit::args& a, PyObject* rois) {
  ref points_key = roi_key(a, a.state<state>().points_key_name);
  kit::iterator it(rois);
  while (ref roi = it.next()) {
    ref np = a.global("np");
    ref points = kit::getitem(roi, points_key);
    kit::setitem(roi, points_key,
                 kit::call(kit::getattr(np, "array"), points, kw("dtype", kit::getattr(np, "float32"))));
    kit::setitem(roi, kPolygonKey, polygon_of(a.global("Polygon"), kit::getitem(roi, points_key)));
  }
}

ref excludes_of(const kit::args& a, PyObject* rois) {
  ref include_key = roi_key(a, a.state<state>().include_key_name);
  ref out = kit::list();
  kit::iterator it(rois);
  while (ref roi = it.next())
    if (!kit::truth(kit::getitem(roi, include_key))) kit::append(out, roi);
  return out;
}

// The non-empty intersections of one include polygon with every exclude polygon, touching outlines included.
ref pieces_of(PyObject* roi, PyObject* excludes) {
  ref polygon = kit::getitem(roi, kPolygonKey);
  ref pieces = kit::list();
  kit::iterator it(excludes);
  while (ref exclude = it.next()) {
    ref piece = kit::call_method(polygon, "intersection", kit::getitem(exclude, kPolygonKey));
    if (!kit::truth(kit::getattr(piece, "is_empty"))) kit::append(pieces, piece);
  }
  return pieces;
}

// ---------------------------------------------------------------------------
// The fast path. The constructor reads the outlines of the include polygons and
// of their stored intersections from the Shapely geometries once; the filter then
// decides a point against them in C++ (geometry.hpp). A point on an outline, or
// within rounding distance of one, and every geometry that is not a valid Polygon
// or MultiPolygon are still asked of Shapely's contains, so every answer is
// Shapely's own.

// One include record as the constructor left it, with the objects the cache stands for.
struct region {
  // The record is known by its address only: a reference held here would keep a
  // record (and anything it refers to) alive past its instance. Its polygon and
  // list, held here, make sure that address still means the same record.
  const PyObject* record = nullptr;
  ref polygon, pieces;  // its "shapely_polygon" and its list of intersections
  std::vector<ref> piece_items;
  outline shape;
  std::vector<outline> piece_shapes;
  // what the vectorised contains takes for the polygon and for each intersection
  // with an outline of rings (prepared once); empty for the others
  ref many;
  std::vector<ref> piece_many;
};

struct regions {
  ref owner;  // weak reference to the instance
  std::vector<region> list;
};

constexpr const char* kRegionsName = "mirn_sdk.roi.drusket.regions";

void read_ring(PyObject* ring, outline& o) {
  kit::iterator it(kit::getattr(ring, "coords"));
  while (ref xy = it.next())
    o.add(kit::to_double(kit::getitem(xy, kit::integer(0))), kit::to_double(kit::getitem(xy, kit::integer(1))));
  o.end_ring();
}

void read_polygon(PyObject* polygon, outline& o) {
  read_ring(kit::getattr(polygon, "exterior"), o);
  kit::iterator it(kit::getattr(polygon, "interiors"));
  while (ref ring = it.next()) read_ring(ring, o);
}

// Raises for a geometry that is not one of Shapely's own: its contains may be anyone's.
outline outline_of(const state& st, PyObject* geometry) {
  outline o;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(geometry));
  if (!kit::contains(st.geometries, type)) kit::raise(PyExc_TypeError, "not a Shapely geometry");
  if ((type == st.polygon || type == st.multi_polygon) && kit::truth(kit::getattr(geometry, "is_valid"))) {
    if (type == st.polygon) {
      read_polygon(geometry, o);
    } else {
      kit::iterator it(kit::getattr(geometry, "geoms"));
      while (ref part = it.next()) read_polygon(part, o);
    }
    if (!o.xy.empty()) {
      o.use_rings();
      return o;
    }
  }
  ref bounds = kit::getattr(geometry, "bounds");
  auto bound = [&](long long i) { return kit::to_double(kit::getitem(bounds, kit::integer(i))); };
  o.use_box(bound(0), bound(1), bound(2), bound(3));
  return o;
}

// What the vectorised contains takes for a geometry whose rings were read, prepared
// once: on Shapely 2 a copy, since preparing marks the geometry itself, which
// stays the caller's as it was; on 1.8 a PreparedGeometry of it.
ref for_many(const state& st, PyObject* geometry, const outline& o) {
  if (!o.rings) return {};
  ref many;
  if (st.prep.get() != Py_None) {
    many = kit::call(st.prep, geometry);
  } else {
    many = kit::call(st.from_wkb, kit::call(st.to_wkb, geometry));
    kit::call(st.prepare, many);
  }
  // GEOS builds a prepared geometry's point index at its first use, unguarded, and the
  // call runs without the GIL: built here, calls from several threads only read it.
  kit::call(st.contains_many, many, kit::list({kit::floating(o.xy[0])}), kit::list({kit::floating(o.xy[1])}));
  return many;
}

void drop_regions(PyObject* capsule) { delete static_cast<regions*>(PyCapsule_GetPointer(capsule, kRegionsName)); }

regions* regions_in(PyObject* capsule) { return static_cast<regions*>(PyCapsule_GetPointer(capsule, kRegionsName)); }

// The instance a weak reference points to, or None; borrowed.
PyObject* referent(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* o = nullptr;
  if (PyWeakref_GetRef(weak, &o) < 0) kit::raise();
  ref held = ref::steal(o);
  return o ? o : Py_None;
#else
  return PyWeakref_GetObject(weak);
#endif
}

// An instance initialised again starts without the outlines of its earlier records.
void forget_outlines(const kit::args& a, PyObject* self) {
  PyObject* regions_by_id = a.state<state>().regions;
  ref key = identity(self);
  PyObject* capsule = PyDict_GetItemWithError(regions_by_id, key);
  if (!capsule && PyErr_Occurred()) kit::raise();
  if (capsule) kit::check(PyDict_DelItem(regions_by_id, key));
}

// Reads the outlines of a new instance's include records. Anything that cannot be
// read leaves the instance without them, on the exact path.
void remember(const kit::args& a, PyObject* self, PyObject* included, PyObject* intersections) {
  const state& st = a.state<state>();
  try {
    if (!PyList_CheckExact(included)) return;
    auto found = std::make_unique<regions>();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(included); ++i) {
      region r;
      PyObject* record = PyList_GET_ITEM(included, i);
      r.record = record;
      r.polygon = kit::getitem(record, kPolygonKey);
      r.pieces = kit::getitem(intersections, identity(record));
      if (!PyList_CheckExact(r.pieces.get())) return;
      r.shape = outline_of(st, r.polygon);
      r.many = for_many(st, r.polygon, r.shape);
      for (Py_ssize_t k = 0; k < PyList_GET_SIZE(r.pieces.get()); ++k) {
        r.piece_items.push_back(ref::borrow(PyList_GET_ITEM(r.pieces.get(), k)));
        r.piece_shapes.push_back(outline_of(st, r.piece_items.back()));
        r.piece_many.push_back(for_many(st, r.piece_items.back(), r.piece_shapes.back()));
      }
      found->list.push_back(std::move(r));
    }
    ref key = identity(self);
    ref forget = kit::call(st.partial, st.forget, key);
    found->owner = kit::check(PyWeakref_NewRef(self, forget));
    ref capsule = kit::check(PyCapsule_New(found.get(), kRegionsName, drop_regions));
    found.release();
    kit::setitem(st.regions, key, capsule);
  } catch (kit::error&) {
    kit::ordinary_exception();
  }
}

// Called when an instance goes: its outlines go with it.
KIT_BODY(forget, key, weak) {
  PyObject* regions_by_id = a.state<state>().regions;
  PyObject* capsule = PyDict_GetItemWithError(regions_by_id, key);
  if (!capsule) {
    if (PyErr_Occurred()) kit::raise();
    return kit::none();
  }
  if (regions_in(capsule)->owner.get() == weak.get()) kit::check(PyDict_DelItem(regions_by_id, key));
  return kit::none();
}
kit::fn_spec forget_def() { return {"_forget_regions", {arg("key"), arg("weak")}, forget}; }

// The record's region as the constructor read it, while the record still holds the
// same polygon and the instance the same intersections for it.
const region* unchanged(const regions& found, size_t at_hint, PyObject* record, PyObject* intersections) {
  const region* r = nullptr;
  if (at_hint < found.list.size() && found.list[at_hint].record == record) r = &found.list[at_hint];
  for (size_t i = 0; !r && i < found.list.size(); ++i)
    if (found.list[i].record == record) r = &found.list[i];
  if (!r || !PyDict_CheckExact(record)) return nullptr;
  PyObject* polygon = PyDict_GetItemString(record, kPolygonKey);
  if (polygon != r->polygon.get()) return nullptr;
  PyObject* pieces = PyDict_GetItemWithError(intersections, identity(record));
  if (!pieces && PyErr_Occurred()) kit::raise();
  if (pieces != r->pieces.get() || PyList_GET_SIZE(pieces) != static_cast<Py_ssize_t>(r->piece_items.size()))
    return nullptr;
  for (size_t k = 0; k < r->piece_items.size(); ++k)
    if (PyList_GET_ITEM(pieces, static_cast<Py_ssize_t>(k)) != r->piece_items[k].get()) return nullptr;
  return r;
}

bool same_function(PyObject* self, PyObject* name, PyObject* original) {
  return kit::getattr(self, name).get() == original;
}

// The regions in the order of `included` when the module's Point, the instance's
// helpers, its records' polygons and intersections are all the constructor's;
// otherwise false, and the call asks Shapely through the instance.
bool plan_fast(const kit::args& a, PyObject* self, PyObject* included, ref& held,
               std::vector<std::pair<const region*, ref>>& plan) {
  const state& st = a.state<state>();
  if (a.global("Point").get() != st.point.get() || !PyList_CheckExact(included)) return false;
  PyObject* capsule = PyDict_GetItemWithError(st.regions, identity(self));
  if (!capsule) {
    if (PyErr_Occurred()) kit::raise();
    return false;
  }
  held = ref::borrow(capsule);
  const regions& found = *regions_in(capsule);
  if (referent(found.owner) != self) return false;
  if (!same_function(self, st.in_polygon_name, st.in_polygon) || !same_function(self, st.assign_name, st.assign))
    return false;
  ref excluded = kit::getattr(self, st.excluded_name);
  if (!PyMethod_Check(excluded.get()) || PyMethod_GET_FUNCTION(excluded.get()) != st.excluded.get() ||
      PyMethod_GET_SELF(excluded.get()) != self)
    return false;
  ref intersections = kit::getattr(self, "_exclusion_intersections");
  if (!PyDict_CheckExact(intersections.get())) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(included); ++i) {
    const region* r = unchanged(found, static_cast<size_t>(i), PyList_GET_ITEM(included, i), intersections);
    if (!r) return false;
    plan.emplace_back(r, ref::borrow(PyList_GET_ITEM(included, i)));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Drusket

KIT_BODY(init, self, polygons, frame_sz) {
  forget_outlines(a, self);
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
  ref points_key = roi_key(a, a.state<state>().points_key_name);
  ref include_key = roi_key(a, a.state<state>().include_key_name);
  kit::iterator it(polygons);
  while (ref roi = it.next()) {
    if (kit::length(kit::getitem(roi, points_key)) == 0) {
      kit::setattr(self, "_empty_polygon", roi);
      continue;
    }
    if (!kit::truth(kit::getitem(roi, include_key))) continue;
    kit::append(included, roi);
    kit::setitem(intersections, identity(roi), pieces_of(roi, excludes));
  }
  remember(a, self, included, intersections);
  return kit::none();
}
kit::fn_spec init_def() {
  return {"__init__",
          {arg("polygons", Py_None), arg("frame_sz", Py_None)},
          init,
          "Prepares the regions of the ROI records.\n"
          "\n"
          "Converts each record's points to 32-bit floats and adds its polygon\n"
          "under \"shapely_polygon\" (in the caller's records), and computes each\n"
          "include polygon's overlaps with the exclude polygons."};
}

KIT_BODY(is_point_excluded_for_polygon, self, point_shapely, polygon) {
  ref intersections = kit::getattr(self, "_exclusion_intersections");
  ref pieces = kit::call_method(intersections, "get", identity(polygon), kit::list());
  kit::iterator it(pieces);
  while (ref piece = it.next())
    if (kit::truth(kit::call_method(piece, a.state<state>().contains, point_shapely))) return kit::boolean(true);
  return kit::boolean(false);
}
kit::fn_spec is_point_excluded_for_polygon_def() {
  return {"_is_point_excluded_for_polygon",
          {arg("point_shapely"), arg("polygon")},
          is_point_excluded_for_polygon,
          "Whether an exclude overlap of the include record holds the point.\n"
          "\n"
          "True when one of the record's overlaps with the exclude polygons\n"
          "holds the point in its interior."};
}

// A float, or an int that the interpreter's float arithmetic turns into the same double.
bool plain(PyObject* o, double* out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!PyLong_CheckExact(o)) return false;
  constexpr long long kExact = 1LL << 53;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || v > kExact || v < -kExact) return false;
  *out = static_cast<double>(v);
  return true;
}

// x + y * z rounded twice, as the interpreter computes it: never fused into one rounding.
double add_product(double x, double y, double z) {
  volatile double product = y * z;
  return x + product;
}

// What filter_in_roi works with for one call.
struct frame {
  PyObject* self = nullptr;
  ref fx, fy, ax, ay;
  ref included, empty;
  double dax = 0, day = 0, dfx = 0, dfy = 0;
  bool plain_anchor = false, plain_size = false;  // numbers the arithmetic here reproduces exactly
  ref regions_held;                               // keeps the regions of `fast` alive for the call
  std::vector<std::pair<const region*, ref>> fast;
  bool use_fast = false;
  std::unique_ptr<drusket::copier> copies;  // made at the first copy of the call
};

// An anchor point: as Python numbers, and as doubles when it is a pair of floats.
struct anchor {
  ref x, y;
  double qx = 0, qy = 0;
  bool real = false;
  PyObject* x_obj() {
    if (!x) x = kit::floating(qx);
    return x;
  }
  PyObject* y_obj() {
    if (!y) y = kit::floating(qy);
    return y;
  }
};

// The anchor point of a box, normalised when the box is in pixels: with the box
// values' own arithmetic, or here when that gives the very same floats.
anchor anchor_of(const state& st, const frame& f, const std::array<ref, 4>& box) {
  anchor p;
  double v[4];
  if (f.plain_anchor && plain(box[0], &v[0]) && plain(box[1], &v[1]) && plain(box[2], &v[2]) && plain(box[3], &v[3])) {
    p.qx = add_product(v[0], v[2], f.dax);
    p.qy = add_product(v[1], v[3], f.day);
    p.real = true;
    if (!(v[2] > 1.0 && v[3] > 1.0)) return p;
    if (f.plain_size) {
      p.qx /= f.dfx;
      p.qy /= f.dfy;
      return p;
    }
    p.x = kit::check(PyNumber_TrueDivide(p.x_obj(), f.fx));
    p.y = kit::check(PyNumber_TrueDivide(p.y_obj(), f.fy));
  } else {
    p.x = kit::check(PyNumber_Add(box[0], kit::check(PyNumber_Multiply(box[2], f.ax))));
    p.y = kit::check(PyNumber_Add(box[1], kit::check(PyNumber_Multiply(box[3], f.ay))));
    if (kit::compare(box[2], st.one, Py_GT) && kit::compare(box[3], st.one, Py_GT)) {
      p.x = kit::check(PyNumber_TrueDivide(p.x, f.fx));
      p.y = kit::check(PyNumber_TrueDivide(p.y, f.fy));
    }
  }
  p.real = PyFloat_Check(p.x.get()) && PyFloat_Check(p.y.get());
  if (p.real) {
    p.qx = PyFloat_AS_DOUBLE(p.x.get());
    p.qy = PyFloat_AS_DOUBLE(p.y.get());
  }
  return p;
}

// The include records that hold the point, asked through the instance's own methods.
ref matches(const kit::args& a, const frame& f, anchor& p) {
  ref point = kit::call(a.global("Point"), p.x_obj(), p.y_obj());
  ref matched = kit::list();
  kit::iterator it(f.included);
  while (ref roi = it.next()) {
    if (!kit::truth(kit::call(kit::getattr(f.self, "_is_point_in_polygon"), point, roi))) continue;
    if (kit::truth(kit::call(kit::getattr(f.self, "_is_point_excluded_for_polygon"), point, roi))) continue;
    kit::append(matched, roi);
  }
  return matched;
}

void add_match(ref& matched, PyObject* record) {
  if (!matched) matched = kit::list();
  kit::append(matched, record);
}

// The same answer from the outlines read by the constructor, asking Shapely only
// where they cannot tell; empty when no record holds the point.
ref matches_fast(const state& st, const frame& f, anchor& p) {
  ref matched;  // made at the first match: most points match nothing
  ref point;
  auto contains = [&](PyObject* geometry) {
    if (!point) point = kit::call(st.point, p.x_obj(), p.y_obj());
    return kit::truth(kit::call_method(geometry, st.contains, point));
  };
  for (const auto& [r, record] : f.fast) {
    at in_region = locate(r->shape, p.qx, p.qy);
    if (in_region == at::outside || (in_region == at::unsure && !contains(r->polygon))) continue;
    bool excluded = false;
    for (size_t k = 0; k < r->piece_items.size() && !excluded; ++k) {
      at in_piece = locate(r->piece_shapes[k], p.qx, p.qy);
      excluded = in_piece == at::inside || (in_piece == at::unsure && contains(r->piece_items[k]));
    }
    if (!excluded) add_match(matched, record);
  }
  return matched;
}

// A track handed back untagged must not keep the tags of a region it has left.
void clear_tags(const kit::args& a, PyObject* item) {
  ref info = kit::getattr(item, a.state<state>().info);
  ref key = a.global("KEY");
  ref id_key = kit::getattr(key, "ROI_ID"), name_key = kit::getattr(key, "ROI_NAME");
  if (!kit::contains(info, id_key) && !kit::contains(info, name_key)) return;
  kit::setitem(info, id_key, kit::list());
  kit::setitem(info, name_key, kit::list());
}

ref assign(const kit::args& a, PyObject* item_copy, PyObject* matched, bool has_info);

// item.name, or empty when reading it raises AttributeError. For an instance whose
// class neither defines the name nor customises attribute access, only its own
// __dict__ can hold it: looked up there, without making the AttributeError.
ref optional_attr(PyObject* item, PyObject* name) {
  PyTypeObject* type = Py_TYPE(item);
  if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_mro || kit::class_lookup(type, name))
    return kit::getattr(item, name, nullptr);
  if (type->tp_dictoffset == 0) return {};
  return kit::dict_get(kit::instance_dict(item), name);
}

// "rect" of a track's info, or its tlwh.
ref track_box(const state& st, PyObject* info, PyObject* tlwh) {
  if (!PyDict_CheckExact(info)) return kit::call(kit::getattr(info, st.get), st.rect, tlwh);
  PyObject* rect = PyDict_GetItemWithError(info, st.rect);
  if (!rect && PyErr_Occurred()) kit::raise();
  return ref::borrow(rect ? rect : tlwh);
}

// One item of a frame as the filter reads it: the item, a track's info mapping
// (empty for a detection) and its anchor point.
struct entry {
  ref item, info;
  anchor p;
};

entry read_item(const state& st, const frame& f, ref item) {
  entry e;
  e.info = optional_attr(item, st.info);
  ref box_obj;
  if (e.info) {
    e.info = kit::getattr(item, st.info);
    ref tlwh = kit::getattr(item, st.tlwh);
    box_obj = track_box(st, e.info, tlwh);
  } else {
    box_obj = kit::getattr(item, st.tlwh);
  }
  e.p = anchor_of(st, f, kit::unpack<4>(box_obj));
  e.item = std::move(item);
  return e;
}

// Hands the item on as the records that hold its point (`matched`, which may be
// null for none) say: tagged copy, itself, or nothing.
void decide(const kit::args& a, frame& f, const entry& e, PyObject* matched, PyObject* out) {
  const state& st = a.state<state>();
  bool has_info = static_cast<bool>(e.info);
  bool none_matched = !matched || PyList_GET_SIZE(matched) == 0;
  if (kit::truth(f.empty) && none_matched) {
    if (has_info) clear_tags(a, e.item);
    kit::append(out, e.item);
  } else if (!none_matched) {
    ref copy_module = a.global(st.copying.name);
    if (!f.copies) f.copies = std::make_unique<drusket::copier>(st.copying, copy_module);
    ref item_copy = f.copies->copy(copy_module, e.item);
    if (f.use_fast)
      assign(a, item_copy, matched, has_info);
    else
      kit::call(kit::getattr(f.self, st.assign_name), item_copy, matched, kit::boolean(has_info));
    kit::append(out, item_copy);
  }
}

// ---------------------------------------------------------------------------
// A frame at once. The items of a list or a tuple (whose iteration runs no code
// of the caller's) are all read first; the points their outlines leave open then
// go to Shapely together, one vectorised call per geometry, and the items are
// handed on in order from the answers.

// One geometry's share of a frame: the points left to it and Shapely's answers.
struct asked {
  PyObject* many = nullptr;  // what the vectorised call takes for it; null: a point at a time
  std::vector<double> x, y;
  std::vector<char> answer;
  size_t taken = 0;
};

// Whether the point goes into its geometry's call: not for a geometry without one,
// nor for a point that is not finite, which Shapely is asked about on its own.
bool together(const asked& q, const anchor& p) { return q.many && std::isfinite(p.qx) && std::isfinite(p.qy); }

struct batch {
  std::vector<asked> asks;    // per region its polygon, then its intersections
  std::vector<size_t> first;  // per region the index of its polygon in asks
  std::vector<at> marks;      // per item and region what the outlines say, in the order they were read
};

batch batch_of(const frame& f) {
  batch b;
  for (const auto& [r, record] : f.fast) {
    b.first.push_back(b.asks.size());
    b.asks.emplace_back().many = r->many.get();
    for (const ref& many : r->piece_many) b.asks.emplace_back().many = many.get();
  }
  return b;
}

at mark(batch& b, size_t t, const outline& o, const anchor& p) {
  at m = drusket::locate(o, p.qx, p.qy);
  b.marks.push_back(m);
  asked& q = b.asks[t];
  if (m == at::unsure && together(q, p)) {
    q.x.push_back(p.qx);
    q.y.push_back(p.qy);
  }
  return m;
}

// What the outlines say of one point: for each region its polygon and, unless the
// point is outside it, its intersections up to the first that holds the point.
void mark_point(batch& b, const frame& f, const anchor& p) {
  for (size_t i = 0; i < f.fast.size(); ++i) {
    const region& r = *f.fast[i].first;
    if (mark(b, b.first[i], r.shape, p) == at::outside) continue;
    for (size_t k = 0; k < r.piece_shapes.size(); ++k)
      if (mark(b, b.first[i] + 1 + k, r.piece_shapes[k], p) == at::inside) break;
  }
}

ref floats(const std::vector<double>& v) {
  ref out = kit::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), kit::floating(v[i]).release());
  return out;
}

void ask_together(const state& st, asked& q) {
  const size_t n = q.x.size();
  ref got = kit::call(st.contains_many, q.many, floats(q.x), floats(q.y));
  q.answer.resize(n);
  kit::buffer view(got, PyBUF_SIMPLE, kit::if_offered);
  if (view && view.size() == static_cast<Py_ssize_t>(n)) {
    for (size_t i = 0; i < n; ++i) q.answer[i] = view.data()[i] != 0;
    return;
  }
  for (size_t i = 0; i < n; ++i)
    q.answer[i] = kit::truth(kit::check(PySequence_GetItem(got, static_cast<Py_ssize_t>(i))));
}

// The include records that hold the point, read from its marks (from `mark` on)
// and the frame's answers; empty when none does.
ref matches_marked(const state& st, const frame& f, batch& b, const at*& mark, anchor& p) {
  ref matched;
  ref point;
  // Shapely's answer for the geometry of b.asks[t]: from the frame's call, or asked now when `needed`.
  auto answer = [&](size_t t, PyObject* geometry, bool needed) {
    asked& q = b.asks[t];
    if (together(q, p)) return q.answer[q.taken++] != 0;
    if (!needed) return false;
    if (!point) point = kit::call(st.point, p.x_obj(), p.y_obj());
    return kit::truth(kit::call_method(geometry, st.contains, point));
  };
  for (size_t i = 0; i < f.fast.size(); ++i) {
    const auto& [r, record] = f.fast[i];
    const size_t t = b.first[i];
    at in_region = *mark++;
    if (in_region == at::outside) continue;
    bool held = in_region == at::inside || answer(t, r->polygon, true);
    bool excluded = false;
    for (size_t k = 0; k < r->piece_items.size(); ++k) {
      at in_piece = *mark++;
      if (in_piece == at::inside) {
        excluded = true;
        break;
      }
      if (in_piece == at::unsure && answer(t + 1 + k, r->piece_items[k], held && !excluded)) excluded = true;
    }
    if (held && !excluded) add_match(matched, record);
  }
  return matched;
}

// Decides the entries read so far and hands them on in order.
void decide_all(const kit::args& a, frame& f, std::vector<entry>& read, PyObject* out) {
  const state& st = a.state<state>();
  batch b = batch_of(f);
  for (const entry& e : read)
    if (e.p.real) mark_point(b, f, e.p);
  for (asked& q : b.asks)
    if (!q.x.empty()) ask_together(st, q);
  const at* mark = b.marks.data();
  for (entry& e : read) {
    ref matched = e.p.real ? matches_marked(st, f, b, mark, e.p) : matches(a, f, e.p);
    decide(a, f, e, matched, out);
  }
}

void filter_frame(const kit::args& a, frame& f, PyObject* items, PyObject* out) {
  const state& st = a.state<state>();
  std::vector<entry> read;
  read.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(items)));
  try {
    kit::iterator it(items);
    while (ref item = it.next()) read.push_back(read_item(st, f, std::move(item)));
  } catch (kit::error&) {
    // The items before the one that failed come out as they would one by one, and
    // a failure among them is the one raised.
    kit::saved_error failed;
    decide_all(a, f, read, out);
    failed.raise_again();
  }
  decide_all(a, f, read, out);
}

ref filter(const kit::args& a, PyObject* self, PyObject* det_or_trk, PyObject* frame_sz, PyObject* anchor_pt) {
  ref size = kit::truth(frame_sz) ? ref::borrow(frame_sz) : kit::getattr(self, "frame_sz");
  if (!kit::truth(kit::getattr(self, "rois"))) return ref::borrow(det_or_trk);
  frame f;
  f.self = self;
  f.fx = kit::getitem(size, kit::integer(0));
  f.fy = kit::getitem(size, kit::integer(1));
  std::tie(f.ax, f.ay) = kit::unpack_pair(anchor_pt);
  f.plain_anchor = PyFloat_CheckExact(f.ax.get()) && PyFloat_CheckExact(f.ay.get());
  f.dax = f.plain_anchor ? PyFloat_AS_DOUBLE(f.ax.get()) : 0;
  f.day = f.plain_anchor ? PyFloat_AS_DOUBLE(f.ay.get()) : 0;
  f.plain_size = plain(f.fx, &f.dfx) && plain(f.fy, &f.dfy) && f.dfx != 0 && f.dfy != 0;
  f.included = kit::getattr(self, "_included_rois");
  f.empty = kit::getattr(self, "_empty_polygon");
  f.use_fast = plan_fast(a, self, f.included, f.regions_held, f.fast);
  ref out = kit::list();
  if (f.use_fast && (PyList_CheckExact(det_or_trk) || PyTuple_CheckExact(det_or_trk))) {
    filter_frame(a, f, det_or_trk, out);
    return out;
  }
  const state& st = a.state<state>();
  kit::iterator it(det_or_trk);
  while (ref item = it.next()) {
    entry e = read_item(st, f, std::move(item));
    ref matched = f.use_fast && e.p.real ? matches_fast(st, f, e.p) : matches(a, f, e.p);
    decide(a, f, e, matched, out);
  }
  return out;
}

KIT_BODY(filter_in_roi, self, det_or_trk, frame_sz, anchor_pt) {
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
          {arg("det_or_trk"), arg("frame_sz", Py_None),
           arg("anchor_pt", kit::tuple({kit::floating(0.5), kit::floating(0.5)}))},
          filter_in_roi,
          "The items of a frame that lie in the regions, tagged.\n"
          "\n"
          "An item is kept when its anchor point lies in an include region and\n"
          "outside that region's exclude overlaps, as a shallow copy tagged with\n"
          "all its regions; with a record without points, every other item is\n"
          "handed back as it is. The input itself when there are no records; []\n"
          "after a failure, which is logged."};
}

KIT_BODY(is_point_in_polygon, point_shapely, polygon) {
  return kit::call_method(kit::getitem(polygon, kPolygonKey), a.state<state>().contains, point_shapely);
}
kit::fn_spec is_point_in_polygon_def() {
  return {"_is_point_in_polygon",
          {arg("point_shapely"), arg("polygon")},
          is_point_in_polygon,
          "Whether the record's polygon holds the point in its interior (a point on the outline is outside)."};
}

// The ids and labels of the records, defaulting to the empty text.
ref values_of(const state& st, PyObject* records, PyObject* key) {
  ref out = kit::list();
  PyObject* empty = st.empty_text;
  kit::iterator it(records);
  while (ref record = it.next()) {
    if (!PyDict_CheckExact(record.get())) {
      kit::append(out, kit::call(kit::getattr(record, "get"), key, empty));
      continue;
    }
    PyObject* v = PyDict_GetItemWithError(record, key);
    if (!v && PyErr_Occurred()) kit::raise();
    kit::append(out, v ? v : empty);
  }
  return out;
}

ref assign(const kit::args& a, PyObject* item_copy, PyObject* matched, bool has_info) {
  const state& st = a.state<state>();
  ref ids = values_of(st, matched, roi_key(a, st.roi_id_key_name));
  ref names = values_of(st, matched, roi_key(a, st.roi_label_key_name));
  if (has_info) {
    ref info = kit::getattr(item_copy, st.info);
    ref key = a.global(st.key_name);
    kit::setitem(info, kit::getattr(key, st.roi_id_const), ids);
    kit::setitem(info, kit::getattr(key, st.roi_name_const), names);
  } else {
    kit::setattr(item_copy, st.roi_id_name, ids);
    kit::setattr(item_copy, st.roi_name_name, names);
  }
  return kit::none();
}

KIT_BODY(assign_roi_info, item_copy, matched_polygons, has_info_attr) {
  return assign(a, item_copy, matched_polygons, has_info_attr.truth());
}
kit::fn_spec assign_roi_info_def() {
  return {"_assign_roi_info",
          {arg("item_copy"), arg("matched_polygons"), arg("has_info_attr")},
          assign_roi_info,
          "Tags the copy with the records' ids and labels.\n"
          "\n"
          "In its info mapping under KEY.ROI_ID and KEY.ROI_NAME for a track,\n"
          "as the attributes roi_id and roi_name otherwise."};
}

// shapely.contains_xy on a prepared geometry from Shapely 2 on; on 1.8 the same
// call is shapely.vectorized.contains on a PreparedGeometry.
void find_contains_many(state& st) {
  ref shapely = kit::import("shapely");
  ref contains_xy = kit::getattr(shapely, "contains_xy", nullptr);
  st.prep.set(kit::none());
  if (contains_xy) {
    st.contains_many.set(std::move(contains_xy));
    st.prepare.set(kit::getattr(shapely, "prepare"));
    st.to_wkb.set(kit::getattr(shapely, "to_wkb"));
    st.from_wkb.set(kit::getattr(shapely, "from_wkb"));
    return;
  }
  st.contains_many.set(kit::import_from("shapely.vectorized", "contains"));
  st.prep.set(kit::import_from("shapely.prepared", "prep"));
}

void exec(PyObject* m) {
  state& st = kit::state<state>(m);
  st.info.set(kit::interned("info"));
  st.tlwh.set(kit::interned("tlwh"));
  st.get.set(kit::interned("get"));
  st.rect.set(kit::interned("rect"));
  st.contains.set(kit::interned("contains"));
  st.one.set(kit::floating(1.0));
  st.roi_data_name.set(kit::interned("RoiData"));
  st.key_name.set(kit::interned("KEY"));
  st.points_key_name.set(kit::interned("POINTS_KEY"));
  st.include_key_name.set(kit::interned("INCLUDE_KEY"));
  st.roi_id_key_name.set(kit::interned("ROI_ID_KEY"));
  st.roi_label_key_name.set(kit::interned("ROI_LABEL_KEY"));
  st.roi_id_name.set(kit::interned("roi_id"));
  st.roi_name_name.set(kit::interned("roi_name"));
  st.roi_id_const.set(kit::interned("ROI_ID"));
  st.roi_name_const.set(kit::interned("ROI_NAME"));
  st.empty_text.set(kit::str(""));
  st.in_polygon_name.set(kit::interned("_is_point_in_polygon"));
  st.excluded_name.set(kit::interned("_is_point_excluded_for_polygon"));
  st.assign_name.set(kit::interned("_assign_roi_info"));
  st.regions.set(kit::dict());
  st.partial.set(kit::import_from("functools", "partial"));
  st.forget.set(kit::function(m, forget_def()));

  kit::setattr(m, "copy", st.copying.load());
  kit::setattr(m, "np", kit::import("numpy"));
  ref polygon = kit::import_from("shapely.geometry", "Polygon");
  ref point = kit::import_from("shapely.geometry", "Point");
  st.polygon.set(polygon.copy());
  st.point.set(point.copy());
  st.multi_polygon.set(kit::import_from("shapely.geometry", "MultiPolygon"));
  ref geometries = kit::list({polygon, st.multi_polygon});
  for (const char* name : {"Point", "MultiPoint", "LineString", "MultiLineString", "LinearRing", "GeometryCollection"})
    kit::append(geometries, kit::import_from("shapely.geometry", name));
  st.geometries.set(kit::check(PyList_AsTuple(geometries)));
  find_contains_many(st);
  kit::setattr(m, "Polygon", polygon);
  kit::setattr(m, "Point", point);
  kit::setattr(m, "KEY", kit::import_from("mirn_sdk.constants", "KEY"));
  kit::setattr(m, "exception_traceback", kit::import_from("mirn_sdk.logging", "exception_traceback"));
  ref get_logger = kit::import_from("mirn_sdk.logging", "get_logger");
  kit::setattr(m, "get_logger", get_logger);
  kit::module_logger(m, get_logger, "Drusket");

  kit::class_builder(m, "RoiData")
      .doc("Keys of the ROI record, and two constants the kit itself does not read.")
      .texts({{"POLYGON_INFO", "polygon_roi"},
              {"ROI_ID_KEY", "roi_id"},
              {"ROI_LABEL_KEY", "label"},
              {"INCLUDE_KEY", "include"},
              {"POINTS_KEY", "points"}})
      .attr("POLYGON_EDGE", kit::integer(1))
      .add();

  ref cls =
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
  st.in_polygon.set(kit::getattr(cls, st.in_polygon_name));
  st.excluded.set(kit::getattr(cls, st.excluded_name));
  st.assign.set(kit::getattr(cls, st.assign_name));
}

}  // namespace

KIT_MODULE_WITH_STATE(drusket, exec, state,
                      "Polygon regions of interest.\n"
                      "\n"
                      "Drusket keeps the detections and tracks of a frame whose anchor\n"
                      "point lies strictly inside an include region and outside that\n"
                      "region's overlaps with the exclude regions, and tags each kept item\n"
                      "with the ids and labels of all its include regions.")
