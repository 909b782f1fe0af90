// Parameter constraints of the VCC lines: initial values, constraint codes and links of one
// parameter to another (a linked parameter equals its master times a factor), and their
// folding into the AI system and its results.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "reml/reml.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;
using model::kConstrained;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::StrucWord;
using model::TermWord;

// Links per line of the " VCC map" listing, and link-factor pairs per VCC trace line.
constexpr std::int32_t kMapLinksPerLine = 10;
constexpr std::int32_t kTracePairsPerLine = 5;
// The VCC trace line is written for fits of at most this many parameters.
constexpr std::int32_t kTraceMaxParameters = 99;

void VCCFOLDAI(double* M, std::int32_t n, const VCCSTATE& vcc) {
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t L = vcc.VCCLINK[p];
    if (L == 0 || L == p) continue;
    kernels::PACKEDADDROW(M, n + 2, L + 2, p + 2, vcc.VCCFACTOR[p]);
    kernels::PACKEDZEROROW(M, n + 2, p + 2);
  }
}

void VCCFOLDSCORE(double* M, std::vector<double>& V, std::vector<double>& X, std::int32_t n,
                  const VCCSTATE& vcc) {
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t L = vcc.VCCLINK[p];
    if (L == 0 || L == p) continue;
    X[p - 1] = X[L - 1] * vcc.VCCFACTOR[p];
    V[p - 1] = V[L - 1];
    kernels::PACKEDADDROW(M, n + 1, p + 1, L + 1, vcc.VCCFACTOR[p]);
  }
}

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string varName(Job& job, std::int32_t v) {
  return v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size())
             ? job.data.VARTABLE[v - 1].NAME
             : std::string();
}

// Variable of a name: the lookup, else the first variable whose name contains it.
std::int32_t lookup(Job& job, const std::string& name) {
  std::int32_t v = datainput::FINDVARIABLE(job, name);
  if (v > 0) return v;
  for (std::size_t k = 0; k < job.data.VARTABLE.size(); ++k)
    if (job.data.VARTABLE[k].NAME.find(name) != std::string::npos) return static_cast<std::int32_t>(k + 1);
  return 0;
}

// The model (or residual) term of the term variable: the first parameter and count.
bool matchTerm(Job& job, std::int32_t termVar, const std::string& termName, std::int32_t compVar,
               std::int32_t& a, std::int32_t& c) {
  auto& m = job.model;
  const model::TERMREC* hit = nullptr;
  auto search = [&](const std::vector<model::TERMREC>& terms, bool positive) {
    for (const auto& t : terms)
      if ((!positive || t.word(TermWord::kLink) > 0) && std::abs(t.word(TermWord::kVariable)) == termVar)
        return &t;
    for (const auto& t : terms)
      if ((!positive || t.word(TermWord::kLink) > 0) &&
          varName(job, std::abs(t.word(TermWord::kVariable))).find(termName) != std::string::npos)
        return &t;
    return static_cast<const model::TERMREC*>(nullptr);
  };
  hit = search(m.MODELTERMS, true);
  if (hit == nullptr) hit = search(m.RESIDTERMS, false);
  if (hit == nullptr) return false;
  const std::int32_t e = hit->word(TermWord::kLink);
  a = 0;
  c = 0;
  if (e >= 1 && e <= 10000) {
    a = e;
    c = 1;
    return true;
  }
  const std::int32_t s = LINKFIRSTRECORD(e), k = LINKRECORDCOUNT(e);
  const model::STRUCREC* first = nullptr;
  for (std::int32_t r = s; r < s + k; ++r) {
    const model::STRUCREC& rec = m.STRUC[r - 1];
    if (rec.word(StrucWord::kNParameters) == 0) continue;
    if (rec.word(StrucWord::kComponent) == compVar) {
      first = &rec;
      break;
    }
    if (first == nullptr) first = &rec;
  }
  if (first != nullptr) {
    a = first->word(StrucWord::kFirstParameter);
    c = first->word(StrucWord::kNParameters);
  }
  return true;
}

void gCodes(Job& job, const std::string& text, std::int32_t a, std::int32_t c) {
  auto& codes = job.fit.params.GAMMASTR;
  std::int32_t q = a, last = 1;
  std::size_t i = 0;
  if (!text.empty() && std::string("PZUF0123456789").find(text[0]) == std::string::npos) {
    codes[q - 1] = 1;
    ++q;
    ++i;
  }
  while (i < text.size() && q < a + c) {
    std::int32_t repeat = 1;
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      repeat = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        if (repeat <= c) repeat = 10 * repeat + (text[i] - '0');  // more covers the term anyway
        ++i;
      }
    }
    if (i >= text.size()) break;
    const std::size_t pos = std::string("PZUF").find(static_cast<char>(std::toupper(text[i++])));
    last = pos == std::string::npos ? 1 : static_cast<std::int32_t>(pos) + 1;
    for (std::int32_t k = 0; k < repeat && q < a + c; ++k) codes[q++ - 1] = last;
  }
  while (q < a + c) codes[q++ - 1] = last;
}

// The factor after "*": a whole finite number, else false (a word or "nan" would otherwise
// scale the linked parameter by 0 or NaN).
bool factorOf(const std::string& text, double& factor) {
  char* end = nullptr;
  factor = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(factor);
}

// An "!M" list: the first number's parameter is the master, the others are linked to it.
// A line that ends with ", " goes on over the next command line (`moreText` loads it into
// `in`). Returns the master, 0 when the list linked nothing.
std::int32_t mList(Job& job, FITSTATE& fit, std::istringstream& in, std::int32_t a,
                   const std::function<bool()>& moreText) {
  std::int32_t master = 0, P = 0;
  std::string item, last;
  for (;;) {
    if (!(in >> item)) {
      if (last.empty() || last.back() != ',' || !moreText()) return master;
      last.clear();
      continue;
    }
    last = item;
    if (item[0] == '!') {
      in.seekg(-static_cast<std::streamoff>(item.size()), std::ios_base::cur);
      return master;
    }
    double factor = 1.0;
    const std::size_t star = item.find('*');
    if (star != std::string::npos && !factorOf(item.substr(star + 1), factor)) {
      QUEUEMESSAGE(job, "Invalid VCC factor ignored: " + item, jobcontrol::kError);
      return master;
    }
    if (star == 0 && P > 0) {  // "*x" written apart from its number
      fit.vcc.VCCFACTOR[P] = factor;
      continue;
    }
    if (star != std::string::npos) item.resize(star);
    const long long v = std::strtoll(item.c_str(), nullptr, 10);  // saturates when too long
    if (v == 0 || std::llabs(v) > job.fit.params.NGAMMA - a + 1) {
      QUEUEMESSAGE(job, "Invalid parameter number ignored.", jobcontrol::kError);
      return master;
    }
    P = a + static_cast<std::int32_t>(std::llabs(v)) - 1;
    if (master == 0) master = P;
    fit.vcc.VCCLINK[P] = master;
    if (P > master) job.fit.params.GAMMASTR[P - 1] = kConstrained;
    if (v < 0) {
      fit.vcc.VCCFACTOR[P] = -1.0;
      return master;
    }
    if (star != std::string::npos) fit.vcc.VCCFACTOR[P] = factor;
  }
}

// The block count of a VCC line: the number after "!BL" anywhere on it, 0 without one.
std::int32_t blockCount(const std::string& text) {
  const std::string key = upper(text);
  const std::size_t at = key.find("!BL");
  if (at == std::string::npos) return 0;
  return static_cast<std::int32_t>(std::clamp(std::atol(text.c_str() + at + 3), 0L, 1000000L));
}

// A block repeat that would link `p` a second time: the Abort, the parameters and the line in
// the primary results, and with the .ksl listing the whole map of links.
void confusedLinks(Job& job, const FITSTATE& fit, std::int32_t p, std::int32_t newMaster, const std::string& line) {
  const auto& link = fit.vcc.VCCLINK;
  QUEUEMESSAGE(job, "Confused VCC parameter specification", jobcontrol::kAbort);
  CHANNEL(job, kKsr) << " Error: Variance parameter " << p << " has already been linked to parameter " << link[p]
                     << "\n         and may not be now linked to parameter " << newMaster << "\n At line: " << line
                     << '\n';
  if (job.LISTUNIT != kKsl) return;
  std::ostream& list = CHANNEL(job, kKsl);
  list << " VCC parameter numbers with labels appear in the .ksv file.\n";
  jobcontrol::LISTLINES(list, " VCC map", job.fit.params.NGAMMA, kMapLinksPerLine,
                [&](std::int64_t q) { return jobcontrol::fmtI(link[q], 5); });
}

// The links of a "!M" list repeated over b - 1 further blocks of parameters: every parameter
// linked to the current master i has its successor linked to i + 1, with the same factor and
// constraint code. A successor that is linked already stops the repeat with an Abort.
void repeatBlocks(Job& job, FITSTATE& fit, std::int32_t master, std::int32_t blocks, const std::string& line) {
  auto& params = job.fit.params;
  auto& link = fit.vcc.VCCLINK;
  auto& factor = fit.vcc.VCCFACTOR;
  std::int32_t i = master;
  for (std::int32_t block = 2; block <= blocks; ++block, ++i) {
    bool linked = false;  // a block that links nothing leaves nothing for the next one
    for (std::int32_t p = 1; p <= params.NGAMMA - 1; ++p) {
      if (link[p] != i) continue;
      if (i + 1 > params.NGAMMA) {  // the blocks run past the last parameter
        QUEUEMESSAGE(job, "Invalid parameter number ignored.", jobcontrol::kError);
        return;
      }
      if (link[p + 1] != 0) {
        confusedLinks(job, fit, p + 1, i + 1, line);
        return;
      }
      link[p + 1] = i + 1;
      factor[p + 1] = factor[p];
      params.GAMMASTR[p] = params.GAMMASTR[p - 1];
      linked = true;
    }
    if (!linked) return;
  }
}

// With tracing, the link and factor of every parameter (fits of at most 99 parameters).
void traceLinks(Job& job, const FITSTATE& fit) {
  if (!(job.TRACEFLAG & 1) || !fit.vcc.read() || job.fit.params.NGAMMA > kTraceMaxParameters) return;
  jobcontrol::LISTLINES(CHANNEL(job, job.LISTUNIT), "VCC", job.fit.params.NGAMMA, kTracePairsPerLine, [&](std::int64_t p) {
    return jobcontrol::fmtI(fit.vcc.VCCLINK[p], 4) + jobcontrol::fmtF(fit.vcc.VCCFACTOR[p], 8, 2);
  });
}

}  // namespace

void VCCLINE(Job& job, FITSTATE& fit, const std::string& text) {
  auto& m = job.model;
  if (m.MODELTERMS.empty()) {
    QUEUEMESSAGE(job, "Move the VCC line to follow the model line:", jobcontrol::kAbort);
    QUEUEMESSAGE(job, "and any RESIDUAL line:", jobcontrol::kAbort);
    return;
  }
  if (!fit.vcc.read()) {
    fit.vcc.VCCLINK.assign(job.fit.params.NGAMMA + 1, 0);
    fit.vcc.VCCFACTOR.assign(job.fit.params.NGAMMA + 1, 1.0);
  }
  std::istringstream in(text);
  std::string token;
  if (!(in >> token)) return;
  std::replace(token.begin(), token.end(), ':', '.');
  const std::size_t semi = token.find(';');
  const std::string termName = token.substr(0, semi).substr(0, 40);
  const std::string compName = semi == std::string::npos ? termName : token.substr(semi + 1, 40);
  const std::int32_t termVar = lookup(job, termName);
  if (termVar == 0) {
    QUEUEMESSAGE(job, termName + " in VCC is not a valid model term", jobcontrol::kAbort);
    return;
  }
  const std::int32_t compVar = lookup(job, compName);
  if (compVar == 0) {
    QUEUEMESSAGE(job, compName + " in VCC is not a valid model term", jobcontrol::kAbort);
    return;
  }
  if (varName(job, termVar).find(compName) == std::string::npos) {
    QUEUEMESSAGE(job, compName + " in VCC is not part of " + termName, jobcontrol::kAbort);
    return;
  }
  std::int32_t a = 0, c = 0;
  if (!matchTerm(job, termVar, termName, semi == std::string::npos ? 0 : compVar, a, c)) {
    QUEUEMESSAGE(job, "Failed to match VCC " + termName + " with a model term", jobcontrol::kAbort);
    return;
  }
  if (a == 0) {
    QUEUEMESSAGE(job, "Failed to find " + token + " in the fitted model", jobcontrol::kError);
    return;
  }
  std::string line(jobcontrol::trimRight(job.line.JOBLINE));
  if (line.empty()) line = text;
  std::int32_t blocks = blockCount(text);
  // The command line after one that ends with ", ", read into `in` for the rest of the list.
  const auto moreText = [&] {
    if (jobcontrol::INPUT(job, kCommandFile) == nullptr) return false;
    jobcontrol::NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS != 0) return false;
    const std::string next(jobcontrol::trimRight(job.line.JOBLINE));
    line = next;
    blocks = std::max(blocks, blockCount(next));
    in.clear();
    in.str(next);
    return true;
  };
  std::vector<std::int32_t> masters;
  std::string field;
  while (in >> field) {
    const std::string key = upper(field);
    if (key == "!I") {
      for (std::int32_t k = 0; k < c; ++k) {
        double v;
        if (!(in >> v)) {
          in.clear();
          break;
        }
        job.fit.params.GAMMAS[a + k - 1] = v;
      }
    } else if (key.rfind("!G", 0) == 0) {
      std::string codes = key.substr(2);
      if (codes.empty()) in >> codes;
      gCodes(job, upper(codes), a, c);
    } else if (key == "!B") {
      std::int64_t n = 0;
      if (in >> n && n >= 1 && n + c - 1 <= job.fit.params.NGAMMA) a = static_cast<std::int32_t>(n);
      else QUEUEMESSAGE(job, "Invalid parameter number ignored.", jobcontrol::kError);
    } else if (key == "!M") {
      if (const std::int32_t master = mList(job, fit, in, a, moreText); master > 0) masters.push_back(master);
    } else if (key.rfind("!BL", 0) == 0) {
      if (key.size() == 3) in >> field;  // the count, read before the fields
    } else if (!key.empty() && key[0] == '!') {
      QUEUEMESSAGE(job, "Unprocessed qualifier " + field, jobcontrol::kWarning);
    }
  }
  if (blocks > 1)
    for (const std::int32_t master : masters) {
      repeatBlocks(job, fit, master, blocks, line);
      if (job.JOBSTATUS > 0) return;
    }
}

void VCCLINES(Job& job, FITSTATE& fit) {
  auto current = [&] {
    std::string text = job.line.JOBLINE;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  auto vccText = [](const std::string& text) {
    const std::size_t blank = text.find(' ');
    return blank == std::string::npos ? std::string() : text.substr(blank + 1);
  };
  VCCLINE(job, fit, vccText(current()));
  // The lines after it: further VCC lines, PREDICT and VPREDICT statements; anything else is
  // noted and skipped. A line beginning "!END" ends the job.
  while (job.JOBSTATUS == 0 && jobcontrol::INPUT(job, kCommandFile) != nullptr) {
    jobcontrol::NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS != 0) break;
    const std::string text = current();
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos || first >= 3) break;
    const std::string word = upper(text.substr(first, text.find(' ', first) - first));
    if (word.rfind("!END", 0) == 0) {
      job.JOBSTATUS = -1;
      break;
    }
    if (word.rfind("VCC", 0) == 0 || word.rfind("MOD", 0) == 0) {
      VCCLINE(job, fit, vccText(text.substr(first)));
    } else if (word == "PREDICT") {
      if (job.routines.PREDICTAFTERVCC) job.routines.PREDICTAFTERVCC(job);
    } else if (word == "TPREDICT") {
      jobcontrol::CHANNEL(job, kKsr) << "Note: TPREDICT not yet implemented\n" << jobcontrol::trimRight(text.substr(first)) << '\n';
    } else if (word == "VPREDICT") {
      if (job.routines.VPREDICTAFTERVCC) job.routines.VPREDICTAFTERVCC(job);
    } else {
      jobcontrol::CHANNEL(job, kKsr) << " Note: Ignoring " << text
                                     << "\n       because it follows a VCC line.\n";
    }
  }
  traceLinks(job, fit);
}

}  // namespace korvane::reml
