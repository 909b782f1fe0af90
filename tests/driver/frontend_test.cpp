// The program started without arguments: in a virtual X server the start-up window runs the
// command file the user chose, shows the run's graphs and writes the "Finished" line, and
// comes back until the user leaves it; with standard input redirected the usage line stays.
#include <gtest/gtest.h>
#include <cairo.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "jobcontrol/job.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/tempfolder.h"
#include "support/xvfb.h"

#ifdef KORVANE_WITH_FLTK
#include "graphics/fltkwindow.h"
#endif

using namespace korvane;

#ifdef KORVANE_WITH_FLTK

namespace {

namespace fs = std::filesystem;

// The share of the picture that is not white and the number of colours it holds.
struct PictureStats {
  double inked = 0;
  std::size_t colours = 0;
};

PictureStats pictureStats(const std::string& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  PictureStats stats;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    std::set<std::uint32_t> colours;
    long inked = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const std::uint32_t px =
            reinterpret_cast<const std::uint32_t*>(data + r * cairo_image_surface_get_stride(s))[c] & 0xFFFFFFu;
        colours.insert(px);
        inked += px != 0xFFFFFFu;
      }
    stats.inked = static_cast<double>(inked) / (static_cast<double>(w) * h);
    stats.colours = colours.size();
  }
  cairo_surface_destroy(s);
  return stats;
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
  const std::string pagePicture = (korvane_test::processTempDir() / "page.png").string();
  const std::string finishedPicture = (korvane_test::processTempDir() / "window.png").string();
  int pagesShown = 0;
  bool finished = false;
  std::string statusBar;
  std::function<void(graphics::FLTKWINDOW&)> untilFinished = [&](graphics::FLTKWINDOW& win) {
    if (win.rootText().find("Finished: ") != std::string::npos) {
      finished = true;
      statusBar = win.statusText();
      EXPECT_TRUE(win.savePicture(finishedPicture));
      return;  // the script ends: the window is closed
    }
    if (const std::int32_t page = win.pageShown(); page != graphics::kNoWindow) {
      if (pagesShown++ == 0) {
        EXPECT_TRUE(win.savePicture(pagePicture));
      }
      win.postEvent({graphics::kEventKey, page, 13});  // Enter: the next page
    }
    if (pagesShown < 100) win.addStep(untilFinished);
  };
  window->setScript({[](graphics::FLTKWINDOW& win) {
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
  const std::string lines = window->rootText();
  EXPECT_NE(lines.find("Please wait while Korvane processes dyestuff.ks\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Finished: LogL Converged dyestuff"), std::string::npos) << lines;
  EXPECT_NE(lines.find("To get started, copy the Examples"), std::string::npos) << lines;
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
  for (const std::string& picture : {pagePicture, finishedPicture}) {
    const PictureStats stats = pictureStats(picture);
    EXPECT_GT(stats.inked, 0.01) << picture;
    EXPECT_GT(stats.colours, 2u) << picture;
  }
}

TEST(WindowedRun, WithStandardInputRedirectedTheUsageLineStands) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "", 30);
  EXPECT_TRUE(korvane_test::exitedWith(run, 1));
  EXPECT_NE(run.output.find(" Usage: korvane [-options] job.ks [arguments]"), std::string::npos) << run.output;
}

#endif  // KORVANE_WITH_FLTK
