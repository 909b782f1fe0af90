// The variogram page of a rows x columns residual section: a colour map of the residuals over
// the field, residuals against fitted values, and the sample semivariogram by row and
// column lag drawn as a wire-frame surface.
#include <omp.h>

#include <cmath>
#include <string>

#include "graphics/graph.h"
#include "graphics/graphics.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "model/records.h"

namespace korvane::graphics {

namespace {

constexpr double kNoResponse = 1e-10;  // a cell whose data value is this near 0 has none
constexpr double kFitTolerance = 1e-7; // data = fitted + residual within this
constexpr double kPointRadius = 0.25;
// Projection of lag (r, c): column lags 30 degrees up to the right, row lags up to the left.
constexpr double kColumnX = 0.8660254, kColumnY = 0.5, kRowX = -0.71414286, kRowY = 0.7;

struct Field {
  std::int64_t NR, NC;
  std::int64_t at(std::int64_t i, std::int64_t j) const { return i * NC + j; }  // 0-based cell
};

// The cells drawn on the map and in the scatter: data equal to fitted plus residual (so not
// a filled-in cell) and a fitted value within the range.
bool mapped(double y, double f, double r, double fmin) {
  return std::abs(y - (f + r)) <= kFitTolerance && f >= fmin;
}

void residualMap(Job& job, const Field& F, std::span<const double> y, std::span<const double> resid,
                 std::span<const double> fitted, double fmin, double rmin, double rmax) {
  KITSTATE& kit = job.kit;
  const double a = 45.0 / static_cast<double>(std::min(F.NR, F.NC));
  const double b = 100.0 / static_cast<double>(std::max(F.NR, F.NC));
  for (std::int64_t i = 0; i < F.NR; ++i)
    for (std::int64_t j = 0; j < F.NC; ++j) {
      const auto k = static_cast<std::size_t>(F.at(i, j));
      if (!mapped(y[k], fitted[k], resid[k], fmin)) continue;
      IGrColourN(kit, MAPCOLOUR(resid[k], rmin, rmax));
      // The longer side of the field runs upwards.
      const auto [across, up] = F.NR >= F.NC ? std::pair{j, i} : std::pair{i, j};
      IGrRectangle(kit, static_cast<double>(across) * a, static_cast<double>(up) * b,
                   static_cast<double>(across + 1) * a, static_cast<double>(up + 1) * b);
    }
  IGrColourN(kit, 0);
}

void residualScatter(Job& job, const Field& F, std::span<const double> y, std::span<const double> resid,
                     std::span<const double> fitted) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  WIDENRANGE(g.XMIN, g.XMAX);
  WIDENRANGE(g.YMIN, g.YMAX);
  g.NPANELS = 1;
  g.PANELS[0] = PANEL{50, 0, 45 / (g.XMAX - g.XMIN), 45 / (g.YMAX - g.YMIN)};
  CENTREDTEXT(kit, 85, -2, "Residuals vs Fitted Values");
  for (std::int64_t k = 0; k < F.NR * F.NC; ++k) {
    const auto c = static_cast<std::size_t>(k);
    if (!mapped(y[c], fitted[c], resid[c], g.XMIN)) continue;
    KitMoveTo(kit, PANELX(g, 1, fitted[c]), PANELY(g, 1, resid[c]));
    IGrCircleRel(kit, kPointRadius);
  }
  KitMoveTo(kit, g.PANELS[0].XORIGIN, PANELY(g, 1, 0));
  KitLineTo(kit, PANELX(g, 1, g.XMAX), PANELY(g, 1, 0));
}

void wireFrame(Job& job, const Field& F, const std::vector<double>& semivar) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  g.XMIN = kRowX * static_cast<double>(F.NR);
  g.XMAX = kColumnX * static_cast<double>(F.NC);
  g.YMIN = 0;
  g.YMAX = 2 * (kColumnY * static_cast<double>(F.NC) + kRowY * static_cast<double>(F.NR));
  double vmax = 0;
  for (const double v : semivar) vmax = std::max(vmax, v);
  // Semivariances all 0 (one cell, or equal residuals) leave the surface flat.
  const double h = vmax > 0 ? 0.5 * g.YMAX / vmax : 0.0;
  g.PANELS[0] = PANEL{50, 55, 45 / (g.XMAX - g.XMIN), 45 / g.YMAX};
  auto point = [&](std::int64_t r, std::int64_t c, bool raised) {
    const double x = kColumnX * static_cast<double>(c) + kRowX * static_cast<double>(r);
    const double lift = raised ? h * semivar[static_cast<std::size_t>(r * (F.NC + 1) + c)] : 0.0;
    const double y = kColumnY * static_cast<double>(c) + kRowY * static_cast<double>(r) + lift;
    return std::pair{PANELX(g, 1, x), PANELY(g, 1, y)};
  };
  auto moveTo = [&](std::pair<double, double> p) { KitMoveTo(kit, p.first, p.second); };
  auto lineTo = [&](std::pair<double, double> p) { KitLineTo(kit, p.first, p.second); };

  moveTo(point(0, 0, false));
  lineTo(point(0, F.NC - 1, false));
  lineTo(point(F.NR - 1, F.NC - 1, false));
  lineTo(point(F.NR - 1, 0, false));
  lineTo(point(0, 0, false));
  for (std::int64_t r = 0; r < F.NR; ++r) {
    moveTo(point(r, 0, true));
    for (std::int64_t c = 1; c < F.NC; ++c) lineTo(point(r, c, true));
  }
  for (std::int64_t c = 0; c < F.NC; ++c) {
    moveTo(point(0, c, true));
    for (std::int64_t r = 1; r < F.NR; ++r) lineTo(point(r, c, true));
  }
}

// Row lag r of the semivariogram: the sums of squared differences at every column lag, over
// the pairs of cells in field order, turned into half their mean.
void semivarianceRow(const double* __restrict R, std::int64_t NR, std::int64_t NC, std::int64_t r,
                     double* __restrict row) {
  for (std::int64_t i = 0; i + r < NR; ++i) {
    const double* a = R + i * NC;
    const double* b = R + (i + r) * NC;
    for (std::int64_t j = 0; j < NC; ++j) {
      const double e = a[j];
      const double* bj = b + j;
      const std::int64_t lags = NC - j;
      for (std::int64_t c = 0; c < lags; ++c) {
        const double d = e - bj[c];
        row[c] += d * d;
      }
    }
  }
  for (std::int64_t c = 0; c < NC; ++c) row[c] *= 0.5 / static_cast<double>(NR - r) / static_cast<double>(NC - c);
}

}  // namespace

std::vector<double> SEMIVARIOGRAM(std::span<const double> resid, std::int32_t nr, std::int32_t nc) {
  const std::int64_t NR = nr, NC = nc, W = NC + 1;
  std::vector<double> sv(static_cast<std::size_t>((NR + 1) * W), 0.0);
  const double* R = resid.data();
  double* out = sv.data();
  // Each row lag owns its row of sums, so the lags share out without locks; within a row the
  // pairs are added in field order, as a serial pass would add them.
#pragma omp parallel for schedule(static, 1)
  for (std::int64_t r = 0; r < NR; ++r) semivarianceRow(R, NR, NC, r, out + r * W);
  return sv;
}

void WVGRAM(Job& job, std::span<const double> response, std::span<const double> resid, std::span<const double> fitted,
            const model::STRUCREC& rows, const model::STRUCREC& cols, std::string_view name) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  const Field F{rows.word(model::StrucWord::kDimension), cols.word(model::StrucWord::kDimension)};
  const std::string what = "Variogram of " + std::string(jobcontrol::trimRight(name));
  auto notDrawn = [&](std::string_view why) {
    jobcontrol::QUEUEMESSAGE(job, what + " not drawn: " + std::string(why), jobcontrol::kNote);
  };
  if (F.NR < 1 || F.NC < 1 || static_cast<std::size_t>(F.NR * F.NC) != resid.size())
    return notDrawn("the section does not fill its rows x columns grid.");
  double fmin = 1e10, fmax = -1e10, rmin = 1e10, rmax = -1e10;
  for (std::size_t k = 0; k < resid.size(); ++k) {
    if (!std::isfinite(resid[k])) return notDrawn("residuals that are not finite.");
    if (std::abs(response[k]) < kNoResponse || !std::isfinite(fitted[k])) continue;
    fmin = std::min(fmin, fitted[k]), fmax = std::max(fmax, fitted[k]);
    rmin = std::min(rmin, resid[k]), rmax = std::max(rmax, resid[k]);
  }
  if (fmin > fmax) return notDrawn("no cells with a response.");
  if (fmax < 1 && fmin < fmax / 4) fmin = 0;
  const auto semivar = SEMIVARIOGRAM(resid, static_cast<std::int32_t>(F.NR), static_cast<std::int32_t>(F.NC));

  if (!g.WINDOWOPEN) OPENGRAPHWIN(job);
  STARTPAGE(job, "_VG_", 1);
  do {
    KitColourModel(kit, kColourModelRgb);
    KitFillStyle(kit, kFillSolid);
    g.XMIN = fmin, g.XMAX = fmax, g.YMIN = rmin, g.YMAX = rmax;
    residualMap(job, F, response, resid, fitted, fmin, rmin, rmax);
    residualScatter(job, F, response, resid, fitted);
    wireFrame(job, F, semivar);
    CENTREDTEXT(kit, 50, g.TITLEY, name);
    CENTREDTEXT(kit, 80, 52, "Range        Plot");
  } while (FINISHPAGE(job));
}

}  // namespace korvane::graphics
