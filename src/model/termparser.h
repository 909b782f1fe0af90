// The model-term parser: one term of the command line into a VARTABLE entry, creating the
// interactions, design and variance functions it needs and expanding compound forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::model {

enum TermMode : std::int32_t { kResponseMode = -1, kModelMode = 0, kResidualMode = 1, kLookupMode = 2 };

// Resolves the term of JOBLINE starting at `pos` (1-based). On return `pos` is the term's last
// column, or one before its first while a compound term is being expanded (the caller's next
// step calls again on the same text). `var` receives the VARTABLE entry (unchanged for an
// empty text). Level lists of at() terms append every level but the last to the caller's
// list (`mode`). Failures queue an Abort and return.
void PARSETERM(Job& job, std::int32_t& pos, std::int32_t& var, std::int32_t mode, std::int32_t sign);

// The underlying variable of an entry: the first component of an interaction, the argument
// of a design or variance function.
std::int32_t BASEVARIABLE(Job& job, std::int32_t v);

// Variable lookup for term texts: names may be abbreviated, but a text holding "." or "("
// (an interaction or function) must match an entry's name exactly.
std::int32_t FINDTERM(Job& job, std::string_view text);

}  // namespace korvane::model
