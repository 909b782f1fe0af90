// The message queue: every part reports problems here instead of where they arise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

enum Severity : std::int32_t { kNote = 0, kWarning = 1, kError = 2, kAbort = 3 };

inline constexpr int kMaxMessages = 30;
inline constexpr std::size_t kMessageWidth = 80;

struct MSGQUEUE {
  std::int32_t MSGCOUNT = 0;
  std::array<std::string, kMaxMessages> MSGTEXT;  // at most 80 characters, trailing blanks trimmed
  std::array<std::int32_t, kMaxMessages> MSGSEVERITY{};
};

// Queues `text` with `severity`; a text that begins a message already queued with the same
// severity is not queued again. A stored Abort copies PHASECODE into JOBSTATUS.
void QUEUEMESSAGE(Job& job, std::string_view text, std::int32_t severity);

// Writes every queued message to `channel` (an Abort also to the screen) and empties the queue.
void FLUSHMESSAGES(Job& job, int channel);

}  // namespace korvane::jobcontrol
