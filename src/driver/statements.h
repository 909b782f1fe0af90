// The statement phase of a cycle: the model line and the statements after it, each handed to
// its parser by its leading word; TABULATE and PLOT act at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::driver {

// Up to 8 leading characters coded "A" or above, upper-cased (0 when the text begins below "A").
void UPCASE8(std::string& word, std::string_view text, std::int32_t& count);

// Reads the model line and statements from JOBLINE on. On return JOBSTATUS is 0 (stopped at a
// VCC or MODIFY line, left in JOBLINE with its word rewritten "VCC", or after an unrecognised
// line), -1 (end-of-job line or end of the file) or above 0 (a failure).
void READSTATEMENTS(Job& job);

// Parses the PLOT statement in JOBLINE and draws the data plot.
void PLOTSTATEMENT(Job& job);

}  // namespace korvane::driver
