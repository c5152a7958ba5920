// Where a point lies on a polygon's outline as Shapely's contains sees it, decided
// in plain double arithmetic, or that it lies too close to the outline to tell.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace drusket {

enum class at { outside, inside, unsure };

// The rings of a valid Polygon or MultiPolygon, or for any other geometry only its box.
struct outline {
  bool rings = false;
  double minx = 0, miny = 0, maxx = 0, maxy = 0;
  std::vector<double> xy;    // x, y of every vertex, ring after ring, each ring closed
  std::vector<size_t> ends;  // one past the last vertex of each ring

  void add(double x, double y) {
    xy.push_back(x);
    xy.push_back(y);
  }
  void end_ring() { ends.push_back(xy.size() / 2); }

  // The rings read decide from now on, within the box around their vertices.
  void use_rings() {
    rings = true;
    minx = maxx = xy[0];
    miny = maxy = xy[1];
    for (size_t i = 0; i < xy.size(); i += 2) {
      minx = std::min(minx, xy[i]);
      maxx = std::max(maxx, xy[i]);
      miny = std::min(miny, xy[i + 1]);
      maxy = std::max(maxy, xy[i + 1]);
    }
  }

  // Only the box decides: a point outside it is outside, any other is left to Shapely.
  void use_box(double min_x, double min_y, double max_x, double max_y) {
    rings = false;
    minx = min_x;
    miny = min_y;
    maxx = max_x;
    maxy = max_y;
  }
};

// The orientation determinant's rounding error stays below 3.4e-16 of the sum of
// its two products (Shewchuk's first error bound); a point whose determinant is
// within more than ten times that of zero is left to Shapely, and so is anything
// near the smallest doubles.
constexpr double kMargin = 4e-15;
constexpr double kFloor = 1e-290;

// Where the point lies for Shapely's contains: interior, not interior, or too close to tell here.
inline at locate(const outline& o, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return at::unsure;
  if (!o.rings) return (x < o.minx || x > o.maxx || y < o.miny || y > o.maxy) ? at::outside : at::unsure;
  if (!(x > o.minx && x < o.maxx && y > o.miny && y < o.maxy)) return at::outside;
  const double* v = o.xy.data();
  bool inside = false;
  size_t start = 0;
  for (size_t end : o.ends) {
    for (size_t i = start; i + 1 < end; ++i) {
      const double ax = v[2 * i], ay = v[2 * i + 1], bx = v[2 * i + 2], by = v[2 * i + 3];
      const bool a_above = ay > y, b_above = by > y;
      // An edge that does not cross the point's row can only touch the point on that row.
      if (a_above == b_above && (a_above || (ay < y && by < y) || x < std::min(ax, bx) || x > std::max(ax, bx)))
        continue;
      const double l = (bx - ax) * (y - ay), r = (by - ay) * (x - ax);
      const double det = l - r;
      if (std::fabs(det) <= kMargin * (std::fabs(l) + std::fabs(r)) + kFloor) return at::unsure;
      if (a_above != b_above && (det > 0) == b_above) inside = !inside;
    }
    start = end;
  }
  return inside ? at::inside : at::outside;
}

}  // namespace drusket
