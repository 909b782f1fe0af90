// The step timer: CPU and wall-clock time of the steps of a run, and a conditional trace.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// The first call after the timer start was set to 0 only records the start. Later calls print
// one line " >> >>  <label:16> <cpu step> sec|min <cpu total> <wall step> <wall total>" to the
// screen (and to LISTUNIT when that is not the screen) when more than 0.1 s of CPU time
// (1 s after the first hour, then in minutes) has passed since the last printed line.
void STEPTIMER(Job& job, std::string_view label);

// The same with the clock readings given (CPU seconds, wall seconds), for tests.
void STEPTIMERAT(Job& job, std::string_view label, float cpu, double wall);

// When a equals b, writes the label and a on one free-form screen line.
void TRACEIFEQUAL(Job& job, std::string_view label, std::int32_t a, std::int32_t b);

}  // namespace korvane::jobcontrol
