// The windowed front end of a run started without arguments: the start-up window with its
// menu, toolbar and help lines, the commands Open, New, Run, View, Help and Exit, the new
// project dialog that writes a template command file, the user guide and the status lines
// that the main program writes after each run. Everything goes through the kit (kit.h), so
// the flows run the same on the screen window and on a scripted one; without a window the
// start-up window is replaced by the usage line.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "datainput/template.h"
#include "graphics/graphics.h"
#include "graphics/kit.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::graphics {

namespace fs = std::filesystem;
using jobcontrol::trimRight;

namespace {

// Texts of the root window, in its user units: the help lines at x = 40 and these heights.
constexpr double kTextX = 40;
constexpr double kRunTextY = 50;
constexpr std::size_t kHelpLineWidth = 66;
constexpr std::pair<double, std::string_view> kHelpLines[] = {
    {90, "Use <Open> to locate/edit an existing Korvane command file."},
    {85, "    <New> to generate an Korvane command file from a data file."},
    {80, "    <Run> to process the current job file."},
    {75, "    <View> to locate and view Korvane output files"},
    {65, "    <Help> to display the User Guide."},
    {70, "    <Exit> to terminate the program."},
    {60, "To get started, copy the Examples to say ~/Korvane/Examples"},
};

constexpr std::string_view kCommandFilter = "*.?s files|*.?s|";
constexpr std::string_view kAllFilesFilter = "All files|*.*|";
constexpr std::int32_t kSelectFlags = 128;
constexpr std::size_t kJobFileWidth = 120;  // JOBFILE takes this much of the current file
constexpr std::size_t kMessageWidth = 80;
constexpr std::size_t kMessageTail = 13;    // characters of the current file in a message
constexpr std::size_t kAboutWidth = 512;

constexpr std::string_view kGuideName = "Korvane Mixed Model Software.pdf";

// A text written in the root window, whatever window drawing went to before.
void rootText(Job& job, double y, std::string_view text) {
  KITSTATE& kit = job.kit;
  const std::int32_t selected = kit.SELECTED;
  IGrSelect(kit, 1, kRootWindow);
  KitTextOut(kit, kTextX, y, text);
  IGrSelect(kit, 1, selected);
}

bool endsAsCommandFile(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view end = name.substr(name.size() - 3);
  return end == ".om" || end == ".OM" || end == ".ks" || end == ".KS";
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Open and View: a file chosen, shown in the editor window until the user closes it; a
// command file among them becomes the window's current command file.
void editFlow(Job& job, std::string_view filter, std::string_view title) {
  KITSTATE& kit = job.kit;
  GUIFILES& f = job.guifiles;
  f.GUIFILENAME = WSelectFile(kit, filter, kSelectFlags, f.GUIFILENAME, title);
  if (trimRight(f.GUIFILENAME).empty()) return;  // nothing chosen
  std::int32_t editor = kEditorWindow;
  WindowOpenChild(kit, editor, 0, f.GUIFILENAME);
  WEditFile(kit, f.GUIFILENAME);
  if (endsAsCommandFile(trimRight(f.GUIFILENAME))) f.GUIJOBFILE = f.GUIFILENAME;
  for (;;) {
    const KITEVENT e = KitNextEvent(kit);
    if (e.TYPE == kEventClose && e.WIN == editor) break;
  }
  WindowCloseChild(kit, editor);
}

void runFlow(Job& job, std::int32_t& leave) {
  GUIFILES& f = job.guifiles;
  if (trimRight(f.GUIJOBFILE).empty()) editFlow(job, kCommandFilter, "Open file");
  job.files.JOBFILE = f.GUIJOBFILE.substr(0, kJobFileWidth);
  if (trimRight(f.GUIJOBFILE).empty()) f.GUIJOBFILE = f.GUIFILENAME;
  leave = -1;
  rootText(job, kRunTextY, "Please wait while Korvane processes " + std::string(trimRight(f.GUIJOBFILE)));
}

void aboutBox(Job& job) {
  KITSTATE& kit = job.kit;
  std::string text = "This Windows interface was     added in January, 2022.";
  text += "\rUse <Open> to view/edit a file     ";
  text += "\rUse <Run> to process the current file.";
  text += "\rFor help with Korvane, contact Korvane support.";
  WDialogLoad(kit, kDialogAbout);
  WDialogPutString(kit, kFieldAboutText, text.substr(0, kAboutWidth));
  WDialogShow(kit);
  WDialogUnload(kit);
}

// The last separator of a path ("/", or "\" when there is none); npos without either.
std::size_t lastSeparator(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash != std::string_view::npos ? slash : name.rfind('\\');
}

}  // namespace

std::vector<std::string> USERGUIDEPATHS(std::int32_t osInfo, std::string_view home, std::string_view programPath) {
  std::vector<std::string> paths;
  const std::string guide(kGuideName);
  if (osInfo == kOsInfoMac) paths.push_back("/Applications/Korvane.app/Contents/Resources/doc/" + guide);
  if (!home.empty()) paths.push_back(std::string(home) + "/Korvane/doc/" + guide);
  const std::string program(programPath);
  if (const auto mac = program.find("MacOS"); mac != std::string::npos)
    paths.push_back(program.substr(0, mac) + "Resources/doc/" + guide);
  for (const std::string_view bin : {"Korvane/bin/", "Korvane\\bin\\"}) {
    if (const auto at = program.find(bin); at != std::string::npos) {
      paths.push_back(program.substr(0, at + 8) + "doc/" + guide);
      break;
    }
  }
  return paths;
}

void GUISTARTTEXT(Job& job) {
  for (const auto& [y, line] : kHelpLines) rootText(job, y, jobcontrol::padText(line, kHelpLineWidth));
}

void GUISTATUSTEXT(Job& job, std::int32_t position, std::string_view text) {
  if (job.kit.window) rootText(job, position, text);
}

void ITERATIONSTATUS(Job& job, std::string_view line) {
  WindowOutStatusBar(job.kit, kIterationStatusPart, line.substr(0, kIterationStatusWidth));
}

void GUIFILEMESSAGE(Job& job, std::string_view text) {
  const std::string_view current = trimRight(job.guifiles.GUIJOBFILE);
  const std::string_view tail = current.substr(current.size() - std::min(current.size(), kMessageTail));
  const std::string message = (std::string(trimRight(text)) + ": " + std::string(tail)).substr(0, kMessageWidth);
  KITSTATE& kit = job.kit;
  WDialogLoad(kit, kDialogAbout);
  WDialogPutString(kit, kFieldAboutText, message);
  WDialogShow(kit);
  WDialogUnload(kit);
}

void SHOWUSERGUIDE(Job& job) {
  // The paths come from the user's home folder and the program's own file, never from the
  // words of its command line.
  const char* home = std::getenv("HOME");
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  const auto paths = USERGUIDEPATHS(job.graph.OSINFO, home ? home : "", ec ? "" : program.string());
  for (const std::string& path : paths) {
    job.guifiles.GUIDEPATH = path;
    if (fileExists(path)) {
      WHelpFile(job.kit, path);
      return;
    }
    std::cout << " " << kGuideName << " (the User Guide) was not found at\n        " << path << std::endl;
  }
  GUIFILEMESSAGE(job, "Korvane User Guide was not found");
}

void NEWJOBGUI(Job& job) {
  KITSTATE& kit = job.kit;
  GUIFILES& f = job.guifiles;
  f.GUIFILENAME = WSelectFile(kit, kAllFilesFilter, kSelectFlags, f.GUIFILENAME, "Select the Primary data file");
  std::cout << ' ' << f.GUIFILENAME << std::endl;
  const std::string name(trimRight(f.GUIFILENAME));
  if (name.empty()) return;  // nothing chosen

  const std::size_t sep = lastSeparator(name);
  const std::size_t from = sep == std::string::npos ? 0 : sep + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < from) dot = name.size();
  f.GUIJOBFILE = name.substr(from, dot - from) + ".ks";
  job.files.OUTSTEMOPT = name.substr(from);
  job.files.FOLDER = name.substr(0, from);
  if (!job.files.FOLDER.empty()) {
    std::error_code ec;
    fs::current_path(job.files.FOLDER, ec);  // a folder that cannot be entered shows as a missing file
  }

  WDialogLoad(kit, kDialogNewProject);
  WDialogPutString(kit, kFieldProjectName, f.GUIJOBFILE);
  WDialogPutString(kit, kFieldTitleLine, "Title for " + std::string(trimRight(job.files.OUTSTEMOPT)) + " analysis");
  WDialogPutString(kit, kFieldDataFile, job.files.OUTSTEMOPT);
  WDialogShow(kit);
  f.GUIJOBFILE = WDialogGetString(kit, kFieldProjectName);
  job.files.TITLE = WDialogGetString(kit, kFieldTitleLine);
  f.GUIFILENAME = WDialogGetString(kit, kFieldDataFile);
  const bool namesFromData = WDialogGetCheckBox(kit, kFieldNamesFromData) != 0;
  WDialogUnload(kit);

  // The template is the project name with the ending ".ks", given or not.
  std::string stem(trimRight(f.GUIJOBFILE));
  if (stem.size() > 3 && (stem.ends_with(".ks") || stem.ends_with(".KS"))) stem.resize(stem.size() - 3);
  f.GUIJOBFILE = stem + ".ks";
  const datainput::TEMPLATEREQUEST request{std::string(trimRight(f.GUIFILENAME)), stem, job.files.TITLE,
                                           namesFromData};
  if (datainput::WRITETEMPLATE(job, request) != 0) {
    GUIFILEMESSAGE(job, " Failed to form command file template " + f.GUIJOBFILE);
    return;
  }
  f.GUIFILENAME = f.GUIJOBFILE;
  editFlow(job, kCommandFilter, "Open file");
}

void GUICOMMAND(Job& job, std::int32_t command, std::int32_t& quit, std::int32_t& leave) {
  switch (command) {
    case kCommandOpen:
    case kCommandToolbarOpen:
      editFlow(job, kCommandFilter, "Open file");
      break;
    case kCommandNew:
    case kCommandNewDialog:
      NEWJOBGUI(job);
      break;
    case kCommandRun:
      runFlow(job, leave);
      break;
    case kCommandView:
      editFlow(job, kAllFilesFilter, "Open file");
      break;
    case kCommandExit:
      quit = -1;
      break;
    case kCommandUserGuide:
      SHOWUSERGUIDE(job);
      break;
    case kCommandAbout:
      aboutBox(job);
      break;
    default:  // the toolbar's Save and anything else
      break;
  }
}

void STARTGUI(Job& job) {
  KITSTATE& kit = job.kit;
  if (!kit.window) {
    job.run.GUIMODE = 0;
    std::cout << " Usage: korvane [-options] job.ks [arguments]" << std::endl;
    return;
  }
  job.gui.GUIMODE = job.run.GUIMODE = -1;
  GRAPHSTATE& g = job.graph;
  if (!g.SCREENPLOTS) {
    g.SCREENPLOTS = true;
    OPENGRAPHWIN(job);
    GUISTARTTEXT(job);
  }
  // The window waits for the user again: the run that Run announced has ended (or its command
  // file did not open), so its "Please wait" line goes; the "Finished" line stays.
  rootText(job, kRunTextY, " ");
  std::int32_t& quit = job.gui.QUIT;
  std::int32_t leave = 0;
  quit = 0;
  for (;;) {
    const KITEVENT e = KitNextEvent(kit);
    if (e.TYPE == kEventMenu) {
      GUICOMMAND(job, e.VALUE, quit, leave);
      if (quit != 0) return;  // Exit: the program ends
      if (leave != 0) break;
    } else if (e.TYPE == kEventClose && e.WIN == kRootWindow) {
      quit = -1;  // the window was closed: the program ends
      return;
    }
  }
  // The run sets up its graph files when it draws its first page, so that the driver
  // follows the qualifiers of its own command file.
  g.WINDOWOPEN = false;
}

}  // namespace korvane::graphics
