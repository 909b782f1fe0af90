// The XML report and R-language list writers: layout, escaping, and files that a real XML
// parser and R itself accept, with the values read back equal to those written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "jobcontrol/job.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/xml.h"
#include "support/tempfolder.h"

using namespace korvane;
using namespace korvane::jobcontrol;

using korvane_test::fileText;
using korvane_test::haveTool;
using korvane_test::linesOf;
using korvane_test::shell;

namespace {

// A job whose output stem is `stem`, with the XML report open on stem.xml.
void xmlJob(Job& job, const std::string& stem) {
  job.files.OUTSTEM = stem;
  job.files.OUTSTEMLEN = static_cast<std::int32_t>(stem.size());
  job.platform.VERSIONTEXT = "test";
  // The .ksr channel has to be open as well, since a wrong close is reported there and not in the
  // XML.
  OPENCHANNEL(job, kKsr, stem + ".ksr", false);
  job.run.XMLON = true;
  XMLOPENREPORT(job);
}

}  // namespace

// Closing an outer element first closes what is still open inside it, here Inner and then Cycle.
// Those implied closing tags are set one column deeper than their opening tags, while OMReport,
// the one named in the call, returns to its own column.
TEST(XmlReport, IndentationByDepthAndClosingInnerElements) {
  TempFolder folder;
  Job job;
  xmlJob(job, "r");
  XMLELEMENT(job, "Cycle", "open");
  XMLELEMENT(job, "Title", "t");
  XMLELEMENT(job, "Inner", "open");
  XMLELEMENT(job, "OMReport", "close");
  CLOSECHANNEL(job, kXml);
  EXPECT_EQ(linesOf("r.xml"), (std::vector<std::string>{
                                  "<?xml version=\"1.0\" encoding=\"utf-8\" ?>",
                                  " <OMReport>",
                                  "  <Version>Korvane test</Version>",
                                  "  <Cycle>",
                                  "   <Title>t</Title>",
                                  "   <Inner>",
                                  "    </Inner>",  // one column deeper than its opening tag
                                  "   </Cycle>",
                                  " </OMReport>",
                              }));
  EXPECT_TRUE(job.run.xml.XMLSTACK.empty());
}

TEST(XmlReport, ClosingAnElementNeverOpened) {
  TempFolder folder;
  Job job;
  xmlJob(job, "r");
  XMLELEMENT(job, "Cycle", "open");
  const auto before = job.run.xml.XMLSTACK;
  XMLELEMENT(job, "X", "open");
  XMLELEMENT(job, "X", "close");
  EXPECT_EQ(job.run.xml.XMLSTACK, before);
  // A name that is not on the stack matches nothing, so the open elements are all closed as
  // implied ones: Cycle, opened after 2 blanks, closes after 3, and OMReport, opened after 1,
  // closes after 2. Each of the two calls writes one error line to the .ksr file.
  XMLELEMENT(job, "Nothing", "close");  // closes everything, then reports
  XMLELEMENT(job, "Nothing", "close");  // nothing open: only the report
  CLOSECHANNEL(job, kXml);
  CLOSECHANNEL(job, kKsr);
  const auto xml = linesOf("r.xml");
  EXPECT_EQ(xml[xml.size() - 2], "   </Cycle>");
  EXPECT_EQ(xml.back(), "  </OMReport>");
  EXPECT_EQ(linesOf("r.ksr"), (std::vector<std::string>{"XML close error Nothing", "XML close error Nothing"}));
}

// With the last argument false the form follows the size: 12.5 gets four decimals, 12345.4 keeps
// just the point, and 2.0e-5 goes to an exponent form whose mantissa starts with "0.", so the
// exponent is -04 and not -05. With true, 0.5 is written with three decimals.
TEST(XmlReport, NumberForms) {
  TempFolder folder;
  Job job;
  xmlJob(job, "r");
  XMLREAL(job, "A", 12.5, false);
  XMLREAL(job, "B", 2.0e-5, false);
  XMLREAL(job, "C", 12345.4, false);
  XMLREAL(job, "D", 0.5, true);
  XMLINTEGER(job, "E", -42);
  CLOSECHANNEL(job, kXml);
  const auto xml = linesOf("r.xml");
  ASSERT_EQ(xml.size(), 8u);
  EXPECT_EQ(xml[3], "  <A>      12.5000 </A>");
  EXPECT_EQ(xml[4], "  <B>   0.20000000E-04 </B>");
  EXPECT_EQ(xml[5], "  <C>       12345. </C>");
  EXPECT_EQ(xml[6], "  <D>           0.500 </D>");
  EXPECT_EQ(xml[7], "  <E>-42</E>");
}

TEST(XmlReport, EveryTextIsEscapedAndTheReportParses) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("xmllint")) << "xmllint (Debian libxml2-utils, installed by tools/setup.sh) is required";
  Job job;
  xmlJob(job, "r");
  const std::string title = "Yield & <b> \"quoted\" it's > 1";
  XMLELEMENT(job, "Cycle", "open");
  XMLELEMENT(job, "Title", title);
  // XML forbids two hyphens in a row inside a comment, so xmllint would reject the report if this
  // text were put into one unchanged.
  XMLLINE(job, "a comment -- with dashes");
  // Cycle is still open here; closing the report has to close it too, or the file would not parse.
  XMLCLOSEREPORT(job);
  EXPECT_NE(fileText("r.xml").find("<Title>Yield &amp; &lt;b&gt; &quot;quoted&quot; it&apos;s &gt; 1</Title>"),
            std::string::npos);
  ASSERT_EQ(shell("xmllint --noout r.xml"), 0);
  // xmllint resolves the entities and adds a newline of its own, so the text read back must equal
  // the title as first given.
  ASSERT_EQ(shell("xmllint --xpath 'string(/OMReport/Cycle/Title)' r.xml > title.txt"), 0);
  EXPECT_EQ(fileText("title.txt"), title + "\n");
}

TEST(RFile, LayoutOfItemsAndFrames) {
  TempFolder folder;
  Job job;
  job.files.OUTSTEM = "/data/ab/run1/run1";
  job.files.OUTSTEMLEN = static_cast<std::int32_t>(job.files.OUTSTEM.size());
  // The mantissa lies below 1 and has eight digits: 123.45678 is 0.12345678 times ten to the
  // third, so this value loses nothing.
  EXPECT_EQ(RNUMBER(-123.45678), " -0.12345678E+03");
  EXPECT_EQ(RQUOTE("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(RNUMBER(std::nan("")), "NaN");
  // The file itself goes to the current folder under the stem's last part.
  job.files.OUTSTEM = "run1";
  job.files.OUTSTEMLEN = 4;
  OPENRFILE(job);
  RREALITEM(job, "LogL", -123.45678);
  RINTITEM(job, "Iterations", 7);
  RFRAMEOPEN(job, "Empty");
  // The column names given at the close set the width of the frame: no rows and two names make a 0
  // by 2 matrix.
  RFRAMECLOSE(job, {"a", "b"});
  // The closing call writes the last list member and the bracket that ends the list, so the items
  // before it can end in a comma.
  RFILECLOSE(job, "Wed Dec 16 22:00:00 2026LogL Converged");
  EXPECT_EQ(linesOf("run1_k.R"), (std::vector<std::string>{
                                     " cat (\"Loading run1\")",
                                     " run1 = list(jobname = \"run1\",",
                                     "LogL =  -0.12345678E+03,",
                                     "Iterations = 7,",
                                     "# Initialize data frame ",
                                     "Empty = " + std::string(kNumericColumns) + "(data.frame(matrix(c(",
                                     "numeric(0)),0,2,byrow=T,dimnames=list(seq_len(0),c(\"a\",\"b\"))))),",
                                     " FinishAt = \"Wed Dec 16 22:00:00 2026LogL Converged\")",
                                 }));
  EXPECT_EQ(job.run.RFILEOPEN, 0);
}

TEST(RFile, RReadsBackWhatWasWritten) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("Rscript")) << "Rscript (Debian r-base-core, installed by tools/setup.sh) is required";
  Job job;
  job.files.OUTSTEM = "3rd-run";  // not a syntactic R name
  job.files.OUTSTEMLEN = 7;
  OPENRFILE(job);
  // Quotes, backslashes and a "#" are mixed so that a quoting slip would end the string early and
  // leave the rest to be read as R code or as a comment.
  const std::string title = "Say \"hi\" \\ then\\\"; system('x') #";
  RTEXTITEM(job, "Title", title);
  RREALITEM(job, "LogL", -123.45678);
  RINTITEM(job, "Iterations", 7);
  RFRAMEOPEN(job, "Comp");
  RFRAMEROW(job, "1.5, 2");
  RFRAMEROW(job, "-3, 4e-3");
  RFRAMECLOSE(job, {"Gamma", "Comp\"x"});
  RFRAMEOPEN(job, "Mixed");  // text and quoted numbers: the numbers' column is numeric
  // R's c() turns a mix of text and numbers into text, so the number columns have to be made
  // numeric again afterwards. Gamma must come back as 1.5, -2000 and NA, Z as NaN, 3 and Inf, and
  // Term must stay text.
  RFRAMEROW(job, RQUOTE("mu") + ", " + RQUOTE("1.5") + ", NaN");
  RFRAMEROW(job, RQUOTE("F") + ", " + RQUOTE("-2E+03") + ", 3");
  RFRAMEROW(job, RQUOTE("T") + ", NA, Inf");
  RFRAMECLOSE(job, {"Term", "Gamma", "Z"});
  RFRAMEOPEN(job, "Empty");
  RFRAMECLOSE(job, {"a"});
  RFILECLOSE(job, "end");
  std::ofstream("expected.txt") << title;
  std::ofstream("check.R") << "source('3rd-run_k.R')\n"
                              "r <- `3rd-run`\n"
                              "stopifnot(identical(r$Title, readChar('expected.txt', 1000, useBytes = TRUE)))\n"
                              "stopifnot(r$jobname == '3rd-run', r$FinishAt == 'end')\n"
                              "stopifnot(abs(r$LogL + 123.45678) < 1e-9, r$Iterations == 7)\n"
                              "stopifnot(identical(dim(r$Comp), c(2L, 2L)), r$Comp[2, 2] == 4e-3)\n"
                              "stopifnot(identical(names(r$Comp), make.names(c('Gamma', 'Comp\"x'))))\n"
                              "stopifnot(identical(r$Mixed$Term, c('mu', 'F', 'T')), identical(r$Mixed$Gamma, c(1.5, -2000, NA)))\n"
                              "stopifnot(is.nan(r$Mixed$Z[1]), identical(r$Mixed$Z[2:3], c(3, Inf)))\n"
                              "stopifnot(nrow(r$Empty) == 0)\n";
  // A failed stopifnot makes Rscript exit with a nonzero status, so one check covers the whole
  // script; its output and the generated file are then shown.
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("3rd-run_k.R");
}
