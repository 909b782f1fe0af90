// What forming a row needs of each model term, worked out once before the rows are formed: the
// components whose direct product gives the term's entries, the equations the term takes, the
// and() and at() details. The design rows of the data and the prediction rows both walk the
// terms with these plans, so that a record and a prediction cell see the same terms.
#pragma once

#include <cstdint>
#include <vector>

#include "jobcontrol/job.h"

namespace korvane::model {

struct TermPlan {
  std::int32_t variable = 0;  // the term's variable
  bool overlay = false;       // a structure term overlaying the terms before it: no entries
  bool skip = false;          // an overlay, or a term without components
  bool andTerm = false;       // and(): adds into the equations of the term before it
  std::int32_t levels = 0;    // equations the offset moves by
  std::int32_t andTarget = 0; // and(): equations of the term it adds into
  double andScale = 1.0;
  std::vector<std::int32_t> comps;  // components c1..cm, the last varying fastest
  std::vector<std::int32_t> spans;  // equations of each component in the term
  bool atGate = false;        // at(): the term enters only rows at one level
  std::int32_t atColumn = 0;  // at(): data column of that level (0: the trait)
  double atLevel = 0.0;
};

// The plans of the model terms in their current order. A term found to be an overlay through
// its variance functions has `overlay` set; the term records are not changed.
std::vector<TermPlan> planTerms(Job& job);

}  // namespace korvane::model
