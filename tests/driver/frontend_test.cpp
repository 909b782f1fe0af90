// The program started without arguments: in a virtual X server the start-up window runs the
// command file the user chose, shows the run's graphs and writes the "Finished" line, and
// comes back until the user leaves it; with standard input redirected the usage line stays.
#include <gtest/gtest.h>
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "jobcontrol/job.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/tempfolder.h"
#include "support/xvfb.h"

#ifdef KORVANE_WITH_FLTK
#include "graphics/fltkwindow.h"
#include "graphics/graphics.h"
#endif

using namespace korvane;

#ifdef KORVANE_WITH_FLTK

namespace {

namespace fs = std::filesystem;

// A picture's pixels (0xRRGGBB), row by row; empty when it cannot be read.
struct Picture {
  int width = 0;
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint32_t> row(std::size_t r) const {
    return {pixels.begin() + r * width, pixels.begin() + (r + 1) * width};
  }
};

Picture readPicture(const std::string& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  Picture picture;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    picture.width = w;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        picture.pixels.push_back(
            reinterpret_cast<const std::uint32_t*>(data + r * cairo_image_surface_get_stride(s))[c] & 0xFFFFFFu);
  }
  cairo_surface_destroy(s);
  return picture;
}

// The share of the picture that is not white and the number of colours it holds.
struct PictureStats {
  double inked = 0;
  std::size_t colours = 0;
};

PictureStats pictureStats(const std::string& png) {
  const Picture picture = readPicture(png);
  PictureStats stats;
  if (picture.pixels.empty()) return stats;
  const std::set<std::uint32_t> colours(picture.pixels.begin(), picture.pixels.end());
  stats.inked = static_cast<double>(std::count_if(picture.pixels.begin(), picture.pixels.end(),
                                                  [](std::uint32_t px) { return px != 0xFFFFFFu; })) /
                static_cast<double>(picture.pixels.size());
  stats.colours = colours.size();
  return stats;
}

// The rows in which two pictures of one size differ.
std::vector<std::size_t> rowsThatDiffer(const Picture& a, const Picture& b) {
  std::vector<std::size_t> rows;
  if (a.width == 0 || a.width != b.width || a.pixels.size() != b.pixels.size()) return rows;
  for (std::size_t r = 0; r < a.pixels.size() / a.width; ++r)
    if (a.row(r) != b.row(r)) rows.push_back(r);
  return rows;
}

}  // namespace

TEST(WindowedRun, RunFitsTheChosenFileShowsItsGraphsAndWritesFinished) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  // The example with PNG graph files asked for on its data line: the run's own qualifiers
  // choose the form of its graph files, though the window was opened before they were read.
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  fs::copy_file(examples / "dyestuff.csv", folder.path() / "dyestuff.csv");
  std::string commands = korvane_test::fileText((examples / "dyestuff.ks").string());
  const auto dataLine = commands.find("dyestuff.csv !SKIP");
  ASSERT_NE(dataLine, std::string::npos);
  commands.insert(dataLine + 12, " !PNG");
  std::ofstream(folder.path() / "dyestuff.ks") << commands;
  auto job = std::make_unique<Job>();
  driver::INSTALLROUTINES(*job);
  std::istringstream console;
  job->console = &console;
  auto window = graphics::FLTKWINDOW::OPEN();
  ASSERT_NE(window, nullptr);
  job->kit.window = window;

  // Run with no current file: the chooser gets the file without a folder, from the folder
  // the program is in; the editor shows it and is closed.
  window->supplyFile("dyestuff.ks");
  const auto picture = [](const std::string& name) { return (korvane_test::processTempDir() / name).string(); };
  const std::string startPicture = picture("start.png"), pagePicture = picture("page.png"),
                    finishedPicture = picture("window.png"), markedPicture = picture("marked.png");
  const std::string waitLine = "Please wait while Korvane processes dyestuff.ks";
  int pagesShown = 0;
  bool finished = false, waitShownDuringRun = false;
  std::string statusBar, linesAtFinish;
  std::function<void(graphics::FLTKWINDOW&)> untilFinished = [&](graphics::FLTKWINDOW& win) {
    if (win.rootText().find("Finished: ") != std::string::npos) {
      finished = true;
      statusBar = win.statusText();
      linesAtFinish = win.rootText();
      EXPECT_TRUE(win.savePicture(finishedPicture));
      // The wait line written again shows the rows where it stood.
      graphics::GUISTATUSTEXT(*job, 50, waitLine);
      EXPECT_TRUE(win.savePicture(markedPicture));
      return;  // the script ends: the window is closed
    }
    if (const std::int32_t page = win.pageShown(); page != graphics::kNoWindow) {
      if (pagesShown++ == 0) {
        EXPECT_TRUE(win.savePicture(pagePicture));
        waitShownDuringRun = win.rootText().find(waitLine + "\n") != std::string::npos;
      }
      win.postEvent({graphics::kEventKey, page, 13});  // Enter: the next page
    }
    if (pagesShown < 100) win.addStep(untilFinished);
  };
  window->setScript({[&](graphics::FLTKWINDOW& win) {
                       EXPECT_TRUE(win.savePicture(startPicture));
                       win.postEvent({graphics::kEventMenu, graphics::kRootWindow, graphics::kCommandRun});
                     },
                     [](graphics::FLTKWINDOW& win) {
                       EXPECT_EQ(win.editorTitle(), "dyestuff.ks");
                       win.postEvent({graphics::kEventClose, graphics::kEditorWindow, 0});
                     },
                     untilFinished});

  testing::internal::CaptureStdout();
  const int status = driver::RUNPROGRAM(*job, "korvane");
  const std::string screen = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0) << screen;
  EXPECT_TRUE(finished);
  // The wait line stood in the window while the job ran, and is gone once it has finished.
  EXPECT_TRUE(waitShownDuringRun);
  EXPECT_EQ(linesAtFinish.find("Please wait"), std::string::npos) << linesAtFinish;
  EXPECT_NE(linesAtFinish.find("Finished: LogL Converged dyestuff"), std::string::npos) << linesAtFinish;
  EXPECT_NE(linesAtFinish.find("To get started, copy the Examples"), std::string::npos) << linesAtFinish;
  EXPECT_NE(korvane_test::fileText((folder.path() / "dyestuff.ksr").string()).find("LogL Converged"),
            std::string::npos);
  EXPECT_EQ(job->gui.QUIT, -1);
  EXPECT_TRUE(fs::exists(folder.path() / "dyestuff_RvE_1.png"));

  // The iteration lines go to the status bar, not to the screen: it ends with the first 40
  // characters of the last one in the results file.
  const std::string results = korvane_test::fileText((folder.path() / "dyestuff.ksr").string());
  const auto lastIteration = results.rfind(" LogL= ");
  ASSERT_NE(lastIteration, std::string::npos);
  const std::string line = results.substr(results.rfind('\n', lastIteration) + 1,
                                          results.find('\n', lastIteration) - results.rfind('\n', lastIteration) - 1);
  EXPECT_EQ(statusBar, line.substr(0, 40));
  EXPECT_EQ(screen.find(" LogL= "), std::string::npos) << screen;

  // The pictures of the window hold the page and the lines: neither is blank.
  EXPECT_GE(pagesShown, 1);
  for (const std::string& shown : {pagePicture, finishedPicture}) {
    const PictureStats stats = pictureStats(shown);
    EXPECT_GT(stats.inked, 0.01) << shown;
    EXPECT_GT(stats.colours, 2u) << shown;
  }
  // On the screen after the run, the rows of the wait line are as they were before Run.
  const Picture start = readPicture(startPicture), atFinish = readPicture(finishedPicture),
                marked = readPicture(markedPicture);
  const std::vector<std::size_t> waitRows = rowsThatDiffer(atFinish, marked);
  EXPECT_FALSE(waitRows.empty()) << "the wait line written again changed no pixel";
  ASSERT_EQ(start.pixels.size(), atFinish.pixels.size());
  for (const std::size_t r : waitRows) EXPECT_TRUE(atFinish.row(r) == start.row(r)) << "row " << r;
}

TEST(WindowedRun, WithStandardInputRedirectedTheUsageLineStands) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "", 30);
  EXPECT_TRUE(korvane_test::exitedWith(run, 1));
  EXPECT_NE(run.output.find(" Usage: korvane [-options] job.ks [arguments]"), std::string::npos) << run.output;
}

#endif  // KORVANE_WITH_FLTK
