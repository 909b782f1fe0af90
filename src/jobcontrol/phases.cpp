/*
 * Fills the empty entries of job.routines with defaults. INSTALLDATAINPUT runs first and an entry
 * already set is kept, so whatever it installs takes precedence over the defaults here.
 */
#include "jobcontrol/phases.h"

#include "datainput/readdata.h"
#include "datainput/spatial.h"
#include "jobcontrol/job.h"
#include "jobcontrol/statements.h"
#include "model/design.h"
#include "model/splines.h"
#include "reml/reml.h"

namespace korvane::jobcontrol {

namespace {

template <class Routine, class StandIn>
void orStandIn(Routine& routine, StandIn standIn) {
  if (!routine) routine = standIn;
}

}  // namespace

void installDefaultRoutines(Job& job) {
  datainput::INSTALLDATAINPUT(job);
  ROUTINES& r = job.routines;
  // Queued as an Abort, the message copies PHASECODE into JOBSTATUS, so a job without this routine
  // is marked as failed.
  orStandIn(r.FIELDDEFS, [](Job& j) {
    QUEUEMESSAGE(j, "Data input (field definitions and data file) is not available in this version", kAbort);
  });
  orStandIn(r.READDATA, [](Job&) {});
  orStandIn(r.READSTATEMENTS, READSTATEMENTS);
  orStandIn(r.READSPLINEKNOTS, model::READSPLINEKNOTS);
  orStandIn(r.GRIDRECORDS, datainput::GRIDRECORDS);
  orStandIn(r.SETUPTERMS, model::SETUPTERMS);
  orStandIn(r.FORMDESIGN, model::FORMDESIGN);
  orStandIn(r.REMLFIT, [](Job& j) { reml::REMLFIT(j); });
}

}  // namespace korvane::jobcontrol
