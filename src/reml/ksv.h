// The variance-parameter file (output stem + .ksv): one line per variance parameter with its
// name, number, type and constraint letters and value; written before the first iteration
// and after every iteration, read back to start or continue a fit.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::reml {


// Name of parameter m (1-based within its record) of a term or structure record, as the file
// carries it: the term variable's name, ";" and the component's name with "_m" when the
// record has a component variable; commas replaced by "|"; cut to 64 characters.
std::string KSVNAME(Job& job, std::int32_t termVar, std::int32_t compVar, std::int32_t m);

// Rewrites the file on channel 18 from GAMMAS, GAMMATYPE and GAMMASTR.
void WRITEKSV(Job& job);

// Reads the file named by CONTINUEFILE (or the job's own file) into the parameters.
void READKSV(Job& job, std::int32_t& HOLDOFF);

}  // namespace korvane::reml
