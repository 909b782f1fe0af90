// The template command file written from a data file: the guessed field definitions, the
// help block, and files that are never overwritten.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datainput/fielddefs.h"
#include "datainput/template.h"
#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/workspace.h"
#include "support/tempdir.h"

using namespace korvane;
using datainput::TEMPLATEREQUEST;
using datainput::WRITETEMPLATE;

namespace {

// The field names the command-file reader defines from `text` (the lines after the title),
// read in a job of its own with its results in the current folder.
std::vector<std::string> readBackFieldNames(const std::string& text) {
  Job reader;
  EXPECT_TRUE(jobcontrol::ALLOCATEWORKSPACE(reader.work, 1'000'000));
  jobcontrol::OPENCHANNEL(reader, kKsr, "readback.ksr", false);
  jobcontrol::OPENCHANNEL(reader, kKsl, "readback.ksl", false);
  jobcontrol::ATTACHINPUT(reader, kCommandFile, std::make_unique<std::istringstream>(text));
  reader.PHASECODE = 24001;
  datainput::FIELDDEFS(reader);
  std::vector<std::string> names;
  for (int k = 1; k <= reader.data.NVARS; ++k) names.emplace_back(jobcontrol::trimRight(datainput::VAR(reader, k).NAME));
  return names;
}

class TemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old = std::filesystem::current_path();
    dir = korvane_test::processTempDir() /
          ("korvane_tpl_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    std::filesystem::current_path(old);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The lines of the template written for a data file holding `text`.
  std::vector<std::string> templateLines(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
    const std::string stem = name.substr(0, name.size() - 4);
    testing::internal::CaptureStdout();
    const auto status = WRITETEMPLATE(job, TEMPLATEREQUEST{name, stem, stem, true});
    screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines;
    std::ifstream in(stem + ".ks");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The definition lines of that template (between the two comment lines and the
  // verification line).
  std::vector<std::string> definitions(const std::string& name, const std::string& text) {
    const auto lines = templateLines(name, text);
    if (lines.size() < 8) return {};
    return {lines.begin() + 4, lines.end() - 4};
  }

  Job job;
  std::string screen;
  std::filesystem::path old, dir;
};

}  // namespace

TEST_F(TemplateTest, KindsGuessedFromLabelsAndFirstValues) {
  const struct {
    std::string labels, values;
    std::vector<std::string> expected;
  } cases[] = {
      {"Plot,Variety!A,Yield", "1,Alpha,3.2", {"Plot        # 1", "Variety   !A   # Alpha", "Yield        # 3.2"}},
      // Every "." changes: one left in the first word would make the line the data-file line.
      {"2019 Dry.Wt.g", "5 0.4", {"V2019     # 5", "Dry_Wt_g        # 0.4"}},
      {"Sire!p Herd!i Pen!x", "S1 12 3", {"Sire   !P   # S1", "Herd   !I   # 12", "Pen  *      # 3"}},
      {"Name,Empty,Dot,Missing", "Bob,,.,NA", {"Name   !A   # Bob", "Empty        # *", "Dot        # *",
                                                "Missing        # *"}},
      {"\"Site name\",Rain", "North,7", {"Site_name   !A   # North", "Rain        # 7"}},
      {"a$b/c*d:e", "1", {"a_b_c_d_e        # 1"}},
      {"A,B,C", "1,2", {"A        # 1", "B        # 2"}},  // the columns end with the shorter line
      // Characters that start a comment, a qualifier or a substitution become "_"; a kind
      // suffix still gives the kind, also after a leading "V".
      {"#x,!y,a#b!A,c$d$e,7!i", "1,2,x,3,4",
       {"V_x     # 1", "V_y     # 2", "a_b   !A   # x", "c_d_e        # 3", "V7   !I   # 4"}},
      // A value that is not wholly a number is a label, whatever its first character.
      {"N,Wt,Day,Code,Neg,Exp", "0.0cwt,12kg,12/03/2020,3B,-1.5,2.5E3",
       {"N   !A   # 0.0cwt", "Wt   !A   # 12kg", "Day   !A   # 12/03/2020", "Code   !A   # 3B", "Neg        # -1.5",
        "Exp        # 2.5E3"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove("d.ks");
    EXPECT_EQ(definitions("d.txt", c.labels + "\n" + c.values + "\n"), c.expected) << c.labels;
  }
}

TEST_F(TemplateTest, CommaSeparatedLabelsWithBlanksAndAByteOrderMark) {
  EXPECT_EQ(definitions("f.csv", "\xEF\xBB\xBFPlot,Dry weight,Crop yield\n1,2,3\n"),
            (std::vector<std::string>{"Plot        # 1", "Dry_weight        # 2", "Crop_yield        # 3"}));
  EXPECT_NE(screen.find("Special character codes! IN f.csv 239 187 191 80 108"), std::string::npos);
}

// Blanks inside any label of a comma-separated file join it into one name, the first label
// included, and the template's lines read back as one field per column with those names.
TEST_F(TemplateTest, CsvLabelsReadBackAsOneFieldEach) {
  const auto lines = templateLines("h.csv", "Plot id,Dry weight , #x,!y,a#b!A,c$d.e\n1,2,3,4,x,5\n");
  std::string text;
  for (std::size_t k = 2; k < lines.size(); ++k) text += lines[k] + '\n';  // the lines after the title
  const std::vector<std::string> names{"Plot_id", "Dry_weight", "V_x", "V_y", "a_b", "c_d_e"};
  EXPECT_EQ(readBackFieldNames(text), names) << text;
}

TEST_F(TemplateTest, WholeFileAndHelpBlock) {
  std::ofstream("trial.txt") << "x y\n1 2\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(WRITETEMPLATE(job, TEMPLATEREQUEST{"trial.txt", "proj", "My trial ", false}), 0);
  testing::internal::GetCapturedStdout();
  std::ifstream in("proj.ks");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "#!WORK 2  !REN  !ARG  \n"
            "TITLE: My trial  !DOPART $1\n"
            " # x y ...\n"
            " # 1 2 ...\n"
            "# The list of variable names with definitions must appear here. \n"
            "# Common variable definitons include:\n"
            "# yield         # for a variate\n"
            "# Animal  !P    # for a subject defined in the pedigree file\n"
            "# Row  n        # for a simple class factor coded 1:n\n"
            "# Variety !A n  # for a class factor with alphanumeric class names\n"
            "# Year !I n     # for a class factor with numeric class names\n"
            "trial.txt !SKIP 1\n"
            "Y ~ mu Fixed !r  Random !f Fixed   # Model Line\n"
            "residual units\n");
}

TEST_F(TemplateTest, ExistingTemplateAndUnreadableDataAreRefused) {
  std::ofstream("t.txt") << "a\n1\n";
  std::ofstream("t.ks") << "mine\n";
  std::ofstream("short.txt") << "only one line\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(WRITETEMPLATE(job, TEMPLATEREQUEST{"t.txt", "t", "t", true}), 9);
  EXPECT_EQ(WRITETEMPLATE(job, TEMPLATEREQUEST{"absent.txt", "absent", "absent", true}), 9);
  EXPECT_EQ(WRITETEMPLATE(job, TEMPLATEREQUEST{"short.txt", "short", "short", true}), 9);
  const std::string out = testing::internal::GetCapturedStdout();
  std::ifstream in("t.ks");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "mine\n");
  EXPECT_NE(out.find("Failed to create template: t.ks already exists"), std::string::npos);
  EXPECT_NE(out.find("Failed to read: absent.txt"), std::string::npos);
  EXPECT_NE(out.find("Failed to read: short.txt"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("absent.ks"));
  EXPECT_FALSE(std::filesystem::exists("short.ks"));
}
