// The data summary written after the data are read, and the copies of the stored records
// (binary "_SAVE.bin" and comma-separated "_PRNT.csv").
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Text of one value in the CSV copy: "*" for a missing value, integers above 10^7 in plain
// digits, otherwise 7 significant digits, fixed or in the 0.ddddddd exponent form.
std::string CSVNUMBER(float value);

// Writes the first NFIELDS values of `rec` as one line of the CSV copy.
void PRINTRECORD(Job& job, const float* rec);

// Writes the first NFIELDS values of `rec` as one framed record of the binary copy.
void SAVERECORD(Job& job, const float* rec);

// The summary table of every data field on the results file; stores each field's
// statistics and each factor's final level count in its VARTABLE entry.
void DATASUMMARY(Job& job);

}  // namespace korvane::datainput
