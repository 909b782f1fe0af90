// The data plot of a PLOT statement: one variable against another over all records, one
// panel per level of an optional grouping factor, points optionally joined, and a running
// mean of each panel over twenty bins of the x range.
#include <cmath>
#include <string>

#include "datainput/vartable.h"
#include "graphics/graph.h"
#include "graphics/graphics.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::graphics {

namespace {

constexpr std::size_t kDataDensityCells = 3300;
constexpr int kBins = 20;
constexpr int kMinBinPoints = 5;  // a bin enters the running mean with this many points
constexpr double kPointRadius = 0.25;

struct Column {
  const std::vector<float>& data;
  std::int32_t nfields, column;  // column: 0-based data column
  float at(std::int32_t record) const {
    const auto at = static_cast<std::size_t>(record) * static_cast<std::size_t>(nfields);
    return data[at + static_cast<std::size_t>(column)];
  }
};

Column columnOf(const Job& job, std::int32_t variable) {
  return {job.data.DATAARRAY, job.data.NFIELDS, datainput::VAR(job, variable).word(datainput::VarWord::kColumn) - 1};
}

bool present(float v) { return v != MISSINGVALUE && std::isfinite(v); }

// Range and mean of the usable values of a column; false (with the Warning) when there are
// none. Values that are not finite are left out, with a Note.
bool columnRange(Job& job, const Column& c, std::string_view name, double& lo, double& hi, double& mean) {
  lo = 1e10, hi = -1e10;
  double sum = 0;
  std::int64_t n = 0, infinite = 0;
  for (std::int32_t r = 0; r < job.data.NRECORDS; ++r) {
    const float v = c.at(r);
    if (v == MISSINGVALUE) continue;
    if (!std::isfinite(v)) {
      ++infinite;
      continue;
    }
    lo = std::min(lo, static_cast<double>(v));
    hi = std::max(hi, static_cast<double>(v));
    sum += v;
    ++n;
  }
  const std::string trimmed(jobcontrol::trimRight(name));
  if (infinite > 0)
    jobcontrol::QUEUEMESSAGE(job, "Values of " + trimmed + " that are not finite are not plotted.", jobcontrol::kNote);
  if (n == 0) {
    jobcontrol::QUEUEMESSAGE(job, "No data in " + trimmed + " to plot.", jobcontrol::kWarning);
    return false;
  }
  mean = sum / static_cast<double>(n);
  return true;
}

double panelWidth(std::int32_t panels) { return panels == 1 ? 100 : panels <= 4 ? 45 : 30; }

struct Bin {
  std::int32_t count = 0;
  double sum = 0;
};

}  // namespace

void PLOTDATA(Job& job, std::string_view title, std::int32_t first, std::int32_t second, std::int32_t group,
              std::string_view firstName, std::string_view secondName, std::string_view, std::int32_t join) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  const Column xs = columnOf(job, first), ys = columnOf(job, second);
  if (!columnRange(job, xs, firstName, g.XMIN, g.XMAX, g.XCROSS)) return;
  if (!columnRange(job, ys, secondName, g.YMIN, g.YMAX, g.YCROSS)) return;

  const std::int32_t nrec = job.data.NRECORDS;
  const Column gs = columnOf(job, group > 0 ? group : first);
  g.REQPANELS = 1;
  if (group > 0) {
    double top = -1e10;
    for (std::int32_t r = 0; r < nrec; ++r)
      if (present(gs.at(r))) top = std::max(top, static_cast<double>(gs.at(r)));
    g.REQPANELS = top;
  }
  if (!g.WINDOWOPEN) OPENGRAPHWIN(job);
  PANELLAYOUT(job);
  const std::int32_t P = g.NPANELS;
  STARTPAGE(job, "_SP_", TAKECHILDSLOT(job));

  DENSITYCELLS cells(kDataDensityCells);
  std::vector<Bin> bins(static_cast<std::size_t>(kBins + 1) * static_cast<std::size_t>(P));
  const double w = panelWidth(P);
  auto binOf = [&](std::int32_t panel, long k) -> Bin& {
    return bins[static_cast<std::size_t>(panel - 1) * (kBins + 1) + static_cast<std::size_t>(k)];
  };
  do {
    PLOTLABELS(job, title, firstName, secondName);
    std::array<double, kMaxPanels> lastX;
    lastX.fill(g.XMAX);
    cells.clear();
    std::fill(bins.begin(), bins.end(), Bin{});
    for (std::int32_t r = 0; r < nrec; ++r) {
      std::int32_t panel = 1;
      if (group > 0) {
        const float gv = gs.at(r);
        if (!present(gv) || gv < 1 || gv >= static_cast<float>(P + 1)) continue;
        panel = static_cast<std::int32_t>(gv);
      }
      const float x = xs.at(r), y = ys.at(r);
      if (!present(x) || !present(y)) continue;
      const double f = (x - g.XMIN) / (g.XMAX - g.XMIN);
      const double px = PANELX(g, panel, x), py = PANELY(g, panel, y);
      Bin& bin = binOf(panel, std::clamp(std::lround(kBins * f), 0L, long{kBins}));
      ++bin.count;
      bin.sum += py;
      if (!cells.take(px, py)) continue;
      if (join != 0 && x > lastX[panel - 1])
        KitLineTo(kit, px, py);
      else
        KitMoveTo(kit, px, py);
      lastX[panel - 1] = x;
      IGrCircleRel(kit, kPointRadius);
    }
    // Running means: bins 1..20 with enough points, joined in order; bin 0 is left out.
    for (std::int32_t p = 1; p <= P; ++p) {
      bool started = false;
      for (int k = 1; k <= kBins; ++k) {
        const Bin& bin = binOf(p, k);
        if (bin.count < kMinBinPoints) continue;
        const double bx = g.PANELS[p - 1].XORIGIN + k * w / kBins, by = bin.sum / bin.count;
        if (started)
          KitLineTo(kit, bx, by);
        else
          KitMoveTo(kit, bx, by);
        started = true;
      }
    }
  } while (FINISHPAGE(job));
}

}  // namespace korvane::graphics
