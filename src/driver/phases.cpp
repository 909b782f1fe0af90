// The phase routines of a cycle, wired to the subsystems that carry them out, and the
// routines handed down to the runtime.
#include "driver/phases.h"

#include "datainput/fielddefs.h"
#include "datainput/formatparser.h"
#include "datainput/readdata.h"
#include "datainput/spatial.h"
#include "datainput/valuelists.h"
#include "datainput/vartable.h"
#include "driver/statements.h"
#include "graphics/graphics.h"
#include "jobcontrol/job.h"
#include "model/covfiles.h"
#include "model/design.h"
#include "model/splines.h"
#include "predict/predict.h"
#include "predict/vpredict.h"
#include "relmat/relmat.h"
#include "reml/reml.h"
#include "report/fitreport.h"

namespace korvane::driver {

namespace {

void fieldDefinitions(Job& job) {
  datainput::FIELDDEFS(job);
  if (job.run.option('L') != 0) datainput::LISTVARTABLE(job);
}

// On the design rows that FORMDESIGN formed: the fit's set-up, the fit, and its report.
void fitAndReport(Job& job) {
  // The design is a reference into the job, so set-up, fit and report all work on the same stored
  // rows, while the fit state lives only for this call. When REMLSETUP returns false, neither the
  // fit nor the report runs.
  model::DESIGNSTORE& design = job.model.DESIGN;
  reml::FITSTATE fit;
  if (!reml::REMLSETUP(job, fit, design, true)) return;
  reml::REMLFIT(job, fit, design);
  report::FITREPORT(job, fit, design);
}

// Fills a slot only while it is empty, so a routine set before INSTALLROUTINES wins and a second
// call changes nothing.
template <class Routine, class Value>
void orInstall(Routine& routine, Value value) {
  if (!routine) routine = value;
}

}  // namespace

// Every member gets a target, because runPhases calls them without testing; calling an empty
// std::function would throw.
PHASES::PHASES()
    : FIELDDEFS(fieldDefinitions),
      READDATA(datainput::READDATA),
      READSTATEMENTS(driver::READSTATEMENTS),
      GRIDRECORDS(datainput::GRIDRECORDS),
      SETUPTERMS(model::SETUPTERMS),
      FORMDESIGN(model::FORMDESIGN),
      FIT(fitAndReport) {}

void INSTALLROUTINES(Job& job) {
  jobcontrol::ROUTINES& r = job.routines;
  orInstall(r.FINDVARIABLE, [](Job& j, std::string_view name) { return datainput::FINDVARIABLE(j, name); });
  // Yields the address of the variable's own kPrune word, so a write through it changes the table.
  // An unknown name or a kind above kAlphaFactor gives null; v is tested first because it indexes
  // the table.
  orInstall(r.VALUELISTTARGET, [](Job& j, std::string_view name) -> std::int32_t* {
    const std::int32_t v = datainput::FINDVARIABLE(j, name);
    if (v <= 0 || datainput::VAR(j, v).word(datainput::VarWord::kKind) > datainput::kAlphaFactor) return nullptr;
    return &datainput::VAR(j, v).word(datainput::VarWord::kPrune);
  });
  // The position goes through a std::int32_t copy, and the caller sees it move only by the
  // assignment back.
  orInstall(r.PARSEFORMAT, [](Job& j, int& pos) {
    std::int32_t p = pos;
    datainput::PARSEFORMAT(j, j.line.JOBLINE, j.line.JOBLINELEN, p);
    pos = p;
  });
  orInstall(r.READSPLINEKNOTS, model::READSPLINEKNOTS);
  orInstall(r.VALUELISTLINE, datainput::VALUELISTLINE);
  orInstall(r.SUBSETLINE, datainput::SUBSETLINE);
  orInstall(r.COVARIATEFILELINE, model::READMBF);
  // READSTATEMENTS returns at a VCC line, so its dispatch never sees a PREDICT line below one;
  // this call passes true where dispatch uses the default.
  orInstall(r.PREDICTAFTERVCC, [](Job& j) { predict::PARSEPREDICT(j, true); });
  orInstall(r.VPREDICTAFTERVCC, predict::PARSEVPREDICT);
  // With both counts 0 the mapping is skipped, but SETUPPREDICT still runs.
  orInstall(r.SETUPPREDICTIONS, [](Job& j) {
    if (j.pred.lists.NASSOC + j.pred.lists.NPRESENT >= 1) predict::PREDMAPPING(j);
    predict::SETUPPREDICT(j);
  });
  orInstall(r.ABSORBPREDICTIONS, [](Job& j, solver::EQUATIONS& eq, const solver::EQPERMVIEW& perm,
                                    const solver::FACTORROWS& rows, const double* DINV) {
    predict::ABSORBPREDICT(j, eq, perm, rows, DINV);
  });
  orInstall(r.RESIDUALGRAPHS, graphics::RESIDUALGRAPHS);
  orInstall(r.ITERATIONSTATUS, graphics::ITERATIONSTATUS);
  relmat::INSTALLRELMAT(job);
}

}  // namespace korvane::driver
