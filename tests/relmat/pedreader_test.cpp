// The pedigree-file line and reader: qualifiers, line rules, genetic groups, entry 1 of the
// table, and the messages of bad pedigree files.
#include <gtest/gtest.h>

#include <string>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

// Feeds qualifier lines and small pedigrees to the reader and checks what it leaves in the job:
// options, birth order, entry 1 of the table, results text and queued messages. Most tests go
// through readPedigree, which writes the text to a file, sets the job line and calls READPEDIGREE,
// while qualifiers() runs the line parser alone. All of that state lives in one job, so a test
// that reads a second pedigree calls TearDown and then SetUp first, in that order, to get an empty
// job and a new folder.
class PedReader : public PedJob {
 protected:
  PEDOPTIONS qualifiers(const std::string& text) {
    job.line.set(text);
    job.line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(job.line.JOBLINE).size()) + 1;
    PEDOPTIONS o;
    PEDLINEQUALIFIERS(job, o);
    return o;
  }
};

TEST_F(PedReader, QualifiersOfThePedigreeLine) {
  // A save qualifier without a number has its own default, 3 for !SA and !GIV and 4 for !SG, but a
  // number given earlier wins: "!SA 2 !SG" stays 2. !SE and !SELF share a first letter with the
  // save qualifiers and must leave the code at 0, and !P must not overwrite the value of !SELF.
  const struct {
    const char* line;
    std::int32_t save;
    float pself;
  } cases[] = {{"      !SG", 4, 0.0f},       {"      !SA", 3, 0.0f}, {"      !GIV", 3, 0.0f},
               {"      !SA 2 !SG", 2, 0.0f}, {"      !SE", 0, 0.0f}, {"      !SELF 0.25 !P 0.5", 0, 0.25f}};
  for (const auto& c : cases) {
    const PEDOPTIONS o = qualifiers(c.line);
    EXPECT_EQ(o.saveCode, c.save) << c.line;
    EXPECT_FLOAT_EQ(o.inverse.Pself, c.pself) << c.line;
  }
  const PEDOPTIONS o = qualifiers("      !SKIP 2 !CSV !GROUPS 3 !GOFF 0.5 !MGS !H !W !F !U !BEE 0.3 !I 0.1");
  EXPECT_EQ(o.skip, 2);
  EXPECT_TRUE(o.comma);
  EXPECT_EQ(o.ngroups, 3);
  EXPECT_DOUBLE_EQ(o.inverse.GROUPDIAG, static_cast<double>(0.5f));
  EXPECT_EQ(o.inverse.MGS, 1);
  EXPECT_EQ(o.inverse.IBL, 1);
  EXPECT_EQ(o.inverse.Xlink, 1);
  EXPECT_EQ(o.inverse.FINPUT, 1);
  EXPECT_TRUE(o.upper);
  // !U is also recorded in the job under this name, besides the option tested above.
  EXPECT_EQ(jobcontrol::GETQUALIFIER(job, "UPP"), 1);
  EXPECT_FLOAT_EQ(o.inverse.BeeP, 0.3f);
  EXPECT_FLOAT_EQ(o.inverse.DIB, 0.1f);
  // The !TRIM request takes the rest of the line; an unknown qualifier is reported.
  const PEDOPTIONS t = qualifiers("      !ZAP 3 !SKIP 1 !TRIM data.txt !KEEP 2");
  EXPECT_EQ(t.trim, -2);
  EXPECT_EQ(t.trimRequest, "!TRIM data.txt !KEEP 2");
  EXPECT_EQ(t.skip, 1);
  EXPECT_NE(results().find(" Warning: Unknown qualifier ignored: !ZAP 3"), std::string::npos);
}

TEST_F(PedReader, LineRulesAndSeparators) {
  // Comments, blank lines, lines blank in their first 24 characters, TABs, a header line.
  const std::string blankSeparated =
      "animal sire dam\n# a comment line\nA 0 0\n\nB 0 0 # trailing comment\n"
      "                         X Y Z\nC\tA\tB\nD A *\nE C D\nF_G E D\n";
  ASSERT_TRUE(readPedigree(blankSeparated, "!SKIP 1")) << results();
  const std::vector<std::string> order = birthOrder();
  // No X, Y or Z here: a line whose first 24 characters are blank is dropped even though text
  // follows. The header words and the text after # leave no identifiers either.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E", "F_G"}));
  const Dense blank = entryInverse();
  TearDown();
  SetUp();
  // The same pedigree as CSV (the name holds "csv"), with quoted identifiers with blanks.
  ASSERT_TRUE(readPedigree("animal,sire,dam\nA,,\nB,0,NA\nC,A,B\nD,A,.\nE,C,D\n\"F G\",E,D\n", "!SKIP 1", "ped.csv"))
      << results();
  EXPECT_EQ(birthOrder(), (std::vector<std::string>{"A", "B", "C", "D", "E", "F_G"}));
  const Dense csv = entryInverse();
  // Exact equality is meant: an empty field, 0, NA, a dot and * all stand for an unknown parent,
  // so both files give the same individuals in the same order and the same arithmetic.
  for (int i = 0; i < blank.n; ++i)
    for (int j = 0; j < blank.n; ++j) EXPECT_DOUBLE_EQ(csv.at(i, j), blank.at(i, j));
  EXPECT_TRUE(queued("Embedded blanks in pedigree changed to UnderScore"));
}

TEST_F(PedReader, EntryOneAndTheResultsLines) {
  ASSERT_TRUE(readPedigree("A 0 0\nB 0 0\nC A B\nD B C\n")) << results();
  const RELMATENTRY& e = job.relmat.entry(1);
  EXPECT_EQ(job.relmat.NRELMAT, 1);
  EXPECT_EQ(field(e, kOrder), 4);
  EXPECT_EQ(field(e, kInvKind), kSparseRows);
  // The n + 1 row starts come first and the column numbers follow at once, so with n = 4 the
  // columns begin 5 places after the key. In the real workspace ln|A| sits just before the values.
  EXPECT_EQ(field(e, kInvColumns), field(e, kInvKey) + 4 + 1);
  EXPECT_EQ(field(e, kInvValues), field(e, kLogDet) + 1);
  EXPECT_EQ(field(e, kNoVariance), 0);
  // Rows: 1 (1,1); 2 (2,1) (2,2); 3 (3,1) (3,2) (3,3); 4 (4,2) (4,3) (4,4).
  EXPECT_EQ(field(e, kElements), 1 + 2 + 3 + 3);
  // Row starts count from 1: rows of 1, 2, 3 and 3 elements start at 1, 2, 4 and 7, and the extra
  // start is 7 + 3 = 10, one past the last element.
  EXPECT_EQ(job.work.I(field(e, kInvKey) + 4), 10);  // the n + 1st row start
  // Both counters end one past the last element stored. The real one has a further 1 because ln|A|
  // takes the place before the values.
  EXPECT_EQ(job.work.IWUSED, field(e, kInvColumns) + field(e, kElements));
  EXPECT_EQ(job.work.RWUSED, field(e, kLogDet) + field(e, kElements) + 1);
  EXPECT_EQ(job.relmat.RELMATNAME[0], RELMATNAMEOF(path("ped.txt")));
  EXPECT_EQ(job.relmat.RELMATNAME[0].size(), 24u);
  const std::string ksr = results();
  // B is the dam of C and the sire of D, so it counts in both totals: sires A and B, dams B and C.
  // The generations are A and B, then C, then D.
  EXPECT_NE(ksr.find(" Pedigree has 4 animals including 2 sires, 2 dams, 3 generations."), std::string::npos) << ksr;
  EXPECT_NE(ksr.find("  Log Det (A) is      -1.3863"), std::string::npos) << ksr;  // ln(1 * 1 * 0.5 * 0.5)
  EXPECT_NE(ksr.find(" Note: Used as Sire and Dam: B"), std::string::npos) << ksr;
  EXPECT_NE(ksr.find("         1 parents appear as both male and female!"), std::string::npos) << ksr;
  // Already in birth order: no sorted file.
  EXPECT_EQ(ksr.find("Pedigree was sorted"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("job_4.ped")));
}

TEST_F(PedReader, GeneticGroupRules) {
  // !GR 2 and three base lines: the third becomes a group too.
  ASSERT_TRUE(readPedigree("A 0 0\nB 0 0\nE 0 0\nX A B\nY E X\n", "!GROUPS 2")) << results();
  EXPECT_NE(results().find(" Note: E is treated as a genetic group as no parents assigned."), std::string::npos);
  // The number of groups is stored as found, 3, and not as the 2 requested.
  EXPECT_EQ(field(job.relmat.entry(1), kNoVariance), 3);
  TearDown();
  SetUp();
  // A base line after an individual with parents.
  EXPECT_FALSE(readPedigree("A 0 0\nB 0 0\nX A B\nZ 0 0\n", "!GROUPS 2"));
  EXPECT_TRUE(queued("Z appears to be a group equation or must be assigned a group."));
  EXPECT_NE(results().find(" Error: Invalid Genetic Group specification."), std::string::npos);
  TearDown();
  SetUp();
  // !GR 3 with three new identifiers on the first line: the individual is no group.
  ASSERT_TRUE(readPedigree("X G1 G2\nY G1 X\n", "!GROUPS 3")) << results();
  EXPECT_NE(results().find(" Note: X excluded from genetic groups because parentage specified."), std::string::npos);
  // Only G1 and G2 remain as groups, so the stored number can also fall below the one requested.
  EXPECT_EQ(field(job.relmat.entry(1), kNoVariance), 2);
}

TEST_F(PedReader, BadPedigreesGiveClearMessages) {
  const std::string longId(70, 'L');
  // An empty ksr means that the results file is not checked for that case. The circular pedigree
  // has A from C, C from B and B from A, so no order can put parents first. In the sex code case
  // the 1 on the first line is accepted and the M on the second is not.
  const struct {
    const char* what;
    std::string text;
    std::string qualifiers;
    std::string message;
    std::string ksr;
  } cases[] = {
      {"own parent", "A 0 0\nB A B\n", "", "An animal [B] cannot be its own sire or dam.", " Failed at line: B A B"},
      {"parent conflict", "A 0 0\nB 0 0\nC A B\nC B A\n", "", "Pedigree errors: giving up.", "Pedigree conflict for"},
      {"circular", "A C 0\nB A 0\nC B 0\n", "", "Failed to sort pedigree ",
       "At least 1 individual is a descendent of itself."},
      {"long identifier", "A 0 0\n" + longId + " A 0\n", "", "Pedigree identifiers are limited to 64 characters",
       " Error: Pedigree identifier longer than 64 characters in line 2 of"},
      {"skip past the end", "A 0 0\n", "!SKIP 3", "Failed to read the pedigree file", ""},
      {"sex code", "A 0 0 1\nB 0 0 M\n", "!W", "Invalid sex code in pedigree file",
       "sex code \"M\" is not a number in line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(readPedigree(c.text, c.qualifiers));
    EXPECT_TRUE(queued(c.message)) << job.messages.MSGTEXT[0];
    if (!c.ksr.empty()) {
      EXPECT_NE(results().find(c.ksr), std::string::npos) << results();
    }
    // Without a new job the failed status and the queued messages would carry over, and a later
    // case could pass on the message of an earlier one.
    TearDown();
    SetUp();
  }
}

TEST_F(PedReader, MissingFileAndUnknownIndividuals) {
  // The line is set by hand because readPedigree would create the file first.
  job.line.set(path("nothere.txt") + " !SKIP 1");
  job.line.JOBLINELEN = 120;
  READPEDIGREE(job);
  EXPECT_TRUE(queued("Failed to find pedigree file: " + path("nothere.txt")));
  TearDown();
  SetUp();
  // A line whose individual is "0" or "*" names nobody: skipped with a warning.
  ASSERT_TRUE(readPedigree("A 0 0\n0 A 0\n* A 0\nB A 0\n")) << results();
  // Two of the four lines name an individual, A and B. The skipped lines are no error, since the
  // read still succeeds.
  EXPECT_EQ(job.ped.tree.COUNT, 2);
  EXPECT_TRUE(queued("Pedigree lines whose individual is unknown (0, *, NA) were skipped"));
  EXPECT_NE(results().find(" Warning: Line without an individual skipped (\"0\") in line 2 of"), std::string::npos);
}

TEST_F(PedReader, QuotedFileNameWithBlanks) {
  write("my ped.txt", "id sire dam\nA 0 0\nB A 0\n");
  // readPedigree puts the name on the line without quotes, so this test builds its own line. The
  // quotes keep the blank inside the file name, and !SKIP after them must still be seen, or the
  // header would be read as an individual.
  job.line.set("'" + path("my ped.txt") + "' !SKIP 1");
  job.line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(job.line.JOBLINE).size()) + 1;
  READPEDIGREE(job);
  ASSERT_EQ(job.JOBSTATUS, 0) << results();
  EXPECT_EQ(birthOrder(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(PedReader, OneAnimalPedigree) {
  ASSERT_TRUE(readPedigree("only 0 0\n", "!GIV 1")) << results();
  EXPECT_EQ(field(job.relmat.entry(1), kOrder), 1);
  // A is the single element 1, so the inverse is exactly 1 and ln|A| exactly 0, and no tolerance
  // is needed.
  EXPECT_EQ(entryInverse().at(0, 0), 1.0);
  std::istringstream giv(korvane_test::fileText(path("job_NRM.giv")));
  std::string row, col, ldet, groupsdf, rest;
  // The starting values differ from the expected ones, so a file that ends early leaves them
  // unchanged and fails the checks.
  double value = 0, logdet = 1;
  int groups = -1;
  giv >> row >> col >> value >> ldet >> logdet >> groupsdf >> groups;
  EXPECT_EQ(row + " " + col + " " + ldet + " " + groupsdf, "1 1 !LDET !GROUPSDF");
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(groups, 0);
  // Nothing may follow the group count: one animal gives one element and so one line.
  EXPECT_FALSE(giv >> rest);
  EXPECT_EQ(korvane_test::fileText(path("job_NRM.aif")), "only     1.0000\n");
}

}  // namespace
}  // namespace korvane::relmat::testing
