// Rectangles and points: inclusive right and bottom edges, union, offsets,
// moving with the size kept, and the stored form of four int32 in a row.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <ostream>
#include <type_traits>

#include "win32support/supportdefs.h"

// Containers store a rectangle as exactly these 16 bytes.
static_assert(std::is_standard_layout_v<Rect_t> && std::is_trivially_copyable_v<Rect_t>);
static_assert(sizeof(Rect_t) == 16);
static_assert(offsetof(Rect_t, left) == 0 && offsetof(Rect_t, top) == 4 && offsetof(Rect_t, right) == 8 &&
              offsetof(Rect_t, bottom) == 12);
static_assert(std::is_standard_layout_v<Point_t> && sizeof(Point_t) == 8);

// Readable failure messages; found by argument-dependent lookup, local to this file.
static std::ostream& operator<<(std::ostream& os, const Rect_t& r) {
  return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}
static std::ostream& operator<<(std::ostream& os, const Point_t& p) {
  return os << "(" << p.x << "," << p.y << ")";
}

namespace {

TEST(RectTest, WidthAndHeightCountBothEdges) {
  struct Case {
    Rect_t rect;
    int32 width, height;
  } cases[] = {
      {{0, 0, 0, 0}, 1, 1},                 // one pixel
      {{10, 10, 410, 310}, 401, 301},       // a default window rectangle
      {{-5, -7, 5, 7}, 11, 15},             // across the origin
      {{3, 4, 2, 3}, 0, 0},                 // right just left of left: empty
      {{0, 0, INT32_MAX - 1, 0}, INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rect.Width(), c.width) << c.rect;
    EXPECT_EQ(c.rect.Height(), c.height) << c.rect;
  }
}

TEST(RectTest, UnionIsTheSmallestRectangleHoldingBoth) {
  struct Case {
    Rect_t a, b, both;
  } cases[] = {
      {{0, 0, 10, 10}, {20, 30, 40, 50}, {0, 0, 40, 50}},       // disjoint
      {{20, 30, 40, 50}, {0, 0, 10, 10}, {0, 0, 40, 50}},       // same, other order
      {{0, 0, 100, 100}, {10, 10, 20, 20}, {0, 0, 100, 100}},   // one inside the other
      {{5, -10, 15, 0}, {-3, 2, 8, 4}, {-3, -10, 15, 4}},       // each edge from a different side
      {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a | c.b, c.both) << c.a << " | " << c.b;
    Rect_t acc = c.a;
    Rect_t& ref = (acc |= c.b);
    EXPECT_EQ(&ref, &acc);
    EXPECT_EQ(acc, c.both) << c.a << " |= " << c.b;
  }
}

TEST(RectTest, OffsetMovesEveryEdge) {
  const Rect_t r = {10, 20, 30, 60};
  EXPECT_EQ((r + Point_t{25, 25}), (Rect_t{35, 45, 55, 85}));
  EXPECT_EQ((r + Point_t{-10, -30}), (Rect_t{0, -10, 20, 30}));
  EXPECT_EQ((r + Point_t{0, 0}), r);
  Rect_t moved = r;
  moved += Point_t{1, -2};
  EXPECT_EQ(moved, (Rect_t{11, 18, 31, 58}));
  EXPECT_EQ(moved.Width(), r.Width());
  EXPECT_EQ(moved.Height(), r.Height());
}

TEST(RectTest, MoveToPlacesTheTopLeftAndKeepsTheSize) {
  struct Case {
    Rect_t rect;
    Point_t to;
    Rect_t moved;
  } cases[] = {
      {{10, 10, 410, 310}, {35, 35}, {35, 35, 435, 335}},
      {{500, 700, 900, 1000}, {500, 17}, {500, 17, 900, 317}},   // only the top changes
      {{-20, -30, -10, -5}, {0, 0}, {0, 0, 10, 25}},
      {{7, 7, 7, 7}, {-1, 2}, {-1, 2, -1, 2}},                   // a single pixel
  };
  for (const Case& c : cases) {
    Rect_t r = c.rect;
    r.MoveTo(c.to);
    EXPECT_EQ(r, c.moved) << c.rect << " to " << c.to;
    EXPECT_EQ(r.TopLeft(), c.to);
    EXPECT_EQ(r.Width(), c.rect.Width());
    EXPECT_EQ(r.Height(), c.rect.Height());
  }
}

TEST(RectTest, TopLeftIsLeftAndTop) {
  EXPECT_EQ((Rect_t{-3, 9, 100, 200}).TopLeft(), (Point_t{-3, 9}));
}

TEST(RectTest, PointsAddComponentwise) {
  EXPECT_EQ((Point_t{1, 2} + Point_t{30, -40}), (Point_t{31, -38}));
  Point_t p = {5, 5};
  p += Point_t{-5, 10};
  EXPECT_EQ(p, (Point_t{0, 15}));
}

// Rectangles come back from stored preferences with any values in them; the
// arithmetic wraps like the 32-bit values rather than being undefined (the
// sanitizer build checks the "undefined" part).
TEST(RectTest, ArithmeticAtTheLimitsWraps) {
  Rect_t r = {INT32_MAX - 10, INT32_MAX - 10, INT32_MAX, INT32_MAX};
  EXPECT_EQ((r + Point_t{25, 25}), (Rect_t{INT32_MIN + 14, INT32_MIN + 14, INT32_MIN + 24, INT32_MIN + 24}));
  Rect_t wide = {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
  EXPECT_EQ(wide.Width(), 0);  // 2^32 pixels do not fit in 32 bits
  wide.MoveTo(Point_t{0, 0});
  EXPECT_EQ(wide, (Rect_t{0, 0, -1, -1}));
  EXPECT_EQ((Point_t{INT32_MAX, INT32_MIN} + Point_t{1, -1}), (Point_t{INT32_MIN, INT32_MAX}));
}

}  // namespace
