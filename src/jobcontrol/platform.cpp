// Platform words, the clock text of banners and status lines, and the wait for Enter.
#include "jobcontrol/platform.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {
constexpr std::string_view kVersionLabel = "Mixed Model REML ";  // 17 characters
constexpr std::string_view kVersionNumber = "0.1";
}  // namespace

void IDENTIFYPLATFORM(Job& job) {
  const char* profile = std::getenv("USERPROFILE");
  // A value of blanks only counts as unset.
  const bool windows = profile != nullptr && std::string_view(profile).find_first_not_of(' ') != std::string_view::npos;
  PLATFORMINFO& p = job.platform;
  p.ISWINDOWS = windows;
  // Both names fill 8 characters, so VERSIONTEXT has one length on either platform: 17 + 3 + 1 +
  // 11 + 1 + 8 = 41.
  p.PLATFORMNAME = windows ? "Windows " : "Mac-Unix";
  p.VERSIONTEXT = std::string(kVersionLabel) + std::string(kVersionNumber) + " " + __DATE__ + " " + p.PLATFORMNAME;
}

void WAITFORENTER(Job& job) {
  // The terminal test applies to std::cin alone; another stream is read even when it is no
  // terminal.
  if (job.console == nullptr || (job.console == &std::cin && isatty(STDIN_FILENO) == 0)) return;
  std::string reply;
  std::getline(*job.console, reply);
}

std::string CLOCKTEXT() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // %e pads a one-digit day with a blank, which keeps the C-locale text at 24 characters plus the
  // terminating null.
  char buf[32];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local);
  return buf;
}

bool MACHINEBUSY() {
  double load[1];
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 1 || getloadavg(load, 1) != 1) return false;
  // With 8 processors online, a load of 4.0 is busy and 3.9 is not.
  return load[0] >= 0.5 * static_cast<double>(cores);
}

}  // namespace korvane::jobcontrol
