// The TAU note: the solution of the named term's first effect becomes the "$TAU" text that
// the command-line preprocessor substitutes in later cycles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/preprocessor.h"
#include "jobcontrol/qualifiers.h"
#include "model/records.h"
#include "report/fitreport.h"
#include "support/tempdir.h"

using namespace korvane;
using korvane::model::TermWord;

namespace {

// Builds a job with a small fixed model and a report channel open on a scratch file, so a test can
// set the TAU qualifier, call TAUNOTE with a solution vector, and check both TAUTEXT and the note.
// ksr() closes the channel before reading, so it comes after the last write.
struct TauJob {
  Job job;
  std::string path;
  explicit TauJob(const std::string& tag) {
    path = (korvane_test::processTempDir() / ("korvane_tau_" + tag + ".ksr")).string();
    jobcontrol::OPENCHANNEL(job, kKsr, path, false);
    // Terms in equation order: mu (1), an and() term (takes none), block (3), x (1).
    for (const char* name : {"mu", "andterm", "block", "x", "absent"}) {
      datainput::VARREC v;
      v.NAME = name;
      job.data.VARTABLE.push_back(v);
    }
    term(1, 1, 0);
    term(2, 5, model::kLinkAnd);
    term(3, 3, 0);
    term(4, 1, 0);
  }
  // Appends a term; v is a 1-based position in VARTABLE, so 4 is x. Call order is equation order,
  // which fixes where each term's effects start in the solution.
  void term(std::int32_t v, std::int32_t size, std::int32_t link) {
    model::TERMREC t;
    t.word(TermWord::kVariable) = v;
    t.word(TermWord::kSize) = size;
    t.word(TermWord::kLink) = link;
    job.model.MODELTERMS.push_back(t);
  }
  std::string ksr() {
    jobcontrol::CLOSECHANNEL(job, kKsr);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(TAUNOTE, FirstEffectOfTheNamedTermGoesToTheTauText) {
  // With mu at index 0 and the and() term taking no equations despite its size of 5, block fills 1
  // to 3 and x is at 4. Counting those 5 would put x at 9, past the end. The 99.0 belongs to no
  // term.
  const std::vector<double> soln = {4.5, 0.25, -0.5, 0.25, -1.234567, 99.0};
  struct Case {
    std::int32_t var;
    std::string tau, note;
  } cases[] = {
      {4, " -1.234567", "\n Note: TAU coefficient for x set to  -1.234567\n"},  // after the and() term
      {3, "  0.250000", "\n Note: TAU coefficient for block set to   0.250000\n"},
      {1, "  4.500000", "\n Note: TAU coefficient for mu set to   4.500000\n"},
      {5, "1.0", "\n Note: TAU coefficient for absent not found in model; left at 1.0\n"},
  };
  for (const auto& c : cases) {
    TauJob t("case" + std::to_string(c.var));
    jobcontrol::SETQUALIFIER(t.job, "TAU", c.var);
    report::TAUNOTE(t.job, soln.data());
    EXPECT_EQ(t.job.line.TAUTEXT, c.tau) << c.var;
    EXPECT_EQ(t.ksr(), c.note) << c.var;
  }
}

TEST(TAUNOTE, LargeValueWideLayoutAndSubstitution) {
  TauJob t("wide");
  // TAUNOTE receives a bare pointer without a length; one value suffices because mu is the first
  // term.
  const std::vector<double> soln = {1234.56789};
  jobcontrol::SETQUALIFIER(t.job, "TAU", 1);
  report::TAUNOTE(t.job, soln.data());
  EXPECT_EQ(t.job.line.TAUTEXT, "      1234.568");
  // The preprocessor reads the same text for "$TAU".
  t.job.line.set("y ~ mu !TAU $TAU");
  // Length of the statement above, ending with $TAU. The substituted text keeps its six leading
  // blanks, hence seven after !TAU.
  t.job.line.JOBLINELEN = 16;
  jobcontrol::SUBSTARGS(t.job);
  EXPECT_NE(t.job.line.JOBLINE.find("!TAU       1234.568"), std::string::npos) << t.job.line.JOBLINE;
}

TEST(TAUNOTE, WithoutTheQualifierNothingChanges) {
  TauJob t("none");
  const std::vector<double> soln = {7.0};
  report::TAUNOTE(t.job, soln.data());
  EXPECT_EQ(t.job.line.TAUTEXT, "1.0");
  EXPECT_EQ(t.ksr(), "");
}
