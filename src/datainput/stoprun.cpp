/*
 * Flushes units 11 to 13 if open, prints the diagnostic, then exits with code 3 without unwinding
 * the caller's stack.
 */
#include "datainput/stoprun.h"

#include <cstdlib>
#include <iostream>

#include "jobcontrol/job.h"

namespace korvane::datainput {

void STOPRUN(Job& job, std::string_view diagnostic) {
  for (int unit : {11, 12, 13})
    if (jobcontrol::CHANNELOPEN(job, unit)) jobcontrol::CHANNEL(job, unit).flush();
  std::cerr << " Korvane stopped: " << diagnostic << '\n';
  std::exit(3);
}

}  // namespace korvane::datainput
