// Item conversion: one data item (text) to the single-precision value stored for a field,
// by the kind of the field: number, factor level, pedigree position or date (day number,
// 1 January 1901 = 367).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Converts `item` for variable `var`. `record` is the record being read (-1: look-up only,
// a label that is not a level is reported and not added). `dataline` is used in messages.
// On return value holds the value or MISSINGVALUE; level the factor level, or the integer
// part of a variate's value.
void CONVERTITEM(Job& job, std::int32_t var, std::string_view item, float& value,
                 std::int32_t& level, std::int32_t record, std::string_view dataline);

// Day number of a date text, deciding the form when `code` is 999; 0 when the text is not
// a date (a line has been written to the results file).
float PARSEDATE(Job& job, std::string_view text, std::int32_t& code);

// Free-form reads of one number: leading blanks skipped, the number ends at a blank, comma
// or slash; false when the text before that is not a number of the kind.
bool READFREEINT(std::string_view text, std::int32_t& value);
bool READFREEREAL(std::string_view text, double& value);

}  // namespace korvane::datainput
