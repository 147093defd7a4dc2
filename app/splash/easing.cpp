#include "splash/easing.h"

#include <cmath>

namespace kivaro {

namespace {
// One coordinate of a point on the cubic bezier from (0,0) to (1,1), its two control points
// giving `a1`, `a2` for that coordinate.
double bezierAt(double a1, double a2, double s) {
  double u = 1 - s;
  return 3 * u * u * s * a1 + 3 * u * s * s * a2 + s * s * s;
}

// The curve (0,0),(x1,y1),(x2,y2),(1,1) read one way: where the coordinate with control values
// `from1`, `from2` reaches `v`, the other coordinate, found by bisection. The first coordinate
// must rise from 0 to 1, as x always does and y does for y1, y2 in [0, 1].
double bezierMap(double from1, double from2, double to1, double to2, double v) {
  if (v <= 0) return 0;
  if (v >= 1) return 1;
  double lo = 0, hi = 1, s = v;
  for (int i = 0; i < 40; ++i) {
    s = (lo + hi) / 2;
    if (bezierAt(from1, from2, s) < v)
      lo = s;
    else
      hi = s;
  }
  return bezierAt(to1, to2, s);
}
}  // namespace

double easeInOut(double t) {
  return bezierMap(0.42, 0.58, 0, 1, t);
}
double easeInOutInverse(double y) {
  return bezierMap(0, 1, 0.42, 0.58, y);
}
double easeOut(double t) {
  return bezierMap(0, 0.58, 0, 1, t);
}

double easeOutBack(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const double c1 = 1.70158, c3 = c1 + 1;
  return 1 + c3 * std::pow(t - 1, 3) + c1 * std::pow(t - 1, 2);
}

}  // namespace kivaro
