// Stops of the whole run. Where the program cannot go on (an internal inconsistency in the
// ordering, the solver or a search tree), library code throws RunStopped; only the main
// program catches it: it flushes and closes every open file, writes the status line and
// returns kStopExitCode. No library routine ends the process itself.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::jobcontrol {

inline constexpr int kStopExitCode = 3;

// `statusWords`, when given, replace the status words of the cycle in its status line (for
// example "LogL calculation failed").
class RunStopped : public std::runtime_error {
 public:
  explicit RunStopped(const std::string& diagnostic, int exitCode = kStopExitCode, std::string statusWords = {})
      : std::runtime_error(diagnostic), exitCode_(exitCode), statusWords_(std::move(statusWords)) {}
  int exitCode() const { return exitCode_; }
  const std::string& statusWords() const { return statusWords_; }

 private:
  int exitCode_;
  std::string statusWords_;
};

// Stops the run with a short diagnostic (throws RunStopped).
[[noreturn]] void STOPRUN(std::string_view diagnostic);

}  // namespace korvane::jobcontrol
