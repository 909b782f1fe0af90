// Reading a drawn page back in the plots' page units (x from -8 to 103, y from -6 to 107).
#pragma once

#include <cmath>
#include <utility>
#include <vector>

#include "graphics/kit.h"

namespace korvane_test {

using PagePos = std::pair<double, double>;

inline PagePos pagePos(const korvane::graphics::PAGEPOINT& p) { return {p.u * 111 - 8, p.v * 113 - 6}; }

// Centres of the circles of the given radius (page units across).
inline std::vector<PagePos> circles(const std::vector<korvane::graphics::PAGEMARK>& marks, double radius) {
  std::vector<PagePos> out;
  for (const auto& m : marks)
    if (m.kind == korvane::graphics::PAGEMARK::kCircle && std::abs(m.radius * 111 - radius) < 1e-9)
      out.push_back(pagePos(m.points[0]));
  return out;
}

// Every line as its points in page units.
inline std::vector<std::vector<PagePos>> lines(const std::vector<korvane::graphics::PAGEMARK>& marks) {
  std::vector<std::vector<PagePos>> out;
  for (const auto& m : marks) {
    if (m.kind != korvane::graphics::PAGEMARK::kPolyline) continue;
    auto& l = out.emplace_back();
    for (const auto& p : m.points) l.push_back(pagePos(p));
  }
  return out;
}

inline bool near(const PagePos& a, const PagePos& b, double tol = 1e-6) {
  return std::abs(a.first - b.first) < tol && std::abs(a.second - b.second) < tol;
}

// Whether a line (any of its segments) runs from a to b.
inline bool hasSegment(const std::vector<std::vector<PagePos>>& ls, const PagePos& a, const PagePos& b) {
  for (const auto& l : ls)
    for (std::size_t k = 1; k < l.size(); ++k)
      if (near(l[k - 1], a) && near(l[k], b)) return true;
  return false;
}

// Texts of the page with their positions.
inline std::vector<std::pair<std::string, PagePos>> texts(const std::vector<korvane::graphics::PAGEMARK>& marks) {
  std::vector<std::pair<std::string, PagePos>> out;
  for (const auto& m : marks)
    if (m.kind == korvane::graphics::PAGEMARK::kText) out.emplace_back(m.text, pagePos(m.points[0]));
  return out;
}

}  // namespace korvane_test
