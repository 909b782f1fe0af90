// Writer and reader of the variance-parameter file. The reader finds each parameter's line by
// name; a factor-analytic record without lines of its own is started from the lines of the
// same structure with one factor fewer, its added factor split off the specific variances.
#include "reml/ksv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "model/deps.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;
using model::kFree;
using model::kHeldThisUpdate;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::PTYPELETTERS;
using model::StrucWord;
using model::TermWord;
using model::VNAME;

namespace {

constexpr std::size_t kNameWidth = 64;

// One group of parameters as the file lists them: a term's single parameter or the
// parameters of one structure record.
struct Group {
  std::int32_t termVar = 0, compVar = 0, first = 0, count = 0;
  std::int32_t record = 0;  // STRUC record (1-based), 0 for a single parameter
};

std::vector<Group> groups(Job& job) {
  std::vector<Group> out;
  auto& m = job.model;
  auto walk = [&](const std::vector<model::TERMREC>& terms) {
    for (const model::TERMREC& t : terms) {
      const std::int32_t L = t.word(TermWord::kLink);
      if (L <= 0) continue;
      if (L <= 9999) {
        out.push_back(Group{std::abs(t.word(TermWord::kVariable)), 0, L, 1, 0});
        continue;
      }
      const std::int32_t f = LINKFIRSTRECORD(L), c = LINKRECORDCOUNT(L);
      for (std::int32_t r = f; r < f + c && r <= static_cast<std::int32_t>(m.STRUC.size()); ++r) {
        const model::STRUCREC& s = m.STRUC[r - 1];
        if (s.word(StrucWord::kNParameters) == 0) continue;
        out.push_back(Group{s.word(StrucWord::kTerm), s.word(StrucWord::kComponent),
                            s.word(StrucWord::kFirstParameter), s.word(StrucWord::kNParameters), r});
      }
    }
  };
  walk(m.MODELTERMS);
  walk(m.RESIDTERMS);
  return out;
}

std::string ksvPath(Job& job) {
  const auto& names = job.channels.names;
  if (jobcontrol::CHANNELOPEN(job, kKsv) && !names[kKsv].empty())
    return names[kKsv];
  return job.files.OUTSTEM + ".ksv";
}

// Letter k of the 20 type and constraint letters; "?" for a code outside them.
char letter(std::int32_t k) { return k >= 1 && k <= 20 ? PTYPELETTERS[k - 1] : '?'; }

// A parameter line's fields after the name: position, type letter, constraint letter, value.
struct Entry {
  std::int32_t position = 0;
  char type = 'V', code = 'P';
  float value = 0.0f;
};

bool parseFields(const std::string& rest, Entry& e) {
  std::string t = rest;
  std::replace(t.begin(), t.end(), ',', ' ');
  std::istringstream in(t);
  std::string typ, cod;
  if (!(in >> e.position >> typ >> cod >> e.value)) return false;
  e.type = typ[0];
  e.code = cod[0];
  return true;
}

std::int32_t indexIn(const char* letters, char c) {
  const char* p = std::strchr(letters, c);
  return p != nullptr && c != '\0' ? static_cast<std::int32_t>(p - letters) + 1 : 0;
}

}  // namespace

std::string KSVNAME(Job& job, std::int32_t termVar, std::int32_t compVar, std::int32_t m) {
  std::string name = VNAME(job, termVar);
  if (compVar != 0) {
    std::string comp = job.data.VARTABLE.size() >= static_cast<std::size_t>(std::abs(compVar))
                           ? job.data.VARTABLE[std::abs(compVar) - 1].NAME
                           : std::string();
    comp.resize(40, ' ');
    name.append(1, ';').append(comp);
    if (name.size() > kNameWidth) name.resize(kNameWidth);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    name.append(1, '_').append(std::to_string(m));
  }
  if (name.size() > kNameWidth) name.resize(kNameWidth);
  std::replace(name.begin(), name.end(), ',', '|');
  return name;
}

// The file is written whole to a temporary file in its own folder and then renamed over the
// old one: a crash or a full disk during the writing leaves the last complete file in place.
void WRITEKSV(Job& job) {
  const std::string path = ksvPath(job);
  const std::string temporary = path + ".tmp";
  std::ofstream o(temporary, std::ios::trunc);
  o << "# This file holds the latest set of variance parameter values.\n"
       "# It is written immediately before the first iteration\n"
       "#       unless !CONTINUE is set in which case it is read.\n"
       "# It is written immediately AFTER EVERY iteration.\n"
       "# Only edit parameter values.\n"
       "\n"
       "# Term, Position, PType, PZUF, value\n";
  for (const Group& g : groups(job))
    for (std::int32_t k = 0; k < g.count; ++k) {
      const std::int32_t p = g.first + k;
      o << '"' << KSVNAME(job, g.termVar, g.compVar, k + 1) << "\", " << p << ", "
        << letter(std::max(job.fit.params.GAMMATYPE[p - 1], 1)) << ", "
        << letter(10 + std::max<std::int32_t>(job.fit.params.GAMMASTR[p - 1] % kHeldThisUpdate, kFree)) << ", "
        << jobcontrol::fmtG(job.fit.params.GAMMAS[p - 1], 14, 6) << '\n';
    }
  o.close();
  std::error_code ec;
  if (!o.fail()) std::filesystem::rename(temporary, path, ec);
  if (o.fail() || ec) {
    std::filesystem::remove(temporary, ec);
    QUEUEMESSAGE(job, "Failed to write " + path, jobcontrol::kAbort);
  }
}

namespace {

// The parameter lines of a file in their order, with their names' places.
struct KsvLine {
  std::string name;
  Entry entry;  // position -1: holds NaN; -2: its fields cannot be read
  std::string text;
};

std::vector<KsvLine> readLines(Job& job, const std::string& path) {
  std::vector<KsvLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 120) line.resize(120);
    if (line.empty() || line[0] != '"') continue;
    const std::size_t q = line.find("\",");
    if (q == std::string::npos) continue;
    KsvLine l;
    l.name = line.substr(1, q - 1);
    while (!l.name.empty() && l.name.back() == ' ') l.name.pop_back();
    if (line.find(" NaN ") != std::string::npos) {
      QUEUEMESSAGE(job, "Nan in .ksv file: " + line.substr(0, 70), jobcontrol::kError);
      l.entry.position = -1;
    } else if (!parseFields(line.substr(q + 2), l.entry)) {
      l.entry.position = -2;
    }
    l.text = line;
    lines.push_back(std::move(l));
  }
  return lines;
}

// Where a factor-analytic structure's name carries its number of factors: "xfa2(Site).Variety;
// xfa2(Site)_1" has the keyword at u, the digits from k0 up to the "(" at j, and ";" at s.
struct FaName {
  std::size_t u = 0, k0 = 0, j = 0, s = 0;
  std::int32_t k = 0;
  bool reduced = false;  // rr: no specific variances
};

std::optional<FaName> faName(const std::string& expected) {
  for (const std::string_view keyword : {"xfa", "rr", "facv", "fa"}) {
    FaName f;
    f.u = expected.find(keyword);
    f.s = expected.find(';');
    if (f.u == std::string::npos || f.s == std::string::npos || f.s + 1 >= expected.size() ||
        expected[f.s + 1] != expected[f.u])
      continue;
    f.k0 = f.u + keyword.size();
    f.j = expected.find('(', f.k0);
    if (f.j == std::string::npos || f.j == f.k0 || f.j > f.s) continue;
    const std::string digits = expected.substr(f.k0, f.j - f.k0);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    f.k = std::stoi(digits);
    if (f.k < 2 || f.k > 9) continue;
    f.reduced = keyword == "rr";
    return f;
  }
  return std::nullopt;
}

// Whether a line's name is the structure's name written for one factor fewer: the same up to
// the keyword, the digit k - 1, and the same from the "(" to the ";", where a start value's
// "-" may stand against the ")" that ends the other name's list, and a ")" against "_".
bool oneFactorFewer(const FaName& f, const std::string& expected, const std::string& name) {
  if (name.size() <= f.k0 || name[f.k0] != static_cast<char>('0' + f.k - 1)) return false;
  if (name.compare(0, f.u + 1, expected, 0, f.u + 1) != 0) return false;
  std::size_t a = f.j, b = f.j;
  while (a <= f.s) {
    if (b >= name.size()) return false;
    if (expected[a] == name[b]) {
      ++a, ++b;
    } else if (expected[a] == '-' && name[b] == ')') {
      a = expected.find(')', a);
    } else if (expected[a] == ')' && name[b] == '_') {
      b = name.find(')', b);
    } else {
      return false;
    }
    if (a == std::string::npos || b == std::string::npos) return false;
  }
  return true;
}

constexpr float kDiagShare = 0.4f;     // share of a diag variance left beside an added rr factor
constexpr float kRrStartLoading = 0.3f;  // added rr loading, times the square root of that variance
constexpr float kRrSmallLoading = 0.001f;
constexpr double kXfaZeroPsiLoading = 1e-4;  // added loading of a level without a specific variance

// The largest added loading is negated, so that the new factor is not a multiple of the
// others at the start.
void negateLargest(double* added, std::int32_t n, const std::vector<char>& eligible) {
  std::int32_t best = 0;
  for (std::int32_t i = 1; i < n; ++i)
    if (eligible[i] && added[i] > added[best]) best = i;
  added[best] = -added[best];
}

// Starting values of the added factor of an fa/facv/xfa record read for k - 1 factors: each
// level's specific variance is halved and the other half goes to the new loading.
void splitSpecificVariances(double* g, std::int32_t n, std::int32_t k) {
  double* added = g + static_cast<std::size_t>(k) * n;
  std::vector<char> eligible(n, 1);
  for (std::int32_t i = 0; i < n; ++i) {
    if (g[i] == 0.0) {
      added[i] = kXfaZeroPsiLoading;
      eligible[i] = i == 0;
      continue;
    }
    added[i] = 0.5 * std::sqrt(std::abs(g[i]));
    g[i] *= 0.5;
  }
  negateLargest(added, n, eligible);
}

// The same for an rr record, whose specific variances sit in the diag term over the same
// levels beside it (or, without one, in another record of dimension n).
void splitDiagonal(Job& job, const model::STRUCREC& rr, std::int32_t n, std::int32_t k) {
  auto& m = job.model;
  const auto& vars = job.data.VARTABLE;
  const datainput::VARREC& own = vars[std::abs(rr.word(StrucWord::kTerm)) - 1];
  const model::STRUCREC* serving = nullptr;
  double share = 1.0;
  for (const model::STRUCREC& r : m.STRUC) {
    if (r.word(StrucWord::kDimension) != n) continue;
    serving = &r;
    const datainput::VARREC& v = vars[std::abs(r.word(StrucWord::kTerm)) - 1];
    if (r.word(StrucWord::kClass) == model::kClassDiagonal &&
        (v.word(datainput::VarWord::kColumn) == own.word(datainput::VarWord::kColumn) ||
         v.word(datainput::VarWord::kTable) == own.word(datainput::VarWord::kTable))) {
      share = kDiagShare;
      break;
    }
  }
  if (serving == nullptr) return;
  if (share == 1.0)
    QUEUEMESSAGE(job, "Failed to find matching diag() term for initializing " + VNAME(job, rr.word(StrucWord::kTerm)),
                 jobcontrol::kNote);
  double* psi = &job.fit.params.GAMMAS[serving->word(StrucWord::kFirstParameter) - 1];
  double* added = &job.fit.params.GAMMAS[rr.word(StrucWord::kFirstParameter) - 1 + static_cast<std::size_t>(k - 1) * n];
  for (std::int32_t i = 0; i < n; ++i) {
    if (psi[i] > 0.0) {
      added[i] = kRrStartLoading * std::sqrt(psi[i]);
      psi[i] *= share;
    } else {
      added[i] = kRrSmallLoading;
    }
  }
  negateLargest(added, n, std::vector<char>(n, 1));
}

}  // namespace

void READKSV(Job& job, std::int32_t& HOLDOFF) {
  std::string path = ksvPath(job);
  std::string& cont = job.files.CONTINUEFILE;
  while (!cont.empty() && cont.back() == ' ') cont.pop_back();
  bool named = false;
  if (cont.empty()) {
    CHANNEL(job, kKsr) << " Note: Updating initial parameter values from .ksv file if present.\n";
  } else {
    std::string tryName = cont;
    if (!std::ifstream(tryName) && tryName.find(".ksv") == std::string::npos) tryName += ".ksv";
    if (std::ifstream(tryName)) {
      cont = tryName;
      path = tryName;
      named = true;
      CHANNEL(job, kKsr) << " Note: Updating initial parameter values from " << tryName << '\n';
    } else {
      std::string padded = cont;
      padded.resize(64, ' ');
      CHANNEL(job, kKsr) << "Warning: Failed to open named KSV file: " << padded << '\n'
                         << "         Using default KSV file if present.\n";
    }
  }
  const std::vector<KsvLine> lines = readLines(job, path);
  std::map<std::string, std::size_t> byName;  // a name met twice keeps its first line
  for (std::size_t i = 0; i < lines.size(); ++i) byName.emplace(lines[i].name, i);

  auto& m = job.model;
  std::int32_t notUpdated = 0, typeChanged = 0, codeChanged = 0;
  // Parameter p takes a line's value and letters; false when the line cannot be read.
  auto take = [&](std::int32_t p, const KsvLine& l, bool anteRecord) {
    if (l.entry.position < 0) {
      if (l.entry.position == -2) CHANNEL(job, kKsr) << " Failed to read values from .ksv file: " << l.text << '\n';
      return false;
    }
    const Entry& e = l.entry;
    const std::int32_t type = indexIn(PTYPELETTERS, e.type);
    const std::int32_t code = indexIn(PTYPELETTERS + 10, e.code);
    // The U and I letters of an ante-dependence record say that the file holds that
    // record in the form its iterations use, which the record takes on below.
    const bool anteForm = anteRecord && (type == model::kTypeU || type == model::kTypeI);
    if (type != std::max(job.fit.params.GAMMATYPE[p - 1], 1) && !anteForm) ++typeChanged;
    if (code != std::max<std::int32_t>(job.fit.params.GAMMASTR[p - 1] % kHeldThisUpdate, kFree)) ++codeChanged;
    job.fit.params.GAMMATYPE[p - 1] = type;
    job.fit.params.GAMMASTR[p - 1] = code;
    job.fit.params.GAMMAS[p - 1] = static_cast<double>(e.value);
    if (std::abs(e.value) > 1e10f) {
      QUEUEMESSAGE(job, "Initial value for variance parameter in .ksv file seems unreasonable!", jobcontrol::kError);
      CHANNEL(job, job.LISTUNIT) << " Note: Parameter value [" << jobcontrol::fmtE(e.value, 10, 3)
                                 << "] seems unreasonable in line from .ksv file:\n       "
                                 << jobcontrol::trimRight(l.text) << '\n';
    }
    return true;
  };
  // A factor-analytic record with no line of its own, read from the lines of the same
  // structure with one factor fewer; its added factor is started once every record is read.
  struct Extended {
    std::int32_t record, n, k;
    bool reduced;
  };
  std::vector<Extended> extended;
  auto readFewerFactors = [&](const Group& g, const model::STRUCREC& rec) {
    const std::string expected = KSVNAME(job, g.termVar, g.compVar, 1);
    const std::optional<FaName> f = faName(expected);
    if (!f) return false;
    const auto from = std::find_if(lines.begin(), lines.end(),
                                   [&](const KsvLine& l) { return oneFactorFewer(*f, expected, l.name); });
    if (from == lines.end()) return false;
    const std::int32_t per = f->reduced ? f->k : f->k + 1;
    if (rec.word(StrucWord::kNParameters) % per != 0) {
      CHANNEL(job, kKsr) << ' ' << expected << " not matched\n";
      return false;
    }
    const std::int32_t n = g.count / per, old = (per - 1) * n;
    if (lines.end() - from < old) return false;
    for (std::int32_t t = 0; t < old; ++t)
      if (!take(g.first + t, from[t], false)) return false;
    HOLDOFF = -2;
    extended.push_back({g.record, n, f->k, f->reduced});
    return true;
  };

  for (const Group& g : groups(job)) {
    model::STRUCREC* rec = g.record > 0 ? &m.STRUC[g.record - 1] : nullptr;
    const bool ante = rec != nullptr && rec->word(model::StrucWord::kClass) == model::kClassAnte;
    bool complete = true;
    std::int32_t stopped = g.first;  // the parameter at which the lookup stopped
    for (std::int32_t k = 0; k < g.count; ++k) {
      const std::int32_t p = stopped = g.first + k;
      const auto it = byName.find(KSVNAME(job, g.termVar, g.compVar, k + 1));
      if (it == byName.end() && k == 0 && rec != nullptr &&
          rec->word(StrucWord::kClass) == model::kClassFactorAnalytic && readFewerFactors(g, *rec))
        break;
      if (it == byName.end() || !take(p, lines[it->second], ante)) {
        complete = false;
        break;
      }
    }
    if (!complete) ++notUpdated;
    if (ante && job.fit.params.GAMMATYPE[stopped - 1] == model::kTypeI) rec->word(model::StrucWord::kVariant) = model::kClassAnte;
  }
  for (const Extended& x : extended) {
    const model::STRUCREC& rec = m.STRUC[x.record - 1];
    if (x.reduced) splitDiagonal(job, rec, x.n, x.k);
    else splitSpecificVariances(&job.fit.params.GAMMAS[rec.word(StrucWord::kFirstParameter) - 1], x.n, x.k);
  }
  if (named) WRITEKSV(job);
  std::ostream& o = CHANNEL(job, kKsr);
  if (notUpdated > 0)
    o << " Note:" << jobcontrol::fmtI(notUpdated, 4)
      << " variance parameters were not updated when reading .ksv file!\n";
  if (typeChanged > 0)
    o << " Note:" << jobcontrol::fmtI(typeChanged, 4)
      << " variance parameter TYPE codes were changed when reading the .ksv file!\n"
      << "        It is generally unsafe to change TYPE codes.\n";
  if (codeChanged > 0)
    o << " Note:" << jobcontrol::fmtI(codeChanged, 4)
      << " variance parameter constraint codes were changed when reading the .ksv file!\n";
}

}  // namespace korvane::reml
