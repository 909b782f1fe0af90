// Number and value-list scanners over the current command line (JOBLINE, bounded by
// JOBLINELEN). Positions are 1-based character positions of JOBLINE.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Reads one number at or after `pos` (after it when JOBLINE(pos) is "!", so that a keyword
// in front of its number is skipped). Grammar: sign, digits, decimal point, no exponent;
// "*" gives MISSINGVALUE and 0; a name where a number is expected gives its variable number.
// Returns the integer value (the real truncated toward zero) and sets `real`; without a
// number returns `deflt`. `pos` returns the end position; with bit 0 of `blank` set,
// JOBLINE(start .. end) is blanked.
std::int32_t NEXTNUMBER(Job& job, int& pos, float& real, std::int32_t deflt, std::int32_t blank);

// The qualifier parser's name for NEXTNUMBER.
inline std::int32_t QUALNUMBER(Job& job, int& pos, float& real, std::int32_t deflt,
                               std::int32_t blank) {
  return NEXTNUMBER(job, pos, real, deflt, blank);
}

// Finds `text` (for example "!SKI") in JOBLINE and reads the number after it (default 1),
// blanking both. Not found: 0 and real 0.
std::int32_t FINDQUALVALUE(Job& job, std::string_view text, float& real);

// Reads a value list from `pos`: numbers separated by blanks or ",", a:b ranges stepping by
// the last difference, n*v repeats, {...} groups scaled by /v or *v, and a "," at the end of
// the line continuing the list on the next command line. At most `maxCount` values. On a
// fault queues "Failed to parse line: ..." (and "Too many values in the list." as an Abort
// when the maximum was passed) and returns an empty list. Returns the count.
std::int32_t READVALUELIST(Job& job, int& pos, std::vector<double>& values, std::int32_t maxCount);

// Value of the decimal digits at the start of `text`; 0 when it does not begin with one.
std::int32_t PARSEDIGITS(std::string_view text);

// If `text` occurs in JOBLINE, blanks the word that begins there and returns 1; else 0.
std::int32_t TAKELINEFLAG(Job& job, std::string_view text);

}  // namespace korvane::jobcontrol
