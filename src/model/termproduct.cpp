// The direct product of a term's component entries (see termproduct.h).
#include "model/termproduct.h"

namespace korvane::model {

double* TermProduct::componentValues(std::size_t entries) {
  if (componentValues_.size() < entries) {
    componentValues_.resize(entries);
    componentColumns_.resize(entries);
  }
  return componentValues_.data();
}

void TermProduct::fold(std::int32_t count, std::int32_t o, std::int32_t levels) {
  const double* cv = componentValues_.data();
  const std::int32_t* cc = componentColumns_.data();
  if (!started_) {
    values_.assign(cv, cv + count);
    columns_.resize(count);
    for (std::int32_t i = 0; i < count; ++i) columns_[i] = cc[i] - o;
    started_ = true;
  } else {
    nextValues_.clear();
    nextColumns_.clear();
    for (std::int32_t i = 0; i < count; ++i)
      for (std::size_t b = 0; b < values_.size(); ++b) {
        nextColumns_.push_back((cc[i] - o - 1) * stride_ + columns_[b]);
        nextValues_.push_back(cv[i] * values_[b]);
      }
    values_.swap(nextValues_);
    columns_.swap(nextColumns_);
  }
  stride_ *= levels;
}

}  // namespace korvane::model
