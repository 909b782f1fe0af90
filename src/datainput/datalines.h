// Delivery of the lines of a text data file: long records in pieces that never cut a
// field, "#" comments, blank lines skipped, a leading empty field marked, and "!INCLUDE"
// lines that read another file in place of the line.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

inline constexpr int kDataPiece = 5100;  // characters of a record delivered at a time

// Puts the next non-blank line of the data file (channel 8, or 88 while an included file
// is read) into DATALINE with its length + 1 in DATALINELEN; JOBSTATUS -1 at the end of
// the data file. `special`: 0 "#" starts a comment and includes are followed; > 0 "#" is
// data; < 0 "#" is data and include lines are data too.
void INCLUDEDATA(Job& job, std::int32_t& channel, std::int32_t special);

// Where the line in DATALINE stands, for messages: "line <n> of <file>".
std::string DATALINEPLACE(const Job& job);

}  // namespace korvane::datainput
