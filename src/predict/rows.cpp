// The prediction design: every predicted cell of every statement becomes one row of
// coefficients on the mixed-model equations, built the way a data record's design row is
// built, from a pseudo record in which each prediction factor holds the cell's level, a
// value, or the missing code that makes the design average over the factor. Sub-cells
// (combinations averaged within a cell) add into the cell's row with the cell's weight;
// each statement gets one more row, the sum of its rows. The rows are kept row by row in
// the workspaces, followed by the result area that the absorption fills.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/designrow.h"
#include "model/termplan.h"
#include "model/termproduct.h"
#include "predict/internal.h"
#include "predict/predict.h"

namespace korvane::predict {

namespace {

using model::TermPlan;

// A row by equation (element e - 1) with the list of the equations it has touched.
struct Accumulator {
  std::vector<double> value;
  std::vector<char> listed;
  std::vector<std::int32_t> touched;

  explicit Accumulator(std::size_t n) : value(n, 0.0), listed(n, 0) {}
  void add(std::int32_t e, double v) {
    if (!listed[e - 1]) {
      listed[e - 1] = 1;
      touched.push_back(e);
    }
    value[e - 1] += v;
  }
};

// One statement's rows, built into a dense accumulator by equation.
struct RowBuilder {
  Job& job;
  PREDSTATE& p;
  std::int32_t k;
  const std::vector<TermPlan>& plans;
  std::vector<bool> used;           // per model term: enters the statement's rows
  Accumulator row, sum;
  model::TermProduct product;
  model::PREDCONTEXT context;

  RowBuilder(Job& j, std::int32_t statement, const std::vector<TermPlan>& pl)
      : job(j), p(j.pred), k(statement), plans(pl), row(static_cast<std::size_t>(j.model.NEXTEQN) + 1),
        sum(static_cast<std::size_t>(j.model.NEXTEQN) + 1) {
    context.SLOTS = &p.SLOTS;
    context.NPF = p.NPFAC();
    context.BASE = p.NPFAC() * k;
    used.assign(plans.size(), true);
    const std::int32_t list = p.stmt(k, kTermUse);
    if (list > 0) {
      // The list names variables: it follows the terms in their current (fitted) order.
      const auto& entries = p.TERMUSE[list - 1];
      for (std::size_t i = 0; i < plans.size(); ++i)
        for (std::int32_t e : entries)
          if (std::abs(e) == plans[i].variable) used[i] = e > 0;
    }
  }

  // The entries of one term for the pseudo record, as the direct product of its components.
  void term(const TermPlan& t, std::int32_t o, std::int32_t trait) {
    const float* fill = p.PREDRECORD.data() + 1;
    product.start();
    for (std::size_t c = t.comps.size(); c-- > 0;) {
      const std::int32_t comp = t.comps[c];
      double* cv = product.componentValues(static_cast<std::size_t>(model::ROWENTRIES(job, comp, true)));
      std::int32_t count = 0, missing = 0;
      model::DESIGNROW(job, comp, cv, product.componentColumns(), o, count, 0, 0, trait, 0, fill, missing,
                       &context);
      if (missing != 0 && count > 0 && cv[0] == MISSINGVALUE8) {
        jobcontrol::CHANNEL(job, kScreen) << "E36mv " << (&t - plans.data()) + 1 << '\n';
        count = 0;
      }
      if (count == 0) {
        product.clear();
        return;
      }
      product.fold(count, o, t.spans[c]);
    }
  }

  // Adds the design row of the current pseudo record, times w, into the cell's row.
  void subcell(double w) {
    const auto trait = static_cast<std::int32_t>(p.PREDRECORD[0]);
    std::int32_t o = 1;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const TermPlan& t = plans[i];
      if (t.skip) continue;
      const std::int32_t offset = t.andTerm ? o - t.andTarget : o;
      if (!t.andTerm) o += t.levels;
      if (!used[i]) continue;
      if (t.atGate) {
        // An at() term enters only the cells of its level; an averaged factor is averaged
        // by the design.
        const double x = t.atColumn == 0 ? trait : p.PREDRECORD[t.atColumn];
        if (!(t.atColumn == 0 && trait == 0) && x != MISSINGVALUE8 && x != t.atLevel) continue;
      }
      product.clear();
      term(t, offset, trait);
      const double scale = t.andTerm ? t.andScale : 1.0;
      const std::vector<double>& values = product.values();
      const std::vector<std::int32_t>& columns = product.columns();
      for (std::size_t b = 0; b < values.size(); ++b) {
        const std::int32_t e = offset + columns[b];
        if (e >= 2 && e <= job.model.NEXTEQN) row.add(e, w * scale * values[b]);
      }
    }
  }

  // Moves the cell's row into the store (equations ascending) and into the sum row.
  static void store(Accumulator& a, Accumulator* sumInto, std::vector<std::int64_t>& ptr,
                    std::vector<std::int32_t>& eqn, std::vector<double>& val) {
    std::sort(a.touched.begin(), a.touched.end());
    for (std::int32_t e : a.touched) {
      const double v = a.value[e - 1];
      a.value[e - 1] = 0.0;
      a.listed[e - 1] = 0;
      if (v == 0.0) continue;
      eqn.push_back(e);
      val.push_back(v);
      if (sumInto) sumInto->add(e, v);
    }
    a.touched.clear();
    ptr.push_back(static_cast<std::int64_t>(eqn.size()) + 1);
  }
  void finishRow(std::vector<std::int64_t>& ptr, std::vector<std::int32_t>& eqn, std::vector<double>& val) {
    store(row, &sum, ptr, eqn, val);
  }
  void finishSum(std::vector<std::int64_t>& ptr, std::vector<std::int32_t>& eqn, std::vector<double>& val) {
    store(sum, nullptr, ptr, eqn, val);
  }
};

// Places the store and the result area in the workspaces (a workspace Abort when short).
bool placeStore(Job& job, const std::vector<std::int64_t>& ptr, const std::vector<std::int32_t>& eqn,
                const std::vector<double>& val, std::int64_t resultLength) {
  PREDWORK& w = job.pred.work;
  const auto n = static_cast<std::int64_t>(eqn.size());
  w.NROWS = static_cast<std::int64_t>(ptr.size()) - 1;
  w.ROWPTR = jobcontrol::TAKEIWORK(job, w.NROWS + 1);
  w.ROWEQN = jobcontrol::TAKEIWORK(job, std::max<std::int64_t>(n, 1));
  w.NEFLAGS = jobcontrol::TAKEIWORK(job, std::max<std::int64_t>(w.NROWS, 1));
  w.ROWVAL = jobcontrol::TAKERWORK(job, std::max<std::int64_t>(n, 1));
  w.RESULT = jobcontrol::TAKERWORK(job, std::max<std::int64_t>(resultLength, 1));
  w.RESULTLEN = resultLength;
  if (job.JOBSTATUS > 0 || w.ROWPTR == 0 || w.ROWEQN == 0 || w.NEFLAGS == 0 || w.ROWVAL == 0 || w.RESULT == 0) {
    w = PREDWORK{};
    return false;
  }
  for (std::int64_t r = 0; r <= w.NROWS; ++r) job.work.I(w.ROWPTR + r) = static_cast<std::int32_t>(ptr[r]);
  std::copy(eqn.begin(), eqn.end(), job.work.IPTR(w.ROWEQN));
  std::copy(val.begin(), val.end(), job.work.RPTR(w.ROWVAL));
  std::fill_n(job.work.RPTR(w.RESULT), resultLength, 0.0);
  std::fill_n(job.work.IPTR(w.NEFLAGS), w.NROWS, 0);
  return true;
}

// A value list of a factor names levels 1..n; any other value would address the equations of
// another term. False (with an Error naming the statement) when one does not.
bool levelsPresent(Job& job, std::int32_t k) {
  PREDSTATE& p = job.pred;
  for (std::int32_t j : CLASSIFYFACTORS(p, k)) {
    const std::int32_t levels = p.slotWord(0, j, kLevels);
    const std::int32_t at = p.slotWord(k, j, kValues);
    if (levels <= 1 || at <= 0) continue;
    for (std::int32_t i = 0; i < p.slotWord(k, j, kCount); ++i) {
      const double x = job.work.R(at + i);
      if (x >= 1.0 && x <= levels && x == std::floor(x)) continue;
      const std::string level = x == std::floor(x) ? std::to_string(static_cast<std::int64_t>(x)) : jobcontrol::shortestNumber(x);
      jobcontrol::QUEUEMESSAGE(job, "PREDICT " + std::to_string(k) + ": level " + level + " of " +
                                        model::VNAME(job, p.slotWord(0, j, kVariable)) + " is not present (" +
                                        std::to_string(levels) + " levels); statement ignored",
                               jobcontrol::kError);
      return false;
    }
  }
  return true;
}

}  // namespace

void SETUPPREDICT(Job& job) {
  PREDSTATE& p = job.pred;
  p.work = PREDWORK{};
  const std::vector<TermPlan> plans = model::planTerms(job);
  std::vector<std::int64_t> ptr{1};
  std::vector<std::int32_t> eqn;
  std::vector<double> val;
  std::int64_t rows = 0, resultLength = 0;
  for (std::int32_t k = 1; k <= p.NPREDICT(); ++k) {
    if (p.stmt(k, kLastRow) < 0) continue;
    p.stmt(k, kRowsBefore) = static_cast<std::int32_t>(rows);
    for (std::int32_t j : CLASSIFYFACTORS(p, k)) {
      p.slotWord(k, j, kListMark) = std::abs(p.slotWord(k, j, kListMark));
      if (p.slotWord(k, j, kValues) == 0) p.slotWord(k, j, kCount) = std::max(p.slotWord(0, j, kLevels), 1);
    }
    CellWalker walker(job, k);
    if (!levelsPresent(job, k) || !walker.usable()) {
      p.stmt(k, kLastRow) = -1;
      continue;
    }
    RowBuilder builder(job, k, plans);
    std::int64_t cells = 0;
    while (walker.next()) {
      const double w = walker.weight();
      for (std::int32_t s = 0; s < walker.subcells(); ++s) {
        walker.applySubcell(s);
        builder.subcell(w);
      }
      builder.finishRow(ptr, eqn, val);
      ++cells;
    }
    builder.finishSum(ptr, eqn, val);
    rows += cells + 1;
    p.stmt(k, kLastRow) = static_cast<std::int32_t>(rows);
    p.stmt(k, kBlockOffset) = static_cast<std::int32_t>(resultLength);
    resultLength += BLOCKVIEW::length(cells + 1, p.stmt(k, kOptions) != 0);
  }
  placeStore(job, ptr, eqn, val, resultLength);
}

}  // namespace korvane::predict
