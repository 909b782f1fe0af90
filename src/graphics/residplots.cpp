// Residual graphs after the fit: residuals against fitted values with the normal-probability
// inset, one panel per residual section, one panel per column of a rows x columns section,
// and the choice among them (and the variogram) by the residual model.
#include <cmath>
#include <string>

#include "datainput/vartable.h"
#include "graphics/graph.h"
#include "graphics/graphics.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "model/records.h"
#include "report/probplot.h"
#include "solver/solver.h"

namespace korvane::graphics {

using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::size_t kFitDensityCells = 1081, kLevelDensityCells = 1090;
constexpr double kFitCellShift = 0.05;
constexpr double kNoResponse = 1e-10;    // |fitted + residual| of a record without a response
constexpr double kSpatialNoResponse = 1e-5;
constexpr double kPointRadius = 0.25, kProbPointRadius = 0.12;
constexpr double kLegendAngle = 35;  // degrees of the inset's legend
constexpr double kRangeStretch = 1.001;  // the upper ends of unflagged ranges
using model::StrucWord;
using model::TermWord;

bool hasResponse(double f, double r) { return std::abs(f + r) > kNoResponse; }

// Extremes and sums over a set of records.
struct Extent {
  double fmin = 1e10, fmax = -1e10, rmin = 1e10, rmax = -1e10, fsum = 0, rsum = 0;
  std::int64_t n = 0;
  void add(double f, double r) {
    fmin = std::min(fmin, f), fmax = std::max(fmax, f);
    rmin = std::min(rmin, r), rmax = std::max(rmax, r);
    fsum += f, rsum += r, ++n;
  }
};

void notDrawn(Job& job, std::string_view what, std::string_view why) {
  QUEUEMESSAGE(job, std::string(what) + " not drawn: " + std::string(why), jobcontrol::kNote);
}

// The normal-probability plot of the residuals as an inset in the upper left of the page.
void drawProbabilityInset(Job& job, std::span<const double> fitted, std::span<const double> resid) {
  KITSTATE& kit = job.kit;
  const auto pts = report::NORMPROBPLOT(job, fitted.data(), resid.data(), static_cast<std::int64_t>(fitted.size()));
  if (pts.empty()) return;
  IGrColourN(kit, kColourInset);
  KitTextJustify(kit, kLegendAngle);
  KitTextOut(kit, 13, 88, "Normal Prob Plot");
  KitTextJustify(kit, 0);
  for (std::size_t k = 0; k < pts.size(); ++k) {
    // The second point closes the reference line from the first.
    if (k == 1)
      KitLineTo(kit, pts[k].x, pts[k].y);
    else
      KitMoveTo(kit, pts[k].x, pts[k].y);
    IGrCircleRel(kit, kProbPointRadius);
  }
  IGrColourN(kit, kColourForeground);
}

// Scale of a section panel spanning `span` page units over [lo, 1.001 hi]. Equal values, and
// negative values so close that the stretched range would turn round, are given a range
// around them first.
double stretchedScale(double& lo, double& hi, double span) {
  WIDENRANGE(lo, hi, !(kRangeStretch * hi - lo > kNoResponse));
  return span / (kRangeStretch * hi - lo);
}

// Panel size and columns of a page of `panels` level panels (or column panels).
struct Grid {
  double width, height;
  int ncol;
};

// Page units a panel's data span across or up: the panel less a margin. Panels of 35 keep
// a wider margin, so that the third of three ends at 100 rather than past the page's edge.
double dataSpan(double size) { return size == 35 ? size - 5 : size - 2; }

Grid gridFor(std::int64_t sections, std::int64_t perPage) {
  if (sections == 1) return {100, 100, 1};
  if (sections == 2) return {50, 100, 2};
  if (sections <= 4 || perPage == 4) return {50, 50, 2};
  return {35, sections <= 6 ? 50.0 : 35.0, 3};
}

void columnSeparators(KITSTATE& kit, int ncol) {
  const std::array<double, 2> at3{34, 69};
  for (int i = 1; i < ncol; ++i) {
    const double x = ncol == 3 ? at3[i - 1] : 50;
    KitMoveTo(kit, x, 0);
    KitLineTo(kit, x, 100);
  }
}

// One section's panel of a level page: j is its place on the page.
void drawSectionPanel(Job& job, const Grid& grid, int j, std::int64_t section, std::span<const double> fitted,
                      std::span<const double> resid, bool positive, DENSITYCELLS& cells) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  Extent e;
  for (std::size_t k = 0; k < fitted.size(); ++k) {
    const double f = fitted[k], r = resid[k];
    if (!std::isfinite(f) || !std::isfinite(r) || (positive && !hasResponse(f, r))) continue;
    e.add(f, r);
  }
  PANEL& p = g.PANELS[0];
  p.XORIGIN = (j % grid.ncol) * grid.width + 0.5;
  p.YORIGIN = (j / grid.ncol) * grid.height + 0.5;
  if (e.n == 0) {  // nothing to show but the section's number
    KitTextOut(kit, p.XORIGIN + 2, p.YORIGIN + 0.9 * (grid.height - 2), std::to_string(section));
    return;
  }
  if (positive) {
    g.XMIN = e.fmin, g.XMAX = e.fmax, g.YMIN = e.rmin, g.YMAX = e.rmax;
  } else {
    g.XMAX = kRangeStretch * e.fmax, g.XMIN = e.fmin - 0.001 * (g.XMAX - e.fmin);
    g.YMAX = kRangeStretch * e.rmax, g.YMIN = e.rmin - 0.001 * (g.YMAX - e.rmin);
  }
  p.XSCALE = stretchedScale(g.XMIN, g.XMAX, dataSpan(grid.width));
  p.YSCALE = stretchedScale(g.YMIN, g.YMAX, dataSpan(grid.height));
  KitTextOut(kit, p.XORIGIN + 2, p.YORIGIN + (0.9 * g.YMAX - g.YMIN) * p.YSCALE, std::to_string(section));
  KitMoveTo(kit, p.XORIGIN, PANELY(g, 1, 0));
  KitLineTo(kit, PANELX(g, 1, g.XMAX), PANELY(g, 1, 0));
  columnSeparators(kit, grid.ncol);
  for (std::size_t k = 0; k < fitted.size(); ++k) {
    const double f = fitted[k], r = resid[k];
    if (std::isnan(f) || std::isnan(r) || (positive && !hasResponse(f, r))) continue;
    const double px = PANELX(g, 1, f), py = PANELY(g, 1, r);
    if (!cells.take(px, py)) continue;
    KitMoveTo(kit, px, py);
    IGrCircleRel(kit, kPointRadius);
  }
}

// Design rows of each residual section: first row (0-based) and count, cut to the rows there are.
std::vector<std::pair<std::size_t, std::size_t>> sectionRows(const Job& job, std::size_t rows) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t at = 0;
  for (const model::TERMREC& t : job.model.RESIDTERMS) {
    const auto size = static_cast<std::size_t>(std::max(t.word(TermWord::kSize), 0));
    const std::size_t n = std::min(size, rows - std::min(at, rows));
    out.emplace_back(at, n);
    at += n;
  }
  return out;
}

}  // namespace

void PLOTRESIDFIT(Job& job, std::span<const double> fitted, std::span<const double> resid, std::string_view xLabel,
                  std::string_view yLabel, std::string_view title, bool positive) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  constexpr std::string_view kWhat = "Residual plot";
  Extent e;
  for (std::size_t k = 0; k < fitted.size(); ++k) {
    const double f = fitted[k], r = resid[k];
    if (positive && std::isfinite(f + r) && !hasResponse(f, r)) continue;
    if (!std::isfinite(f) || !std::isfinite(r)) return notDrawn(job, kWhat, "values that are not finite.");
    e.add(f, r);
  }
  if (e.n == 0) return notDrawn(job, kWhat, "no records with a response.");
  g.XMIN = e.fmin, g.XMAX = e.fmax, g.YMIN = e.rmin, g.YMAX = e.rmax;
  if (!positive) g.XMAX *= kRangeStretch, g.YMAX *= kRangeStretch;
  g.XCROSS = e.fsum / static_cast<double>(e.n);
  g.YCROSS = e.rsum / static_cast<double>(e.n);

  g.REQPANELS = 1;
  if (!g.WINDOWOPEN) OPENGRAPHWIN(job);
  PANELLAYOUT(job);
  STARTPAGE(job, "_RvE_", TAKECHILDSLOT(job));
  DENSITYCELLS cells(kFitDensityCells);
  do {
    PLOTLABELS(job, title, xLabel, yLabel);
    cells.clear();
    drawProbabilityInset(job, fitted, resid);
    for (std::size_t k = 0; k < fitted.size(); ++k) {
      const double f = fitted[k], r = resid[k];
      if (positive && !hasResponse(f, r)) continue;
      const double px = PANELX(g, 1, f), py = PANELY(g, 1, r);
      if (!cells.take(px, py, kFitCellShift)) continue;
      KitMoveTo(kit, px, py);
      IGrCircleRel(kit, kPointRadius);
    }
  } while (FINISHPAGE(job));
}

void PLOTRESIDLEVEL(Job& job, std::span<const double> fitted, std::span<const double> resid, std::string_view xLabel,
                    std::string_view yLabel, std::string_view title, bool positive) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  const auto sections = sectionRows(job, fitted.size());
  const auto S = static_cast<std::int64_t>(sections.size());
  if (S == 0) return;
  Extent page;
  for (std::size_t k = 0; k < fitted.size(); ++k)
    if (std::isfinite(fitted[k]) && std::isfinite(resid[k])) page.add(fitted[k], resid[k]);
  if (page.n == 0) return notDrawn(job, "Residual plot", "values that are not finite.");

  if (!g.WINDOWOPEN) OPENGRAPHWIN(job);
  const std::int64_t P = S <= kMaxPanels ? S : 4;
  const std::int64_t pages = (S + P - 1) / P;
  const Grid grid = gridFor(S, P);
  DENSITYCELLS cells(kLevelDensityCells);
  for (std::int64_t pg = 0; pg < pages; ++pg) {
    STARTPAGE(job, "_RvE_", 1);
    do {
      g.XMIN = page.fmin, g.XMAX = kRangeStretch * page.fmax;
      g.YMIN = page.rmin, g.YMAX = kRangeStretch * page.rmax;
      // The sections draw their own zero lines; cross lines of an earlier plot do not belong here.
      PLOTLABELS(job, title, xLabel, yLabel, false);
      cells.clear();
      const std::vector<double> rowsAt = P > 6 ? std::vector<double>{33.3, 66.7}
                                               : P >= 3 ? std::vector<double>{50} : std::vector<double>{};
      for (const double y : rowsAt) {
        KitMoveTo(kit, 0.1, y);
        KitLineTo(kit, 99.9, y);
      }
      for (std::int64_t j = 0; j < P && pg * P + j < S; ++j) {
        const std::int64_t k = pg * P + j;
        const auto [from, count] = sections[static_cast<std::size_t>(k)];
        drawSectionPanel(job, grid, static_cast<int>(j), k + 1, fitted.subspan(from, count),
                         resid.subspan(from, count), positive, cells);
      }
    } while (FINISHPAGE(job));
  }
}

void PLOTSPATIAL(Job& job, std::span<const double> resid, std::span<const double> fitted, const model::STRUCREC& rows,
                 const model::STRUCREC& cols, std::string_view name) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  const std::int64_t NR = rows.word(StrucWord::kDimension), NC = cols.word(StrucWord::kDimension);
  if (NR < 1 || NC < 1 || static_cast<std::size_t>(NR * NC) != fitted.size()) {
    return notDrawn(job, "Residual plot of " + std::string(jobcontrol::trimRight(name)),
                    "the section does not fill its rows x columns grid.");
  }
  if (!g.WINDOWOPEN) OPENGRAPHWIN(job);
  STARTPAGE(job, "_RvE_", 1);
  g.NPANELS = 1;
  const std::int64_t panels = std::min<std::int64_t>(NC, kMaxPanels);
  const Grid grid = gridFor(NC, 0);
  auto usable = [&](std::size_t k) {
    return std::isfinite(fitted[k]) && std::isfinite(resid[k]) && std::abs(fitted[k] + resid[k]) > kSpatialNoResponse;
  };
  // Each column's own ranges place its points in its panel.
  std::array<Extent, kMaxPanels> ext;
  for (std::int64_t j = 0; j < panels; ++j) {
    for (std::int64_t i = 0; i < NR; ++i) {
      const auto k = static_cast<std::size_t>(i * NC + j);
      if (usable(k)) ext[j].add(fitted[k], resid[k]);
    }
    Extent& e = ext[j];
    if (e.n > 0) WIDENRANGE(e.fmin, e.fmax), WIDENRANGE(e.rmin, e.rmax);
    PANEL& p = g.PANELS[j];
    p.XORIGIN = static_cast<double>(j % grid.ncol) * grid.width;
    p.YORIGIN = static_cast<double>(j / grid.ncol) * grid.height;
    p.XSCALE = dataSpan(grid.width) / (e.fmax - e.fmin);
    p.YSCALE = dataSpan(grid.height) / (e.rmax - e.rmin);
    g.XMIN = e.fmin, g.XMAX = e.fmax, g.YMIN = e.rmin, g.YMAX = e.rmax;
  }
  do {
    CENTREDTEXT(kit, 50, g.TITLEY, name);
    CENTREDTEXT(kit, 85, -2, "Residuals vs Fitted Values");
    for (std::int64_t j = 0; j < panels; ++j) {
      const Extent& e = ext[j];
      if (e.n == 0) continue;
      const PANEL& p = g.PANELS[j];
      for (std::int64_t i = 0; i < NR; ++i) {
        const auto k = static_cast<std::size_t>(i * NC + j);
        if (!usable(k)) continue;
        KitMoveTo(kit, p.XORIGIN + (fitted[k] - e.fmin) * p.XSCALE, p.YORIGIN + (resid[k] - e.rmin) * p.YSCALE);
        IGrCircleRel(kit, kPointRadius);
      }
      const double zero = p.YORIGIN - e.rmin * p.YSCALE;
      KitMoveTo(kit, p.XORIGIN, zero);
      KitLineTo(kit, p.XORIGIN + (e.fmax - e.fmin) * p.XSCALE, zero);
    }
    for (int i = 1; i < grid.ncol; ++i) {
      KitMoveTo(kit, i * grid.width - 0.5, 0);
      KitLineTo(kit, i * grid.width - 0.5, 100);
    }
  } while (FINISHPAGE(job));
}

void RESIDUALGRAPHS(Job& job, const model::DESIGNSTORE& design, const double* fitted, const double* resid,
                    bool positive) {
  const auto n = static_cast<std::size_t>(design.ROWS());
  const std::span<const double> f(fitted, n), r(resid, n);
  const auto& terms = job.model.RESIDTERMS;
  constexpr std::string_view xLabel = "Fitted Value", yLabel = "Residual    ", title = "Plot of Residuals";
  if (terms.empty()) return PLOTRESIDFIT(job, f, r, xLabel, yLabel, title, positive);
  const std::int32_t components = terms[0].word(TermWord::kLink) / model::kLinkRecordRun;
  if (components <= 1) return PLOTRESIDLEVEL(job, f, r, xLabel, yLabel, title, positive);
  if (components != 2) return;

  std::vector<double> response(n);
  for (std::size_t k = 0; k < n; ++k) response[k] = design.DESIGNVAL[static_cast<std::size_t>(design.DESIGNPTR[k] - 1)];
  const auto sections = sectionRows(job, n);
  const auto& struc = job.model.STRUC;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const std::int32_t link = terms[t].word(TermWord::kLink);
    const std::int32_t first = link % model::kLinkRecordRun;
    if (link / model::kLinkRecordRun != 2 || first < 1 || static_cast<std::size_t>(first) + 1 > struc.size()) continue;
    const model::STRUCREC& rows = struc[static_cast<std::size_t>(first) - 1];
    const model::STRUCREC& cols = struc[static_cast<std::size_t>(first)];
    const std::int32_t var = rows.word(StrucWord::kComponent);
    const std::string name =
        var >= 1 && var <= static_cast<std::int32_t>(job.data.VARTABLE.size()) ? datainput::VAR(job, var).NAME : "";
    const auto [from, count] = sections[t];
    // Column structures from the diagonal class on get the plot by column.
    if (cols.word(StrucWord::kClass) < model::kClassDiagonal)
      WVGRAM(job, std::span<const double>(response).subspan(from, count), r.subspan(from, count),
             f.subspan(from, count), rows, cols, name);
    else
      PLOTSPATIAL(job, r.subspan(from, count), f.subspan(from, count), rows, cols, name);
  }
}

}  // namespace korvane::graphics
