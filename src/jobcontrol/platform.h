// Platform words and the clock text used in banners and status lines.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Sets PLATFORMINFO: ISWINDOWS is true unless USERPROFILE is blank or unset.
void IDENTIFYPLATFORM(Job& job);

// Waits for Enter on the console before a stop. A console that is not a terminal (a batch
// run with input from a file or pipe) or at its end does not wait.
void WAITFORENTER(Job& job);

// The current local date and time in the 24-character form "Wed Dec 16 21:31:11 2026".
std::string CLOCKTEXT();

// Whether other work already keeps at least half of the machine's processors busy (the load
// average of the last minute). False when the system does not tell.
bool MACHINEBUSY();

}  // namespace korvane::jobcontrol
