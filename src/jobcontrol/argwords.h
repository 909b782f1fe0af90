// The argument words of a job: the words after the file name on the command line, which the
// preprocessor substitutes for $1, $2, ... and an R series steps through.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Splits ARGLIST into at most 24 words (first and last positions, 1-based).
void SPLITARGS(Job& job);

// Word k (1-based) of ARGLIST.
std::string ARGWORD(const Job& job, int k);

}  // namespace korvane::jobcontrol
