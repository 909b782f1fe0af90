// The message queue: messages queued by severity with their continuation lines, an Abort
// failing the job, and the flush into the results file.
#include "jobcontrol/messages.h"

#include <algorithm>
#include <iostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

std::string_view trimRight(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

// Index of the slot a new message of `severity` takes in a full queue: the last message of
// lower severity, searched from the end, or the last message when none is lower.
int replacementSlot(const MSGQUEUE& q, std::int32_t severity) {
  for (int k = kMaxMessages - 1; k >= 0; --k)
    if (q.MSGSEVERITY[k] < severity) return k;
  return kMaxMessages - 1;
}

constexpr std::string_view kSeverityWord[] = {"Note: ", "Warning: ", "Error: ", "Abort: "};

}  // namespace

void QUEUEMESSAGE(Job& job, std::string_view text, std::int32_t severity) {
  MSGQUEUE& q = job.messages;
  const std::string_view stored = trimRight(text.substr(0, std::min(text.size(), kMessageWidth)));
  for (int k = 0; k < q.MSGCOUNT; ++k) {
    if (q.MSGSEVERITY[k] != severity) continue;
    const std::string_view queued = q.MSGTEXT[k];
    // Compare the first L characters, blank padded as in a fixed-width field.
    bool same = true;
    for (std::size_t c = 0; c < stored.size() && same; ++c)
      same = (c < queued.size() ? queued[c] : ' ') == stored[c];
    if (same) return;
  }
  const int slot = q.MSGCOUNT < kMaxMessages ? q.MSGCOUNT++ : replacementSlot(q, severity);
  q.MSGTEXT[slot] = std::string(stored);
  q.MSGSEVERITY[slot] = severity;
  if (severity >= kAbort) job.JOBSTATUS = job.PHASECODE;
}

void FLUSHMESSAGES(Job& job, int channel) {
  MSGQUEUE& q = job.messages;
  std::ostream& out = CHANNEL(job, channel);
  for (int k = 0; k < q.MSGCOUNT; ++k) {
    const std::string& text = q.MSGTEXT[k];
    // A text that starts above 'Z' (a lower-case letter) continues the message before it.
    if (!text.empty() && static_cast<unsigned char>(text[0]) > 'Z') {
      out << ' ' << std::string(8, ' ') << text << '\n';
      continue;
    }
    const int sev = std::clamp(q.MSGSEVERITY[k], 0, 3);
    out << ' ' << kSeverityWord[sev] << text << '\n';
    // An Abort goes to the screen as well, unless the channel's file could not be opened and
    // its lines are on the screen already.
    if (sev == kAbort && channel != kScreen && &out != &std::cout) std::cout << ' ' << kSeverityWord[sev] << text << '\n';
  }
  q.MSGCOUNT = 0;
}

}  // namespace korvane::jobcontrol
