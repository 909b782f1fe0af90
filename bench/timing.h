// Honest timings for the benchmarks on a shared machine: every step's wall time beside the
// processor time the whole process spent meanwhile (user + system, all threads), and the load
// average, so that a wall time stretched by other work and threads that spin instead of
// waiting both show.
#pragma once

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/passivewait.h"

namespace korvane::bench {

// Processor seconds of the process so far, user and system, over all its threads.
inline double processorSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_stime.tv_usec);
}

struct Elapsed {
  double wall = 0.0, cpu = 0.0;
};

template <class F>
Elapsed timed(F&& run) {
  const double wall = omp_get_wtime(), cpu = processorSeconds();
  run();
  return {omp_get_wtime() - wall, processorSeconds() - cpu};
}

// The one-minute load average (-1 where the system gives none).
inline double loadAverage() {
  double load[1] = {-1.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// Unless the caller set a waiting policy, the benchmark runs itself again with passive waiting
// (driver/passivewait.h), so that neither its own threads nor a library's (CHOLMOD's and
// OpenBLAS's) spin between parallel regions and take processor time from the work timed.
inline void waitPassively(char** argv) {
  if (!driver::RUNWITHPASSIVEWAITING(argv))
    std::fprintf(stderr, "could not run again with OMP_WAIT_POLICY=passive: %s\n", std::strerror(errno));
}

}  // namespace korvane::bench
