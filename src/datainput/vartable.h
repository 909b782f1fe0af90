// The variable table: data fields in definition order, then derived and built-in entries;
// variable lookup by (possibly abbreviated) name.
#pragma once

#include <cstdint>
#include <string_view>

#include "datainput/records.h"

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Entry k (1-based) of the variable table.
VARREC& VAR(Job& job, std::int32_t k);
const VARREC& VAR(const Job& job, std::int32_t k);

// Grows the table's capacity to nine times its size, keeping entries 1..NVARS.
void GROWVARTABLE(Job& job);

// Appends `rec` as entry NVARS + 1 (growing the table first when full); returns its number.
std::int32_t APPENDVARIABLE(Job& job, const VARREC& rec);

// Reads a signed integer or decimal literal: a blank, ")" or "," ends it; "-" makes it
// negative; "." starts the decimals (again at every "."); characters from "0" upward count
// as digits, others are skipped. Returns the integer, which is the real's truncation.
std::int32_t PARSELITERAL(std::string_view text, std::int32_t& integer, float& real);

// Entry number of `name`: an exact match, else the lowest entry whose name begins with the
// name's first 32 characters (a Note when several do), else an entry matching the name
// without a final "_x" suffix. The built-in names units, mu, mv, Zero, zero, Half, half,
// Trait and val(number) create their entries on first lookup. 0 when nothing matches.
std::int32_t FINDVARIABLE(Job& job, std::string_view name);

// The same for a name held in a 64-character text.
std::int32_t FINDVARIABLE2(Job& job, std::string_view name64);

}  // namespace korvane::datainput
