// The plans of the model terms for row forming (see termplan.h).
#include "model/termplan.h"

#include <cstdlib>

#include "datainput/records.h"
#include "model/deps.h"
#include "model/records.h"
#include "model/termproduct.h"

namespace korvane::model {

using datainput::kDesignFunction;
using datainput::VarWord;

namespace {

// For an and() term the components and `andTarget` come from the variable held in kColumn, while
// `levels` stays with the and() entry itself. The equations it adds into and the distance the
// offset moves are therefore separate numbers.
TermPlan planTerm(Job& job, const TERMREC& t) {
  TermPlan p;
  const std::int32_t v = std::abs(t.word(TermWord::kVariable));
  p.variable = v;
  std::int32_t designVar = v;
  p.levels = VLEVELS(job, v);
  if (VNAMEBEGINS(job, v, "and(")) {
    p.andTerm = true;
    designVar = VWORD(job, v, VarWord::kColumn);
    p.andTarget = VLEVELS(job, designVar);
    p.andScale = VREAL(job, v, VarWord::kMean);
  }
  p.overlay = t.word(TermWord::kLink) == kLinkOverlay;
  // TERMCOMPONENTS only ever raises the flag, so an overlay already found through the link
  // survives the call.
  TERMCOMPONENTS(job, designVar, p.comps, p.spans, p.overlay);
  p.skip = p.overlay || p.comps.empty();
  // Only a leading at() acts as a gate. The empty test must come first, since an overlay may have
  // no components.
  if (!p.comps.empty() && VKIND(job, p.comps[0]) == kDesignFunction && VNAMEBEGINS(job, p.comps[0], "at(")) {
    p.atGate = true;
    p.atColumn = VWORD(job, p.comps[0], VarWord::kColumn);
    p.atLevel = VREAL(job, p.comps[0], VarWord::kMean);
  }
  return p;
}

}  // namespace

std::vector<TermPlan> planTerms(Job& job) {
  std::vector<TermPlan> plans;
  plans.reserve(job.model.MODELTERMS.size());
  for (const TERMREC& t : job.model.MODELTERMS) plans.push_back(planTerm(job, t));
  return plans;
}

}  // namespace korvane::model
