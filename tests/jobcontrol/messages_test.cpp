/*
 * Exercises the message queue held in a Job, from queueing through to flushing. QUEUEMESSAGE
 * compares a new text with those queued at the same severity, and an abort also copies PHASECODE
 * into JOBSTATUS. FLUSHMESSAGES then writes the entries to an open channel in queue order and
 * empties the queue.
 */
#include <gtest/gtest.h>

#include "support/tempfolder.h"

#include <fstream>
#include <iterator>
#include <string>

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
  // Counting upwards keeps all the texts: W1 is queued before W10, so no new text begins one
  // already there.
  for (int k = 0; k < kMaxMessages; ++k) QUEUEMESSAGE(job, std::string(1, 'W').append(std::to_string(k)), kWarning);
  QUEUEMESSAGE(job, "stop", kAbort);
  EXPECT_EQ(job.messages.MSGCOUNT, kMaxMessages);
  EXPECT_EQ(job.messages.MSGTEXT[29], "stop");
  EXPECT_EQ(job.JOBSTATUS, 4);

  Job aborts;
  for (int k = 0; k < kMaxMessages; ++k) QUEUEMESSAGE(aborts, std::string(1, 'A').append(std::to_string(k)), kAbort);
  QUEUEMESSAGE(aborts, "late note", kNote);
  // With no lower severity to give way, the last slot is overwritten, even by a note.
  EXPECT_EQ(aborts.messages.MSGTEXT[29], "late note");
}

TEST(MessageQueue, RepeatedAbortIsOneLineAndSetsTheStatusOnce) {
  Job job;
  job.PHASECODE = 20000;
  QUEUEMESSAGE(job, "Failed to open x.ksr", kAbort);
  // A changed phase makes a second status update visible: JOBSTATUS would become 30000.
  job.PHASECODE = 30000;
  QUEUEMESSAGE(job, "Failed to open x.ksr", kAbort);  // a repeat: no second line, no new status
  EXPECT_EQ(job.messages.MSGCOUNT, 1);
  EXPECT_EQ(job.JOBSTATUS, 20000);
  QUEUEMESSAGE(job, "Failed to open x.ksr", kWarning);
  EXPECT_EQ(job.messages.MSGCOUNT, 2);
}

TEST(MessageQueue, FlushWritesSeverityWordsAndContinuationLines) {
  Job job;
  const std::string path = uniqueTempPath("flush11.txt");
  ASSERT_TRUE(OPENCHANNEL(job, kKsr, path, false));
  QUEUEMESSAGE(job, "First note", kNote);
  QUEUEMESSAGE(job, "Design stops", kAbort);
  QUEUEMESSAGE(job, "continued below", kAbort);  // lower-case start: a continuation line
  QUEUEMESSAGE(job, "Check the data", kWarning);
  testing::internal::CaptureStdout();
  FLUSHMESSAGES(job, kKsr);
  const std::string screen = testing::internal::GetCapturedStdout();
  // Closed before the file is read back, so that buffered output has reached it.
  CLOSECHANNEL(job, kKsr);
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            " Note: First note\n Abort: Design stops\n         continued below\n Warning: Check the data\n");
  // The abort's continuation line goes to the file alone.
  EXPECT_EQ(screen, " Abort: Design stops\n");  // only the Abort line reaches the screen
}
