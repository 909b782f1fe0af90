// Solutions file: term, class label, solution and standard error per equation.
#include "report/solutions.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"
#include "relmat/relmat.h"

namespace korvane::report {

using datainput::ClmapWord;
using datainput::VarWord;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using model::TermWord;

// Writes one text line per equation by walking the model terms in order and counting equations on
// the way. The state sits in one KssRow: setUp resolves a term's variable into label components at
// its first level, a label routine turns the current level into text, and numbers formats the
// solution and its error. Interaction labels come from counters that advance with each call, so
// levels must be visited once each, in order. Numbers too wide for their field are formatted again
// with width 0.
std::string fmtFWide(double value, int w, int d) {
  std::string t = fmtF(value, w, d);
  if (t.find('*') == std::string::npos) return t;
  return fmtF(value, 0, d);
}

namespace {

constexpr std::size_t kPedigreeLabelWidth = 16;
constexpr std::int32_t kPlain = 0, kIntCoded = 2, kAlpha = 3, kPedigree = 4, kInteraction = 6,
                       kDesignFunction = 7, kVarianceFunction = 8, kLevelSubset = 23;

// Label sources of a component.
enum class Source { Level, IntCode, Text, Pedigree, LevelMap };

// One factor of a class label. X is the variable as the term names it, L the variable that
// supplies label text after links are followed. Levels above limit have no label in L; level runs
// from 1 to count and then wraps.
struct Component {
  std::int32_t X = 0, L = 0;
  Source source = Source::Level;
  std::int32_t limit = 0, count = 0, level = 1;
};

struct KssRow {
  Job& job;
  const double* soln;
  const double* vdiag;
  double sigma2;
  std::int32_t e = 1;
  std::int32_t var = 0, size = 0, b = 0;
  std::vector<Component> comps;
  bool interaction = false;

  const datainput::VARREC& rec(std::int32_t v) const { return job.data.VARTABLE[std::abs(v) - 1]; }
  // Variable numbers are 1-based and their sign is ignored. rec does no range test, so it needs a
  // number that passes here.
  bool valid(std::int32_t v) const {
    return std::abs(v) >= 1 && std::abs(v) <= static_cast<std::int32_t>(job.data.VARTABLE.size());
  }
  std::int32_t kind(std::int32_t v) const { return valid(v) ? rec(v).word(VarWord::kKind) : -1; }
  std::int32_t levels(std::int32_t v) const { return valid(v) ? rec(v).word(VarWord::kLevels) : 0; }
  const datainput::CLMAPCOL* column(std::int32_t v) const {
    const std::int32_t c = valid(v) ? rec(v).word(VarWord::kTable) : 0;
    if (c < 1 || c > static_cast<std::int32_t>(job.data.CLMAP.size())) return nullptr;
    return &job.data.CLMAP[c - 1];
  }
  std::string label(std::int64_t entry) const {
    const std::int64_t L = job.data.LABELLEN;
    const std::int64_t at = (entry - 1) * L;
    if (entry < 1 || at + L > static_cast<std::int64_t>(job.data.LABELSTORE.size())) return std::string();
    return std::string(jobcontrol::trimRight(std::string_view(&job.data.LABELSTORE[at], L)));
  }
  std::string intCode(std::int32_t v, std::int32_t level) const {
    const auto* c = column(v);
    if (!c) return fmtI(level, 0);
    return fmtI(job.work.I(c->word(ClmapWord::kFirst) + level - 1), 0);
  }
  std::string textLabel(std::int32_t v, std::int32_t level) const {
    const auto* c = column(v);
    return c ? label(c->word(ClmapWord::kFirst) + level - 1) : fmtI(level, 0);
  }
  // Level number right-justified in 2, 4 or 7 columns by the number of levels n.
  static std::string levelNumber(std::int32_t b, std::int32_t n) {
    return fmtI(b, n < 100 ? 2 : n < 10000 ? 4 : 7);
  }
  // The first 16 characters of the identifier at birth-order position `level`.
  std::string pedigreeId(std::int32_t level) const {
    if (level < 1 || level > job.ped.tree.COUNT) return fmtI(level, 0);
    const std::string id = relmat::PEDIDTEXT(job, level);
    return std::string(jobcontrol::trimRight(std::string_view(id).substr(0, kPedigreeLabelWidth)));
  }
  // Two lookups: the workspace turns the level of L into a level c of another variable R, and c is
  // then labelled by the kind of R.
  std::string levelMapText(std::int32_t L, std::int32_t level) const {
    const std::int32_t c = static_cast<std::int32_t>(job.work.R(rec(L).word(VarWord::kTable) + level - 1));
    const std::int32_t R = rec(L).word(VarWord::kColumn);
    if (kind(R) == kAlpha) return textLabel(R, c);
    if (kind(R) == kIntCoded) return intCode(R, c);
    return fmtI(c, 0);
  }

  void setUp();
  std::string oneComponentLabel() const;
  std::string interactionLabel();
  void numbers(std::string& solText, std::string& seText) const;
};

// Runs once per term, before its first label. Kinds not handled here leave comps empty, and
// WRITEKSS then prints plain level numbers.
void KssRow::setUp() {
  comps.clear();
  interaction = false;
  const std::int32_t k = kind(var);
  if (k == kIntCoded || k == kAlpha || k == kPedigree) {
    comps.push_back({var, var, Source::Level, levels(var), levels(var), 1});
  } else if (k == kVarianceFunction) {
    comps.push_back({var, var, Source::Level, levels(rec(var).word(VarWord::kColumn)), levels(var), 1});
  } else if (k == kInteraction) {
    interaction = true;
    comps.push_back({rec(var).word(VarWord::kColumn)});
    comps.push_back({rec(var).word(VarWord::kTable)});
    // p moves on only when a component is settled. Erasing or splitting leaves it in place so that
    // the component now there is examined: A and an interaction of B and C become A, B, C, with B
    // next.
    for (std::size_t p = 0; p < comps.size();) {
      Component& c = comps[p];
      std::int32_t L = c.X;
      if (kind(L) == kVarianceFunction) L = rec(L).word(VarWord::kTable);
      if (kind(L) == kDesignFunction && rec(L).word(VarWord::kTable) > 0) L = rec(L).word(VarWord::kTable);
      c.L = L;
      c.limit = levels(L);
      c.count = levels(c.X);
      c.level = 1;
      if (kind(L) == kLevelSubset) {
        c.source = Source::LevelMap;
      } else if (levels(c.X) == 1) {
        // A component with one level adds nothing to the label. This test precedes the interaction
        // test, so a one-level interaction is dropped whole.
        comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(p));
        continue;
      } else if (kind(c.X) == kInteraction) {
        const std::int32_t a = rec(c.X).word(VarWord::kColumn), b2 = rec(c.X).word(VarWord::kTable);
        c = Component{a};
        comps.insert(comps.begin() + static_cast<std::ptrdiff_t>(p) + 1, Component{b2});
        continue;
      } else {
        const std::int32_t kl = kind(L);
        c.source = kl == kPedigree ? Source::Pedigree : kl == kAlpha ? Source::Text
                 : kl == kIntCoded ? Source::IntCode : Source::Level;
      }
      ++p;
    }
  }
}

std::string KssRow::oneComponentLabel() const {
  const Component& c = comps[0];
  std::int32_t L = var;
  if (kind(L) == kVarianceFunction) L = rec(L).word(VarWord::kTable);
  if (kind(L) == kDesignFunction) L = rec(L).word(VarWord::kTable);
  if (b > c.limit) return levelNumber(b, levels(var));
  switch (kind(L)) {
    case kPlain: {
      const auto* col = column(L);
      return col ? label(col->word(ClmapWord::kCount) + b - 1) : levelNumber(b, levels(var));
    }
    case kIntCoded: return intCode(L, b);
    case kAlpha: return textLabel(L, b);
    case kLevelSubset: return levelMapText(L, b);
    case kPedigree: return pedigreeId(b);
    default: return levelNumber(b, levels(var));
  }
}

std::string KssRow::interactionLabel() {
  std::string text;
  for (std::size_t k = 0; k < comps.size(); ++k) {
    const Component& c = comps[k];
    const std::int32_t l = c.level;
    std::string t;
    if (c.source == Source::LevelMap) {
      t = levelMapText(c.L, l);
    } else if (l > c.limit) {
      // For a variance function the extra levels are numbered from 1 again: with limit 10, level
      // 12 prints as F2.
      t = fmtI(kind(c.X) == kVarianceFunction ? l - c.limit : l, 0);
      if (kind(c.X) == kVarianceFunction) t.insert(t.begin(), 'F');
    } else if (c.source == Source::IntCode) {
      t = intCode(c.L, l);
    } else if (c.source == Source::Text) {
      t = textLabel(c.L, l);
    } else if (c.source == Source::Pedigree) {
      t = pedigreeId(l);
    } else {
      const std::int32_t n = c.count;
      const int w = n <= 9 ? 1 : n <= 99 ? 2 : n <= 999 ? 3 : n <= 9999 ? 4 : n <= 99999 ? 5 : 8;
      // Adding 1000000000 supplies leading zeros: with 250 levels w is 3, and level 7 gives
      // 1000000007, whose last three digits are 007.
      const std::string digits = std::to_string(static_cast<std::int64_t>(l) + 1000000000);
      t = digits.substr(digits.size() - w);
    }
    text = std::string(jobcontrol::trimRight(text)) + t;
    if (k + 1 < comps.size()) text += '.';
  }
  // Odometer: the last component varies fastest.
  for (std::size_t k = comps.size(); k-- > 0;) {
    // The text is already built, so this prepares the next call. With counts 2 and 3 the levels
    // run 1.1, 1.2, 1.3, 2.1, and after 2.3 both counters return to 1.
    if (++comps[k].level <= comps[k].count) break;
    comps[k].level = 1;
  }
  return text;
}

// Layout by the magnitude v of the standard error (or 0.2 |x| for a singular equation).
int decimalsFor(float v) {
  // The first match wins, so the limits must stay in rising order. Smaller errors get more
  // decimals: 0.05 gives 7, 12.5 gives 3 and 1500 gives 0.
  if (v < 0.0001f) return 9;
  if (v < 0.01f) return 8;
  if (v < 1.0f) return 7;
  if (v < 1000.0f) return 3;
  return 0;
}

void KssRow::numbers(std::string& solText, std::string& seText) const {
  const double d = vdiag[e - 1], x = soln[e - 1];
  if (d != 0.0) {
    // A diagonal of 0.25 with sigma2 16 gives an error of 2, hence 3 decimals, which the solution
    // shares. A negative diagonal shows as a negative error.
    const float se = static_cast<float>(std::sqrt(std::abs(d) * sigma2));
    const int dec = decimalsFor(se);
    seText = fmtFWide(d < 0 ? -static_cast<double>(se) : static_cast<double>(se), 12, dec);
    solText = fmtFWide(x, 12, dec);
    return;
  }
  seText = "0.0" + std::string(9, ' ');
  solText = seText;
  // With no error to go by, the solution's own size sets the decimals: x = 10 gives v = 2 and 3
  // decimals. Below 1e-10 the solution stays 0.0.
  const float v = static_cast<float>(0.2 * std::abs(x));
  if (v >= 1e-10f) solText = fmtFWide(x, 12, decimalsFor(v));
}

}  // namespace

void WRITEKSS(Job& job, const double* soln, const double* vdiag, double sigma2) {
  const std::string sep = ",\t";
  jobcontrol::OPENOUTPUT(job, kKss);
  std::ostream& out = jobcontrol::CHANNEL(job, kKss);
  out << "Model_Term,   Class,   Solution,  StndError\n";
  // Initialised by position, so this list must follow the field order of KssRow.
  KssRow row{job, soln, vdiag, sigma2, 1, 0, 0, 0, {}, false};
  for (const auto& t : job.model.MODELTERMS) {
    const std::int32_t link = t.word(TermWord::kLink), s = t.word(TermWord::kSize);
    if (link == -1) break;
    // Skipped terms do not advance e, so they must own no elements in soln and vdiag.
    if (link <= -3 || s <= 0) continue;
    row.var = t.word(TermWord::kVariable);
    row.size = s;
    const std::string name(jobcontrol::trimRight(row.valid(row.var) ? row.rec(row.var).NAME : std::string()));
    for (row.b = 1; row.b <= s; ++row.b) {
      // Incremented before use from a start of 1, so the first line printed is equation 2, element
      // 1 of both arrays.
      ++row.e;
      if (row.b == 1) row.setUp();
      std::string cls;
      if (s == 1)
        cls = "1";
      else if (row.interaction)
        cls = row.interactionLabel();
      else if (!row.comps.empty())
        cls = row.oneComponentLabel();
      else
        cls = KssRow::levelNumber(row.b, s);
      std::string solText, seText;
      row.numbers(solText, seText);
      out << name << sep << jobcontrol::trimRight(cls) << sep << solText << sep << seText << '\n';
    }
  }
  jobcontrol::CLOSECHANNEL(job, kKss);
}

}  // namespace korvane::report
