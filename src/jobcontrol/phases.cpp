#include "jobcontrol/phases.h"

#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

template <class Routine, class StandIn>
void orStandIn(Routine& routine, StandIn standIn) {
  if (!routine) routine = standIn;
}

}  // namespace

void installDefaultRoutines(Job& job) {
  ROUTINES& r = job.routines;
  orStandIn(r.FIELDDEFS, [](Job& j) {
    QUEUEMESSAGE(j, "Data input (field definitions and data file) is not available in this version", kAbort);
  });
  orStandIn(r.READDATA, [](Job&) {});
  orStandIn(r.READSTATEMENTS, [](Job& j) {
    QUEUEMESSAGE(j, "The model line and statements are not read by this version", kAbort);
  });
  orStandIn(r.GRIDRECORDS, [](Job&) {});
  orStandIn(r.SETUPTERMS, [](Job&) {});
  orStandIn(r.FORMDESIGN, [](Job& j, std::int64_t, std::int64_t, std::int64_t, std::int64_t& nz) {
    nz = 0;
    QUEUEMESSAGE(j, "The design matrix is not formed by this version", kAbort);
  });
  orStandIn(r.REMLFIT, [](Job& j) {
    QUEUEMESSAGE(j, "The REML fit is not available in this version", kAbort);
  });
}

}  // namespace korvane::jobcontrol
