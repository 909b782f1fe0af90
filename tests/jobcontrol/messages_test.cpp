#include <gtest/gtest.h>

#include "jobcontrol/job.h"

using namespace korvane;
using namespace korvane::jobcontrol;

TEST(MessageQueue, RepeatedAndPrefixTextsAreQueuedOnce) {
  Job job;
  QUEUEMESSAGE(job, "abcdef", kWarning);
  QUEUEMESSAGE(job, "abc", kWarning);  // begins a queued message: dropped
  QUEUEMESSAGE(job, "abcdef", kWarning);
  EXPECT_EQ(job.messages.MSGCOUNT, 1);
  QUEUEMESSAGE(job, "abcdef", kNote);  // other severity: kept
  QUEUEMESSAGE(job, "abcdefgh", kWarning);  // longer text: kept
  EXPECT_EQ(job.messages.MSGCOUNT, 3);
}

TEST(MessageQueue, FullQueueReplacesLastLowerSeverity) {
  Job job;
  job.PHASECODE = 4;
  for (int k = 0; k < kMaxMessages; ++k) QUEUEMESSAGE(job, std::string(1, 'W').append(std::to_string(k)), kWarning);
  QUEUEMESSAGE(job, "stop", kAbort);
  EXPECT_EQ(job.messages.MSGCOUNT, kMaxMessages);
  EXPECT_EQ(job.messages.MSGTEXT[29], "stop");
  EXPECT_EQ(job.JOBSTATUS, 4);

  Job aborts;
  for (int k = 0; k < kMaxMessages; ++k) QUEUEMESSAGE(aborts, std::string(1, 'A').append(std::to_string(k)), kAbort);
  QUEUEMESSAGE(aborts, "late note", kNote);
  EXPECT_EQ(aborts.messages.MSGTEXT[29], "late note");
}
