// A run of the program in a folder of its own, for the relationship tests that fit a model
// end to end: the component table of the results and the last log-likelihood of the listing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/files.h"

namespace korvane::relmat::testing {

struct ProgramRun {
  std::string dir;
  std::map<std::string, double> sigma;  // Sigma column of the component table
  double logl = 0.0;                    // last log-likelihood of the listing
  std::string ksr;
};

// Runs the program with option L on the command file `ks` in `dir` and reads its results.
inline ProgramRun runKs(const std::filesystem::path& dir, const std::string& ks) {
  EXPECT_EQ(korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY + "' -L " + ks +
                                " < /dev/null > screen.txt 2>&1"),
            0);
  const std::string stem = (dir / ks.substr(0, ks.rfind('.'))).string();
  ProgramRun r;
  r.dir = dir.string();
  r.ksr = korvane_test::fileText(stem + ".ksr");
  bool table = false;
  for (const std::string& line : korvane_test::linesOf(stem + ".ksr")) {
    if (line.rfind(" Model_Term", 0) == 0) table = true;
    std::istringstream f(line);
    std::string label;
    double order, gamma, sigma;
    if (table && f >> label >> order >> gamma >> sigma) r.sigma[label] = sigma;
  }
  const std::string head = "Iter, LogLik, NEDF, Sigma2, Det, yPy";
  for (const std::string& line : korvane_test::linesOf(stem + ".ksl"))
    if (line.rfind(head, 0) == 0) {
      std::istringstream f(line.substr(head.size()));
      int iter;
      f >> iter >> r.logl;
    }
  return r;
}

}  // namespace korvane::relmat::testing
