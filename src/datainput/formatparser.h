// Fixed-column data layouts: "!FORMAT" followed by a parenthesised descriptor list such as
// (F4,4X,3F6.2) becomes FORMATTABLE, one (first column, last column, implied decimals)
// entry per data field.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Parses the descriptor list that follows `position` (1-based) in `line`, scanning no
// further than `lineLen`. Fills FORMATTABLE for NFIELDS fields and blanks the parsed text
// on success; a malformed list queues an Abort and writes help lines to the results file.
void PARSEFORMAT(Job& job, std::string& line, std::int32_t lineLen, std::int32_t& position);

}  // namespace korvane::datainput
