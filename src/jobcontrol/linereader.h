// The command-file line reader: the one routine through which every parser of the command
// language obtains its next line.
#pragma once

#include <ostream>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Reads the next ordinary line of `channel` into job.line.JOBLINE / JOBLINELEN: "#" comments
// cut, TABs turned into blanks, leading blanks removed, a record of 200 or more characters
// cut to 199 with a warning on channel 11, "! " lines echoed to channel 11 and skipped,
// words after "!" upper-cased, and a record split at "//" (the rest waits in PENDINGLINE).
// At the end of the file (or a read error) JOBSTATUS becomes -1.
void NEXTJOBLINE(Job& job, int channel);

// Where the line reader writes its notes: the primary results file (channel 11), or the
// screen while the job start has not opened it yet (a write would otherwise open fort.11
// and keep the results file from being opened).
std::ostream& RESULTSOUT(Job& job);

}  // namespace korvane::jobcontrol
