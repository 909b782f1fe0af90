// Small helpers of tests that run the program or outside tools and read back what they wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace korvane_test {

inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a shell command (test code only); its exit status, -1 when it did not end normally.
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command run through the shell with its standard output and standard error kept, so that
// a failing test shows what the child said (a sanitizer report, a message, a time-out).
struct ShellRun {
  int status = -1;     // exit status; -1 when it did not end normally; 124 a time-out
  std::string output;  // its standard output and standard error, in order
};

inline std::ostream& operator<<(std::ostream& out, const ShellRun& run) {
  return out << "exit status " << run.status << (run.status == 124 ? " (timed out)" : "")
             << "; the command said:\n" << run.output;
}

// Passes when the run ended with `status`; a failure carries the run's output.
inline ::testing::AssertionResult exitedWith(const ShellRun& run, int status) {
  if (run.status == status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected exit status " << status << ", got " << run;
}

// A run ended in order: it exited by itself (no signal, no time-out) and said nothing of a
// sanitizer report or an uncaught exception.
inline ::testing::AssertionResult endedInOrder(const ShellRun& run) {
  const bool exited = run.status >= 0 && run.status != 124 && run.status < 128;
  for (const char* alarm : {"Sanitizer", "runtime error:", "terminate called"})
    if (run.output.find(alarm) != std::string::npos)
      return ::testing::AssertionFailure() << "the run reported \"" << alarm << "\"";
  if (!exited) return ::testing::AssertionFailure() << "the run did not end by itself";
  return ::testing::AssertionSuccess();
}

// Runs `command` with both output streams sent to `outputFile` and reads that file back.
inline ShellRun runShell(const std::string& command, const std::string& outputFile) {
  ShellRun run;
  run.status = shell("( " + command + " ) > '" + outputFile + "' 2>&1");
  run.output = fileText(outputFile);
  return run;
}

// Runs the program with `arguments` in `folder`, standard input from /dev/null, within
// `seconds`; its screen output and standard error go to folder/screen.txt as well.
inline ShellRun runKorvane(const std::filesystem::path& folder, const std::string& arguments,
                           int seconds = 60) {
  return runShell("cd '" + folder.string() + "' && timeout " + std::to_string(seconds) + " '" +
                      KORVANE_BINARY + "' " + arguments + " < /dev/null",
                  (folder / "screen.txt").string());
}

// The tools CI installs (xmllint, Rscript): a test that needs one fails, rather than skips,
// without it.
inline bool haveTool(const std::string& tool) {
  return shell("command -v " + tool + " > /dev/null 2>&1") == 0;
}

}  // namespace korvane_test
