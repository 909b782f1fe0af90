// Transformations of the field definitions: parsed into TRANSFORMLIST while the definitions
// are read, applied in order to every record as it is read.
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Parses the transformation qualifier ending just before `position` in JOBLINE into at most
// one new entry. `columnWord` is the initial word of a new entry; `target` the target
// column, changed for the rest of the line by a column selection such as !V5.
void PARSETRANSFORMS(Job& job, std::int32_t& position, std::int32_t columnWord, std::int32_t& target);

// Applies every entry to one record of `length` values (by data column, rec[0] = column 1);
// entries naming a column beyond the record are passed over. `drop` is -1 when the record
// is to be discarded, else 0.
void APPLYTRANSFORMS(Job& job, float* rec, std::int32_t length, std::int32_t record, std::int32_t& drop);

// Number of leading fields read from the data file: NFIELDS less the trailing fields that
// assignments create. Raises RVECSIZE to the largest assignment target.
std::int32_t COUNTASSIGNS(Job& job);

// The uniform generator of the transformations and the normal deviates drawn from it.
void SEEDRANDOM(Job& job, std::int32_t seed1, std::int32_t seed2);
float UNIFORMRANDOM(Job& job);
float RANDNORM(Job& job, std::int32_t stream);

}  // namespace korvane::datainput
