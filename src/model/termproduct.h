// The entries of one model term as the direct product of its components' entries. The design
// rows of the data and the prediction rows both build a term this way, so that a record and a
// prediction cell place a term's entries on the same equations: the components are folded in
// from the last to the first, the last varying fastest within the term's equations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// The components of the term of variable v, first to last, and the equations each spans in
// the term. A component spans its variable's levels, except under an extended (xfa) or
// reduced-rank (rr) function, whose factors add levels after the variable's own: there it
// spans the function's levels. `overlay` is set when a variance function has no argument.
void TERMCOMPONENTS(Job& job, std::int32_t v, std::vector<std::int32_t>& comps,
                    std::vector<std::int32_t>& spans, bool& overlay);

class TermProduct {
 public:
  // Starts a term: the next component folded in is its last one.
  void start() {
    stride_ = 1;
    started_ = false;
  }

  // Room for one component's entries, as DESIGNROW writes them (equation numbers with the
  // term's offset). Grows only: shrinking and regrowing would zero-fill the buffers again for
  // every term of every record.
  double* componentValues(std::size_t entries);
  std::int32_t* componentColumns() { return componentColumns_.data(); }
  // Entries the component buffers hold.
  std::size_t componentRoom() const { return componentValues_.size(); }

  // Folds the first `count` entries of the component buffers (written with offset o) into the
  // product; the component has `levels` levels, the stride of the components before it.
  void fold(std::int32_t count, std::int32_t o, std::int32_t levels);

  // The product so far: values and equations counted from the term's first (1).
  const std::vector<double>& values() const { return values_; }
  const std::vector<std::int32_t>& columns() const { return columns_; }
  void clear() {
    values_.clear();
    columns_.clear();
  }

 private:
  std::vector<double> componentValues_, values_, nextValues_;
  std::vector<std::int32_t> componentColumns_, columns_, nextColumns_;
  std::int32_t stride_ = 1;  // equations of one level of the component folded in next
  bool started_ = false;
};

}  // namespace korvane::model
