// The spatial field-trial example run by the program: records laid out on the field grid and
// the design formed; the cycle ends at the fit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "support/files.h"
#include "support/tempdir.h"

TEST(SpatialExample, LaysOutTheFieldAndFormsTheDesign) {
  namespace fs = std::filesystem;
  const fs::path dir = korvane_test::processTempDir() / "korvane_model_example";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  for (const char* f : {"fieldtrial_spatial.ks", "fieldtrial.csv"}) fs::copy_file(examples / f, dir / f);
  const auto run = korvane_test::runKorvane(dir, "-L fieldtrial_spatial.ks");
  ASSERT_EQ(run.status, 0) << run;
  auto text = [&](const char* name) {
    std::ifstream in(dir / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string ksr = text("fieldtrial_spatial.ksr");
  EXPECT_NE(ksr.find(" Section   1 [      1] 6 x 4  ar1(row).ar1(col)"), std::string::npos);
  // mu, eight varieties and the three lost plots' missing-value equations.
  EXPECT_NE(ksr.find(" Note: Model is fitting 12 equations, DENSE portion has 9 equations."), std::string::npos);
  EXPECT_NE(text("fieldtrial_spatial.ksl").find(" Design matrix has 24 rows, 13 columns and"), std::string::npos);
  EXPECT_NE(ksr.find("LogL Converged fieldtrial_spatial"), std::string::npos);
  fs::remove_all(dir);
}
