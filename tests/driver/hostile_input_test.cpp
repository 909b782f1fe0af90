// Command and data files with a new user's typos and hostile values, run by the program: each
// must end in order (no crash, no hang, no sanitizer report in the sanitizer build) with the
// message that names what is wrong, or, where the input is valid after all, with the fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/framedrecords.h"
#include "support/tempfolder.h"

namespace {

using korvane_test::framedRecords;
namespace fs = std::filesystem;

// One run of the program and what its results file must say. Rows of kCases fill the members in
// this order, and a row gives an empty list when it needs no further files.
struct HostileCase {
  const char* name;
  std::string commandFile;                                // job.ks
  // Pairs of file name and content. A name that ends in '/' makes a folder instead, and its
  // content is then not used.
  std::vector<std::pair<std::string, std::string>> files;  // further files written beside it
  // Matched as plain substrings, so leading blanks and column spacing count, as in " Batch
  // 6". A message and the place it names can be two entries, which leaves the text between them
  // free.
  std::vector<std::string> expected;                      // texts the .ksr must hold
};

// Lets GoogleTest show a failing parameter by its name rather than by a dump of its bytes. It has
// to stay in the namespace of HostileCase to be found.
std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

// Complete down to the data line, so a row adds only its model. The final newline matters: the
// !EXTRA row cuts off that one character to put its qualifier on the data line. Both texts must
// stand above kCases, which is built from them when the program starts.
const std::string kDyestuff = "Dyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\n";
// Stops after the fields, so each row writes its own data line. The declared 6 rows by 4 columns
// make a grid of 24 plots.
const std::string kFieldTrial = "Field trial\n plot\n block !I 3\n row 6\n col 4\n variety !A 8\n yield\n";

// Runs the case in a fresh folder with the example data beside it.
class HostileInput : public ::testing::TestWithParam<HostileCase> {};

// The parameter is written out as a small job folder, the program is run on it, and the results
// file is searched. The same body serves input that must be refused and input that must still be
// fitted, so the expected texts alone tell the two apart.
TEST_P(HostileInput, EndsInOrderWithItsMessage) {
  const HostileCase& c = GetParam();
  TempFolder folder;
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  // Both data files are copied for every case, whether or not it names them. The bare target name
  // lands in the case's folder because TempFolder has made that the current one.
  for (const char* data : {"dyestuff.csv", "fieldtrial.csv"}) fs::copy_file(examples / data, data);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // program starts.
  std::ofstream("job.ks") << c.commandFile;
  for (const auto& [name, text] : c.files) {
    // The test on the last character needs a name that is not empty. Other files are written in
    // binary mode so that the bytes of framedRecords, and line ends, reach the disk unaltered.
    if (name.back() == '/') fs::create_directory(name);  // a folder where a file is expected
    else std::ofstream(name, std::ios::binary) << text;
  }

  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "job.ks", 60);
  // A failure here does not stop the test, so the results file is still searched and printed,
  // which helps to show how far the run came.
  EXPECT_TRUE(korvane_test::endedInOrder(run)) << run;
  const std::string ksr = korvane_test::fileText("job.ksr");
  // Each text is sought from the start of the file, so their order is not checked, and every
  // missing one is reported with the whole file.
  for (const std::string& text : c.expected) EXPECT_NE(ksr.find(text), std::string::npos) << text << "\n" << ksr;
}

const HostileCase kCases[] = {
    {"SpatialResidualWithAMissingPlot",
     kFieldTrial + "fieldtrial.csv !SKIP 1\nyield ~ mu variety\nresidual ar1(row).ar1(col)\n",
     {},
     {" Abort: Residual section ar1(row).ar1(col) keeps 21 records of its 6 x 4 grid",
      "include \"mv\" as a model term", "Failed to build design matrix"}},
    {"FactorDeclaredWithOneLevelTakesItsLevelsFromTheData",
     "Dyestuff\n Batch !A 1 1 1\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n",
     {},
     {" Batch           6", " Note: Model is fitting 7 equations", "LogL Converged"}},
    {"TransformationTakesAFactorPastItsLevels",
     "Field trial\n plot\n block !I 3\n row 6\n col 4\n variety !A 8 !MAXIT 60\n yield\n"
     "fieldtrial.csv !SKIP 1\nyield ~ mu variety !r block\n",
     {},
     {" Abort: Values of variety exceed its 8 levels", "check the level count and the transformations of variety"}},
    {"VarianceFunctionBeforeTheResponse",
     kDyestuff + "us(Trait 1 2) Yield ~ mu !r Batch\n",
     {},
     {" Abort: Response variable is not recognised: us(Trait)", "Model Input failure"}},
    {"LevelCountThatIsNoWholeNumber",
     "Dyestuff\n Batch !A 1e-320\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n",
     {},
     {" Abort: Level count 1e-320 of Batch is no whole number the workspace holds",
      "in line 2 of job.ks; the workspace holds "}},
    {"LevelCountBeyondTheWorkspace",
     "Dyestuff\n Batch !I 2147483647\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n",
     {},
     {" Abort: Level count 2147483647 of Batch is no whole number the workspace holds"}},
    {"QualifierAfterTheResidualTermsIsRead",
     kFieldTrial + "fieldtrial.csv !SKIP 1\nyield ~ mu variety !r mv\nresidual ar1(row).ar1(col) !MAXIT 2\n",
     {},
     {"    2 LogL=", "LogL NOT Converged"}},
    {"DataFileThatIncludesItself",
     "Self\n y\n x\nself.txt\ny ~ mu x\n",
     {{"self.txt", "1 2\n3 4\n!INCLUDE self.txt\n5 6\n"}},
     {" Abort: !INCLUDE would read a file again: self.txt", "in line 3 of self.txt"}},
    {"IncludedFilesThatIncludeEachOther",
     "Pair\n y\n x\nmain.txt\ny ~ mu x\n",
     {{"main.txt", "1 2\n!INCLUDE a.txt\n"}, {"a.txt", "3 4\n!INCLUDE b.txt\n"}, {"b.txt", "5 6\n!INCLUDE a.txt\n"}},
     {" Abort: !INCLUDE would read a file again: a.txt", "in line 2 of b.txt"}},
    {"DataItemLongerThanAPieceOfTheLine",
     "Long item\n y\n x\nlong.txt\ny ~ mu x\n",
     {{"long.txt", "1 2\n3 " + std::string(6000, '7') + "\n5 6\n"}},
     {" Abort: Data item longer than 200 characters: 777777", "in line 2 of long.txt"}},
    {"ValueBeyondSinglePrecision",
     "Huge value\n y\n x\nhuge.txt\ny ~ mu x\n",
     {{"huge.txt", "1 2\n1e39 4\n5 6\n"}},
     {" Abort: Value beyond single precision: 1e39 of y", "in line 2 of huge.txt"}},
    {"BinaryValueThatIsNoNumber",
     "Binary\n y\n x\nvalues.bin\ny ~ mu x\n",
     {{"values.bin", framedRecords({{1, 2}, {std::numeric_limits<float>::quiet_NaN(), 4}, {5, 6}})}},
     {" Abort: Value 1 of binary record 2 is not a finite number", "in values.bin"}},
    {"FactorValuePastTheIntegers",
     "Binary\n y\n block !I 4\nvalues.bin\ny ~ mu !r block\n",
     {{"values.bin", framedRecords({{1, 2}, {3, 1.6e29f}, {5, 1}})}},
     {" Abort: The equations of the model pass the workspace at term block"}},
    {"DataFileThatIsAFolder",
     "Folder\n y\n x\nfolder.txt\ny ~ mu x\n",
     {{"folder.txt/", ""}},
     {" Abort: The data file is a folder, not a file: folder.txt"}},
    {"EmptyDataFileWithAHeadingToSkip",
     "Empty\n y\n x\nempty.csv !SKIP 1\ny ~ mu x\n",
     {{"empty.csv", ""}},
     {" Abort: Failed to read any data records", "Data Input failure"}},
    {"DataFileOfItsHeadingOnly",
     "Heading\n y\n x\nheading.csv !SKIP 1\ny ~ mu x\n",
     {{"heading.csv", "y,x\n"}},
     {" Abort: Failed to read any data records", "Data Input failure"}},
    {"LabelListWordsRunningToTheEndOfTheLine",  // the list once read its last word without end
     "q\n" + std::string(12, 'q') + " !L " + std::string(42, 'q') + " " + std::string(139, 'q') +
         "\n y\nlabels.txt\ny ~ mu\n",
     {{"labels.txt", "1 2\n2 3\n3 5\n"}},
     {" Warning: Class Labels were truncated from 64 to 16", "LogL Converged"}},
    {"OneDataRecord",
     "One record\n y\n x\none.txt\ny ~ mu x\n",
     {{"one.txt", "1 2\n"}},
     {" Abort: Only one data record was read; a fit needs two or more", "from one.txt"}},
    {"FormatWidthPastTheLine",
     "Wide\n y\n x\nfixed.txt !FORMAT(F999999999,F2)\ny ~ mu x\n",
     {{"fixed.txt", "1 2\n3 4\n"}},
     {" Abort: !FORMAT() reaches past column 5100"}},
    {"FormatRepeatPastTheLine",
     "Repeated\n y\n x\nfixed.txt !FORMAT(2147483648F2)\ny ~ mu x\n",
     {{"fixed.txt", "1 2\n3 4\n"}},
     {" Abort: !FORMAT() reaches past column 5100"}},
    {"ExtraIterationsAreBounded",
     kDyestuff.substr(0, kDyestuff.size() - 1) + " !EXTRA 2147483648\nYield ~ mu !r Batch\n",
     {},
     {" Warning: !EXTRA 2147483647 is more than 100 iterations: 100 are run", "LogL Converged"}},
    {"LabelLengthPastTheLine",
     "Dyestuff\n Batch !A !LL 2147483647\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n",
     {},
     {" Abort: Label length !LL 2147483647 in line 2 of job.ks is more than 5100"}},
    {"LevelRangeOfAnAtTermUpToTheLargestInteger",
     kDyestuff + "Yield ~ mu !r at(Batch,1:2147483647)\n",
     {},
     {" Abort: Level list 1:2147483647 of at() gives more than 250 terms"}},
    {"SplineKnotCountPastTheLargestInteger",
     kDyestuff + "Yield ~ mu !r Batch spl(Yield,99999999999)\n",
     {},
     {" Note: Reducing the number of Spline Knots to match data.", "LogL Converged"}},
    {"VccParameterNumberPastTheLargestInteger",
     kDyestuff + "Yield ~ mu !r Batch\nVCC Batch !M 1 2147483648\n",
     {},
     {" Error: Invalid parameter number ignored.", "LogL Converged"}},
    {"SpatialRowsFarApart",
     "Far rows\n row\n col\n y\nfar.txt\ny ~ mu !r mv\nresidual ar1(row).ar1(col)\n",
     {{"far.txt", "1 1 3.1\n1 2 2.9\n2000000000 1 3.4\n2000000000 2 3.0\n"}},
     {" Abort: Spatial grid of 2000000000 rows by 2 columns is larger than the workspace",
      "check the row and column values of the data"}},
    {"ReducedRankWrittenSecond",
     "Sites by varieties\n site !A\n var !A\n y\nsv.txt\ny ~ mu site !r var.rr1(site)\n",
     {{"sv.txt", "A v1 3.1\nA v2 2.9\nB v1 3.4\nB v2 3.0\nC v1 2.2\nC v2 2.5\nA v3 3.3\nB v3 3.1\nC v3 2.8\n"}},
     {"LogL Converged"}},
};

// Names each test after its row instead of its index, so adding a row does not rename the others.
// The names must therefore be unique and made of letters and digits, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
