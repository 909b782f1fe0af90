// The windowed front end: the user-guide paths, the start without a window, and, in a virtual
// X server, the commands of the start-up window driven through its event entry with the
// file choices supplied by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/graph.h"
#include "graphics/graphics.h"
#include "graphics/kit.h"
#include "jobcontrol/job.h"
#include "support/files.h"
#include "support/tempfolder.h"
#include "support/xvfb.h"
#include "graphjob.h"

#ifdef KORVANE_WITH_FLTK
#include "graphics/fltkwindow.h"
#endif

using namespace korvane;
using namespace korvane::graphics;
using korvane_test::fileText;
using korvane_test::linesOf;

TEST(USERGUIDEPATHS, FromTheHomeFolderAndTheProgramsOwnPath) {
  const std::string guide = "Korvane Mixed Model Software.pdf";
  struct Case {
    std::int32_t osInfo;
    std::string home, program;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {0, "/home/ann", "/usr/bin/korvane", {"/home/ann/Korvane/doc/" + guide}},
      {0, "/home/ann", "/opt/Korvane/bin/korvane",
       {"/home/ann/Korvane/doc/" + guide, "/opt/Korvane/doc/" + guide}},
      {0, "", "/opt/Korvane/bin/korvane", {"/opt/Korvane/doc/" + guide}},
      {kOsInfoMac, "/Users/ann", "/Applications/Korvane.app/Contents/MacOS/korvane",
       {"/Applications/Korvane.app/Contents/Resources/doc/" + guide, "/Users/ann/Korvane/doc/" + guide,
        "/Applications/Korvane.app/Contents/Resources/doc/" + guide}},
  };
  for (const Case& c : cases) EXPECT_EQ(USERGUIDEPATHS(c.osInfo, c.home, c.program), c.paths) << c.program;
}

TEST(STARTGUI, WithoutAWindowPrintsTheUsageLineAndLeavesTheModeOff) {
  Job job;
  testing::internal::CaptureStdout();
  STARTGUI(job);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " Usage: korvane [-options] job.ks [arguments]\n");
  EXPECT_EQ(job.run.GUIMODE, 0);
  EXPECT_EQ(job.gui.GUIMODE, 0);
}

#ifdef KORVANE_WITH_FLTK

namespace {

// A job whose kit draws into a screen window, with the root window open as STARTGUI opens it.
struct WindowJob {
  std::unique_ptr<Job> owner = std::make_unique<Job>();
  Job& job = *owner;
  std::shared_ptr<FLTKWINDOW> window = FLTKWINDOW::OPEN();

  WindowJob() {
    EXPECT_NE(window, nullptr) << "no display under the virtual X server";
    job.kit.window = window;
    job.gui.GUIMODE = job.run.GUIMODE = -1;
    job.graph.SCREENPLOTS = true;
    OPENGRAPHWIN(job);
    GUISTARTTEXT(job);
  }

  // One command as the menu gives it; the editor it may open is closed by the script.
  std::int32_t command(std::int32_t id) {
    std::int32_t quit = 0, leave = 0;
    GUICOMMAND(job, id, quit, leave);
    return leave;
  }
};

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// What the root window shows, pixel by pixel, row by row.
std::vector<std::uint32_t> windowPixels(FLTKWINDOW& window, const std::string& name) {
  const std::string png = (korvane_test::processTempDir() / (name + ".png")).string();
  EXPECT_TRUE(window.savePicture(png)) << png;
  const korvane_test::PngPage picture(png);
  std::vector<std::uint32_t> pixels;
  if (!picture.decoded()) return pixels;
  for (int r = 0; r < picture.height(); ++r)
    for (int c = 0; c < picture.width(); ++c) pixels.push_back(picture.pixel(c, r));
  return pixels;
}

}  // namespace

TEST(FrontEnd, OpenAndViewShowTheFileAndOnlyCommandFilesBecomeCurrent) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const std::string ks = (folder.path() / "trial.ks").string(), ksr = (folder.path() / "trial.ksr").string();
  writeFile(ks, "Trial\n y\ntrial.csv\ny ~ mu\n");
  writeFile(ksr, "results\n");
  writeFile(folder.path() / "other.KS", "Other\n");
  struct Case {
    std::int32_t command;
    std::string chosen;
    std::string currentAfter;
  };
  const std::string other = (folder.path() / "other.KS").string();
  const std::vector<Case> cases = {
      {kCommandOpen, ks, ks},                // Open of a command file makes it current
      {kCommandView, ksr, ks},               // View of the results file does not
      {kCommandView, other, other},          // a viewed command file becomes current too
      {kCommandToolbarOpen, "x.s", other},   // too short to be a command file
  };
  WindowJob w;
  for (const Case& c : cases) {
    w.window->supplyFile(c.chosen);
    std::string title, text;
    w.window->setScript({[&](FLTKWINDOW& win) {
      title = win.editorTitle();
      text = win.editorText();
      win.postEvent({kEventClose, kEditorWindow, 0});
    }});
    EXPECT_EQ(w.command(c.command), 0) << c.chosen;
    EXPECT_EQ(title, c.chosen);
    EXPECT_EQ(text, fileText(c.chosen)) << c.chosen;
    EXPECT_FALSE(w.window->editorOpen());
    EXPECT_EQ(w.job.guifiles.GUIJOBFILE, c.currentAfter) << c.chosen;
  }
  // The help lines stand in the root window, top first, each 66 characters.
  const std::string lines = w.window->rootText();
  EXPECT_EQ(lines.substr(0, 67), "Use <Open> to locate/edit an existing Korvane command file.       \n");
  EXPECT_NE(lines.find("    <Exit> to terminate the program.                              \n"
                       "    <Help> to display the User Guide."),
            std::string::npos)
      << lines;
}

TEST(FrontEnd, NewProposesTheProjectWritesTheTemplateAndOpensIt) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const auto data = folder.path() / "data";
  std::filesystem::create_directories(data);
  writeFile(data / "wheat.csv", "Variety,Block,Yield\nA,1,2.5\nB,1,3.1\n");
  WindowJob w;
  w.window->supplyFile((data / "wheat.csv").string());
  std::vector<std::string> proposed;
  std::string edited;
  w.window->setScript({[&](FLTKWINDOW& win) {
                         EXPECT_EQ(win.dialogShown(), kDialogNewProject);
                         for (const auto field : {kFieldProjectName, kFieldTitleLine, kFieldDataFile})
                           proposed.push_back(win.dialogGetString(field));
                         proposed.push_back(std::to_string(win.dialogGetCheckBox(kFieldNamesFromData)));
                         win.pressDialogButton();
                       },
                       [&](FLTKWINDOW& win) {  // the new file offered and shown in the editor
                         edited = win.editorText();
                         win.postEvent({kEventClose, kEditorWindow, 0});
                       }});
  testing::internal::CaptureStdout();
  w.command(kCommandNew);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(proposed, (std::vector<std::string>{"wheat.ks", "Title for wheat.csv analysis", "wheat.csv", "1"}));
  EXPECT_EQ(std::filesystem::current_path(), data);
  const auto lines = linesOf((data / "wheat.ks").string());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "TITLE: Title for wheat.csv analysis  !DOPART $1");
  EXPECT_NE(fileText((data / "wheat.ks").string()).find("Yield"), std::string::npos);
  EXPECT_EQ(edited, fileText((data / "wheat.ks").string()));
  EXPECT_EQ(w.job.guifiles.GUIJOBFILE, "wheat.ks");

  // A second New on the same data file finds the template there and says so.
  w.window->supplyFile((data / "wheat.csv").string());
  std::string message;
  w.window->setScript({[](FLTKWINDOW& win) { win.pressDialogButton(); },
                       [&](FLTKWINDOW& win) {
                         message = win.dialogText();
                         win.pressDialogButton();
                       }});
  testing::internal::CaptureStdout();
  w.command(kCommandNew);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, " Failed to form command file template wheat.ks: wheat.ks");
}

TEST(FrontEnd, RunAsksForAFileOnlyWhenThereIsNoCurrentOne) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const std::string ks = (folder.path() / "trial.ks").string();
  writeFile(ks, "Trial\n");
  WindowJob w;
  bool asked = false;
  w.window->supplyFile(ks);
  w.window->setScript({[&](FLTKWINDOW& win) {
    asked = win.editorOpen();
    win.postEvent({kEventClose, kEditorWindow, 0});
  }});
  EXPECT_EQ(w.command(kCommandRun), -1);
  EXPECT_TRUE(asked);
  EXPECT_EQ(w.job.files.JOBFILE, ks);
  EXPECT_NE(w.window->rootText().find("Please wait while Korvane processes " + ks + "\n"), std::string::npos);

  // With a current file, Run hands it over at once: no chooser, no editor.
  asked = false;
  w.job.files.JOBFILE.clear();
  w.window->setScript({[&](FLTKWINDOW&) { asked = true; }});
  EXPECT_EQ(w.command(kCommandRun), -1);
  EXPECT_FALSE(asked);
  EXPECT_EQ(w.job.files.JOBFILE, ks);
}

// The window coming back after a run (or after a command file that did not open) shows no
// "Please wait" line: on the screen it is again as before Run, pixel for pixel.
TEST(FrontEnd, ThePleaseWaitLineGoesWhenTheWindowComesBack) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  const std::string ks = (folder.path() / "trial.ks").string();
  writeFile(ks, "Trial\n");
  WindowJob w;
  w.job.guifiles.GUIJOBFILE = ks;
  const std::vector<std::uint32_t> before = windowPixels(*w.window, "before_run");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(w.command(kCommandRun), -1);
  EXPECT_NE(w.window->rootText().find("Please wait while Korvane processes " + ks), std::string::npos);
  EXPECT_NE(windowPixels(*w.window, "during_run"), before);  // the line is on the screen

  std::vector<std::uint32_t> after;
  std::string lines;
  w.window->setScript({[&](FLTKWINDOW& win) {
    after = windowPixels(win, "after_run");
    lines = win.rootText();
    win.postEvent({kEventMenu, kRootWindow, kCommandExit});
  }});
  STARTGUI(w.job);
  EXPECT_EQ(lines.find("Please wait"), std::string::npos) << lines;
  EXPECT_NE(lines.find("To get started, copy the Examples"), std::string::npos) << lines;
  EXPECT_TRUE(after == before) << "the window after the run differs from the window before it";
}

TEST(FrontEnd, AMissingUserGuideIsReportedWithTheEndOfTheCurrentFile) {
  KORVANE_WINDOW_TEST();
  TempFolder folder;
  setenv("HOME", folder.path().c_str(), 1);  // no guide under this home folder
  WindowJob w;
  w.job.guifiles.GUIJOBFILE = "/data/projects/longname.ks";
  std::int32_t shown = 0;
  std::string message;
  w.window->setScript({[&](FLTKWINDOW& win) {
    shown = win.dialogShown();
    message = win.dialogText();
    win.pressDialogButton();
  }});
  testing::internal::CaptureStdout();
  w.command(kCommandUserGuide);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, kDialogAbout);
  EXPECT_EQ(message, "Korvane User Guide was not found: s/longname.ks");
  EXPECT_NE(console.find(" Korvane Mixed Model Software.pdf (the User Guide) was not found at\n        " +
                         folder.path().string() + "/Korvane/doc/Korvane Mixed Model Software.pdf"),
            std::string::npos)
      << console;
}

TEST(FrontEnd, ExitAndClosingTheWindowEndTheStartUpWindow) {
  KORVANE_WINDOW_TEST();
  for (const KITEVENT last : {KITEVENT{kEventMenu, kRootWindow, kCommandExit}, KITEVENT{kEventClose, kRootWindow, 0}}) {
    Job job;
    auto window = FLTKWINDOW::OPEN();
    ASSERT_NE(window, nullptr);
    job.kit.window = window;
    std::string about;
    // The About box and the toolbar's Save come first: neither ends the window.
    window->setScript({[](FLTKWINDOW& win) {
                         win.postEvent({kEventMenu, kRootWindow, kCommandToolbarSave});
                         win.postEvent({kEventMenu, kRootWindow, kCommandAbout});
                       },
                       [&](FLTKWINDOW& win) {
                         about = win.dialogText();
                         win.pressDialogButton();
                       },
                       [&](FLTKWINDOW& win) { win.postEvent(last); }});
    STARTGUI(job);
    EXPECT_EQ(job.gui.QUIT, -1);
    EXPECT_EQ(job.gui.GUIMODE, -1);
    EXPECT_TRUE(window->rootShown());
    EXPECT_EQ(about.substr(0, about.find('\n')), "This Windows interface was     added in January, 2022.");
  }
}

TEST(OPENGRAPHWIN, RunOptionVShowsEachPageInTheScreenWindowUntilAKey) {
  KORVANE_WINDOW_TEST();
  korvane_test::GraphJob t("screenpages");
  t.job.run.option('V') = 1;
  OPENGRAPHWIN(t.job);
  auto window = std::dynamic_pointer_cast<FLTKWINDOW>(t.job.kit.window);
  ASSERT_NE(window, nullptr) << "run option V opened no screen window";
  EXPECT_TRUE(window->rootShown());
  std::int32_t shown = kNoWindow;
  window->setScript({[&](FLTKWINDOW& win) {
    shown = win.pageShown();
    win.postEvent({kEventKey, shown, 13});  // Enter: the next page
  }});
  const std::int32_t handle = TAKECHILDSLOT(t.job);
  STARTPAGE(t.job, "_SP_", handle);
  KitMoveTo(t.job.kit, 0, 0);
  KitLineTo(t.job.kit, 100, 100);
  EXPECT_FALSE(FINISHPAGE(t.job));
  EXPECT_EQ(shown, handle);
  EXPECT_EQ(window->pageShown(), kNoWindow);  // Enter closed the page
  EXPECT_TRUE(t.job.graph.SCREENPLOTS);
  EXPECT_TRUE(std::filesystem::exists(t.file("_SP_1", ".eps")));
}

#endif  // KORVANE_WITH_FLTK
