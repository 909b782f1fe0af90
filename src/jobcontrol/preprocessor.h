// The preprocessor of the command language: the routines that rewrite a command-file line
// while the line reader prepares it, before any parser sees it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Results of SUBSTARGS.
inline constexpr int kSubstituted = 0;
inline constexpr int kLineOverflow = 1;  // a string did not fit: the command file is treated as ended
inline constexpr int kRunaway = 2;       // substitutions kept bringing in "$": Abort queued

// The "!CYCLE" line in JOBLINE: takes the cycle value in use (its parts for $I .. $L) and
// sets CYCLESTRING to the value of the next cycle (blank when the list is exhausted).
// Continuation records (a list ending in ",") are read from `channel` as they stand.
void NEXTCYCLE(Job& job, int channel);

// The "!FOR items !DO text" line in JOBLINE becomes the text with "$S" replaced by the first
// item; the remaining items wait in PENDINGLINE as a further "!FOR" line. A faulty line
// queues "Invalid !FOR args !DO line  $S: ..." as an Abort and is blanked.
void EXPANDFOR(Job& job);

// Stores the named string `name` (first 8 characters) with `body`. A body opened by "!<"
// and not closed by "!>" on the same line continues over the following command lines.
void ASSIGNSTRING(Job& job, std::string_view name, std::string_view body);

// Replaces the "$" references of JOBLINE: named strings, $TAU, the cycle parts $I .. $L and
// the argument words $1, $2, ...; text brought in is substituted again.
int SUBSTARGS(Job& job);

// "line <n> of <command file>" for messages about the command line being read.
std::string LINEPLACE(const Job& job);

}  // namespace korvane::jobcontrol
