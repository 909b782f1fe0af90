// The model line (responses and terms) and the RESIDUAL statement.
#pragma once

namespace korvane {
struct Job;
}

namespace korvane::model {

// Reads the model line held in JOBLINE (and its continuation lines) into RESPONSES and
// MODELTERMS. On return JOBLINE holds the first line after the model line, or JOBSTATUS is set.
void PARSEMODEL(Job& job);

// Reads the RESIDUAL statement held in JOBLINE into RESIDTERMS; JOBLINE keeps the last line
// consumed.
void PARSERESIDUAL(Job& job);

}  // namespace korvane::model
