// Fitted order of the model terms and the numbering of the mixed-model equations.
#pragma once

namespace korvane {
struct Job;
}

namespace korvane::model {

// Puts MODELTERMS into fitted order (dense leading block reversed, terms of link -1 last,
// ungrouped random terms by ascending size), replaces word 2 by each term's size, marks
// random terms needing a scale (9999) and overlays (-3), and sets NFIXED, NDENSE, NEXTEQN
// and NEXTEQN2. Equations past the workspace are an Abort naming the term that passes it;
// the numbering stops there.
void FITTEDORDER(Job& job);

// The number of missing values the built-in mv term stands for: added grid cells plus the
// missing values of every response.
int MISSINGCOUNT(Job& job);

}  // namespace korvane::model
