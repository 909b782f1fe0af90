// The command line and the console prompt: the option token, the command or data file found
// and opened on the command-file channel, and the argument words of a run.
#include "driver/commandline.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include "graphics/graphics.h"
#include "graphics/screen.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::driver {

using namespace jobcontrol;

namespace fs = std::filesystem;

namespace {

// Extensions by kind: the place in this table gives FILEKIND = (position div 10) - 4.
constexpr std::string_view kExtensionTable = ".txt .csv .omd .ksd .TXT .CSV .OMD .KSD .om  .OM  .ks  .KS ";

int kindOfPosition(std::size_t zeroBasedPosition) { return static_cast<int>((zeroBasedPosition + 1) / 10) - 4; }

// Skips at most ten blanks from `a`; a longer run reads as the end of the line.
std::size_t skipBlanks(std::string_view s, std::size_t a) {
  std::size_t k = a;
  while (k < s.size() && s[k] == ' ' && k - a < 10) ++k;
  return k;
}

// A token from `start`: quoted up to the matching quote followed by a blank (or the end),
// otherwise up to the first blank. Returns the token and the index after it.
std::pair<std::string, std::size_t> takeToken(std::string_view s, std::size_t start) {
  const char q = s[start];
  if (q == '"' || q == '\'') {
    std::size_t k = start + 1;
    while (k < s.size() && !(s[k] == q && (k + 1 == s.size() || s[k + 1] == ' '))) ++k;
    return {std::string(s.substr(start + 1, k - start - 1)), std::min(k + 1, s.size())};
  }
  const std::size_t end = std::min(s.find(' ', start), s.size());
  return {std::string(s.substr(start, end - start)), end};
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string currentFolder() {
  std::error_code ec;
  const fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Returns the failure (empty when the change was made).
std::error_code changeFolder(const std::string& folder) {
  std::error_code ec;
  fs::current_path(folder, ec);
  return ec;
}

// Moves a folder part of JOBFILE into the current folder.
void takeFolderPart(Job& job) {
  std::string& file = job.files.JOBFILE;
  auto cut = file.rfind('/');
  if (cut == std::string::npos) cut = file.rfind('\\');
  if (cut != std::string::npos) {
    changeFolder(cut == 0 ? "/" : file.substr(0, cut));  // a failure shows as the file not found
    file.erase(0, cut + 1);
  }
  job.files.FOLDER = currentFolder();
}

void listCommandFiles(std::ostream& out) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(".", ec)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.size() - dot == 3 && (name[dot + 2] == 's' || name[dot + 2] == 'S'))
      names.insert(name);
  }
  for (const auto& n : names) out << ' ' << n << '\n';
}

bool openFromTokens(Job& job, const COMMANDTOKENS& t) {
  if (!t.OPTIONTOKEN.empty()) job.files.OPTIONTOKEN = t.OPTIONTOKEN;
  job.files.ARGLIST = t.ARGLIST;
  job.files.JOBFILE = t.FILE;
  takeFolderPart(job);
  if (job.files.JOBFILE.empty()) return false;
  if (OPENJOBFILE(job, job.files.JOBFILE)) return true;
  std::cout << " Error: Failed to find a command file " << trimRight(job.files.JOBFILE) << '\n'
            << "        in folder " << trimRight(job.files.FOLDER) << std::endl;
  return false;
}

// The console prompt, repeated until a reply names a file that opens; false to end the run.
bool consolePrompt(Job& job) {
  for (;;) {
    job.files.FOLDER = currentFolder();
    std::cout << " Expected [-options] <filename> [arguments] on command line\n"
              << " Present folder is: " << job.files.FOLDER << '\n';
    listCommandFiles(std::cout);
    std::cout << " Type <Enter> to QUIT,\n"
              << "      <Letter>: to change drive\n"
              << "      cd <path>  to change to another folder, or \n"
              << "      [-options] <filename> [arguments]" << std::endl;
    std::string reply;
    if (job.console == nullptr || !std::getline(*job.console, reply)) return false;
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    reply = reply.substr(0, kJobLineWidth);
    if (reply.compare(0, 3, "CD ") == 0) reply.replace(0, 3, "cd ");
    if (padText(reply, 3) == "q  ") return false;
    if (reply.compare(0, 3, "cd ") == 0) {
      const auto from = reply.find_first_not_of(' ', 3);
      if (from == std::string::npos) continue;
      const std::string folder(trimRight(reply.substr(from)));
      if (const std::error_code ec = changeFolder(folder))
        std::cout << " Error: Cannot change to folder " << folder << " (" << ec.message() << ")\n";
      continue;
    }
    if (reply.size() >= 2 && reply[1] == ':') continue;  // no drive letters on this host
    if (reply.empty() || (static_cast<unsigned char>(reply[0]) < 'A' && reply[0] != '-')) return false;
    const COMMANDTOKENS t = SPLITCOMMANDLINE(reply, false);
    if (!t.FILE.empty() && openFromTokens(job, t)) return true;
  }
}

// The command file that the window hands over in JOBFILE, opened from its folder, or from
// the current folder when it names none. False when nothing was chosen or it cannot be
// opened (the window then comes back).
bool openChosenFile(Job& job) {
  if (trimRight(job.files.JOBFILE).empty()) return false;
  takeFolderPart(job);
  if (OPENJOBFILE(job, job.files.JOBFILE)) return true;
  std::cout << " Error: Failed to find a command file " << trimRight(job.files.JOBFILE) << '\n'
            << "        in folder " << trimRight(job.files.FOLDER) << std::endl;
  return false;
}

// Nothing on the command line: the start-up window, when a display and a person at the
// console are there, until it hands over a command file that opens; false when the user
// leaves it or there is no window (the usage line then stands).
bool startWindow(Job& job) {
  if (!job.kit.window && job.console == &std::cin && isatty(STDIN_FILENO))
    job.kit.window = graphics::OPENSCREENWINDOW();
  for (;;) {
    graphics::STARTGUI(job);
    if (job.run.GUIMODE == 0 || job.gui.QUIT != 0) return false;
    if (openChosenFile(job)) return true;
  }
}

}  // namespace

COMMANDTOKENS SPLITCOMMANDLINE(std::string_view text, bool programName) {
  COMMANDTOKENS t;
  const std::string_view s = text.substr(0, std::min(text.find_first_of("\n\r"), text.size()));
  std::size_t a = 0;
  if (programName && !s.empty()) a = takeToken(s, 0).second;
  for (;;) {
    const std::size_t start = programName || a > 0 ? skipBlanks(s, a) : a;
    if (start >= s.size() || s[start] == ' ') return t;  // no file given
    if (s[start] == '-') {
      const std::size_t end = std::min(s.find(' ', start), s.size());
      t.OPTIONTOKEN = std::string(s.substr(start, end - start));
      a = end;
      continue;
    }
    const auto [file, after] = takeToken(s, start);
    t.FILE = file;
    if (after + 1 < s.size() && s.find_first_not_of(' ', after + 1) != std::string_view::npos)
      t.ARGLIST = std::string(trimRight(s.substr(after + 1)));
    return t;
  }
}

std::string JOINARGUMENTS(int argc, char** argv) {
  std::string text;
  for (int k = 0; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (k > 0) text += ' ';
    if (arg.empty() || arg.find(' ') != std::string_view::npos)
      text.append("\"").append(arg).append("\"");
    else
      text.append(arg);
  }
  return text;
}

bool OPENJOBFILE(Job& job, std::string name) {
  JOBFILES& f = job.files;
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : std::string(trimRight(name.substr(first)));
  if (!name.empty() && (name[0] == '"' || name[0] == '\'')) {
    const auto close = name.find(name[0], 1);
    name = name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const auto len = name.size();
  if (len >= 4) {
    const auto at = kExtensionTable.find(name.substr(len - 3) + " ");
    if (at != std::string_view::npos && isFile(name) && OPENINPUT(job, kCommandFile, name)) {
      f.JOBFILE = name;
      f.INSTEMLEN = static_cast<std::int32_t>(len - 3);
      f.FILEKIND = kindOfPosition(at);
      return true;
    }
  }
  for (std::size_t at = kExtensionTable.size() - 4;; at -= 5) {
    const std::string ext(trimRight(kExtensionTable.substr(at, 4)));
    if (isFile(name + ext)) {
      if (!OPENINPUT(job, kCommandFile, name + ext)) return false;
      f.JOBFILE = name + ext;
      f.INSTEMLEN = static_cast<std::int32_t>(len);
      f.FILEKIND = kindOfPosition(at);
      return true;
    }
    if (at < 5) return false;
  }
}

bool COMMANDLINE(Job& job, std::string_view commandText) {
  job.files.FOLDER = currentFolder();
  if (job.files.FOLDER == "/") {
    if (const char* home = std::getenv("HOME")) changeFolder(home);
    job.files.FOLDER = currentFolder();
  }
  job.files.ARGLIST.clear();
  job.files.OPTIONTOKEN.clear();
  job.run.TESTMODE = 0;
  job.run.GUIMODE = 0;
  job.JOBSTATUS = 0;
  job.line.PARTSELECTED = 0;
  job.line.DOPART = 0;

  const COMMANDTOKENS t = SPLITCOMMANDLINE(commandText.substr(0, kJobLineWidth), true);
  if (openFromTokens(job, t)) return true;
  if (t.OPTIONTOKEN.empty() && t.FILE.empty()) return startWindow(job);
  return consolePrompt(job);
}

}  // namespace korvane::driver
