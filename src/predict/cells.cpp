// The predicted cells of a statement: the present and associate sets mapped on the data
// (which level combinations occur, which level goes with which), and the walk that turns
// the classify list into cells and sub-cells in one fixed order, used alike by the design
// rows and by the report that labels them.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "model/deps.h"
#include "predict/internal.h"
#include "predict/predict.h"

namespace korvane::predict {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

// The variables of the statement's entries that carry list link `link`.
std::vector<std::int32_t> listVariables(PREDSTATE& p, std::int32_t k, std::int32_t link) {
  // The link is read from statement k, but the variable comes from statement 0, whose words hold
  // what all statements share about an entry. The result is in entry order.
  std::vector<std::int32_t> out;
  for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
    if (p.slotWord(k, j, kListLink) == link) out.push_back(p.slotWord(0, j, kVariable));
  return out;
}

// The order of the members does not matter: equal counts plus each variable being found is taken
// as the same set. Only the first NMEMBERS elements of VAR are in use, so the search stops there.
bool sameMembers(const PREDSET& s, const std::vector<std::int32_t>& vars) {
  if (static_cast<std::size_t>(s.NMEMBERS) != vars.size()) return false;
  for (std::int32_t v : vars)
    if (std::find(s.VAR.begin(), s.VAR.begin() + s.NMEMBERS, v) == s.VAR.begin() + s.NMEMBERS) return false;
  return true;
}

// Gives statement k's entries of link `link` the set number u.
void mapList(PREDSTATE& p, std::int32_t k, std::int32_t link, std::int32_t u) {
  // All entries of the list are renumbered in one go, so makeSets meets the list once and passes
  // over its remaining entries. The sign of the link survives because it tells the kind of list:
  // positive is an association.
  for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
    if (p.slotWord(k, j, kListLink) == link) {
      p.slotWord(k, j, kListMark) = u;
      p.slotWord(k, j, kListLink) = link < 0 ? -u : u;
    }
}

// Phase 1: sets from the lists of all statements. A list beyond the eighth set drops its
// own statement.
void makeSets(Job& job) {
  PREDSTATE& p = job.pred;
  PREDLISTS& L = p.lists;
  for (std::int32_t k = 1; k <= p.NPREDICT(); ++k) {
    for (std::int32_t j = 1; j <= p.NPFAC(); ++j) {
      const std::int32_t link = p.slotWord(k, j, kListLink);
      // Size alone separates the two meanings of a link: above NPFAC() it is a list still to be
      // turned into a set, otherwise it is a set number written by mapList.
      if (std::abs(link) <= p.NPFAC()) continue;  // none, or already mapped
      const std::vector<std::int32_t> vars = listVariables(p, k, link);
      std::int32_t u = 0;
      // Existing sets are tried first, so statements that repeat a list share one set and its
      // tables, and a statement that only repeats lists still works when the table is full. The
      // kinds must agree too: the same variables given once as present and once as associated make
      // two sets.
      for (std::int32_t s = 1; s <= L.NLISTS && u == 0; ++s)
        if ((L.SETS[s - 1].CODE < 0) == (link < 0) && sameMembers(L.SETS[s - 1], vars)) u = s;
      if (u == 0 && (L.NLISTS >= kMaxSets || vars.size() > static_cast<std::size_t>(kMaxSetMembers))) {
        CHANNEL(job, kKsr) << " Note: Too many PREDICT !ASSOC/!PRESENT lists.\n";
        QUEUEMESSAGE(job, "PREDICT statement " + std::to_string(k) + " ignored: too many !PRESENT/!ASSOCIATE lists",
                     jobcontrol::kWarning);
        // A negative last row marks the statement as dropped, and the absorption skips it. Lists
        // of this statement that were mapped before the break keep their sets, and those after it
        // keep their unmapped links.
        p.stmt(k, kLastRow) = -1;
        break;
      }
      if (u == 0) {
        u = ++L.NLISTS;
        PREDSET& s = L.SETS[u - 1];
        s = PREDSET{};
        s.CODE = link;
        for (std::int32_t v : vars) s.VAR[s.NMEMBERS++] = v;
      }
      mapList(p, k, link, u);
    }
  }
  // Associations given in the first statement hold for the later ones.
  for (std::int32_t k = 2; k <= p.NPREDICT(); ++k)
    for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
      if (p.slotWord(k, j, kListLink) == 0 && p.slotWord(k, j, kListMark) == 0 && p.slotWord(1, j, kListLink) > 0) {
        // Both words had to be zero to get here: an entry with its own list keeps it, and one with
        // a mark but no link belongs to a group that classifyDigits steps in parallel. Only
        // positive links are inherited, so a present list applies to its own statement alone.
        p.slotWord(k, j, kListLink) = p.slotWord(1, j, kListLink);
        p.slotWord(k, j, kListMark) = p.slotWord(1, j, kListMark);
      }
}

// Phase 2: members in decreasing order of their level counts (equal counts keep their order).
void orderMembers(Job& job, PREDSET& s) {
  // The level count is held at 1 or more because it sizes the tables below and is a divisor in
  // DECODELEVEL.
  for (std::int32_t i = 0; i < s.NMEMBERS; ++i) {
    s.COLUMN[i] = model::VWORD(job, s.VAR[i], datainput::VarWord::kColumn);
    s.LEVELS[i] = std::max(model::VLEVELS(job, s.VAR[i]), 1);
  }
  // An insertion sort with a strict comparison, which is what keeps equal counts in order: counts
  // 3, 12, 3 become 12, 3, 3 with the two 3s unswapped. VAR, COLUMN and LEVELS are parallel arrays
  // and must move together.
  for (std::int32_t i = 1; i < s.NMEMBERS; ++i)
    for (std::int32_t q = i; q > 0 && s.LEVELS[q] > s.LEVELS[q - 1]; --q) {
      std::swap(s.VAR[q], s.VAR[q - 1]);
      std::swap(s.COLUMN[q], s.COLUMN[q - 1]);
      std::swap(s.LEVELS[q], s.LEVELS[q - 1]);
    }
  // The member with the most levels now leads and indexes both tables. PRESENT holds a list of
  // codes for each leading level; ASSOC holds a row for each member, where 0 means that no level
  // has been seen yet.
  const auto n1 = static_cast<std::size_t>(s.LEVELS[0]);
  if (s.present()) s.PRESENT.assign(n1, {});
  else s.ASSOC.assign(s.NMEMBERS, std::vector<std::int32_t>(n1, 0));
}

// Phase 3: one pass over the retained records.
void scanRecords(Job& job, std::int64_t& missing, std::int64_t& conflicts) {
  PREDLISTS& L = job.pred.lists;
  const std::int32_t rows = job.model.NDESIGNROWS;
  std::int32_t last = 0;
  for (std::int32_t r = 1; r <= rows; ++r) {
    const std::int32_t R = job.model.DESIGN.RECORD(r);
    // Several design rows can come from one record, so a run of rows with the same record number
    // is read once. Otherwise the counts of missing values and conflicts would grow with the
    // length of the run.
    if (R < 1 || R == last) continue;
    last = R;
    for (std::int32_t u = 1; u <= L.NLISTS; ++u) {
      PREDSET& s = L.SETS[u - 1];
      auto level = [&](std::int32_t i) { return static_cast<std::int32_t>(model::DATAVALUE(job, s.COLUMN[i], R)); };
      const std::int32_t l1 = level(0);
      if (l1 < 1 || l1 > s.LEVELS[0]) {
        ++missing;
        continue;
      }
      if (s.present()) {
        // The code packs the levels of the members after the leading one into one number, in the
        // form DECODELEVEL unpacks. A record without a usable code counts as one missing value for
        // the set, however many members lack a level.
        const std::int32_t code = INTERLEVEL(s, level);
        if (code < 1) {
          ++missing;
          continue;
        }
        auto& list = s.PRESENT[l1 - 1];
        // Each list stays ascending and free of duplicates, so a combination is held once however
        // many records show it, and its place does not depend on the order of the data.
        auto at = std::lower_bound(list.begin(), list.end(), code);
        if (at == list.end() || *at != code) list.insert(at, code);
      } else {
        // The leading row doubles as the mark that this level occurs; setDigit and averagedSets
        // test it for 0. It is set even when another member is missing in the record.
        s.ASSOC[0][l1 - 1] = l1;
        for (std::int32_t i = 1; i < s.NMEMBERS; ++i) {
          const std::int32_t li = level(i);
          if (li < 1) {
            ++missing;
            continue;
          }
          std::int32_t& held = s.ASSOC[i][l1 - 1];
          // An associate set expects one level of each other member for a leading level. When the
          // data disagree, the latest record wins: leading level 5 seen with 2 and then with 3
          // keeps 3 and counts one conflict.
          if (held != 0 && held != li) ++conflicts;
          held = li;
        }
      }
    }
  }
}

}  // namespace

void PREDMAPPING(Job& job) {
  PREDSTATE& p = job.pred;
  // The order of the phases matters. Sets are shared between statements, so all must exist before
  // their members are sorted, and the sort fixes the columns and table sizes that the scan of the
  // records relies on.
  makeSets(job);
  for (std::int32_t u = 1; u <= p.lists.NLISTS; ++u) orderMembers(job, p.lists.SETS[u - 1]);
  std::int64_t missing = 0, conflicts = 0;
  scanRecords(job, missing, conflicts);
  if (missing + conflicts > 0) {
    CHANNEL(job, kKsr) << " Note:" << jobcontrol::fmtI(missing, 7) << " missing values in PRESENT/ASSOCIATION mapping\n"
                     << jobcontrol::fmtI(conflicts, 13) << " mapping errors\n";
  }
}

std::vector<std::int32_t> DECODELEVEL(const PREDSET& s, std::int32_t l1, std::int32_t code) {
  std::vector<std::int32_t> levels(s.NMEMBERS, 0);
  levels[0] = l1;
  // The code is a 1-based mixed-radix number whose last member varies fastest. With level counts
  // 12, 4, 3 and code 8, c starts at 7: the third member gets 7 % 3 + 1 = 3 - 1 = 2, the quotient
  // 2 remains, and the second member gets 3. The second member takes what is left without a
  // modulus, so with two members the code is simply its level.
  std::int32_t c = code - 1;
  for (std::int32_t i = s.NMEMBERS - 1; i >= 2; --i) {
    levels[i] = c % s.LEVELS[i] + 1;
    c /= s.LEVELS[i];
  }
  if (s.NMEMBERS >= 2) levels[1] = c + 1;
  return levels;
}

std::vector<std::int32_t> CLASSIFYFACTORS(PREDSTATE& p, std::int32_t k) {
  std::vector<std::int32_t> out;
  // Here q counts classify factors, not entries: the word at place q holds the entry number of the
  // q-th factor in the classify list.
  for (std::int32_t q = 1; q <= p.stmt(k, kNClassify); ++q) out.push_back(p.slotWord(k, q, kPosition));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The walk over the cells.

CellWalker::CellWalker(Job& job, std::int32_t k) : job_(job), p_(job.pred), k_(k) {
  // The record must have its full size before any value is written, and index_ can only be sized
  // once the digits are known. PREDRECORD belongs to the job, not to the walker, so constructing
  // another walker overwrites the values of this one.
  p_.PREDRECORD.assign(static_cast<std::size_t>(model::NFIELDS(job)) + 1, 0.0f);
  startValues();
  classifyDigits();
  index_.assign(digits_.size(), 0);
}

// Starting values of the factors that no digit sets: averaged (the missing code) when in a
// fixed term or named in an averaging qualifier, a covariate at its mean, else 0 (terms with
// the factor give no entry).
void CellWalker::startValues() {
  std::vector<float>& rec = p_.PREDRECORD;
  // Column 0 holds the trait number: fixed at 1 with a single trait, and 0 with several until a
  // digit or sub-cell sets it.
  rec[0] = job_.model.NTRAITS >= 2 ? 0.0f : 1.0f;
  for (std::int32_t j = 1; j <= p_.NPFAC(); ++j) {
    const std::int32_t column = p_.slotWord(0, j, kColumn);
    const std::int32_t v = p_.slotWord(0, j, kVariable);
    if (column < 0 || column >= static_cast<std::int32_t>(rec.size())) continue;
    const bool covariate = p_.slotWord(0, j, kLevels) == 1;
    const bool averaged = p_.slotWord(0, j, kFixedVar) > 0 || p_.slotWord(k_, j, kAverage) >= 1;
    float value = 0.0f;
    if (covariate) value = model::VREAL(job_, v, datainput::VarWord::kMean);
    else if (averaged) value = static_cast<float>(MISSINGVALUE8);
    if (column == 0) {
      if (job_.model.NTRAITS >= 2) rec[0] = 0.0f;  // Trait: averaged unless a digit sets it
      continue;
    }
    rec[column] = value;
  }
}

void CellWalker::classifyDigits() {
  const std::vector<std::int32_t> classified = CLASSIFYFACTORS(p_, k_);
  std::vector<bool> done(p_.NPFAC() + 1, false);
  // A last classify factor that is also averaged is averaged within the rows.
  std::int32_t lastAveraged = 0;
  // Only the last classify factor is treated this way. It gets no digit; its values are added to
  // everyCell_ at the end, so they become sub-cells of each row.
  if (!classified.empty() && p_.slotWord(k_, classified.back(), kAverage) >= 1) lastAveraged = classified.back();
  auto values = [&](std::int32_t j) {
    std::vector<float> out;
    const std::int32_t n = p_.slotWord(k_, j, kCount);
    const std::int32_t at = p_.slotWord(k_, j, kValues);
    const std::int32_t v = p_.slotWord(0, j, kVariable);
    // Values given by the user take precedence, then the mean for a covariate, then the levels 1
    // to n. Column 0 is kept out of the covariate case, so a trait entry with one level still
    // yields level numbers.
    if (at > 0)
      for (std::int32_t i = 0; i < n; ++i) out.push_back(static_cast<float>(job_.work.R(at + i)));
    else if (p_.slotWord(0, j, kLevels) == 1 && p_.slotWord(0, j, kColumn) != 0)
      out.push_back(model::VREAL(job_, v, datainput::VarWord::kMean));
    else
      for (std::int32_t i = 1; i <= n; ++i) out.push_back(static_cast<float>(i));
    return out;
  };
  // A mark of 1 is not enough to identify the parallel group, because the members of set number 1
  // carry it as well; the zero link tells them apart. A group of one is stepped like an ordinary
  // factor.
  std::vector<std::int32_t> parallel;
  for (std::int32_t j : classified)
    if (p_.slotWord(k_, j, kListMark) == 1 && p_.slotWord(k_, j, kListLink) == 0) parallel.push_back(j);
  bool haveTrait = false;
  for (std::int32_t j : classified) {
    if (done[j] || j == lastAveraged) continue;
    const std::int32_t column = p_.slotWord(0, j, kColumn);
    if (column == 0) haveTrait = true;
    if (p_.slotWord(k_, j, kListLink) != 0) {
      setDigit(done, j);
      if (!usable_) return;
      continue;
    }
    Digit d;
    if (std::find(parallel.begin(), parallel.end(), j) != parallel.end() && parallel.size() >= 2) {
      // The group steps together: every member takes the same index.
      std::size_t n = SIZE_MAX;
      // The shortest list sets the length of the group: lists of 4 and 3 values give 3 steps, and
      // the fourth value is not used.
      for (std::int32_t q : parallel) n = std::min(n, values(q).size());
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<Assignment> a;
        for (std::int32_t q : parallel) a.push_back({p_.slotWord(0, q, kColumn), values(q)[i]});
        d.values.push_back(std::move(a));
      }
      // The whole group becomes one digit at the place of its first member, so the later members
      // must be passed over when the loop reaches them.
      for (std::int32_t q : parallel) done[q] = true;
    } else {
      for (float x : values(j)) d.values.push_back({{column, x}});
      done[j] = true;
    }
    digits_.push_back(std::move(d));
  }
  if (!usable_) return;
  // Traits predicted one by one vary fastest.
  const std::int32_t T = job_.model.NTRAITS;
  std::int32_t traitSlot = 0;
  for (std::int32_t j = 1; j <= p_.NPFAC(); ++j)
    if (p_.slotWord(0, j, kColumn) == 0) traitSlot = j;
  if (T >= 2 && !haveTrait && (traitSlot == 0 || p_.slotWord(k_, traitSlot, kAverage) == 0)) {
    Digit d;
    for (std::int32_t t = 1; t <= T; ++t) d.values.push_back({{0, static_cast<float>(t)}});
    digits_.push_back(std::move(d));
    traitDigit_ = true;
  }
  // setDigit marks all entries of a set as done, so one such entry shows that the set already has
  // a digit and must not be averaged over a second time.
  std::vector<bool> used(p_.lists.NLISTS + 1, false);
  for (std::int32_t j = 1; j <= p_.NPFAC(); ++j) {
    const std::int32_t u = std::abs(p_.slotWord(k_, j, kListLink));
    if (u >= 1 && u <= p_.lists.NLISTS && done[j]) used[u] = true;
  }
  averagedSets(used);
  // This list is added after those of the averaged sets, and collectSubcells varies the last list
  // fastest, so the averaged classify factor changes quickest among the sub-cells.
  if (lastAveraged > 0) {
    std::vector<std::vector<Assignment>> subs;
    for (float x : values(lastAveraged)) subs.push_back({{p_.slotWord(0, lastAveraged, kColumn), x}});
    everyCell_.push_back(std::move(subs));
  }
}

// The digits of the sets that hold classified factors of the statement. A present set steps
// through the occurring combinations of its classified members; an associate set through
// the levels of its one classified member.
void CellWalker::setDigit(std::vector<bool>& done, std::int32_t j) {
  const std::vector<std::int32_t> classified = CLASSIFYFACTORS(p_, k_);
  {
    const std::int32_t u = std::abs(p_.slotWord(k_, j, kListLink));
    if (u < 1 || u > p_.lists.NLISTS) return;
    const PREDSET& s = p_.lists.SETS[u - 1];
    std::vector<bool> isClassified(s.NMEMBERS, false);
    std::int32_t nClassified = 0;
    for (std::int32_t i = 0; i < s.NMEMBERS; ++i) {
      for (std::int32_t q : classified)
        if (p_.slotWord(0, q, kVariable) == s.VAR[i]) isClassified[i] = true;
      nClassified += isClassified[i];
    }
    // Members that are not classified are marked as well. A second classified member of the same
    // present set then adds no digit of its own, since this digit already steps through their
    // joint combinations.
    for (std::int32_t q = 1; q <= p_.NPFAC(); ++q)
      if (std::abs(p_.slotWord(k_, q, kListLink)) == u) done[q] = true;
    Digit d;
    if (s.present()) {
      // Every occurring full combination, grouped by its classified part in ascending order.
      std::vector<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>> combos;
      for (std::int32_t l1 = 1; l1 <= s.LEVELS[0]; ++l1)
        for (std::int32_t code : s.PRESENT[l1 - 1]) {
          std::vector<std::int32_t> levels = DECODELEVEL(s, l1, code);
          std::vector<std::int32_t> key;
          for (std::int32_t i = 0; i < s.NMEMBERS; ++i)
            if (isClassified[i]) key.push_back(levels[i]);
          combos.push_back({key, levels});
        }
      // Stability keeps the sub-cells of a key in table order. If the second of two members is
      // classified and (1,2), (2,1), (3,2) occur, the digit gets the values 1 and 2: value 1
      // averages over leading level 2, and value 2 over leading levels 1 and 3.
      std::stable_sort(combos.begin(), combos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t c = 0; c < combos.size(); ++c) {
        if (c == 0 || combos[c].first != combos[c - 1].first) {
          d.values.emplace_back();
          d.subcells.emplace_back();
          for (std::int32_t i = 0; i < s.NMEMBERS; ++i)
            if (isClassified[i]) d.values.back().push_back({s.COLUMN[i], static_cast<float>(combos[c].second[i])});
        }
        std::vector<Assignment> sub;
        for (std::int32_t i = 0; i < s.NMEMBERS; ++i)
          if (!isClassified[i]) sub.push_back({s.COLUMN[i], static_cast<float>(combos[c].second[i])});
        // When all members are classified, sub is empty but is still stored. It stands for one way
        // to complete the cell; without it the product in collectSubcells would be empty and the
        // cell would be lost.
        d.subcells.back().push_back(std::move(sub));
      }
    } else {
      if (nClassified > 1) {
        QUEUEMESSAGE(job_, "PREDICT error. Only 1 of terms in ASSOC list may appear in CLASSIFY list", jobcontrol::kError);
        usable_ = false;
        return;
      }
      // The search ends because the caller passes a classified entry of this set, so at least one
      // flag is true.
      std::int32_t m = 0;
      while (!isClassified[m]) ++m;
      // If leading levels 1 to 5 go with levels 1, 1, 2, 2, 2 of the classified member, its level
      // 2 averages over leading levels 3, 4 and 5. When the leading member itself is classified,
      // each level has a single sub-cell holding the levels that go with it.
      for (std::int32_t level = 1; level <= s.LEVELS[m]; ++level) {
        std::vector<std::vector<Assignment>> subs;
        for (std::int32_t l1 = 1; l1 <= s.LEVELS[0]; ++l1) {
          if (s.ASSOC[0][l1 - 1] == 0 || s.ASSOC[m][l1 - 1] != level) continue;
          std::vector<Assignment> sub;
          for (std::int32_t i = 0; i < s.NMEMBERS; ++i)
            if (i != m) sub.push_back({s.COLUMN[i], static_cast<float>(s.ASSOC[i][l1 - 1])});
          subs.push_back(std::move(sub));
        }
        if (subs.empty()) {
          // A leading level that never occurs is left out; a level of another member that no
          // leading level goes with cannot be predicted.
          if (m == 0) continue;
          CHANNEL(job_, kKsr) << " Drastic Predict !ASSOC Failure " << model::VNAME(job_, s.VAR[0]) << '\n';
          QUEUEMESSAGE(job_, "PREDICT !ASSOCIATE: no level of " + model::VNAME(job_, s.VAR[0]) + " goes with level " +
                                 std::to_string(level) + " of " + model::VNAME(job_, s.VAR[m]),
                       jobcontrol::kError);
          usable_ = false;
          return;
        }
        d.values.push_back({{s.COLUMN[m], static_cast<float>(level)}});
        d.subcells.push_back(std::move(subs));
      }
    }
    digits_.push_back(std::move(d));
  }
}

// Sets none of whose members are classified: every cell averages over what occurs.
void CellWalker::averagedSets(const std::vector<bool>& used) {
  // The table of sets covers all statements, so those that this statement does not name must be
  // kept out of its averages.
  std::vector<bool> inStatement(p_.lists.NLISTS + 1, false);
  for (std::int32_t j = 1; j <= p_.NPFAC(); ++j) {
    const std::int32_t u = std::abs(p_.slotWord(k_, j, kListLink));
    if (u >= 1 && u <= p_.lists.NLISTS) inStatement[u] = true;
  }
  for (std::int32_t u = 1; u <= p_.lists.NLISTS; ++u) {
    if (!inStatement[u] || used[u]) continue;
    const PREDSET& s = p_.lists.SETS[u - 1];
    std::vector<std::vector<Assignment>> subs;
    for (std::int32_t l1 = 1; l1 <= s.LEVELS[0]; ++l1) {
      if (s.present()) {
        for (std::int32_t code : s.PRESENT[l1 - 1]) {
          const std::vector<std::int32_t> levels = DECODELEVEL(s, l1, code);
          std::vector<Assignment> sub;
          for (std::int32_t i = 0; i < s.NMEMBERS; ++i) sub.push_back({s.COLUMN[i], static_cast<float>(levels[i])});
          subs.push_back(std::move(sub));
        }
      } else if (s.ASSOC[0][l1 - 1] != 0) {
        std::vector<Assignment> sub;
        for (std::int32_t i = 0; i < s.NMEMBERS; ++i) sub.push_back({s.COLUMN[i], static_cast<float>(s.ASSOC[i][l1 - 1])});
        subs.push_back(std::move(sub));
      }
    }
    // The list is stored even when nothing occurs in the set. An empty list empties the product
    // for each cell, so next() then delivers none.
    everyCell_.push_back(std::move(subs));
  }
}

void CellWalker::write(const std::vector<Assignment>& a) {
  for (const Assignment& x : a)
    if (x.column >= 0 && x.column < static_cast<std::int32_t>(p_.PREDRECORD.size())) p_.PREDRECORD[x.column] = x.value;
}

// The odometer: the last digit moves fastest. False when it wrapped round.
bool CellWalker::step() {
  // The first call leaves all indices at 0 and only checks that each digit has a value to point
  // at. With no digits it succeeds once, giving a single overall cell, and the next call ends the
  // walk.
  if (!started_) {
    started_ = true;
    for (const Digit& d : digits_)
      if (d.values.empty()) return false;
    return true;
  }
  // With digits of 2 and 3 values the indices run (0,0), (0,1), (0,2), (1,0), (1,1), (1,2). A
  // digit that overflows returns to 0 and carries to the one before it.
  for (std::size_t q = digits_.size(); q-- > 0;) {
    if (++index_[q] < digits_[q].values.size()) return true;
    index_[q] = 0;
  }
  return false;
}

void CellWalker::collectSubcells() {
  // Starting from one empty sub-cell makes the product work and leaves exactly one sub-cell when
  // there is nothing to average. Lists of 2 and 3 alternatives then give 6.
  subcells_.assign(1, {});
  auto combine = [&](const std::vector<std::vector<Assignment>>& list) {
    std::vector<std::vector<Assignment>> out;
    for (const auto& have : subcells_)
      for (const auto& add : list) {
        std::vector<Assignment> a = have;
        a.insert(a.end(), add.begin(), add.end());
        out.push_back(std::move(a));
      }
    subcells_.swap(out);
  };
  for (std::size_t q = 0; q < digits_.size(); ++q)
    if (!digits_[q].subcells.empty()) combine(digits_[q].subcells[index_[q]]);
  for (const auto& list : everyCell_) combine(list);
}

bool CellWalker::next() {
  if (!usable_) return false;
  while (step()) {
    // All digits are written again, not just those that moved, because sub-cells applied for the
    // previous cell have changed the same record.
    for (std::size_t q = 0; q < digits_.size(); ++q) write(digits_[q].values[index_[q]]);
    collectSubcells();
    // A cell with nothing to average over (no combination occurs with it) is not delivered.
    if (!subcells_.empty()) return true;
  }
  return false;
}

// The index is 0-based and refers to the cell last delivered by next(). The alternatives within a
// list set the same columns, so applying one sub-cell fully replaces the one before it, with no
// reset in between.
void CellWalker::applySubcell(std::int32_t s) { write(subcells_[s]); }

}  // namespace korvane::predict
