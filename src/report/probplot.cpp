// Normal probability plot: sorted residuals against logits of their plotting positions.
#include "report/probplot.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtI;

namespace {

// Above 1000 rows: the residuals are binned into 900 cells over their range, every one stands
// at its cell's mean, and consecutive groups of E = a'/100 + 1 of them give the plot values.
std::vector<double> groupMeans(Job& job, const std::vector<double>& e, std::int64_t n) {
  const std::int64_t a = static_cast<std::int64_t>(e.size());
  if (a < 30) return {};
  double b0 = 1e10, c0 = -1e10;
  for (const double v : e) b0 = std::min(b0, v), c0 = std::max(c0, v);
  // Equal residuals have no range: they share the first cell.
  const double scale = c0 > b0 ? 900.0 / (c0 - b0) : 0.0;
  std::vector<std::int64_t> count(1001, 0);
  std::vector<double> sum(1001, 0.0);
  for (const double v : e) {
    const auto cell = 100 + static_cast<std::int64_t>((v - b0) * scale);
    ++count[cell];
    sum[cell] += v;
  }
  std::ostream& screen = CHANNEL(job, kScreen);
  for (int c = 100; c <= 105; ++c) screen << fmtI(count[c], 5) << fmtF(sum[c], 10, 2);
  screen << '\n';

  const std::int64_t E = a / 100 + 1;
  std::vector<double> groups;
  std::vector<std::int64_t> sizes;
  double gsum = 0;
  std::int64_t gcount = 0;
  for (int c = 100; c <= 1000; ++c) {
    if (count[c] == 0) continue;
    const double mean = sum[c] / static_cast<double>(count[c]);
    for (std::int64_t k = 0; k < count[c]; ++k) {
      gsum += mean;
      if (++gcount == E) groups.push_back(gsum / E), sizes.push_back(E), gsum = 0, gcount = 0;
    }
  }
  if (gcount > 0) groups.push_back(gsum / static_cast<double>(gcount)), sizes.push_back(gcount);
  for (std::size_t g = 0; g < 5 && g < groups.size(); ++g) screen << fmtI(sizes[g], 5) << fmtF(groups[g], 10, 2);
  screen << '\n'
         << ' ' << n << ' ' << a << ' ' << groups.size() << ' ' << b0 << ' ' << groups.front() << ' '
         << groups.back() << ' ' << scale << '\n';
  return groups;
}

}  // namespace

std::vector<PLOTPOINT> NORMPROBPLOT(Job& job, const double* fitted, const double* resid, std::int64_t n) {
  if (n < 1) return {};
  std::vector<double> v;
  for (std::int64_t k = 0; k < n; ++k)
    if (fitted[k] + resid[k] >= 0) v.push_back(resid[k]);
  if (n > 1000) v = groupMeans(job, v, n);
  const std::int64_t a = static_cast<std::int64_t>(v.size());
  if (a < 30) return {};
  std::sort(v.begin(), v.end());
  const double b = v.front(), c = v.back();
  if (!(c > b)) return {};  // no spread to scale
  // Heights 67.5 to 97.5 of the drawing area.
  const double s = 30.0 / (c - b), o = 3.25 * (c - b) - c;
  std::ostream& ksx = CHANNEL(job, kKsx);
  for (const double w : {4.0, 4.0, o, s, b, (b + o) * s, c, (o + c) * s}) ksx << fmtF(w, 8, 2);
  ksx << '\n';

  // The extreme points sit at the median of the largest of n uniform order statistics.
  const float h = std::exp(-std::log(2.0f) / static_cast<float>(n));
  const float denom = static_cast<float>(a) + 0.365f;
  auto point = [&](std::int64_t i) {
    const double p = i == 1 ? 1.0 - h : i == a ? h : (static_cast<double>(i) - 0.3175) / denom;
    return PLOTPOINT{static_cast<float>(4 * (std::log(p / (1 - p)) / 2.9 + 4)),
                               static_cast<float>(s * (v[i - 1] + o))};
  };
  std::vector<PLOTPOINT> pts{point(1), point(a)};
  auto withMirror = [&](std::int64_t i) {
    pts.push_back(point(i));
    pts.push_back(point(a + 1 - i));
  };
  if (a < 100) {
    for (std::int64_t i = 2; i < a; ++i) pts.push_back(point(i));
  } else {
    // Thinned: every point near the ends, sparser towards the middle.
    const std::int64_t m = a / 100;
    for (std::int64_t i = 2; i <= 10; ++i) withMirror(i);
    for (std::int64_t k = 0, i = 11; k < (m + a / 10 - 11) / m; ++k, i += m) withMirror(i);
    for (std::int64_t k = 0, i = a / 10 + m; k < (m + a / 2 - a / 10) / (2 * m); ++k, i += 2 * m) withMirror(i);
  }
  return pts;
}

}  // namespace korvane::report
