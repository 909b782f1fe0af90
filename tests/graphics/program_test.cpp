// The graphs of example runs of the program: a PLOT statement by groups written as PNG, the
// residual graph of a plain model and the variogram of a spatial model as EPS, files of
// later cycles numbered on, and PLOT statements naming a variable that does not exist or
// naming one variable only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "graphjob.h"

namespace {

namespace fs = std::filesystem;

// Runs the program on examples/<job>.ks with its data file in a scratch folder; `edit`
// rewrites the command file first when not empty (a sed expression).
fs::path runExample(const std::string& job, const std::string& data, const std::string& edit = "",
                    const std::string& options = "") {
  const fs::path dir =
      korvane_test::processTempDir() / ("korvane_graphics_program_" + job + std::to_string(edit.size()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  for (const std::string& f : {job + ".ks", data}) fs::copy_file(examples / f, dir / f);
  if (!edit.empty()) {
    EXPECT_EQ(korvane_test::shell("sed -i '" + edit + "' '" + (dir / (job + ".ks")).string() + "'"), 0);
  }
  const std::string command = "cd '" + dir.string() + "' && timeout 120 " + std::string(KORVANE_BINARY) + " " +
                              options + " " + job + ".ks < /dev/null > screen.txt 2>&1";
  EXPECT_EQ(korvane_test::shell(command), 0);
  return dir;
}

}  // namespace

TEST(GraphExamples, PlotByGroupsAndResidualsAsPng) {
  const fs::path dir = runExample("growth_plot", "growth.csv");
  // The PLOT statement is carried out while the statements are read, before the fit.
  for (const std::string f : {"growth_plot_SP_1.png", "growth_plot_RvE_2.png"}) {
    korvane_test::PngPage png((dir / f).string());
    ASSERT_TRUE(png.decoded()) << f;
    EXPECT_EQ(png.width(), 1296) << f;
  }
  // Four plants, four panels of 45 x 45: each has points, and the page's corners are clear.
  korvane_test::PngPage plot((dir / "growth_plot_SP_1.png").string());
  EXPECT_EQ(plot.at(101, 105), 0xFFFFFFu);
  EXPECT_EQ(plot.at(-7, 105), 0xFFFFFFu);
  EXPECT_NE(korvane_test::fileText((dir / "growth_plot.ksr").string()).find("LogL Converged"), std::string::npos);
}

TEST(GraphExamples, VariogramOfASpatialModelAndResidualsOfAPlainOne) {
  const fs::path spatial = runExample("fieldtrial_spatial", "fieldtrial.csv");
  ASSERT_TRUE(fs::exists(spatial / "fieldtrial_spatial_VG_1.eps"));
  EXPECT_TRUE(korvane_test::ghostscriptRenders((spatial / "fieldtrial_spatial_VG_1.eps").string()));
  // The title is the section's name.
  EXPECT_NE(korvane_test::fileText((spatial / "fieldtrial_spatial_VG_1.eps").string()).find("Range"),
            std::string::npos);

  const fs::path plain = runExample("reml_oneway", "oneway.csv");
  ASSERT_TRUE(fs::exists(plain / "reml_oneway_RvE_1.eps"));
  EXPECT_TRUE(korvane_test::ghostscriptRenders((plain / "reml_oneway_RvE_1.eps").string()));
}

TEST(GraphExamples, CyclesNumberOnAndAMisspeltNameDrawsNothing) {
  // Two cycles: the second cycle's variogram gets the next number.
  const fs::path cycles = runExample("fieldtrial_spatial", "fieldtrial.csv", "1a !CYCLE 1 2");
  EXPECT_TRUE(fs::exists(cycles / "fieldtrial_spatial_VG_1.eps"));
  EXPECT_TRUE(fs::exists(cycles / "fieldtrial_spatial_VG_2.eps"));

  const fs::path typo = runExample("growth_plot", "growth.csv", "s/PLOT Day, Height/PLOT Day, Heigth/");
  EXPECT_FALSE(fs::exists(typo / "growth_plot_SP_1.png"));
  EXPECT_NE(korvane_test::fileText((typo / "growth_plot.ksr").string()).find("Heigth not available for plotting."),
            std::string::npos);
  EXPECT_TRUE(fs::exists(typo / "growth_plot_RvE_1.png"));

  // A name left out is named as such, with the statement.
  const fs::path half = runExample("growth_plot", "growth.csv", "s/PLOT Day, Height, Plant !J/PLOT Day/");
  EXPECT_FALSE(fs::exists(half / "growth_plot_SP_1.png"));
  EXPECT_NE(korvane_test::fileText((half / "growth_plot.ksr").string()).find("PLOT needs two variable names: PLOT Day"),
            std::string::npos);
}
