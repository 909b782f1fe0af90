// Directives of the command language as the line reader carries them out: cycle values,
// loops, strings, argument substitution, sections and the "!" lines that never reach a parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datainput/vartable.h"
#include "jobcontrol/format.h"
#include "driver/phases.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/qualifiers.h"
#include "support/tempfolder.h"
#include "support/channeltext.h"

using namespace korvane;
using namespace korvane::jobcontrol;
using korvane::datainput::VarWord;

namespace {

using Lines = std::vector<std::string>;

// A job reading `text` as its command file, with the results file in the current folder.
class Reader {
 public:
  explicit Reader(const std::string& arguments = "") {
    OPENCHANNEL(job, kKsr, "results.ksr", false);
    job.files.JOBFILE = "trial.ks";
    job.files.ARGLIST = arguments;
    job.PHASECODE = 20000;
    driver::INSTALLROUTINES(job);  // the lines that make variables, as in the program
    // Split the words as the job start does.
    int k = 0;
    while (k < static_cast<int>(arguments.size())) {
      while (k < static_cast<int>(arguments.size()) && arguments[k] == ' ') ++k;
      const int first = k;
      while (k < static_cast<int>(arguments.size()) && arguments[k] != ' ') ++k;
      if (k > first) job.args.WORDS[job.args.NARGS++] = {first + 1, k};
    }
  }

  // Every line delivered from `text` (read from line 1, as each cycle does).
  Lines read(const std::string& text) {
    ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>(text));
    job.line.PENDINGLINE.clear();
    job.line.LINENUMBER = 0;
    job.line.strings = ASSIGNSTORE{};
    job.JOBSTATUS = 0;
    worst = 0;
    Lines lines;
    for (int guard = 0; guard < 1000; ++guard) {
      NEXTJOBLINE(job, kCommandFile);
      worst = std::max(worst, job.JOBSTATUS);
      if (job.JOBSTATUS == -1 || job.JOBSTATUS == 1) break;
      lines.emplace_back(trimRight(job.line.JOBLINE));
    }
    return lines;
  }

  std::string results() { return korvane_test::channelText(job, kKsr, "results.ksr"); }

  // Queued messages, each as "severity:text".
  Lines messages() const {
    Lines out;
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      out.push_back(std::to_string(job.messages.MSGSEVERITY[k]) + ":" + job.messages.MSGTEXT[k]);
    return out;
  }

  bool hasMessage(const std::string& part) const {
    for (const auto& m : messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  Job job;
  std::int32_t worst = 0;  // highest status seen while reading
};

// Runs the cycles of a command file as the main program does: the file is read from its
// first line while a further cycle value is pending. Returns the lines of each cycle.
std::vector<Lines> cycles(Reader& r, const std::string& text) {
  std::vector<Lines> out;
  r.job.run.CYCLESTRING.clear();
  do {
    out.push_back(r.read(text));
  } while (!trimRight(r.job.run.CYCLESTRING).empty() && out.size() < 20);
  return out;
}

}  // namespace

TEST(Preprocessor, CycleValuesAndTheirParts) {
  TempFolder folder;
  const struct {
    std::string text;
    std::vector<Lines> expected;
  } cases[] = {
      {"!CYCLE 1:3 7\nrun $I\n", {{"run 1"}, {"run 2"}, {"run 3"}, {"run 7"}}},
      {"  !cycle A;x B\n$I $J\n", {{"A x"}, {"B x"}}},  // indented, lower case; $J keeps x
      {"!CYCLE a;b;c;d\n$I$J$K$L $9\n", {{"abcd a"}}},  // $9 is the first part, not an argument
      {"!CYCLE 1 2,\n 3 ,\n4\nrun $I\n", {{"run 1"}, {"run 2"}, {"run 3"}, {"run 4"}}},  // continued
      {"!CYCLE ,\n5 6\nrun $I\n", {{"run 5"}, {"run 6"}}},
      {"!CYCLE 04:05\nrun $I\n", {{"run 04"}, {"run 5"}}},  // the first value as written
      {"!CYCLE 4:4 8\n$I\n", {{"4"}, {"8"}}},
      {"!CYCLE\nonce\n", {{"once"}}},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(cycles(r, c.text), c.expected) << c.text;
  }
}

TEST(Preprocessor, CycleNumbersCountTheCycles) {
  TempFolder folder;
  Reader r;
  const std::string text = "!CYCLE 1:3 7\nx\n";
  r.job.run.CYCLESTRING.clear();
  std::vector<int> numbers;
  do {
    r.read(text);
    numbers.push_back(r.job.run.CYCLENUMBER);
  } while (!trimRight(r.job.run.CYCLESTRING).empty() && numbers.size() < 10);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));

  Reader none;
  none.read("!CYCLE\nx\n");
  EXPECT_EQ(none.job.run.CYCLENUMBER, 0);
  EXPECT_TRUE(none.job.run.CYCLESTRING.empty());
}

TEST(Preprocessor, UnreadableCycleListNamesTheLine) {
  TempFolder folder;
  for (const std::string item : {"1:x", "a:3", "1:"}) {
    Reader r;
    const auto runs = cycles(r, "Title\n!CYCLE 2 " + item + "\n");
    EXPECT_LE(runs.size(), 2u) << item;
    EXPECT_TRUE(r.hasMessage("Cycle list cannot be read: " + item)) << item;
    EXPECT_TRUE(r.hasMessage("in line 2 of trial.ks")) << item;
    EXPECT_TRUE(r.job.run.CYCLESTRING.empty());
  }
  Reader down;
  EXPECT_EQ(cycles(down, "!CYCLE 5:3\n$I\n"), (std::vector<Lines>{{"5"}}));
  EXPECT_TRUE(down.hasMessage("!CYCLE range 5:3 does not ascend"));
}

TEST(Preprocessor, LoopsDeliverTheTextOncePerItem) {
  TempFolder folder;
  const struct {
    std::string text;
    Lines expected;
  } cases[] = {
      {"!FOR a b 1:2 !DO fit $S.$S\nend\n", {"fit a.a", "fit b.b", "fit 1.1", "fit 2.2", "end"}},
      {"!for x,y !do at $S\n", {"at x", "at y"}},
      {"!ASS L p q\n!FOR $L !DO use $S\n", {"use p", "use q"}},
      {"!FOR 3:5 !DO r$S // after\n", {"r3", "r4", "r5"}},  // the loop takes the pending text
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.read(c.text), c.expected) << c.text;
    EXPECT_EQ(r.job.messages.MSGCOUNT, 0) << c.text;
  }
}

TEST(Preprocessor, FaultyLoopsAreDroppedWithAnAbort) {
  TempFolder folder;
  for (const std::string line : {"!FOR a b !DO no item", "!FOR a b text $S", "!FOR !DO $S", "!FOR 1:z !DO $S",
                                 "!FOR $nothere !DO $S", "!FOR a !DO"}) {
    Reader r;
    EXPECT_EQ(r.read(line + "\nnext\n"), Lines{"next"}) << line;
    EXPECT_TRUE(r.hasMessage("3:Invalid !FOR args !DO line  $S: ")) << line;
    EXPECT_TRUE(r.hasMessage("in line 1 of trial.ks")) << line;
    EXPECT_GT(r.worst, 0);
  }
  Reader later;  // items before a faulty one are delivered
  EXPECT_EQ(later.read("!FOR a 1:z !DO $S\nnext\n"), (Lines{"a", "next"}));
  // A string that names itself cannot loop without end.
  Reader self;
  EXPECT_EQ(self.read("!ASS L $L\n!FOR $L !DO $S\nnext\n"), Lines{"next"});
  EXPECT_TRUE(self.hasMessage("Invalid !FOR args"));
}

TEST(Preprocessor, ArgumentsStringsAndTau) {
  TempFolder folder;
  const struct {
    std::string arguments;
    std::string text;
    Lines expected;
  } cases[] = {
      {"w1", "data$1.csv\n", {"dataw1.csv"}},
      {"w1 w2 w3", "$3 $2 $1 $A\n", {"w3 w2 w1 w1"}},  // letters map to words by their low bits
      {"w1", "x $2 y\n", {"x 00 y"}},
      {"w1", "x $0 y\n", {"x  y"}},
      {"", "tau $TAU $tau\n", {"tau 1.0 1.0"}},
      {"", "!ASS ab LONG\n!ASS a SHORT\nx $ab $a\n", {"x LONG  SHORT"}},  // longest name first
      {"w1", "!ASS s use $1\n$s\n", {"use w1"}},  // brought-in text is substituted again
      // Order: stored strings, then $TAU, then cycle parts and argument words.
      {"w1", "!ASS 1 STR\n!ASS TAU T\n!ASS I CY\n$1 $TAU $I\n", {"STR  T  CY"}},
      {"", "!ASS s !< one\ntwo\nthree !> rest\n[$s]\n", {"[one two three ]"}},
      {"", "!ASS s !<one two!>\n[$s]\n", {"[  one two ]"}},  // blanks where the markers were
  };
  for (const auto& c : cases) {
    Reader r(c.arguments);
    EXPECT_EQ(r.read(c.text), c.expected) << c.text;
  }
  Reader missing("w1");
  testing::internal::CaptureStdout();
  missing.read("x $2\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " Substitution string for $2 not found!\n");
  EXPECT_TRUE(missing.hasMessage("1:No argument word for $2 in line 1 of trial.ks"));

  // The template's title line run without argument words: no part is chosen, quietly; with a
  // word, that part.
  for (const char* arguments : {"", "2"}) {
    Reader title(arguments);
    testing::internal::CaptureStdout();
    EXPECT_EQ(title.read("TITLE: trial  !DOPART $1\n!PART 2\nsecond\n!PART 1\nfirst\n"),
              (Lines{"TITLE: trial", *arguments ? "second" : "first"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << arguments;
    EXPECT_TRUE(title.messages().empty()) << arguments;
  }
}

TEST(Preprocessor, ParenthesesAndVarianceFunctionsKeepTheirReferences) {
  TempFolder folder;
  Reader r;
  EXPECT_EQ(r.read("!ASS k 3\nSite.fa($k) x\n"), Lines{"Site.fa(&k) x"});
  r.job.PHASECODE = 30000;  // not reading the job: strings are replaced
  EXPECT_EQ(r.read("!ASS k 3\nSite.fa($k) $k\n"), Lines{"Site.fa(&k) 3"});
  EXPECT_EQ(r.read("!ASS k 3\nSite.xy($k)\n"), Lines{"Site.xy(3 )"});
}

TEST(Preprocessor, RunawaySubstitutionIsBounded) {
  TempFolder folder;
  Reader r("$1");  // an argument word that brings itself back
  Lines lines = r.read("x $1\nnext\n");
  EXPECT_TRUE(r.hasMessage("3:Substitution does not end"));
  EXPECT_GT(r.worst, 0);

  Reader doubling("$1$1");
  doubling.read("x $1\n");
  EXPECT_TRUE(doubling.hasMessage("3:Substitution does not end"));

  Reader overflow;  // a string that does not fit the line ends the reading of the file
  EXPECT_EQ(overflow.read("!ASS long " + std::string(120, 'z') + "\nx $long $long\nnever\n"), Lines{});
  EXPECT_EQ(overflow.job.JOBSTATUS, -1);
  EXPECT_NE(overflow.results().find(" Error: Line overflow inserting ASSIGN string long: zzz"), std::string::npos);
}

TEST(Preprocessor, StringStoreLimits) {
  TempFolder folder;
  std::string text;
  for (int k = 1; k <= 21; ++k) text += "!ASS s" + std::to_string(k) + " v\n";
  Reader r;
  r.read(text + "$s20 $s21\n");
  EXPECT_EQ(r.job.line.strings.NASSIGN, 20);
  EXPECT_TRUE(r.hasMessage("3:Only allow 20 !ASSIGN strings"));

  Reader unclosed;
  unclosed.read("Title\n!ASS s !< one\ntwo\n");
  EXPECT_TRUE(unclosed.hasMessage("3:!ASSIGN s opened by !< in line 2 of trial.ks has no closing !>"));

  Reader big;
  std::string body = "!ASS s !< " + std::string(150, 'x') + "\n";
  for (int k = 0; k < 20; ++k) body += std::string(150, 'y') + "\n";
  big.read(body + "!>\n");
  EXPECT_TRUE(big.hasMessage("3:Overflow ASSIGN string storage: "));

  Reader faults;
  faults.read("!ASS\n!ASS name\n");
  EXPECT_EQ(faults.results(), "!ASS\nFault: Ignoring !ASS\n!ASS name\nFault: Ignoring !ASS name\n");
}

TEST(Preprocessor, SectionsSelectLines) {
  TempFolder folder;
  const struct {
    std::string text;
    Lines expected;
    int partSelected;
  } cases[] = {
      {"model // !PART 2\nskipped\n!PART 1\nread\n", {"model", "read"}, 1},
      {"!DOPART 3\n!PART 2 // dropped\nskipped\n!PART 0\nread\n", {"read"}, 0},
      {"!DOP 4\n!part 3:5\nread\n", {"read"}, 4},
      {"!DOP 6\n!PART 3:5\nskipped\n", {}, 5},
      {"!DOP 2\n!PART -3\nread\n", {"read"}, 2},
      {"!DOP 2 !PART 1\nskipped\n", {}, 1},
      {"Title !DOPART 2\n!PART 2\nread $I\n", {"Title", "read"}, 2},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.read(c.text), c.expected) << c.text;
    EXPECT_EQ(r.job.line.PARTSELECTED, c.partSelected) << c.text;
  }
  Reader faulty;
  testing::internal::CaptureStdout();
  faulty.read("!PART two\nnever\n");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(faulty.job.JOBSTATUS, 1);
  EXPECT_NE(faulty.results().find("Faulty !PART statement: Integer argument expected. !PART two"), std::string::npos);
}

TEST(Preprocessor, ContinuationLines) {
  TempFolder folder;
  const struct {
    std::string line;
    int con;
    int optionC;
    std::string file;
  } cases[] = {
      {"!CON", 1, 0, ""}, {"!CON 1", 1, 0, ""}, {"!CON 0", 0, 0, ""},
      {"!CON run1.ksv !MAXIT 7", 1, 1, "run1.ksv"},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.read(c.line + "\nnext\n"), Lines{"next"}) << c.line;
    EXPECT_EQ(GETQUALIFIER(r.job, "CON"), c.con) << c.line;
    EXPECT_EQ(r.job.run.option('C'), c.optionC) << c.line;
    EXPECT_EQ(r.job.files.CONTINUEFILE, c.file) << c.line;
  }
  Reader file;
  file.read("!CON run1.ksv !MAXIT 7\n");
  EXPECT_EQ(GETQUALIFIER(file.job, "MAX"), 7);
  Reader bang;  // the line goes on from its "!" qualifier
  EXPECT_EQ(bang.read("!CON !EPS\n"), Lines{"!EPS"});
  EXPECT_EQ(bang.job.run.option('C'), 1);
}

TEST(Preprocessor, LevelValueCovariatesAndSubsets) {
  TempFolder folder;
  Reader r;
  ASSERT_TRUE(ALLOCATEWORKSPACE(r.job.work, 10000));
  datainput::VARREC site;
  site.word(VarWord::kKind) = datainput::kIntFactor;
  site.word(VarWord::kLevels) = 3;
  site.word(VarWord::kColumn) = 2;
  site.NAME = "Site";
  datainput::APPENDVARIABLE(r.job, site);

  EXPECT_EQ(r.read("!CON alt Site 10 20 30\n!SUB pair Site 3 1 0 0\n!SUB wide 2 1 2 3 4 5\n"), Lines{});
  ASSERT_EQ(r.job.data.NVARS, 4);
  const auto& alt = datainput::VAR(r.job, 2);
  EXPECT_EQ(alt.NAME, "alt");
  EXPECT_EQ(alt.word(VarWord::kKind), datainput::kValueList);
  EXPECT_EQ(alt.word(VarWord::kColumn), 2);
  EXPECT_EQ(alt.word(VarWord::kDate), 3);
  EXPECT_EQ(r.job.work.R(alt.word(VarWord::kTable) + 2), 30.0);
  const auto& pair = datainput::VAR(r.job, 3);
  EXPECT_EQ(pair.word(VarWord::kKind), datainput::kSubsetList);
  EXPECT_EQ(pair.word(VarWord::kLevels), 2);  // trailing zeros dropped
  EXPECT_EQ(r.job.work.R(pair.word(VarWord::kTable)), 3.0);
  EXPECT_EQ(datainput::VAR(r.job, 1).word(VarWord::kLevels), 5);  // the column's factor grew to 5 levels

  r.read("!SUB bad Nowhere 1 2\n!SUB empty Site 0 0\n!CON lost Nowhere 1 2\n");
  EXPECT_TRUE(r.hasMessage("Nowhere does not exist."));
  EXPECT_TRUE(r.hasMessage("Missing list of class levels."));
  EXPECT_TRUE(r.hasMessage("3:Failed to parse: !CON lost Nowhere 1 2"));
  EXPECT_EQ(r.job.data.NVARS, 5);  // only the !CON entry is appended
}

TEST(Preprocessor, FolderAndCovariateFileLines) {
  TempFolder folder;
  std::filesystem::create_directory("sub");
  Reader r;
  r.read("!FOL sub\n!FOL missing\n!MBF,mbf(x,2) b.txt\n");  // no blank after !MBF: not handed on
  EXPECT_EQ(std::filesystem::current_path().filename(), "sub");
  std::filesystem::current_path(folder.path());
  const std::string results = r.results();
  EXPECT_NE(results.find(" Folder: " + (folder.path() / "sub").string()), std::string::npos);
  EXPECT_NE(results.find(" Note: \"!FOL missing\" ignored. Path does not exist."), std::string::npos);
  EXPECT_TRUE(r.hasMessage("3:!MBF not implemented."));

  // Handed to the covariate-file reader after substitution (x is not a variable here).
  Reader handed("b");
  ASSERT_TRUE(ALLOCATEWORKSPACE(handed.job.work, 1000));
  EXPECT_EQ(handed.read("!MBF mbf(x,2) $1.txt\nnext\n"), Lines{"next"});
  EXPECT_TRUE(handed.hasMessage("3:Failed to parse !MBF mbf(x,2) b.txt"));
  EXPECT_FALSE(handed.hasMessage("!MBF not implemented."));
}

// Lines made of directive fragments in random order: the reader always comes to the end of
// the file (every loop the preprocessor can start is bounded) and never fails otherwise.
TEST(Preprocessor, RandomDirectiveLinesAlwaysEnd) {
  TempFolder folder;
  const std::vector<std::string> pieces = {"!FOR ", "!DO ", "$S", "$1", "$2", "$I", "$TAU", "!CYCLE ", "!PART ", "!DOP ",
                                           "//", "#", "!ASS ", "!< ", "!> ", ":", "1", "3:1", "1:3", "a", "$a", "$b",
                                           "(", ")", ",", " ", "!CON ", "!SUB ", ";", "x.us", "$$", "!"};
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  for (int file = 0; file < 300; ++file) {
    std::string text;
    const auto lines = 1 + next(6);
    for (std::uint32_t l = 0; l < lines; ++l) {
      const auto count = 1 + next(10);
      for (std::uint32_t k = 0; k < count; ++k) text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
      text += '\n';
    }
    Reader r("$1 w2");
    testing::internal::CaptureStdout();
    // A few cycles, as the main program would run them.
    r.job.run.CYCLESTRING.clear();
    int cycle = 0;
    do {
      r.read(text);
    } while (!trimRight(r.job.run.CYCLESTRING).empty() && ++cycle < 50);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.job.JOBSTATUS == -1 || r.job.JOBSTATUS == 1) << text;
  }
}
