// The pedigree-file line and the pedigree file: identifiers and parents into the identifier
// store, the genetic-group and self-parentage rules, then the birth-order sort, the inverse
// numerator relationship matrix in the workspace (entry 1 of the relationship-matrix table)
// and, on request, its files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "datainput/convert.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/timer.h"
#include "jobcontrol/tokenizers.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;
using jobcontrol::trimRight;

namespace {

constexpr std::int32_t kBytesPerRecord = 16;  // first guess of the store's size from the file
constexpr std::int32_t kExtraRecords = 100;
constexpr std::int32_t kDefaultSaveSG = 4, kDefaultSaveSA = 3;
constexpr std::int32_t kSexUnknown = 0, kMale = 1, kFemale = 2;
constexpr std::size_t kUnknownQualifierText = 11;
constexpr std::int32_t kMovesTraced = 50;  // identifiers below this index get the E24_666 trace

// The file name: quoted (quotes removed) or up to the first blank.
std::string takeFileName(std::string_view line) {
  // An empty or all-blank line gives an empty name, which READPEDIGREE reports as a missing file.
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const char q = line[first];
  if (q == '"' || q == '\'') {
    // The closing quote must be the same character as the opening one, so a name in double quotes
    // may hold blanks and apostrophes. With no closing quote the rest of the line is taken.
    const std::size_t close = line.find(q, first + 1);
    return std::string(
        line.substr(first + 1, close == std::string_view::npos ? std::string_view::npos : close - first - 1));
  }
  const std::size_t end = line.find(' ', first);
  return std::string(line.substr(first, end == std::string_view::npos ? std::string_view::npos : end - first));
}

// The character at `at` is blanked whatever it is, which removes the '!' itself; after that the
// loop stops at the next blank or '!', so "!CSV!SKIP" loses just "!CSV". PEDLINEQUALIFIERS finds
// its next qualifier by searching for '!', and one left standing would be found again without end.
void blankWord(std::string& line, std::size_t at) {
  for (std::size_t k = at; k < line.size() && (k == at || (line[k] != ' ' && line[k] != '!')); ++k) line[k] = ' ';
}

// Reads the number after the qualifier at `at` (0-based), blanking both.
std::int32_t number(Job& job, std::size_t at, float& real, std::int32_t deflt) {
  int pos = static_cast<int>(at) + 1;
  return jobcontrol::NEXTNUMBER(job, pos, real, deflt, 1);
}

// The variable handed to NEXTNUMBER starts at the current setting, so that setting stays in force
// if no number is stored there. The integer result is not used.
float realSetting(Job& job, std::size_t at, float current) {
  float real = current;
  number(job, at, real, 0);
  return real;
}

// One qualifier at `at`; false when it is not known.
bool qualifier(Job& job, std::size_t at, PEDOPTIONS& o) {
  const std::string& line = job.line.JOBLINE;
  auto follows = [&](std::string_view text) { return line.compare(at + 1, text.size(), text) == 0; };
  float real = 0.0f;
  AINVPARAMS& p = o.inverse;
  // The first letter picks the case, and two letters are compared where several qualifiers share
  // it; the rest of the word is not examined. A '!' that ends the line reads the string's
  // terminating null and falls to the default.
  switch (line[at + 1]) {
    case 'S':
      if (follows("SG"))
        o.saveCode = number(job, at, real, kDefaultSaveSG);
      else if (follows("SA"))
        o.saveCode = number(job, at, real, kDefaultSaveSA);
      else if (follows("SK"))
        o.skip = number(job, at, real, 1);
      else if (follows("SP"))
        o.plainLines = true, blankWord(job.line.JOBLINE, at);
      else if (follows("SE"))
        p.Pself = realSetting(job, at, p.Pself);
      else
        return false;
      // These branches have already blanked their qualifier, through number() or blankWord, so
      // they return directly. The flag cases further down leave by break and are blanked after the
      // switch.
      return true;
    case 'G':
      if (follows("GI"))
        o.saveCode = number(job, at, real, kDefaultSaveSA);
      else if (follows("GR"))
        o.ngroups = number(job, at, real, 1);
      else if (follows("GO"))
        p.GROUPDIAG = realSetting(job, at, static_cast<float>(p.GROUPDIAG));
      else
        return false;
      return true;
    case 'C':
      if (follows("CSV"))
        o.comma = true, blankWord(job.line.JOBLINE, at);
      else
        number(job, at, real, 0);
      return true;
    case 'P':
      p.Pself = realSetting(job, at, p.Pself);
      return true;
    case 'B':
      p.BeeP = realSetting(job, at, p.BeeP);
      return true;
    case 'I':
      p.DIB = realSetting(job, at, p.DIB);
      return true;
    case 'H':
      p.IBL = 1;
      break;
    case 'W':
      p.Xlink = 1;
      break;
    case 'F':
      p.FINPUT = 1;
      break;
    case 'M':
      if (follows("MG")) p.MGS = 1;
      break;
    case 'U':
      // The setting is kept twice: o.upper governs the reading of this file, and the job qualifier
      // is what PEDIGREELEVEL tests later, so that looked-up identifiers are normalised in the
      // same way as the stored ones.
      o.upper = true;
      jobcontrol::SETQUALIFIER(job, "UPP", 1);
      break;
    default:
      return false;
  }
  blankWord(job.line.JOBLINE, at);
  return true;
}

// Nominal text of a field that NEXTFIELD cut at 64 characters: true when the line holds more
// of it.
bool fieldCut(const std::string& line, const std::string& field) {
  // A field shorter than the identifier width cannot have been cut. For a full-width field the
  // character after it in the raw line decides: a separator, a quote or the end of the line means
  // that the identifier was complete.
  if (field.size() < static_cast<std::size_t>(kIdWidth)) return false;
  const std::size_t at = line.find(field);
  if (at == std::string::npos || at + field.size() >= line.size()) return false;
  const char next = line[at + field.size()];
  return next != ' ' && next != ',' && next != '\t' && next != '"' && next != '\'';
}

// Line rules: comments from "#", and lines blank before the comment or in their first 24
// characters are skipped (not in plain-line mode).
bool skipLine(std::string& line, bool plain) {
  // In plain-line mode "#" is ordinary text, and an empty line passes through to readLine, which
  // ignores it because its first field is blank.
  if (plain) return false;
  if (const auto hash = line.find('#'); hash != std::string::npos) {
    // The caller's line is shortened in place, so the later field reading never sees the comment.
    // What remains is then tested over its whole length, not just its first 24 characters.
    line.resize(hash);
    return line.find_first_not_of(' ') == std::string::npos;
  }
  return line.substr(0, 24).find_first_not_of(' ') == std::string::npos;
}

// Holds the reading position shared by next(), readLine and readExtras. pos and lineEnded belong
// to one line and are reset by readLine, while lineNumber runs through the whole file, skipped
// lines included, so that messages give the true line. The job and options are held by reference
// and must outlive the reader.
struct FileReader {
  FileReader(Job& j, PEDOPTIONS& options) : job(j), o(options) {}
  Job& job;
  PEDOPTIONS& o;
  std::string line;
  std::int64_t lineNumber = 0;
  int pos = 1;
  bool lineEnded = false;

  // The next field of the current line: blank once the line has ended.
  std::string next() {
    std::string f;
    if (lineEnded) return f;
    const int width = std::max<int>(static_cast<int>(line.size()) + 2, jobcontrol::kJobLineWidth);
    jobcontrol::NEXTFIELD(job, line, pos, f, ',', o.comma ? jobcontrol::kDelimitedFields : 0, width);
    if (f == ",") {  // a line ending in "," has no further fields here
      f.clear();
      lineEnded = true;
    }
    return f;
  }

  std::string where() const { return " in line " + std::to_string(lineNumber) + " of " + o.fileName; }
};

void longIdentifier(FileReader& r, const std::string& field) {
  CHANNEL(r.job, kKsr) << " Error: Pedigree identifier longer than " << kIdWidth << " characters" << r.where() << ": "
                       << field << "...\n";
  QUEUEMESSAGE(r.job, "Pedigree identifiers are limited to 64 characters", kAbort);
}

// A number of the fourth (or fifth) field: the sex code or a supplied inbreeding value; a
// missing field gives 0 (not supplied).
bool extraValue(FileReader& r, const char* what, double& value) {
  const std::string f = r.next();
  value = 0.0;
  if (f.empty() || f == "*") return true;
  if (datainput::READFREEREAL(f, value)) return true;
  CHANNEL(r.job, kKsr) << " Error: " << what << " \"" << f << "\" is not a number" << r.where() << '\n';
  QUEUEMESSAGE(r.job, std::string("Invalid ") + what + " in pedigree file", kAbort);
  return false;
}

// The extra fields are taken in order, so this must follow the reading of the identifier and both
// parents. With both options on, the sex code is the fourth field and the inbreeding value the
// fifth; with inbreeding alone, that value is the fourth.
bool readExtras(FileReader& r, std::int32_t k) {
  PEDEXTRAS& x = r.job.ped.extras;
  const std::size_t need = static_cast<std::size_t>(r.job.ped.tree.COUNT) + 1;
  double value = 0.0;
  if (r.o.inverse.Xlink >= 1) {
    if (!extraValue(r, "sex code", value)) return false;
    // The arrays are indexed by identifier number from 1, hence COUNT + 1 elements. Growing to at
    // least double the size keeps resizing rare: with 8 elements and 9 needed, the new size is 16.
    if (x.SEX.size() < need) x.SEX.resize(std::max(need, 2 * x.SEX.size()), kSexUnknown);
    // A value other than 1 or 2, including the 0 of a missing field, is stored as -1 and not as
    // kSexUnknown. That leaves kSexUnknown to mark identifiers with no line of their own, which
    // are the ones sexFromParentSlots fills in.
    x.SEX[k] = value == 1.0 ? kMale : value == 2.0 ? kFemale : -1;
  }
  if (r.o.inverse.FINPUT >= 1) {
    if (!extraValue(r, "inbreeding value", value)) return false;
    if (x.FVALUE.size() < need) x.FVALUE.resize(std::max(need, 2 * x.FVALUE.size()), 0.0);
    x.FVALUE[k] = value;
  }
  return true;
}

// The long explanation is written while JOBSTATUS is still 0, so it does not repeat once the job
// has failed; the message naming the identifier is queued on each call.
void groupError(Job& job, const std::string& id) {
  if (job.JOBSTATUS == 0)
    CHANNEL(job, kKsr) << " Error: Invalid Genetic Group specification.\n"
                       << std::string(8, ' ')
                       << "Genetic group identifiers must be specified first as BASE identifiers\n"
                       << std::string(8, ' ')
                       << "Actual individuals must have both parents (or parental Group) specified.\n";
  QUEUEMESSAGE(job, id + " appears to be a group equation or must be assigned a group.", kAbort);
}

// The genetic-group rules of a line; c is the identifier count after the line.
void groupRules(Job& job, PEDOPTIONS& o, const std::string& id, std::int32_t sire, std::int32_t dam) {
  // Identifiers 1 to G are the groups. G refers to the option itself, so a change made here
  // governs the following lines and later reaches the inverse. A line without parents and with c
  // no greater than G needs no action: it is one of the declared groups.
  std::int32_t& G = o.ngroups;
  const std::int32_t c = job.ped.tree.COUNT;
  const bool sk = sire > 0, dk = dam > 0;
  if (c > G) {
    if (sk && dk) return;
    // Groups must stay numbered without a gap. With G = 3 and c = 4, a line without parents makes
    // G = 4; with c = 5 the same line is an error, as is one with a single parent.
    if (!sk && !dk && c == G + 1) {
      G = c;
      CHANNEL(job, kKsr) << " Note: " << id << " is treated as a genetic group as no parents assigned.\n";
      return;
    }
    groupError(job, id);
  } else if (sk != dk) {
    groupError(job, id);
  } else if (sk) {
    // An individual with both parents ends the groups early. With G = 5, a new individual whose
    // parents are identifiers 1 and 2 gives c = 3, so G falls to 2.
    G = c - 1;
    CHANNEL(job, kKsr) << " Note: " << id << " excluded from genetic groups because parentage specified.\n";
  }
}

// One pedigree line; false when reading is to stop.
bool readLine(FileReader& r) {
  Job& job = r.job;
  PEDOPTIONS& o = r.o;
  r.pos = 1;
  r.lineEnded = false;
  std::string id = r.next();
  if (id.empty()) return true;
  if (UNKNOWNID(id)) {
    CHANNEL(job, kKsr) << " Warning: Line without an individual skipped (\"" << id << "\")" << r.where() << '\n';
    QUEUEMESSAGE(job, "Pedigree lines whose individual is unknown (0, *, NA) were skipped", jobcontrol::kWarning);
    return true;
  }
  std::string sire = r.next(), dam = r.next();
  // This comparison uses the text of the raw line, so it must come before NORMALISEID changes the
  // fields.
  for (const std::string* f : {&id, &sire, &dam})
    if (fieldCut(r.line, *f)) {
      longIdentifier(r, *f);
      return false;
    }
  // One line can add at most three new identifiers, so room for them is secured before the first
  // lookup.
  if (!PEDSTOREROOM(job, job.ped.tree.COUNT + 4, job.ped.tree.POOLUSED + 3 * kIdWords)) return false;
  if (o.upper) {
    NORMALISEID(sire);
    NORMALISEID(dam);
    NORMALISEID(id);
  }
  // The parents are looked up first because their numbers are passed on with the individual's own
  // lookup. The file may therefore name a parent before, after or without giving it a line of its
  // own.
  const std::int32_t s = PEDLOOKUP(job, sire, 0, 0);
  const std::int32_t t = PEDLOOKUP(job, dam, 0, 0);
  const std::int32_t k = PEDLOOKUP(job, id, s, t);
  if (job.JOBSTATUS > 0) return false;
  if (o.ngroups >= 1) groupRules(job, o, id, s, t);
  if (job.JOBSTATUS > 0) return false;
  if (k == s || k == t) {
    QUEUEMESSAGE(job, "An animal [" + id + "] cannot be its own sire or dam.", kAbort);
    CHANNEL(job, kKsr) << " Failed at line: " << r.line << '\n';
    return false;
  }
  return readExtras(r, k);
}

// Sex codes of identifiers without a line of their own come from the slot they fill as a
// parent (a first parent is a sire, a second parent a dam).
void sexFromParentSlots(Job& job) {
  // Runs after the whole file is read and before the sort, while the parent words still hold
  // identifier numbers, the index used for the sex codes.
  PEDSTATE& P = job.ped;
  std::vector<std::int32_t>& sex = P.extras.SEX;
  sex.resize(static_cast<std::size_t>(P.tree.COUNT) + 1, kSexUnknown);
  std::vector<std::int32_t> role(sex.size(), kSexUnknown);
  for (std::int32_t k = 1; k <= P.tree.COUNT; ++k) {
    const PEDREC& r = P.rec(k);
    for (const auto& [w, code] : {std::pair{kSire, kMale}, std::pair{kDam, kFemale}}) {
      const std::int32_t q = r.word(w);
      // An identifier seen in both slots becomes -1 and stays there: 1 from a sire slot, then -1
      // from a dam slot, and -1 again whatever follows. The loop below copies positive roles, so
      // such an identifier keeps an unknown sex.
      if (q > 0) role[q] = role[q] == kSexUnknown || role[q] == code ? code : -1;
    }
  }
  for (std::size_t k = 1; k < sex.size(); ++k)
    if (sex[k] == kSexUnknown && role[k] > 0) sex[k] = role[k];
}

// Steps of reading the file; false when the job failed.
bool readFile(Job& job, PEDOPTIONS& o, std::istream& in) {
  FileReader r(job, o);
  for (std::int32_t k = 0; k < o.skip; ++k) {
    if (!std::getline(in, r.line)) {
      QUEUEMESSAGE(job, "Failed to read the pedigree file", kAbort);
      return false;
    }
    ++r.lineNumber;
  }
  if (o.inverse.Pself > 0.0f)
    CHANNEL(job, kKsr) << jobcontrol::FreeLine().add("Open pollinated selfing proportion:").add(o.inverse.Pself).str()
                       << '\n';
  if (!jobcontrol::IWORKFITS(job.work, kTreePath + 2)) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    return false;
  }
  // The identifier store starts just above the integer workspace in use, so nothing else may claim
  // that space until READPEDIGREE raises the mark past the store.
  PEDSTORERESET(job, job.work.IWUSED + 1);
  job.QUOTEERRORS = 0;
  job.BLANKSFIXED = 0;
  while (std::getline(in, r.line)) {
    ++r.lineNumber;
    // std::getline removes the line feed alone, so a carriage return from a CRLF file would
    // otherwise become part of the last field.
    if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
    if (skipLine(r.line, o.plainLines)) continue;
    if (!readLine(r)) return false;
  }
  jobcontrol::CLOSEINPUT(job, kDataFile);
  if (job.QUOTEERRORS >= 1) QUEUEMESSAGE(job, "Unmatched quote found while reading pedigree.", jobcontrol::kError);
  if (job.BLANKSFIXED >= 1)
    QUEUEMESSAGE(job, "Embedded blanks in pedigree changed to UnderScore", jobcontrol::kWarning);
  // ERRORCOUNT was cleared at the start of READPEDIGREE, so errors from earlier steps of the job
  // do not stop the reading here.
  if (job.ERRORCOUNT >= 1) {
    QUEUEMESSAGE(job, "Pedigree errors: giving up.", kAbort);
    QUEUEMESSAGE(job, "Failed to read the pedigree file", kAbort);
    return false;
  }
  if (o.inverse.Xlink >= 1) sexFromParentSlots(job);
  return true;
}

void summaryLines(Job& job, const PEDOPTIONS& o, const SORTSUMMARY& s) {
  std::ostream& out = CHANNEL(job, kKsr);
  const std::int32_t n = job.ped.tree.COUNT;
  out << " Pedigree has " << n << " animals including " << s.sires << " sires, " << s.dams << " dams, ";
  // With MGS set, the line ends after the dams, and neither the generation count nor the average
  // is written.
  if (o.inverse.MGS == 1) {
    out << '\n';
    return;
  }
  out << s.generations << " generations.\n";
  if (o.trim >= 0)
    out << " The animals with data are on average at generation " << jobcontrol::fmtF(s.averageGeneration, 0, 1)
        << '\n';
}

// Per-identifier inputs of the inverse in birth order.
void extrasInBirthOrder(const Job& job, std::int32_t n, double* v, std::int32_t* sex) {
  const PEDSTATE& P = job.ped;
  std::fill(v, v + n + 1, 0.0);
  std::fill(sex, sex + n + 1, kSexUnknown);
  // The extras are indexed by identifier number, which may pass the count after trimming.
  const std::size_t ids = std::min(std::max(P.extras.FVALUE.size(), P.extras.SEX.size()), P.PED.size() + 1);
  for (std::size_t k = 1; k < ids; ++k) {
    // renumber leaves this word indexed by identifier number, so it maps an identifier to its
    // place in birth order. The position word cannot serve here, because the generation counts of
    // the sort overwrite it.
    const std::int32_t p = P.rec(static_cast<std::int32_t>(k)).word(kRecordOf);
    // A position above n belongs to an individual removed by trimming; its extras are dropped,
    // since v and sex have room for 0 to n only.
    if (p < 1 || p > n) continue;
    if (k < P.extras.FVALUE.size()) v[p] = P.extras.FVALUE[k];
    if (k < P.extras.SEX.size()) sex[p] = P.extras.SEX[k];
  }
}

// Forms the inverse in the workspace above the used marks, flattens it and registers it as
// entry 1; false when the job failed.
bool formInverse(Job& job, const PEDOPTIONS& o) {
  jobcontrol::Workspace& w = job.work;
  const std::int32_t n = job.ped.tree.COUNT;
  // The work arrays have n + 1 elements so that they can be indexed from 1. With n = 999, m is
  // 1000: the chained values start at u + 4000, the five real arrays follow from u + 8000, and
  // 13002 reals must fit.
  const std::int64_t m = static_cast<std::int64_t>(n) + 1;
  const std::int64_t u = w.RWUSED, v = w.IWUSED;
  if (!jobcontrol::RWORKFITS(w, 13 * m + 2) || !jobcontrol::IWORKFITS(w, 15 * m + 2)) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    return false;
  }
  AINVSTORE S;
  S.cells = w.IPTR(v + 5 * m);
  S.values = w.RPTR(u + 4 * m);
  S.capacity = 4 * m - 2;  // the flat rows below the cells never reach a cell not yet read
  AINVARRAYS a;
  double* v8 = w.RPTR(u + 8 * m);
  std::int32_t* sex = w.IPTR(v + 14 * m);
  a.onePlusF = w.RPTR(u + 9 * m);
  a.F = w.RPTR(u + 10 * m);
  a.L = w.RPTR(u + 11 * m);
  a.d = w.RPTR(u + 12 * m);
  a.links = w.IPTR(v + 13 * m);
  extrasInBirthOrder(job, n, v8, sex);
  a.v = v8;
  a.sex = sex;
  const AINVRESULT res = R7WAIG(job, S, n, o.inverse, o.ngroups, job.ped.PED, a);
  // A nonzero status is the row at which the inverse failed, which is also the birth-order
  // position, so it serves to find the identifier for the message.
  if (res.status != 0) {
    CHANNEL(job, kKsr) << " Abort: Forming the A inverse failed at row " << res.status << " (of " << n << ").\n";
    QUEUEMESSAGE(job, "Failed to invert A matrix.", kAbort);
    CHANNEL(job, kKsr) << ' ' << PEDIDTEXT(job, res.status) << '\n';
    return false;
  }
  // The rows are packed into the low part of the same workspace while the chained cells are still
  // being read from above. The values start at u + 2, leaving u + 1 for the log determinant.
  const std::int64_t e = FLATTENCHAINS(S, n, w.IPTR(v + 1), w.IPTR(v + n + 2), w.RPTR(u + 2));
  w.R(u + 1) = res.logdet;
  RELMATENTRY& ent = job.relmat.entry(kPedigreeEntry);
  // The entry is cleared first so that fields not set here hold 0. The positions stored in it are
  // workspace subscripts, not pointers.
  ent.fill(0);
  field(ent, kOrder) = n;
  field(ent, kInvKind) = kSparseRows;
  field(ent, kInvKey) = v + 1;
  field(ent, kInvColumns) = v + n + 2;
  field(ent, kLogDet) = u + 1;
  field(ent, kInvValues) = u + 2;
  field(ent, kElements) = e;
  field(ent, kNoVariance) = res.ngroups;
  job.ped.NGROUPS = res.ngroups;
  // The marks rise just far enough to keep the packed inverse; the chains and work arrays above
  // them become free again.
  w.IWUSED = v + n + 2 + e;
  w.RWUSED = u + e + 2;
  return true;
}

}  // namespace

void PEDLINEQUALIFIERS(Job& job, PEDOPTIONS& o) {
  std::string& line = job.line.JOBLINE;
  // npos is the largest value, so the minimum picks whichever of the two is present, or the
  // earlier one. Everything from there to the end of the line becomes the trimming request, so
  // pedigree qualifiers must stand before it.
  const std::size_t tr = std::min(line.find("!TR"), line.find("!PR"));
  if (tr != std::string::npos) {
    o.trimRequest = std::string(trimRight(std::string_view(line).substr(tr)));
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(tr), line.end(), ' ');
    // A trim value other than -1 makes SORTPEDIGREE read the trimming data and prune.
    o.trim = -2;
  }
  // Qualifiers are handled from right to left, and the line is searched afresh after each is
  // blanked. If a setting is given twice, the leftmost one is applied last and wins.
  for (std::size_t at = line.rfind('!'); at != std::string::npos; at = line.rfind('!')) {
    if (qualifier(job, at, o)) continue;
    CHANNEL(job, kKsr) << " Warning: Unknown qualifier ignored: " << line.substr(at, kUnknownQualifierText) << '\n';
    float real = 0.0f;
    number(job, at, real, 0);
    blankWord(line, at);
  }
}

// Runs the whole step: file name, store, qualifiers, reading, sort, inverse and files. The order
// matters, because the sort needs the complete store and the inverse needs parents numbered before
// their offspring. Failures are queued as messages and end the step early.
void READPEDIGREE(Job& job) {
  job.ped.tree.RECORDCAPACITY = 0;
  job.ped.tree.POOLCAPACITY = 0;
  job.PHASECODE = kPedigreePhase;
  job.ERRORCOUNT = 0;
  if (job.relmat.RELMATTAB.empty()) RELMATALLOCATE(job, kFirstCapacity);
  PEDOPTIONS o;
  const std::string pedline(trimRight(job.line.JOBLINE));
  o.fileName = takeFileName(pedline);
  // "csv" in lower case anywhere in the name, its directory included, turns on comma-delimited
  // reading; otherwise the !CSV qualifier is needed.
  o.comma = o.fileName.find("csv") != std::string::npos;
  std::error_code ec;
  if (o.fileName.empty() || !std::filesystem::is_regular_file(o.fileName, ec)) {
    QUEUEMESSAGE(job, "Failed to find pedigree file: " + o.fileName, kAbort);
    return;
  }
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(o.fileName, ec));
  CHANNEL(job, kKsr) << "\n Pedigree File: " << pedline << '\n';
  if ((job.TRACEFLAG & 1) != 0)
    CHANNEL(job, job.LISTUNIT) << " Pedigree File: " << o.fileName << '\n'
                               << std::string(16, ' ') << "has length " << bytes << " bytes\n";
  // Matrix names are stored from 0 while table entries are numbered from 1.
  job.relmat.RELMATNAME[kPedigreeEntry - 1] = RELMATNAMEOF(o.fileName);
  if (!jobcontrol::OPENINPUT(job, kDataFile, o.fileName)) {
    QUEUEMESSAGE(job, "Failed to open pedigree file: " + o.fileName, kAbort);
    return;
  }
  // This is a starting size, and readLine asks for more room as it goes. A file of 1,600,000 bytes
  // gives 100,100. If the size cannot be read, bytes is -1, the division gives 0 and the guess is
  // 100.
  const std::int64_t guess = bytes / kBytesPerRecord + kExtraRecords;
  if (!PEDSTOREROOM(job, guess, guess)) return;
  job.relmat.NRELMAT = 1;
  if (job.JOBSTATUS > 0) return;

  // Qualifiers: the file name is blanked first so that only qualifiers remain.
  const std::size_t nameEnd = job.line.JOBLINE.find(o.fileName) + o.fileName.size();
  // The extra character covers a closing quote or the blank after the name. For "a.ped" in quotes
  // at the start of the line, nameEnd is 6 and positions 0 to 6 are blanked. A '!' within the name
  // is thus not taken for a qualifier.
  std::fill(job.line.JOBLINE.begin(),
            job.line.JOBLINE.begin() + static_cast<std::ptrdiff_t>(std::min(nameEnd + 1, job.line.JOBLINE.size())),
            ' ');
  PEDLINEQUALIFIERS(job, o);
  job.ped.UPPERCASE = o.upper;

  if (!readFile(job, o, *jobcontrol::INPUT(job, kDataFile))) return;
  PEDIDTREE& T = job.ped.tree;
  if (!jobcontrol::IWORKFITS(job.work, T.LINKPOS + 2LL * T.COUNT + 1 - job.work.IWUSED)) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    return;
  }
  // The mark is raised with the full count, before trimming can lower COUNT. Links of removed
  // identifiers thus stay intact under the inverse's workspace, and PEDIGREELEVEL can still find
  // those identifiers and report them as not in the pedigree.
  job.work.IWUSED = T.LINKPOS + 2LL * T.COUNT + 1;
  SORTSUMMARY summary;
  SORTPEDIGREE(job, o, summary);
  if (job.JOBSTATUS > 0) return;
  summaryLines(job, o, summary);
  if ((job.TRACEFLAG & 1) != 0 && summary.generations >= 1 && T.COUNT < 200) LISTPEDIDS(job, std::min(T.COUNT, 50));
  if (job.JOBSTATUS != 0) return;
  if (!formInverse(job, o)) return;
  CHANNEL(job, kKsr) << "  Log Det (A) is " << jobcontrol::fmtF(job.work.R(field(job.relmat.entry(1), kLogDet)), 12, 4)
                     << '\n';
  if (o.saveCode >= 1) WRITENRMFILES(job, o.saveCode);
  if ((job.TRACEFLAG & 1) != 0) jobcontrol::STEPTIMER(job, "Pedigree");
}

// Returns the identifier's birth-order position, which is its row in the inverse. A lookup result
// of 0 or less is handed back unchanged, and kNotInPedigree means that the identifier was read but
// trimmed away.
std::int32_t PEDIGREELEVEL(Job& job, std::string_view item, bool traceMoves) {
  std::int32_t k = 0;
  if (jobcontrol::GETQUALIFIER(job, "UPP") >= 1) {
    std::string id(item.substr(0, std::min<std::size_t>(item.size(), kIdWidth)));
    NORMALISEID(id);
    k = PEDLOOKUP(job, id, -1, 0);
  } else {
    k = PEDLOOKUP(job, item, -1, 0);
  }
  if (k <= 0) return k;
  const std::int32_t level = job.ped.rec(k).word(kRecordOf);
  // Kept individuals occupy positions 1 to COUNT, so a larger position marks one that pruning
  // removed.
  if (level > job.ped.tree.COUNT) return kNotInPedigree;
  // The first identifiers whose birth-order position moved them in the sort, when tracing.
  if (traceMoves && (job.TRACEFLAG & 1) != 0 && level != k && k < kMovesTraced)
    CHANNEL(job, job.LISTUNIT) << "E24_666 " << k << ' ' << level << ' ' << item << '\n';
  return level;
}

}  // namespace korvane::relmat
