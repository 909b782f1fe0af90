// The PREDICT statement: the classify list with optional value lists, and the qualifiers
// that say how the other terms enter the predictions and what extra output is wanted. The
// statement is recorded in the statement table; nothing is computed here.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/tokenizers.h"
#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "predict/internal.h"
#include "predict/predict.h"

namespace korvane::predict {

using jobcontrol::CHANNEL;
using jobcontrol::kError;
using jobcontrol::kWarning;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr int kLineWidth = jobcontrol::kJobLineWidth;

std::string trimmed(std::string_view s) { return std::string(jobcontrol::trimRight(s)); }

// Row 0: every variable that a model term is built from, keyed by its data column.
void addFactor(Job& job, std::int32_t v, bool random, bool andTerm) {
  // Entries are keyed by data column, so variables that share a column share one entry, and
  // kVariable and kLevels then describe the one met last. A factor in both a fixed and a random
  // term gets both kFixedVar and kRandomVar; a random and() term sets neither.
  PREDSTATE& p = job.pred;
  const std::int32_t column = model::VWORD(job, v, datainput::VarWord::kColumn);
  std::int32_t j = 1;
  while (j <= p.NPFAC() && p.slotWord(0, j, kColumn) != column) ++j;
  if (j > p.NPFAC()) {
    // A full table drops the factor without a message. PARSEPREDICT needs at least two rows of
    // NPFAC entries, so a model with more than 50 factors already has its first statement refused.
    if (p.NPFAC() >= kPredSlots) return;
    j = ++p.NPFAC();
    p.slot(0, j) = PREDSLOT{};
    p.slotWord(0, j, kColumn) = column;
  }
  p.slotWord(0, j, kVariable) = v;
  p.slotWord(0, j, kLevels) = model::VLEVELS(job, v);
  if (!random) p.slotWord(0, j, kFixedVar) = v;
  else if (!andTerm) p.slotWord(0, j, kRandomVar) = v;
}

// Recursion takes a term apart down to the variables that hold data. `random` is only ever raised
// here, and the caller applies it after the whole term is walked, so a variance function in one
// half of an interaction makes the bases of both halves random.
void baseVariables(Job& job, std::int32_t v, bool& random, std::vector<std::int32_t>& out) {
  if (v <= 0) return;
  const std::int32_t kind = model::VKIND(job, v);
  if (kind == datainput::kInteraction) {
    baseVariables(job, model::VWORD(job, v, datainput::VarWord::kColumn), random, out);
    baseVariables(job, model::VWORD(job, v, datainput::VarWord::kTable), random, out);
  } else if (kind == datainput::kVarianceFunction) {
    random = true;
    baseVariables(job, model::VWORD(job, v, datainput::VarWord::kTable), random, out);
  } else if (kind == datainput::kDesignFunction && model::VWORD(job, v, datainput::VarWord::kTable) > 0) {
    baseVariables(job, model::VWORD(job, v, datainput::VarWord::kTable), random, out);
  } else {
    out.push_back(v);
  }
}

void buildFactorTable(Job& job, bool fittedOrder) {
  auto& terms = job.model.MODELTERMS;
  bool previousRandom = false;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::int32_t v = std::abs(terms[i].word(model::TermWord::kVariable));
    const bool andTerm = model::VNAMEBEGINS(job, v, "and(");
    // An and() term takes the flag of the term before it. Because that flag is stored again for
    // the next pass, a run of and() terms all follow the last ordinary term.
    bool random = andTerm ? previousRandom : TERMISRANDOM(job, static_cast<std::int32_t>(i), fittedOrder);
    previousRandom = random;
    std::vector<std::int32_t> bases;
    baseVariables(job, andTerm ? model::VWORD(job, v, datainput::VarWord::kColumn) : v, random, bases);
    for (std::int32_t b : bases) {
      // Built-in terms other than Trait hold no level a statement could classify.
      if (model::VKIND(job, b) == datainput::kBuiltin && model::VNAME(job, b) != "Trait") continue;
      addFactor(job, b, random, andTerm);
    }
  }
}

// The parse of one statement; `fail` is set with the field at which it failed.
struct Parser {
  Parser(Job& j, std::int32_t statement) : job(j), p(j.pred), k(statement) {}

  Job& job;
  PREDSTATE& p;
  std::int32_t k;
  int pos = 1;
  std::string field;
  std::int32_t lastClassify = 0;  // factor named last in the classify list
  bool failed = false;

  std::int32_t& word(std::int32_t j, SlotWord w) { return p.slotWord(k, j, w); }

  // Reads the next field at the 1-based column `pos`. List readers stop with the following
  // qualifier already in `field`, and run() must then not call this again or that qualifier would
  // be lost.
  void next() { jobcontrol::NEXTFIELD(job, job.line.JOBLINE, pos, field, ',', 0, kLineWidth); }

  void fail() { failed = true; }

  // Finds a factor through its data column, so a variable matches even when the model named
  // another variable on the same column. Entries count from 1, which leaves 0 for not found.
  std::int32_t factorOf(std::int32_t v) {
    const std::int32_t column = model::VWORD(job, v, datainput::VarWord::kColumn);
    for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
      if (p.slotWord(0, j, kColumn) == column) return j;
    return 0;
  }
  // Prefers the exact variable and falls back to the column, since kVariable keeps just the last
  // variable met for each column.
  std::int32_t factorByVariable(std::int32_t v) {
    for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
      if (p.slotWord(0, j, kVariable) == v) return j;
    return factorOf(v);
  }

  // A value list read into RWORK from the start of the current field; 0 on failure.
  std::int64_t valueList(std::int32_t& count) {
    // The first number was already consumed as a field, so the position goes back over it and the
    // list is read whole.
    pos -= static_cast<int>(field.size());
    std::vector<double> values;
    count = jobcontrol::READVALUELIST(job, pos, values, kMaxValues);
    ++pos;
    if (count == 0) return 0;
    const std::int64_t at = jobcontrol::TAKERWORK(job, count);
    if (at == 0) return 0;
    std::copy(values.begin(), values.end(), job.work.RPTR(at));
    return at;
  }

  // A field is tried as a variable name first and as a value list second. Values belong to the
  // factor recorded before them, so a statement that starts with numbers fails.
  void classify() {
    const std::int32_t v = datainput::FINDVARIABLE(job, field);
    if (v > 0) {
      const std::int32_t j = factorOf(v);
      if (j == 0) return fail();
      const auto named = positions();
      // A repeated factor must not take a second classify position; it costs a warning and the
      // statement goes on.
      if (std::find(named.begin(), named.end(), j) != named.end()) {
        QUEUEMESSAGE(job, field + " already present in PREDICT CLASSIFY list", kWarning);
        return;
      }
      word(j, kColumn) = std::max(p.slotWord(0, j, kColumn), 0);
      std::int32_t& n = p.stmt(k, kNClassify);
      ++n;
      // Row k uses this word by classify position, not by factor. If the second factor named is
      // entry 5, the kPosition word of entry 2 becomes 5, while the settings of that factor stay
      // in entry 5.
      word(n, kPosition) = j;
      lastClassify = j;
      return;
    }
    // The digits, signs and the point all sort below ':'. The cast keeps bytes above 127 from
    // comparing as negative numbers where char is signed. Fields starting with '!' also sort below
    // it, but run() has sent those to qualifier().
    if (lastClassify > 0 && static_cast<unsigned char>(field[0]) < ':') {
      // One value list per factor: a non-zero position means values were already stored, and a
      // second list fails the statement.
      if (word(lastClassify, kValues) != 0) return fail();
      std::int32_t count = 0;
      const std::int64_t at = valueList(count);
      if (at == 0) return fail();
      word(lastClassify, kCount) = count;
      word(lastClassify, kValues) = static_cast<std::int32_t>(at);
      return;
    }
    fail();
  }

  std::vector<std::int32_t> positions() {
    std::vector<std::int32_t> out;
    for (std::int32_t q = 1; q <= p.stmt(k, kNClassify); ++q) out.push_back(word(q, kPosition));
    return out;
  }

  // A name of a !PARALLEL, !PRESENT, !ASSOCIATE or averaging list: its factor entry, or 0
  // with the statement failed and the error line written.
  std::int32_t listFactor(const std::string& what) {
    const std::int32_t v = datainput::FINDVARIABLE(job, field);
    if (v <= 0) {
      CHANNEL(job, job.LISTUNIT) << " Error in PREDICT ... " << what << field << " not recognised as a variable.\n";
      fail();
      return 0;
    }
    const std::int32_t j = factorByVariable(v);
    if (j == 0) {
      CHANNEL(job, job.LISTUNIT) << " Error in PREDICT ... " << what << field
                                 << " not recognised as a variable in the model.\n";
      fail();
    }
    return j;
  }

  void termUse(bool ignore) {
    // The first !IGNORE or !ONLYUSE of a statement sets the default for all terms; later ones
    // amend the same list. With terms 3, 5 and 9, !IGNORE naming 5 gives 3, -5, 9, and !ONLYUSE
    // naming 5 gives -3, 5, -9.
    if (p.stmt(k, kTermUse) == 0) {
      std::vector<std::int32_t> list;
      for (const auto& t : job.model.MODELTERMS) {
        const std::int32_t v = std::abs(t.word(model::TermWord::kVariable));
        list.push_back(ignore ? v : -v);
      }
      p.TERMUSE.push_back(std::move(list));
      // The size after the push is the index plus one, so 0 can mean that the statement has no
      // list.
      p.stmt(k, kTermUse) = static_cast<std::int32_t>(p.TERMUSE.size());
    }
    // The reference is taken after the push, which may move the lists in memory.
    auto& list = p.TERMUSE[p.stmt(k, kTermUse) - 1];
    for (next(); !field.empty() && field[0] != '!'; next()) {
      const std::int32_t v = datainput::FINDVARIABLE(job, field);
      auto it = std::find_if(list.begin(), list.end(), [&](std::int32_t e) { return v > 0 && std::abs(e) == v; });
      if (it == list.end()) {
        CHANNEL(job, job.LISTUNIT) << " Error in PREDICT ... !IGNORE/!ONLYUSE ...: " << field
                                   << " not recognised as a model term.\n";
        return fail();
      }
      *it = ignore ? -v : v;
    }
  }

  void parallel() {
    bool named = false;
    for (next(); !field.empty() && field[0] != '!'; next()) {
      const std::int32_t j = listFactor("!PARALLEL: ");
      if (j == 0) return;
      word(j, kListMark) = 1;
      named = true;
    }
    // Without names the qualifier covers the classify factors read so far; factors named after it
    // are not marked.
    if (!named)
      for (std::int32_t j : positions()) word(j, kListMark) = 1;
  }

  void list(bool present) {
    auto& L = p.lists;
    // Sets are numbered through the whole job, both kinds in one sequence. After two earlier lists
    // the next is 3, and with 12 factors its link is -15 for !PRESENT and 15 for !ASSOCIATE. The
    // counters rise before any name is read; PARSEPREDICT puts them back if the statement fails.
    const std::int32_t number = L.NASSOC + L.NPRESENT + 1;
    (present ? L.NPRESENT : L.NASSOC) += 1;
    next();
    if (field.empty() || field[0] == '!') {
      CHANNEL(job, kKsr) << " Error: Expected factor name list after PREDICT !PRESENT or !ASSOC\n";
      return fail();
    }
    for (; !field.empty() && field[0] != '!'; next()) {
      const std::int32_t j = listFactor("!PRESENT: ");
      if (j == 0) return;
      // The mark is in this statement's row, so the same factor may be in a set of another
      // statement. Naming it twice in one list is a conflict too.
      if (word(j, kListMark) != 0) {
        QUEUEMESSAGE(job, "Conflicting PREDICT qualifiers. ", kError);
        CHANNEL(job, kKsr) << model::VNAME(job, p.slotWord(0, j, kVariable))
                         << " is already declared in a PREDICT ... !PRESENT, !ASSOCIATE or !PARALLEL qualifier\n";
        return fail();
      }
      word(j, kListMark) = number;
      word(j, kListLink) = present ? -(p.NPFAC() + number) : p.NPFAC() + number;
    }
  }

  void average() {
    next();
    if (field.empty()) return;
    const std::int32_t j = listFactor("!AVERAGE ");
    if (j == 0) return;
    // One stands for averaging without given weights; a weight list replaces it by the number of
    // weights.
    word(j, kAverage) = 1;
    // Weights may follow, after a comma that ends the line on the next line.
    int q = pos;
    while (q <= kLineWidth && job.line.at(q) == ' ') ++q;
    if (job.line.at(q) == ',' && jobcontrol::trimRight(job.line.JOBLINE).size() == static_cast<std::size_t>(q)) {
      jobcontrol::NEXTJOBLINE(job, kCommandFile);
      // The comma promised more input, so here an end of input fails the statement as well, unlike
      // the continuation in run().
      if (job.JOBSTATUS != 0) return fail();
      pos = q = 1;
      while (q <= kLineWidth && job.line.at(q) == ' ') ++q;
    }
    if (q > kLineWidth || job.line.at(q) == '!' || jobcontrol::trimRight(job.line.JOBLINE).size() < static_cast<std::size_t>(q))
      return;
    const char c = job.line.at(q);
    // Text that does not start like a number is no weight list. `pos` has not moved past it, so
    // run() reads it as the next field.
    if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return;
    pos = q;
    std::vector<double> values;
    const std::int32_t count = jobcontrol::READVALUELIST(job, pos, values, kMaxValues);
    ++pos;
    if (count == 0) return fail();
    const std::int64_t at = jobcontrol::TAKERWORK(job, count);
    if (at == 0) return fail();
    std::copy(values.begin(), values.end(), job.work.RPTR(at));
    word(j, kAverage) = count;
    word(j, kWeights) = static_cast<std::int32_t>(at);
  }

  void contrasts() {
    std::vector<double> values;
    const std::int32_t count = jobcontrol::READVALUELIST(job, pos, values, kMaxValues);
    ++pos;
    if (count == 0) return fail();
    const std::int64_t at = jobcontrol::TAKERWORK(job, count + 1);
    if (at == 0) return fail();
    // The coefficient count goes in front of the coefficients, hence the extra element taken:
    // three coefficients occupy four elements, 3 first. WRITECONTRASTS takes a list laid out this
    // way.
    job.work.R(at) = count;
    std::copy(values.begin(), values.end(), job.work.RPTR(at + 1));
    p.stmt(k, kContrasts) = static_cast<std::int32_t>(at);
    p.stmt(k, kOptions) |= kOptContrast;
  }

  // One qualifier; the fields that belong to it are consumed. Returns true when the field
  // after it has already been read (a list ends at the next qualifier).
  bool qualifier() {
    // Four characters decide, so longer spellings such as !PRES and !PRESENT are the same
    // qualifier, and !WT matches as a whole field.
    const std::string q = field.substr(0, 4);
    auto option = [&](std::int32_t bit) { p.stmt(k, kOptions) |= bit; };
    if (q == "!CON") contrasts();
    else if (q == "!VPV") option(kOptVpv);
    else if (q == "!TDI") option(kOptTdiff);
    else if (q == "!TWO") option(kOptTwoStage);
    else if (q == "!SED") option(kOptSed);
    else if (q == "!MAR") option(kOptMarginal);
    else if (q == "!PRI" || q == "!ALI" || q == "!DEB") p.stmt(k, kPrintAll) = 1;
    else if (q == "!EXC" || q == "!USE")
      QUEUEMESSAGE(job, "PREDICT qualifier " + field + " not implemented in Korvane.", kWarning);
    else if (q == "!PLO")
      QUEUEMESSAGE(job, "PREDICT qualifier " + field + " not yet implemented in Korvane.", kWarning);
    else if (q == "!FIX" || q == "!INR" || q == "!EXR")
      QUEUEMESSAGE(job, "Undocumented PREDICT qualifier " + field + " not implemented in Korvane.", kWarning);
    else if (q == "!IGN" || q == "!ONL") return termUse(q == "!IGN"), true;
    else if (q == "!PAR") return parallel(), true;
    else if (q == "!PRE" || q == "!ASS") return list(q == "!PRE"), true;
    else if (q == "!AVE" || q == "!AAV" || q == "!WEI" || q == "!WT") average();
    else {
      QUEUEMESSAGE(job, "Ignoring unrecognised PREDICT qualifier " + field, kError);
      // An unrecognised qualifier does not fail the statement. Its columns are blanked in JOBLINE:
      // with `pos` at 20 and a field of six characters, columns 14 to 19. TEXT keeps the full line
      // because it was copied before parsing.
      const int start = pos - static_cast<int>(field.size());
      for (int c = std::max(start, 1); c < pos && c <= kLineWidth; ++c) job.line.JOBLINE[c - 1] = ' ';
    }
    return false;
  }

  void run() {
    // Skips the keyword: in "PREDICT A" the blank has index 7, so `pos` becomes column 8. A line
    // without a blank gives 0 and is sent to the last column.
    pos = static_cast<int>(job.line.JOBLINE.find(' ')) + 1;
    if (pos < 1) pos = kLineWidth;
    next();
    while (!failed) {
      if (field.empty()) return;
      if (field == "," && pos == 1) {  // a line ending in a comma continues the statement
        jobcontrol::NEXTJOBLINE(job, kCommandFile);
        // Stops without setting `failed`; PARSEPREDICT then decides by the sign of JOBSTATUS.
        if (job.JOBSTATUS != 0) return;
        pos = 1;
        next();
        continue;
      }
      bool haveNext = false;
      if (field[0] == '^') QUEUEMESSAGE(job, "PREDICT qualifier " + field + " not yet implemented in Korvane.", kWarning);
      else if (field[0] == '!') haveNext = qualifier();
      else classify();
      // Fields are read here unless a list qualifier has already read one ahead. After a failure
      // `field` is left alone because it is quoted in the error message.
      if (!haveNext && !failed) next();
    }
  }
};

}  // namespace

bool TERMISRANDOM(Job& job, std::int32_t i, bool fittedOrder) {
  const auto& m = job.model;
  // Before the fitted order the term's size word is its random flag; afterwards the fixed
  // terms are the first NFIXED.
  if (!fittedOrder) return m.MODELTERMS[i].word(model::TermWord::kSize) != 0;
  // With NFIXED at 5, terms 0 to 4 are fixed and those from 5 on are random. A negative NFIXED
  // makes none random.
  return m.NFIXED >= 0 && i >= m.NFIXED;
}

void RESETPREDICT(Job& job) {
  PREDSTATE& p = job.pred;
  // A zero factor count makes the next PARSEPREDICT rebuild the factor table from the current
  // model and clear the set lists. Old slot rows may stay, since each statement resets its own
  // row.
  p.NPFAC() = 0;
  p.NPREDICT() = 0;
  p.TERMUSE.clear();
  p.work = PREDWORK{};
  p.VPREDSET = 0;
}

// Parses in a fixed order: factor table, room check, clean row, then the parser, with a roll-back
// if it fails. `fittedOrder` matters just when the table is built, because later statements reuse
// the table.
void PARSEPREDICT(Job& job, bool fittedOrder) {
  PREDSTATE& p = job.pred;
  const std::string line = trimmed(job.line.JOBLINE);
  if (job.model.MODELTERMS.empty()) {
    QUEUEMESSAGE(job, "PREDICT statements must be placed AFTER the model", kError);
    return;
  }
  if (p.NPFAC() == 0) {
    buildFactorTable(job, fittedOrder);
    p.NPREDICT() = 0;
    p.lists = PREDLISTS{};
  }
  // Rows 0 to k must fit, which is NPREDICT + 2 rows counting the new one. With 12 factors seven
  // statements fit, as 8 rows take 96 of the 100 entries; an eighth would need 108.
  if (p.NPREDICT() >= kMaxPredict || (p.NPREDICT() + 2) * p.NPFAC() > kPredSlots) {
    QUEUEMESSAGE(job, "The limit to the number of PREDICT statements has been reached.", kWarning);
    QUEUEMESSAGE(job, "Ignoring: " + line, kWarning);
    return;
  }
  const std::int32_t k = ++p.NPREDICT();
  p.PREDTAB[k] = {};
  // A discarded statement leaves its settings in the row it used, and the next statement takes the
  // same row, so it is cleared first.
  for (std::int32_t j = 1; j <= p.NPFAC(); ++j) p.slot(k, j) = PREDSLOT{};
  p.TEXT[k] = line;
  // What a discarded statement took is given back.
  const std::int64_t rwused = job.work.RWUSED, iwused = job.work.IWUSED;
  const std::size_t termUses = p.TERMUSE.size();
  const PREDLISTS lists = p.lists;

  Parser parser(job, k);
  parser.run();
  // A negative JOBSTATUS keeps what was parsed; a positive one discards the statement even when
  // the parser itself did not fail.
  if (!parser.failed && job.JOBSTATUS <= 0) return;
  // Undoes everything the statement took: its number, both workspaces, the term-use list and the
  // set counters. The factor table stays, as it describes the model and not the statement.
  --p.NPREDICT();
  job.work.RWUSED = rwused;
  job.work.IWUSED = iwused;
  p.TERMUSE.resize(termUses);
  p.lists = lists;
  QUEUEMESSAGE(job, "Failed to parse " + line, kError);
  if (!parser.field.empty()) QUEUEMESSAGE(job, "at token  " + parser.field, kError);
}

void PARSETPREDICT(Job& job) {
  if (job.model.NTRAITS == 0)
    QUEUEMESSAGE(job, "Move the TPREDICT statement to below the model line.", jobcontrol::kAbort);
  CHANNEL(job, kKsr) << "Note: TPREDICT not yet implemented\n" << trimmed(job.line.JOBLINE) << '\n';
}

}  // namespace korvane::predict
