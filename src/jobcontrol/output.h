// Output files of a job (all named OUTSTEM + the channel's extension) and the run header.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Opens channel c (11 ... 23) on OUTSTEM + its extension, unless it is open already. From the
// second cycle on an existing file is appended to (never the .ksv); otherwise the file is
// written from its start, an existing file keeping its contents until the channel is first
// written. A new .ksv under a new stem starts as a copy of the .ksv named in the command
// file's pointer file (stem.ksk), which is then pointed at the new one.
void OPENOUTPUT(Job& job, int c);

// A word that becomes part of a file name keeps to the working folder: path separators and
// ".." are replaced by "_".
std::string FILENAMEPART(std::string word);

// Writes the run header to channel 11 (and 13 with option L) and a line to the screen.
void RUNHEADER(Job& job);

}  // namespace korvane::jobcontrol
