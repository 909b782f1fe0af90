// Completion of the term entries and formation of the design: one sparse row per retained
// record and trait, the response in equation 1 and every model term's entries in its
// equations, in fitted order.
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}

namespace korvane::model {

// Supplies the default residual model of a multivariate analysis (units.us(Trait)) and brings
// the level counts of derived entries up to date, forming covariate bases.
void SETUPTERMS(Job& job);

// Forms the design store of the model (job.model.DESIGN, with NDESIGNROWS): one row per
// retained record and trait, its record in ROWRECORD. When memory runs out the Abort "Design
// matrix overflow: Increase workspace" is queued with the size the design needs, and the
// store is left empty.
void FORMDESIGN(Job& job);

}  // namespace korvane::model
