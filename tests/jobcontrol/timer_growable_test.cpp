/*
 * Checks the step timer's printed lines, a conditional trace, and arrays that grow on request.
 * Printed text is captured from standard output and compared character by character. The timer
 * calls depend on their order, since each line is measured from state that earlier calls left in
 * the Job.
 */
#include <gtest/gtest.h>

#include <string>

#include "jobcontrol/growable.h"
#include "jobcontrol/job.h"
#include "jobcontrol/timer.h"

using namespace korvane;
using namespace korvane::jobcontrol;

TEST(StepTimer, PrintsOnlyStepsWithEnoughCpu) {
  Job job;
  testing::internal::CaptureStdout();
  STEPTIMERAT(job, "Initial", 0.0f, 1000.0);      // records the start only
  STEPTIMERAT(job, "Quick", 0.05f, 1001.0);       // 0.05 s of CPU: nothing
  STEPTIMERAT(job, "Data", 0.5f, 1002.0);         // 0.5 s since the last printed line
  STEPTIMERAT(job, "After an hour", 1.0f, 4700.0);  // 0.5 s after the first hour: seconds
  STEPTIMERAT(job, "Long", 3.4f, 4760.0);         // 2.4 s: minutes
  const std::string out = testing::internal::GetCapturedStdout();
  // The last two columns are wall time since the previous printed line and since the start, the
  // latter in minutes. "Data" shows 1002 - 1000 = 2.00 s, so the unprinted "Quick" did not move
  // the reference point; "Long" shows 60 s as 1.00 min and 3760 / 60 = 62.67.
  EXPECT_EQ(out,
            " >> >>  Data             "
            "    0.50 sec      0.01      2.00      0.03\n"
            " >> >>  After an hour    "
            "    0.50 sec      0.02   3698.00     61.67\n"
            " >> >>  Long             "
            "    0.04 min      0.06      1.00     62.67\n");
  EXPECT_DOUBLE_EQ(job.timer.ELAPSED, 3760.0);
}

TEST(StepTimer, TraceOnlyWhenEqual) {
  Job job;
  testing::internal::CaptureStdout();
  TRACEIFEQUAL(job, "pivot", 3, 4);
  TRACEIFEQUAL(job, "pivot", 5, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " pivot 5\n");
}

TEST(GrowableArrays, GrowKeepsTheUsedPartAndNeverShrinks) {
  Job job;
  std::vector<double> a;
  std::int64_t current = 0;
  GROWDBL1D(job, a, current, 10);
  EXPECT_EQ(current, 10);
  a[9] = 4.5;
  GROWDBL1D(job, a, current, 8);
  EXPECT_EQ(current, 10);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a[9], 4.5);

  std::vector<std::int32_t> m;  // 8 rows, columns 1-3 used, grown from 4 to 12 columns
  std::int64_t columns = 0;
  GROWINT2D(job, m, 8, columns, 4);
  // Columns lie one after another, so three columns of 8 rows fill elements 0 to 23 and keep their
  // offsets when columns are added.
  for (int k = 0; k < 24; ++k) m[k] = k + 1;
  GROWINT2D(job, m, 8, columns, 12);
  EXPECT_EQ(columns, 12);
  EXPECT_EQ(m.size(), 96u);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(m[k], k + 1);
  EXPECT_EQ(job.JOBSTATUS, 0);
}

TEST(GrowableArrays, FailedAllocationFailsThePhase) {
  Job job;
  job.PHASECODE = 20000;
  std::vector<double> a(3, 1.0);
  std::int64_t current = 3;
  // At 8 bytes each, 2^62 doubles need 2^65 bytes, beyond any 64-bit address space, so the request
  // cannot succeed.
  GROWDBL1D(job, a, current, std::int64_t{1} << 62);
  EXPECT_EQ(job.JOBSTATUS, 20000);
  EXPECT_EQ(current, 3);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
}

