// The heat map of a matrix: one coloured cell per element on the colour scale of the
// variogram's residual map, written to <stem>_HeatMap on an upright page.
#include <array>
#include <cmath>
#include <string>

#include "graphics/graph.h"
#include "graphics/graphics.h"
#include "graphics/pagefiles.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::graphics {

namespace {

constexpr double kLowHue = 360, kHueSpan = 240, kFlatHue = 240;
constexpr double kMapLightness = 50, kMapSaturation = 100;

}  // namespace

std::int32_t MAPHUE(double v, double vmin, double vmax) {
  const double spread = vmax - vmin;
  // Values that do not spread all take the middle of the scale.
  if (!(spread > 0) || !std::isfinite(spread)) return static_cast<std::int32_t>(kFlatHue);
  return static_cast<std::int32_t>(kLowHue - std::lround(kHueSpan * (v - vmin) / spread));
}

std::int32_t MAPCOLOUR(double v, double vmin, double vmax) {
  return KitRgbFromHls(MAPHUE(v, vmin, vmax), kMapLightness, kMapSaturation);
}

void HEATMAP(Job& job, std::span<const float> values, std::int32_t ncols, std::int32_t nrows) {
  KITSTATE& kit = job.kit;
  if (ncols < 1 || nrows < 1 || values.size() < static_cast<std::size_t>(ncols) * static_cast<std::size_t>(nrows)) {
    jobcontrol::QUEUEMESSAGE(job, "Heat map not drawn: the matrix is empty.", jobcontrol::kNote);
    return;
  }
  double vmin = 1e300, vmax = -1e300;
  for (const float v : values.first(static_cast<std::size_t>(ncols) * static_cast<std::size_t>(nrows)))
    if (std::isfinite(v)) vmin = std::min(vmin, static_cast<double>(v)), vmax = std::max(vmax, static_cast<double>(v));

  // The map draws on its own upright page; the page frame of the plots is restored after it.
  const std::array<double, 4> units{kit.UX1, kit.UY1, kit.UX2, kit.UY2};
  const bool portrait = kit.PORTRAIT;
  const std::int32_t driver = kit.DRIVER;
  KitResetGraphics(kit, "HP");
  IGrUnits(kit, -8, -3, 48, 103);
  KitColourModel(kit, kColourModelRgb);
  const double a = 45.0 / std::min(nrows, ncols), b = 100.0 / std::max(nrows, ncols);
  KitSelectHardcopyDriver(kit, 1, job.graph.HCDRIVER);
  IGrHardcopy(kit, std::string(jobcontrol::trimRight(job.files.OUTSTEM)) + "_HeatMap" +
                       std::string(DRIVEREXTENSION(job.graph.HCDRIVER)));
  KitFillStyle(kit, kFillSolid);
  for (std::int32_t j = 0; j < ncols; ++j)
    for (std::int32_t i = 0; i < nrows; ++i) {
      const float v = values[static_cast<std::size_t>(j) * static_cast<std::size_t>(nrows) + i];
      if (!std::isfinite(v)) continue;  // left blank
      IGrColourN(kit, MAPCOLOUR(v, vmin, vmax));
      // The longer dimension runs upwards.
      const auto [across, up] = nrows > ncols ? std::pair{j, i} : std::pair{i, j};
      IGrRectangle(kit, across * a, up * b, (across + 1) * a, (up + 1) * b);
    }
  const std::string file = kit.FILENAME;
  if (!IGrHardcopy(kit, "S")) jobcontrol::QUEUEOUTPUTFAILURE(job, file, kit.WRITEFAILURE);
  IGrUnits(kit, units[0], units[1], units[2], units[3]);
  kit.PORTRAIT = portrait;
  kit.DRIVER = driver;
}

}  // namespace korvane::graphics
