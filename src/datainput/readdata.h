// The data-file reader: the pedigree and relationship-matrix lines, the data-file line with
// its qualifiers, then the data file itself, record by record, into DATAARRAY.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Reads the data part of a cycle. On entry JOBLINE holds the first line after the field
// definitions; on return the first line after the data part. JOBSTATUS is 0 after binary
// data, -1 after a text file read to its end, > 0 on failure.
void READDATA(Job& job);

// File name of a data or relationship-matrix line: the text before its first "!" (or the
// whole line), trailing blanks dropped and enclosing quotes removed.
std::string DATAFILENAMEOF(const std::string& line);

}  // namespace korvane::datainput
