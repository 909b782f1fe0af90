// The exit status of a run against its status words: 0 when every cycle ran its fit to the end
// (converged, at the iteration limit, or stopped by ABORT.NOW), 2 when a cycle failed, which
// an Abort during the fit does too, though the status words then stay "LogL NOT Converged".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "support/files.h"
#include "support/tempfolder.h"

namespace {

namespace fs = std::filesystem;

struct ExitCase {
  const char* name;
  std::string commandFile;
  bool abortNow;  // an ABORT.NOW file in the folder
  int status;
  const char* words;
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) { return out << c.name; }

// The dyestuff data with Batch twice (B2 shares its levels): a model with both has two
// variances that cannot be told apart, so its AI matrix is singular.
const std::string kFields = "Dyestuff\n Batch !A\n B2 !AS Batch\n Yield\ntwice.csv !SKIP 1";

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, AgreesWithTheStatusWords) {
  const ExitCase& c = GetParam();
  TempFolder folder;
  std::ofstream twice("twice.csv");
  twice << "Batch,B2,Yield\n";
  std::ifstream dyestuff(fs::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv");
  std::string line;
  std::getline(dyestuff, line);
  while (std::getline(dyestuff, line)) twice << line.substr(0, line.find(',')) << ',' << line << '\n';
  twice.close();
  std::ofstream("job.ks") << c.commandFile;
  if (c.abortNow) std::ofstream("ABORT.NOW") << "stop\n";
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "job.ks");
  EXPECT_TRUE(korvane_test::exitedWith(run, c.status));
  EXPECT_NE(run.output.find(std::string(" ") + c.words + " job\n"), std::string::npos) << run;
}

const ExitCase kCases[] = {
    {"Converged", kFields + "\nYield ~ mu !r Batch\n", false, 0, "LogL Converged"},
    {"IterationLimit", kFields + " !MAXIT 2\nYield ~ mu !r Batch\n", false, 0, "LogL NOT Converged"},
    {"AbortNowFile", kFields + "\nYield ~ mu !r Batch\n", true, 0, "LogL NOT Converged"},
    {"SingularAiMatrix", kFields + "\nYield ~ mu !r Batch B2\n", false, 2, "LogL NOT Converged"},
    {"SingularAiMatrixAllowed", kFields + " !AISING\nYield ~ mu !r Batch B2\n", false, 0, "LogL Converged"},
    {"NoModelTerm", kFields + "\nYield ~ mu !r Batchh\n", false, 2, "Model Input failure"},
};

INSTANTIATE_TEST_SUITE_P(Runs, ExitStatus, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
