// The direct product of a term's component entries (see termproduct.h).
#include "model/termproduct.h"

#include "datainput/records.h"
#include "jobcontrol/job.h"
#include "model/deps.h"

namespace korvane::model {

// Walks the variable depth first and appends its leaves, so components come out left to right: an
// interaction whose parts are A and the interaction B.C gives A, B, C. Nothing is cleared here,
// and a `v` of zero or below adds nothing.
void TERMCOMPONENTS(Job& job, std::int32_t v, std::vector<std::int32_t>& comps,
                    std::vector<std::int32_t>& spans, bool& overlay) {
  if (v <= 0) return;
  const std::int32_t kind = VKIND(job, v);
  if (kind == datainput::kVarianceFunction) {
    const std::int32_t arg = VWORD(job, v, datainput::VarWord::kTable);
    if (arg == 0) {
      overlay = true;
      return;
    }
    const std::size_t before = comps.size();
    TERMCOMPONENTS(job, arg, comps, spans, overlay);
    const bool withFactors = VNAMEBEGINS(job, v, "xf") || VNAMEBEGINS(job, v, "rr");
    // The wider span applies only when the argument gave exactly one component: a 10-level
    // variable under a 12-level function spans 12. An argument with several components keeps their
    // own spans.
    if (withFactors && comps.size() == before + 1) spans.back() = VLEVELS(job, v);
  } else if (kind == datainput::kInteraction) {
    TERMCOMPONENTS(job, VWORD(job, v, datainput::VarWord::kColumn), comps, spans, overlay);
    TERMCOMPONENTS(job, VWORD(job, v, datainput::VarWord::kTable), comps, spans, overlay);
  } else {
    comps.push_back(v);
    spans.push_back(VLEVELS(job, v));
  }
}

double* TermProduct::componentValues(std::size_t entries) {
  if (componentValues_.size() < entries) {
    componentValues_.resize(entries);
    componentColumns_.resize(entries);
  }
  // Growing may move both buffers, so fetch componentColumns() after this call, not before.
  return componentValues_.data();
}

void TermProduct::fold(std::int32_t count, std::int32_t o, std::int32_t levels) {
  const double* cv = componentValues_.data();
  const std::int32_t* cc = componentColumns_.data();
  if (!started_) {
    // start() leaves the old product in place; this assignment is what replaces it.
    values_.assign(cv, cv + count);
    columns_.resize(count);
    for (std::int32_t i = 0; i < count; ++i) columns_[i] = cc[i] - o;
    started_ = true;
  } else {
    nextValues_.clear();
    nextColumns_.clear();
    for (std::int32_t i = 0; i < count; ++i)
      for (std::size_t b = 0; b < values_.size(); ++b) {
        // With 3 levels already folded in, level 2 of this component and column 2 of the product
        // give (2 - 1) * 3 + 2 = 5.
        nextColumns_.push_back((cc[i] - o - 1) * stride_ + columns_[b]);
        nextValues_.push_back(cv[i] * values_[b]);
      }
    values_.swap(nextValues_);
    columns_.swap(nextColumns_);
  }
  stride_ *= levels;
}

}  // namespace korvane::model
