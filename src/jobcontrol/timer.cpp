// The step timer: CPU and wall-clock time of the steps of a run, listed when tracing.
#include "jobcontrol/timer.h"

#include <omp.h>

#include <ctime>
#include <string>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

// The screen gets every line; LISTUNIT gets it too only when it is another channel, so that no
// line is listed twice.
void writeTimerLine(Job& job, const std::string& text) {
  if (job.LISTUNIT != kScreen) CHANNEL(job, job.LISTUNIT) << text << '\n';
  CHANNEL(job, kScreen) << text << '\n';
}

std::string timerLine(std::string_view label, float cpuStep, const char* unit, double cpuTotal,
                      double wallStep, double wallTotal) {
  return " >> >>" + fmtX(2) + padText(label, 16) + fmtX(1) + fmtF(cpuStep, 8, 2) + unit +
         fmtF(cpuTotal, 10, 2) + fmtF(wallStep, 10, 2) + fmtF(wallTotal, 10, 2);
}

}  // namespace

void STEPTIMERAT(Job& job, std::string_view label, float cpu, double wall) {
  TIMERSTATE& t = job.timer;
  t.CPUNOW = cpu;
  t.ELAPSED = wall - t.START;
  // STEPWALL spans the time since the last printed line, not since the last call, because LASTWALL
  // moves on only when a line is printed.
  t.STEPWALL = static_cast<float>(t.ELAPSED - t.LASTWALL);
  if (t.START == 0) {
    t.START = wall;
    t.ELAPSED = 0;
    t.LASTWALL = 0;
    t.HEADERWRITTEN = 0;
    return;
  }
  if (t.HEADERWRITTEN == 0 && job.LISTUNIT != kScreen)
    CHANNEL(job, job.LISTUNIT) << " >> >>   Korvane Process      CPU        SumCPU    WClock     SumWC\n";
  t.HEADERWRITTEN = -1;

  const float cpuStep = t.CPUNOW - t.LASTCPU;
  if (t.ELAPSED > 3600.0 && t.CPUNOW > t.LASTCPU + 1.0f) {
    writeTimerLine(job, timerLine(label, cpuStep / 60.0f, " min", t.CPUNOW / 60.0, t.STEPWALL / 60.0,
                                  t.ELAPSED / 60.0));
  } else if (t.CPUNOW > t.LASTCPU + 0.1f) {
    // Only the step columns change unit: both totals are in minutes here as well, so 90 s of CPU
    // time in all show as 1.50.
    writeTimerLine(job, timerLine(label, cpuStep, " sec", t.CPUNOW / 60.0, t.STEPWALL, t.ELAPSED / 60.0));
  } else {
    // LASTCPU and LASTWALL keep their values, so short steps add up: with calls 0.04 s of CPU time
    // apart, the third one prints 0.12 sec.
    return;
  }
  t.LASTCPU = t.CPUNOW;
  t.LASTWALL = static_cast<float>(t.ELAPSED);
}

void STEPTIMER(Job& job, std::string_view label) {
  // std::clock counts the CPU time of all threads of the process, so a parallel step can show more
  // CPU than wall time.
  const float cpu = static_cast<float>(std::clock()) / static_cast<float>(CLOCKS_PER_SEC);
  STEPTIMERAT(job, label, cpu, omp_get_wtime());
}

void TRACEIFEQUAL(Job& job, std::string_view label, std::int32_t a, std::int32_t b) {
  if (a == b) CHANNEL(job, kScreen) << FreeLine().add(label).add(a).str() << '\n';
}

}  // namespace korvane::jobcontrol
