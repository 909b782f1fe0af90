// A job for graphics tests: graph files under a scratch stem, data columns entered as the
// data reader would, and the checks every graph file gets (Ghostscript renders an EPS
// without error; a PNG decodes, and its pixels can be read at user coordinates of the page).
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "graphics/graphics.h"
#include "graphics/kit.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace korvane_test {

struct GraphJob {
  std::unique_ptr<korvane::Job> owner = std::make_unique<korvane::Job>();
  korvane::Job& job = *owner;
  std::filesystem::path dir;
  std::string stem;

  explicit GraphJob(const std::string& tag) : dir(processTempDir() / ("korvane_graphics_" + tag)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    stem = (dir / tag).string();
    job.files.OUTSTEM = stem;
    job.files.OUTSTEMLEN = static_cast<std::int32_t>(stem.size());
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, stem + ".ksr", false);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, stem + ".ksx", false);
    korvane::graphics::GRAPHRESET(job);
  }

  void driver(const char* qualifier) { korvane::jobcontrol::SETQUALIFIER(job, qualifier, 1); }

  // A data column: a variable with its values (MISSINGVALUE for missing); returns its number.
  std::int32_t column(const std::string& name, const std::vector<float>& values) {
    auto& d = job.data;
    korvane::datainput::VARREC v;
    v.NAME = name;
    v.word(korvane::datainput::VarWord::kColumn) = ++d.NFIELDS;
    d.VARTABLE.push_back(v);
    d.NRECORDS = static_cast<std::int32_t>(values.size());
    // Re-lay the array with one more field per record.
    std::vector<float> a(static_cast<std::size_t>(d.NFIELDS) * values.size());
    for (std::size_t r = 0; r < values.size(); ++r) {
      for (std::int32_t f = 0; f + 1 < d.NFIELDS; ++f)
        a[r * d.NFIELDS + f] = d.DATAARRAY[r * (d.NFIELDS - 1) + f];
      a[r * d.NFIELDS + d.NFIELDS - 1] = values[r];
    }
    d.DATAARRAY = std::move(a);
    return static_cast<std::int32_t>(d.VARTABLE.size());
  }

  std::string file(const std::string& tag, const std::string& ext) const { return stem + tag + ext; }

  std::vector<std::string> messages() const {
    return {job.messages.MSGTEXT.begin(), job.messages.MSGTEXT.begin() + job.messages.MSGCOUNT};
  }
  bool hasMessage(const std::string& text) const {
    for (const std::string& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  // Marks of the page last drawn.
  const std::vector<korvane::graphics::PAGEMARK>& marks() const { return job.kit.page.marks; }
};

// Ghostscript renders the file without an error.
inline bool ghostscriptRenders(const std::string& path) {
  return shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage -dEPSCrop '" + path + "' > /dev/null 2>&1") == 0;
}

// A decoded PNG whose pixels are read at user coordinates of the plot page (x from -8 to 103,
// y from -6 to 107, y upwards).
class PngPage {
 public:
  explicit PngPage(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
  ~PngPage() { cairo_surface_destroy(s_); }
  PngPage(const PngPage&) = delete;
  PngPage& operator=(const PngPage&) = delete;

  bool decoded() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }

  // 0xRRGGBB of the pixel at page column px, row py (from the top).
  std::uint32_t pixel(int px, int py) const {
    cairo_surface_flush(s_);
    const unsigned char* row = cairo_image_surface_get_data(s_) + py * cairo_image_surface_get_stride(s_);
    return reinterpret_cast<const std::uint32_t*>(row)[px] & 0xFFFFFFu;
  }
  std::uint32_t at(double x, double y) const {
    const int px = static_cast<int>(std::floor((x + 8) / 111 * width()));
    const int py = static_cast<int>(std::floor((107 - y) / 113 * height()));
    return pixel(px, py);
  }
  // Something other than white within `radius` pixels of the user position.
  bool markedNear(double x, double y, int radius = 2) const {
    const int cx = static_cast<int>(std::floor((x + 8) / 111 * width()));
    const int cy = static_cast<int>(std::floor((107 - y) / 113 * height()));
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx)
        if (pixel(cx + dx, cy + dy) != 0xFFFFFFu) return true;
    return false;
  }

 private:
  cairo_surface_t* s_;
};

}  // namespace korvane_test
