// Window tests in a virtual X server. A test that needs a display starts its own test program
// again under xvfb-run, running only itself there; the copy under the virtual server runs the
// body and the first copy checks that it passed. Without xvfb-run (or without the window
// toolkit in this build) the test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/tempdir.h"

namespace korvane_test {

inline constexpr const char* kUnderXvfb = "KORVANE_UNDER_XVFB";

inline bool underVirtualDisplay() { return std::getenv(kUnderXvfb) != nullptr; }

// Runs the current test again under xvfb-run; the run's output is shown when it fails.
inline void rerunUnderVirtualDisplay() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // Server numbers from one that depends on this process, so that parallel tests rarely
  // compete for the same one.
  const std::string first = std::to_string(100 + ::getpid() % 5000);
  const std::string output = (processTempDir() / (filter + ".xvfb.txt")).string();
  const ShellRun run = runShell(std::string(kUnderXvfb) + "=1 timeout 180 xvfb-run -a -n " + first +
                                    " -s '-screen 0 1024x768x24' '" + self + "' --gtest_filter='" + filter + "'",
                                output);
  EXPECT_TRUE(exitedWith(run, 0));
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace korvane_test

// The first statement of a window test: in the copy under the virtual server it does
// nothing, so that the body runs; elsewhere it starts that copy (or skips) and returns.
#ifdef KORVANE_WITH_FLTK
#define KORVANE_WINDOW_TEST()                                                      \
  if (!korvane_test::underVirtualDisplay()) {                                      \
    if (!korvane_test::haveTool("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed"; \
    korvane_test::rerunUnderVirtualDisplay();                                      \
    return;                                                                        \
  }
#else
#define KORVANE_WINDOW_TEST() GTEST_SKIP() << "this build has no window toolkit"
#endif
