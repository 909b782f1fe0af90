// The model line (responses with their qualifiers, fixed and random terms) and the RESIDUAL
// statement.
#include "model/modelline.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>
#include <string_view>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/termparser.h"
#include "model/termtext.h"

namespace korvane::model {

using datainput::kPedFactor;
using datainput::VarWord;
using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::string_view kPrematureEnd = "Premature End of File when parsing Model Line";
constexpr std::string_view kNotRecognised = "Response variable is not recognised: ";
constexpr std::string_view kBivariate = "Non-normal Bivariate models not yet implemented in Korvane";

// Prints only when the lowest bit of TRACEFLAG is set. The sign of the variable is shown but
// dropped for the lookups, and the name is padded or cut to 40 characters.
void traceTerm(Job& job, int count, std::int32_t signedVar) {
  if (!(job.TRACEFLAG & 1)) return;
  const std::int32_t v = std::abs(signedVar);
  std::string name = VNAME(job, v);
  name.resize(40, ' ');
  jobcontrol::CHANNEL(job, job.LISTUNIT) << ' ' << count << ' ' << signedVar << ' ' << name << ' '
                                         << VLEVELS(job, v) << '\n';
}

// Columns count from 1. When no blank is left the result is kLineWidth + 1, one past the line.
int firstBlankFrom(std::string_view line, int q) {
  while (q <= kLineWidth && AT(line, q) != ' ') ++q;
  return q;
}

// One response qualifier at the "!" in column `col`; leaves col on the blank that ends it.
void RESPONSEQUAL(Job& job, int& col) {
  // The first "=" within 20 columns is blanked before the code is sliced. The two-letter codes
  // depend on this: "!WT=3" becomes "!WT 3" and gives the code "WT ", whereas "WT=" would match
  // nothing.
  MODELSTATE& m = job.model;
  std::string& line = JOBLINE(job);
  for (int q = col + 1; q <= col + 20; ++q) {
    if (AT(line, q) == '=') {
      PUT(line, q, ' ');
      break;
    }
  }
  const std::string code = SLICE(line, col + 1, col + 3);
  // A qualifier applies to the latest response. One written before any response sets the dummy,
  // which is dropped on return.
  RESPONSEREC dummy{};
  RESPONSEREC& r = m.RESPONSES.empty() ? dummy : m.RESPONSES.back();
  auto is = [&](std::string_view c) {
    return c.size() == 3 ? code == c : code.substr(0, 2) == c && code[2] == ' ';
  };
  // The number reader moves pos past what it reads; for a qualifier without a number pos stays on
  // the "!". The search for the closing blank starts from there in both cases.
  std::int32_t pos = col;
  float value = 0.0f;
  auto number = [&](std::int32_t dflt) { return NEXTNUMBERAT(job, pos, value, dflt, 0); };

  if (is("TOT") || is("WT") || is("WEI")) {
    const std::int32_t w = number(0);
    if (w < 1 || w > NVARS(job))
      QUEUEMESSAGE(job, std::string("Invalid WEIGHT variable specified: ") + SLICE(line, 1, pos), kAbort);
    r.word(ResponseWord::kWeight) = w;
  } else if (is("PHI")) {
    value = RESPREAL(r, ResponseWord::kPhi);
    number(0);
    SETRESPREAL(r, ResponseWord::kPhi, value);
  } else if (is("DIS")) {
    value = RESPREAL(r, ResponseWord::kDis);
    number(-1);
    SETRESPREAL(r, ResponseWord::kDis, value);
  } else if (is("SIG")) {
    m.SCALEFIXED = number(1) >= 1 ? -1 : 0;
  } else if (is("BIN") || is("POI") || is("GAM")) {
    // Choosing a distribution also resets the link to 1, so a link qualifier has to follow it:
    // "!BIN !PRO" ends with link 2, "!PRO !BIN" with link 1.
    r.word(ResponseWord::kDistribution) = is("BIN") ? kBinomial : is("POI") ? kPoisson : kGammaDist;
    r.word(ResponseWord::kLink) = 1;
  } else if (is("INV") || is("REC") || is("COM")) {
    r.word(ResponseWord::kLink) = number(3);
  } else if (is("LOG")) {
    r.word(ResponseWord::kLink) = 1;
  } else if (is("SQR") || is("PRO")) {
    r.word(ResponseWord::kLink) = 2;
  } else if (is("MAR") || is("EM")) {
    r.word(ResponseWord::kMarginal) = 1;
  } else {
    QUEUEMESSAGE(job, "Unrecognised response qualifier " + SLICE(line, col, col + 11) + " ...", kError);
  }
  col = firstBlankFrom(line, pos);
}

// Binomial responses are not refused here. The test reads NTRAITS, so it must run after the count
// has been updated for a new response.
bool nonNormalMultivariate(const MODELSTATE& m, const RESPONSEREC& r) {
  return m.NTRAITS >= 2 && (r.word(ResponseWord::kDistribution) == kPoisson ||
                            r.word(ResponseWord::kDistribution) == kGammaDist);
}

bool responseKind(std::int32_t kind) {
  return kind != datainput::kIntFactor && kind != datainput::kAlphaFactor &&
         kind != datainput::kPedFactor && kind != datainput::kVarianceFunction;
}

// The response part; returns the column after "~" (0 when the job failed).
int parseResponses(Job& job) {
  // The response part may run over several lines, and each pass of the outer loop scans one of
  // them until "~" is found. Since columns start at 1, a successful return is at least 2 and
  // cannot be confused with the failure value 0.
  MODELSTATE& m = job.model;
  for (;;) {
    m.SUBTERM = SUBTERMSTATE{};
    std::string& line = JOBLINE(job);
    for (int col = 1; col < JOBLINELEN(job); ++col) {
      const char c = AT(line, col);
      if (c == ' ') continue;
      if (c == '~') return col + 1;
      if (c == '+' || c == ',') {
        PUT(line, col, ' ');
        continue;
      }
      if (c == '!') {
        RESPONSEQUAL(job, col);
        // This catches a qualifier that follows the second response, as in "y1 y2 !POI". In "y1
        // !POI y2" there is only one trait at this point, so the check after the push catches that
        // order.
        if (!m.RESPONSES.empty() && nonNormalMultivariate(m, m.RESPONSES.back()))
          QUEUEMESSAGE(job, kBivariate, kAbort);
        if (job.JOBSTATUS > 0) return 0;
        continue;
      }
      std::int32_t var = 0;
      if (c >= '0' && c <= '9') {
        float value = 0;
        std::int32_t pos = col;
        var = NEXTNUMBERAT(job, pos, value, 1, 0);
        // A response given by number must be an existing variable with exactly one level, which
        // keeps out factors with several classes.
        if (var < 1 || var > NVARS(job) || VLEVELS(job, var) != 1) var = 0;
        col = pos;
      } else {
        PARSETERM(job, col, var, kResponseMode, 1);
        // A response is a value of each record: a factor or a variance function written
        // before the "~" (a misplaced term) is not one.
        if (var > 0 && !responseKind(VKIND(job, var))) var = 0;
      }
      // When PARSETERM has already failed the job, its message stands alone and this one is not
      // added.
      if (var == 0 && job.JOBSTATUS <= 0)
        QUEUEMESSAGE(job, std::string(kNotRecognised) + SLICE(line, 1, col), kAbort);
      if (job.JOBSTATUS > 0) return 0;
      if (static_cast<int>(m.RESPONSES.size()) >= kMaxResponses) {
        QUEUEMESSAGE(job, "Limit of 20 responses exceeded in the model line", kAbort);
        return 0;
      }
      RESPONSEREC r{};
      r.word(ResponseWord::kVariable) = var;
      m.RESPONSES.push_back(r);
      // NTRAITS follows the size of RESPONSES from here on. A value above 0 is also how PARSEMODEL
      // and PARSERESIDUAL know that a model line has been read.
      m.NTRAITS = static_cast<std::int32_t>(m.RESPONSES.size());
      if (nonNormalMultivariate(m, m.RESPONSES.front())) QUEUEMESSAGE(job, kBivariate, kAbort);
    }
    // No "~" on this line, so the responses go on to the next one. A negative status from the
    // reader means the file has ended, which is an error before the "~".
    NEXTLINE(job);
    if (job.JOBSTATUS != 0) {
      if (job.JOBSTATUS < 0) QUEUEMESSAGE(job, kPrematureEnd, kAbort);
      return 0;
    }
  }
}

// Continuation lines: link( and str( term lists read as bracket groups. False after an Abort.
bool rewriteGroups(Job& job) {
  // Each pass turns one group into the brackets parseTerms understands: "str(fac(a) b)" becomes "
  // [  fac(a) b ] ". Blanking the keyword means the next search cannot find it again, so the loop
  // ends when no group is left.
  std::string& line = JOBLINE(job);
  std::int32_t& len = JOBLINELEN(job);
  for (;;) {
    std::size_t k = line.find("link(");
    std::size_t width = 5;
    if (k == std::string::npos) {
      k = line.find("str(");
      width = 4;
    }
    if (k == std::string::npos) return true;
    line.replace(k, width, std::string(width, ' '));
    line[k + 1] = '[';
    int depth = 0;
    std::size_t q = k + width;
    // Depth starts at 0 after the group's own "(", so inner pairs cancel out and the first ")"
    // that takes it to -1 closes the group. In "str(fac(a) b)" the ")" after a only returns it to
    // 0.
    for (; q < line.size(); ++q) {
      if (line[q] == '(') ++depth;
      if (line[q] == ')' && --depth == -1) break;
    }
    if (q >= line.size() || static_cast<int>(q) >= len) {
      QUEUEMESSAGE(job, "Closing ) for str(...) not found on line. " + line.substr(0, 30), kAbort);
      return false;
    }
    // The blanks set the bracket apart from the text on both sides. The replacement lengthens the
    // line, so it is cut or padded back to the fixed width and the used length is raised, within
    // that width.
    line.replace(q, 1, " ] ");
    line.resize(kLineWidth, ' ');
    len = std::min(len + 3, kLineWidth);
  }
}

// Checks an and() term against the term before it.
void checkAndTerm(Job& job, std::int32_t v) {
  // storeTerm has already pushed the and() term, so the term it adds to is the last but one, and
  // fewer than two terms means it came first.
  MODELSTATE& m = job.model;
  const std::string name = VNAME(job, v);
  if (m.MODELTERMS.size() < 2) {
    QUEUEMESSAGE(job, name + " may not appear first in the model.", kAbort);
    return;
  }
  const std::int32_t prev = std::abs(m.MODELTERMS[m.MODELTERMS.size() - 2].word(TermWord::kVariable));
  const std::int32_t np = VLEVELS(job, prev), na = VLEVELS(job, v);
  const std::string prevName = VNAME(job, prev);
  auto note = [&] {
    jobcontrol::CHANNEL(job, kKsr) << " Note: " << prevName << " has " << np << " levels; " << name << " has "
                                   << na << " levels\n";
  };
  if (np == na) return;
  // An and() term adds its entries to the equations of the term before it, so it cannot have more
  // levels than that term.
  if (np < na) {
    QUEUEMESSAGE(job, "Model error: " + prevName + " is smaller than " + name, kAbort);
    note();
    return;
  }
  // With 12 levels before an and() over a plain factor of 10, both the and() entry and the factor
  // are raised to 12. Other arguments are not resized, and the mismatch is an Abort.
  const std::int32_t arg = VWORD(job, v, VarWord::kColumn);
  if (arg >= 1 && VKIND(job, arg) <= kPedFactor) {
    note();
    QUEUEMESSAGE(job, "Model check: " + prevName + " is larger than " + name, kError);
    QUEUEMESSAGE(job, name + " adjusted up to match " + prevName, kError);
    VLEVELS(job, v) = np;
    VLEVELS(job, arg) = np;
  } else {
    QUEUEMESSAGE(job, "Model error: " + prevName + " is larger than " + name, kAbort);
  }
}

// A term written again keeps its first place; when that was in the other part of the model
// (fixed against random) the user asked for something the fit will not do, so say so.
void warnPartChange(Job& job, const TERMREC& stored, std::int32_t var) {
  // While the model line is read, the size word holds the random flag (0 fixed, 1 random);
  // FITTEDORDER later replaces it with the level count. An and() term is left out because
  // storeTerm gives it 0 in either part, so its flag does not tell where it was written.
  const std::int32_t storedFlag = stored.word(TermWord::kSize);
  if (stored.word(TermWord::kLink) == kLinkAnd || storedFlag == job.model.RANDOMFLAG) return;
  const std::string name = VNAME(job, var);
  const char* first = storedFlag == 0 ? "fixed" : "random";
  const char* again = storedFlag == 0 ? "random" : "fixed";
  QUEUEMESSAGE(job, name + " is already a " + first + " term; its " + again + " entry is ignored", jobcontrol::kWarning);
}

// Stores a term read from the model line (step 10 and 11 of the term part).
void storeTerm(Job& job, std::int32_t var, std::int32_t sign) {
  // A term written after "-" arrives with a negative sign and is not stored.
  MODELSTATE& m = job.model;
  if (sign <= 0 || var == 0) return;
  for (const TERMREC& t : m.MODELTERMS)
    if (t.word(TermWord::kVariable) == var) {
      warnPartChange(job, t, var);
      return;
    }
  if (static_cast<int>(m.MODELTERMS.size()) >= kMaxTerms) {
    QUEUEMESSAGE(job, "Limit of 250 MODEL terms exceeded", kAbort);
    return;
  }
  TERMREC t;
  t.word(TermWord::kVariable) = var;
  t.word(TermWord::kSize) = m.RANDOMFLAG;
  t.word(TermWord::kGroup) = m.CURGROUP;
  m.MODELTERMS.push_back(t);
  if (VNAMEBEGINS(job, var, "and(")) {
    // An and() term owns no equations, so it is flagged 0 even in the random part, and its link
    // marks it as an and() term.
    m.MODELTERMS.back().word(TermWord::kSize) = 0;
    m.MODELTERMS.back().word(TermWord::kLink) = kLinkAnd;
    checkAndTerm(job, var);
  }
  // Traced after checkAndTerm, so that the printed level count includes any adjustment.
  traceTerm(job, static_cast<int>(m.MODELTERMS.size()), var);
}

// The first positive count is kept. In "mu a !r b !f c" the !r finds two terms and sets NFIXED to
// 2, and the later !f leaves it there.
void openRandomPart(MODELSTATE& m, std::int32_t value) {
  if (m.NFIXED <= 0) m.NFIXED = value;
}

// The term part, from column `col` of the current line to the end of the model line.
void parseTerms(Job& job, int col) {
  MODELSTATE& m = job.model;
  m.NTRAITSMODEL = m.NTRAITS;
  // lastSign remembers the sign of the latest term, so that a number written after a removed term
  // is not given to the last stored one.
  std::int32_t sign = 1, lastSign = 1;
  // Set by "," or "+" and cleared by the next term, so at the end of a line it tells whether the
  // separator was left open and the model goes on.
  bool continued = false;
  for (;;) {
    std::string& line = JOBLINE(job);
    for (; col < JOBLINELEN(job); ++col) {
      const char c = AT(line, col);
      // Letters after "!" arrive upper-cased from the line reader; accept either case.
      const char next = static_cast<char>(std::toupper(static_cast<unsigned char>(AT(line, col + 1))));
      const auto nterms = static_cast<std::int32_t>(m.MODELTERMS.size());
      if (c == ' ') continue;
      if (c == '~') {
        QUEUEMESSAGE(job, "Ignore unexpected '~' character in " + SLICE(line, 1, col + 5), kError);
      } else if (c == '[' || (c == '!' && next == '[')) {
        m.CURGROUP = ++m.GROUPCOUNT;
        m.RANDOMFLAG = 1;
        openRandomPart(m, nterms);
        // Steps over the bracket as well; otherwise the next pass would read "[" again and open a
        // second group.
        if (c == '!') ++col;
      } else if (c == ']' || (c == '!' && next == ']')) {
        m.CURGROUP = m.GROUPCOUNT;
        if (c == '!') ++col;
      } else if (c == '!') {
        if (next == 'R' || next == 'F') {
          m.RANDOMFLAG = next == 'R' ? 1 : 0;
          openRandomPart(m, nterms);
        } else if (next == 'G') {
          // The constraint code is the letter's place in the list, from 1: "!GU" stores 3. Any
          // other letter stores 0.
          const auto k = std::string_view("PZUF").find(static_cast<char>(std::toupper(static_cast<unsigned char>(AT(line, col + 2)))));
          if (nterms >= 1)
            m.MODELTERMS.back().word(TermWord::kConstraint) =
                k == std::string_view::npos ? 0 : static_cast<std::int32_t>(k) + 1;
          // A term with a constraint belongs to the random part, so it is left out of the fixed
          // count: after the third term NFIXED becomes 2. Without terms the value is -1, which
          // still means not set.
          openRandomPart(m, nterms - 1);
        } else {
          std::cout << " Ignoring !" << SLICE(line, col + 1, col + 4) << '\n';
        }
        // Moves to the last character of the qualifier, so that its remaining letters are not read
        // as a term.
        col = firstBlankFrom(line, col) - 1;
      } else if (c == ',' || c == '+') {
        continued = true;
      } else if (c == '-') {
        sign = -1;
      } else if (static_cast<unsigned char>(c) <= '9') {
        // A number is the initial value of the term before it, so there must be one. The branch
        // also takes other characters that sort at or below '9' and were not handled above.
        if (nterms < 1) {
          QUEUEMESSAGE(job, " Unexpected character at beginning of model", kAbort);
          return;
        }
        std::int32_t pos = col - 1;
        float value = 0;
        NEXTNUMBERAT(job, pos, value, 1, 0);
        if (lastSign > 0) {
          TERMREC& t = m.MODELTERMS.back();
          t.setReal(TermWord::kInitial, value);
          // An initial value makes a fixed term random, and the terms after it too: in "mu a 0.5
          // b" both a and b are flagged random.
          if (t.word(TermWord::kSize) == 0) t.word(TermWord::kSize) = 1;
        }
        m.RANDOMFLAG = 1;
        col = std::max(pos, col);  // a character that is no number is passed over
      } else {
        std::int32_t var = 0;
        PARSETERM(job, col, var, kModelMode, sign);
        if (job.JOBSTATUS != 0) return;
        storeTerm(job, var, sign);
        if (job.JOBSTATUS > 0) return;
        // The loop steps forward after each term. Without moving back, a comma right behind the
        // name would be skipped, and a line ending in "a," would look finished.
        if (col >= 2 && AT(line, col) == ',') --col;
        lastSign = sign;
        sign = 1;
        continued = false;
      }
    }
    // The next line is read even when the model is complete, so on return the current line is
    // already the one after the model. The end of the file is an error only if a separator was
    // left open, hence the order of the two tests.
    NEXTLINE(job);
    if (!continued) return;
    if (job.JOBSTATUS != 0) {
      if (job.JOBSTATUS < 0) QUEUEMESSAGE(job, kPrematureEnd, kAbort);
      return;
    }
    if (!rewriteGroups(job)) return;
    col = 1;
    lastSign = 1;
    continued = false;
  }
}

// Per-record GLM and weight arrays of the responses that need them.
void reserveGlmArrays(Job& job) {
  // Normal responses count only when they carry a weight, but a single non-normal one makes every
  // trait count.
  MODELSTATE& m = job.model;
  m.GLMTRAITS = 0;
  bool nonNormal = false;
  for (std::size_t k = 0; k < m.RESPONSES.size() && k < kMaxResponses; ++k) {
    if (m.RESPONSES[k].word(ResponseWord::kWeight) > 0) ++m.GLMTRAITS;
    if (m.RESPONSES[k].word(ResponseWord::kDistribution) != kNormal) nonNormal = true;
  }
  if (nonNormal) m.GLMTRAITS = m.NTRAITS;
  // The start is noted before the space is taken, so that it points at the block reserved below.
  m.GLMWORKPTR = job.work.RWUSED;
  m.MARGINALFLAG = m.RESPONSES.empty() ? 0 : m.RESPONSES[0].word(ResponseWord::kMarginal);
  // The block has one value per record for each trait, plus one more set when the first response
  // is marginal: 2 traits, marginal, 500 records take 1500. The cast keeps the product in 64 bits.
  if (m.GLMTRAITS > 0)
    jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(m.NTRAITS + m.MARGINALFLAG) * NRECORDS(job));
}

// mv written among the random terms is fitted as written, which is seldom what is meant: the
// equations of the missing cells get a variance parameter of their own, and the cells count
// as records. The Warning goes to the results and to the screen.
void warnRandomMv(Job& job) {
  static constexpr std::string_view kLines[] = {
      "The mv term is random: its missing cells take a variance parameter of their own",
      "and count as records; write mv among the fixed terms (before !r) instead"};
  for (const TERMREC& t : job.model.MODELTERMS) {
    // A size word above 0 means random only until FITTEDORDER stores level counts there, so this
    // check belongs directly after parsing.
    if (MVVARIABLE(job) <= 0 || t.word(TermWord::kVariable) != MVVARIABLE(job) || t.word(TermWord::kSize) <= 0)
      continue;
    QUEUEMESSAGE(job, kLines[0], jobcontrol::kWarning);
    QUEUEMESSAGE(job, kLines[1], jobcontrol::kWarning);
    std::cout << " Warning: " << kLines[0] << '\n' << std::string(9, ' ') << kLines[1] << std::endl;
    return;
  }
}

}  // namespace

// Reads the responses up to "~", then the terms, and reserves the GLM arrays last because their
// size depends on the final trait count and qualifiers. A second model line is refused while
// NTRAITS is still above 0.
void PARSEMODEL(Job& job) {
  MODELSTATE& m = job.model;
  if (m.NTRAITS > 0) {
    QUEUEMESSAGE(job, "Unexpected second model line. Fix and rerun.", kAbort);
    QUEUEMESSAGE(job, JOBLINE(job), kAbort);
    if (job.line.PARTSELECTED > 1)
      jobcontrol::CHANNEL(job, kKsr) << " Error parsing PART " << job.line.PARTSELECTED << '\n';
    return;
  }
  m.GROUPCOUNT = m.CURGROUP = m.RANDOMFLAG = m.SCALEFIXED = 0;
  // The responses of an earlier cycle's model line are not this one's.
  m.RESPONSES.clear();
  MVVARIABLE(job) = 0;
  // -1 means that no random part has been opened; if it is still negative, FITTEDORDER starts by
  // taking all terms as fixed.
  m.NFIXED = -1;
  const int col = parseResponses(job);
  if (col == 0) return;
  parseTerms(job, col);
  // A negative status passes: it only says that the file ended after a complete model line.
  if (job.JOBSTATUS > 0) return;
  warnRandomMv(job);
  reserveGlmArrays(job);
}

// Scans like parseTerms, but it has no fixed and random parts, keeps terms with a minus sign and
// does not look for repeated terms. It needs the model line first and accepts one statement.
void PARSERESIDUAL(Job& job) {
  MODELSTATE& m = job.model;
  if (m.NTRAITS == 0) {
    QUEUEMESSAGE(job, "Move the RESIDUAL statement to below the model line.", kAbort);
    return;
  }
  if (!m.RESIDTERMS.empty()) {
    QUEUEMESSAGE(job, "Residual Structure has already been defined", kAbort);
    return;
  }
  m.SUBTERM = SUBTERMSTATE{};
  // Starts at the first blank, which skips the keyword of the statement.
  int col = firstBlankFrom(JOBLINE(job), 1);
  std::int32_t sign = 1;
  for (;;) {
    std::string& line = JOBLINE(job);
    bool nextLine = false;
    for (; col < JOBLINELEN(job); ++col) {
      const char c = AT(line, col);
      if (c == ' ') continue;
      if (c == ',' || c == '+') {
        // A separator continues the statement only when nothing but blanks follows it on the line;
        // elsewhere it just separates terms.
        if (TRIMLEN(line) <= col) {
          nextLine = true;
          break;
        }
      } else if (c == '-') {
        sign = -1;
      } else if (c == '!') {
        // Qualifiers after the terms are read as on a line of their own (and blanked), so
        // that the scan moves past them.
        jobcontrol::PARSEQUALIFIERS(job);
        if (job.JOBSTATUS > 0) return;
      } else if (static_cast<unsigned char>(c) <= '9') {
        if (m.RESIDTERMS.empty()) {
          QUEUEMESSAGE(job, " Error unexpected character at beginning of model", kAbort);
          return;
        }
        std::int32_t pos = col - 1;
        float value = 0;
        NEXTNUMBERAT(job, pos, value, 1, 0);
        // A minus before the number is applied to the value, so "-0.3" is stored as -0.3.
        m.RESIDTERMS.back().setReal(TermWord::kInitial, static_cast<float>(sign) * value);
        m.RESIDTERMS.back().word(TermWord::kSize) = 1;
        col = std::max(pos, col);  // a character that is no number is passed over
      } else {
        std::int32_t var = 0;
        PARSETERM(job, col, var, kResidualMode, sign);
        if (job.JOBSTATUS > 0) return;
        if (var != 0) {
          if (static_cast<int>(m.RESIDTERMS.size()) >= kMaxTerms) {
            QUEUEMESSAGE(job, "Limit of 250 RESIDUAL terms exceeded", kAbort);
            return;
          }
          TERMREC t;
          // A minus is kept in the variable number itself, so readers must take the absolute value
          // before a table lookup, as traceTerm does.
          t.word(TermWord::kVariable) = var * sign;
          t.word(TermWord::kSize) = VLEVELS(job, var);
          m.RESIDTERMS.push_back(t);
          traceTerm(job, static_cast<int>(m.RESIDTERMS.size()), var * sign);
        }
        sign = 1;
      }
    }
    // Unlike parseTerms, this returns without reading ahead, so the current line is still the last
    // one of the statement.
    if (!nextLine) return;
    NEXTLINE(job);
    if (job.JOBSTATUS != 0) return;
    col = 1;
  }
}

}  // namespace korvane::model
