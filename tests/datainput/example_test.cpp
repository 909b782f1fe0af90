// The field-trial example of examples/: the program run on its CSV and free-text command
// files, and the binary copy read back through the binary reader.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datainput/fielddefs.h"
#include "datainput/readdata.h"
#include "driver/phases.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/qualifiers.h"
#include "support/files.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

namespace {

const char* kDefinitions = "plot\nblock !I 3\nrow !I 6\ncol !I 4\nvariety !A 8\nyield\n";

std::string textOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

class FieldTrialExample : public DataJob {
 protected:
  void SetUp() override {
    DataJob::SetUp();
    const auto examples = std::filesystem::path(KORVANE_SOURCE_DIR) / "examples";
    for (const char* name : {"fieldtrial.csv", "fieldtrial.txt", "fieldtrial_csv.ks", "fieldtrial_txt.ks"})
      std::filesystem::copy_file(examples / name, dir / name);
  }
  // Runs the program in the test folder.
  korvane_test::ShellRun korvane(const std::string& commandFile) const {
    return korvane_test::runKorvane(dir, commandFile, 30);
  }
  // The data array of a data file read in this process with the example's definitions.
  std::vector<float> read(const std::string& dataLine) {
    driver::INSTALLROUTINES(job);
    job.files.OUTSTEM = path("inprocess");
    jobcontrol::SETQUALIFIER(job, "   ", 0);
    job.JOBSTATUS = 0;
    jobcontrol::ATTACHINPUT(job, kCommandFile,
                            std::make_unique<std::istringstream>(kDefinitions + dataLine + "\ny ~ mu\n"));
    FIELDDEFS(job);
    READDATA(job);
    EXPECT_LE(job.JOBSTATUS, 0) << dataLine;
    return std::vector<float>(job.data.DATAARRAY.begin(),
                              job.data.DATAARRAY.begin() + job.data.NRECORDS * job.data.DATAROWS);
  }
};

TEST_F(FieldTrialExample, SummaryCopiesAndBinaryReadBack) {
  const auto csvRun = korvane("fieldtrial_csv.ks");
  ASSERT_EQ(csvRun.status, 0) << csvRun;
  const std::string ksr = textOf(dir / "fieldtrial_csv.ksr");
  EXPECT_NE(ksr.find(" Summary of 24 data records"), std::string::npos);
  EXPECT_NE(ksr.find(" variety         8    0    0        1        8   3 3 3 3 3 3 3 3\n"), std::string::npos);
  EXPECT_NE(ksr.find(" yield           1    3    0"), std::string::npos);
  EXPECT_NE(ksr.find("Transformed data saved as 32bit REALs to file fieldtrial_csv_SAVE.bin"), std::string::npos);
  EXPECT_NE(ksr.find(" Note: Model is fitting 12 equations, DENSE portion has 9 equations."), std::string::npos);
  EXPECT_NE(ksr.find(" LogL Converged fieldtrial_csv"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(dir / "fieldtrial_csv_SAVE.bin"));
  ASSERT_TRUE(std::filesystem::exists(dir / "fieldtrial_csv_PRNT.csv"));
  EXPECT_EQ(std::filesystem::file_size(dir / "fieldtrial_csv_SAVE.bin"), 24u * (6 * 4 + 8));

  const auto txtRun = korvane("fieldtrial_txt.ks");
  ASSERT_EQ(txtRun.status, 0) << txtRun;
  EXPECT_NE(textOf(dir / "fieldtrial_txt.ksr").find(" Summary of 24 data records"), std::string::npos);

  const std::vector<float> fromCsv = read(path("fieldtrial.csv") + " !SKIP 1");
  ASSERT_EQ(fromCsv.size(), 24u * 6);
  EXPECT_EQ(read(path("fieldtrial.txt")), fromCsv);
  EXPECT_EQ(read(path("fieldtrial_csv_SAVE.bin")), fromCsv);
  // The CSV copy read as a data file (numbers as they stand) gives the same array too.
  EXPECT_EQ(read(path("fieldtrial_csv_PRNT.csv")), fromCsv);
  EXPECT_EQ(fromCsv[6 * 6 + 5], MISSINGVALUE);  // plot 7 was lost
}
