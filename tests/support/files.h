// Small helpers of tests that run the program or outside tools and read back what they wrote.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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

// The tools CI installs (xmllint, Rscript): a test that needs one fails, rather than skips,
// without it.
inline bool haveTool(const std::string& tool) {
  return shell("command -v " + tool + " > /dev/null 2>&1") == 0;
}

}  // namespace korvane_test
