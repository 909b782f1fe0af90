// The relationship-file line: its qualifiers, the file it names (or a substitute from which a
// missing binary inverse can be made), the reader for the file's class, the entry of the
// relationship-matrix table that the line registers, and the binary inverse saved on request.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/tokenizers.h"
#include "kernels/kernels.h"
#include "relmat/relfile.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kMaxHinvName = 96;
constexpr std::int64_t kMinTrimOrder = 3;  // a smaller selection fails the line
constexpr double kAddUnit = 1e-6;  // !ADD bare, and the unit of a whole-number argument

// Substitutes for a missing binary inverse, tried in this order.
constexpr std::string_view kSubstitutes[] = {"dgiv", "sgiv", "bgrm", "dgrm", "sgrm", "grm", "giv"};

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The characters at the fourth- and third-last places of a name.
std::string_view classChars(std::string_view name) {
  return name.size() >= 4 ? name.substr(name.size() - 4, 2) : std::string_view();
}

void classify(GLINE& g) {
  const std::string_view tail = classChars(g.fileName);
  g.fileClass = tail == ".g" ? RelFileClass::Text : tail == "dg" ? RelFileClass::DoubleBinary : RelFileClass::SingleBinary;
}

bool isGrmName(std::string_view name) { return endsWith(name, "grm") || endsWith(name, "GRM"); }

// The text of the line before its first "!", quotes removed as the name's first character says.
std::string lineFileName(std::string_view line) {
  std::string_view head = line.substr(0, line.find('!'));
  const std::size_t first = head.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  head.remove_prefix(first);
  if (head[0] == '"' || head[0] == '\'') {
    const std::size_t close = head.rfind(head[0]);
    head = close > 0 ? head.substr(1, close - 1) : head.substr(1);
  } else {
    head = jobcontrol::trimRight(head);
  }
  return std::string(head.substr(0, kMaxFileName));
}

double addSetting(std::int32_t whole, float v) {
  if (v >= 1.0f) return whole * kAddUnit;
  return v;
}

void writeEntryListing(Job& job, std::int32_t e) {
  if (job.LISTUNIT != kKsl) return;
  const RELMATENTRY& t = job.relmat.entry(e);
  std::string line = " GRM ORDER  K KEY COLSlist Det Gi   K KEY Clst G  0  NGRP\n";
  line += jobcontrol::fmtI(e, 4) + jobcontrol::fmtI(t[0], 6);
  for (int f = 1; f < 12; ++f) line += jobcontrol::fmtI(t[f], f == 1 || f == 6 || f == 11 ? 3 : 9);
  CHANNEL(job, kKsl) << line << '\n'
                     << jobcontrol::FreeLine().add("ID/XD BASE").add(job.work.IWUSED).add(job.work.RWUSED).str() << '\n';
}

// Step 7: open the file, or find a substitute for a missing binary inverse.
bool findFile(Job& job, GLINE& g) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(g.fileName, ec)) return true;
  std::ostream& ksr = CHANNEL(job, kKsr);
  const bool binaryGiv = endsWith(g.fileName, ".bgiv") || endsWith(g.fileName, ".sgiv") || endsWith(g.fileName, ".dgiv");
  if (binaryGiv) {
    const std::string stem = g.fileName.substr(0, g.fileName.size() - 4);
    for (std::string_view ext : kSubstitutes) {
      const std::string other = stem + std::string(ext);
      if (!fs::is_regular_file(other, ec)) continue;
      ksr << " Note: " << g.fileName << " does not exist but " << other << " does; using it instead.\n";
      g.fileName = other;
      g.grm = isGrmName(other);
      g.save = 1;
      classify(g);
      return true;
    }
  }
  QUEUEMESSAGE(job, "Failed to open " + g.fileName, kAbort);
  ksr << " Check pathname: " << g.fileName << '\n';
  if (!g.grm) ksr << " Failed to find it or a GRM file from which to make it.\n";
  return false;
}

void readFile(Job& job, GLINE& g) {
  g.p = job.work.RWUSED + 2;
  if (g.fileClass == RelFileClass::Text) {
    if (!jobcontrol::OPENINPUT(job, kDataFile, g.fileName)) throw RelReadFailure(0, "");
    READTEXTREL(job, g);
  } else {
    READBINARYREL(job, g);
  }
}

void failLine(Job& job, GLINE& g, std::int64_t row) {
  CHANNEL(job, kKsr) << "Failed to read GRM file at matrix line " << row << '\n';
  QUEUEMESSAGE(job, "Can not open/read/invert " + g.fileName, kAbort);
  if (g.entry >= 1) job.relmat.entry(g.entry).fill(0);
}

// !HINV: the combined pedigree-genomic inverse as a further entry, always saved.
void combinedInverse(Job& job, const GLINE& g) {
  double omega = g.omega, tau = g.tau;
  const std::int32_t before = job.relmat.NRELMAT;
  FORMHINV(job, g.hinvFile, omega, tau);
  if (job.JOBSTATUS != 0 || job.relmat.NRELMAT == before) return;
  GLINE h;
  h.entry = job.relmat.NRELMAT;
  WRITEBINGIV(job, h);
  writeEntryListing(job, h.entry);
}

// The file name is not a qualifier: blank it before the table reads the rest of the line.
void parseOtherQualifiers(Job& job) {
  std::string& line = job.line.JOBLINE;
  const std::size_t bang = line.find('!');
  std::fill(line.begin(), bang == std::string::npos ? line.end() : line.begin() + static_cast<std::ptrdiff_t>(bang), ' ');
  jobcontrol::PARSEQUALIFIERS(job);
}

// Steps after a successful read: the saved inverse, the listing and the combined inverse.
void finishLine(Job& job, GLINE& g, std::int64_t row) {
  if (job.JOBSTATUS != 0 || field(job.relmat.entry(g.entry), kOrder) < 1) {
    failLine(job, g, row);
    return;
  }
  if (g.save == 1) WRITEBINGIV(job, g);
  writeEntryListing(job, g.entry);
  if (!g.hinvFile.empty()) combinedInverse(job, g);
}

// Blanks "!TRIM" and its items (up to the next qualifier) so that the table does not read them.
void blankTrimItems(std::string& line) {
  const std::size_t at = line.find("!TRIM");
  const std::size_t stop = std::min(line.find('!', at + 1), line.size());
  std::fill(line.begin() + static_cast<std::ptrdiff_t>(at), line.begin() + static_cast<std::ptrdiff_t>(stop), ' ');
}

// !TRIM on a GRM: the selected rows and columns go on as a dense relationship matrix.
void trimmedMatrix(Job& job, GLINE& g) {
  std::int64_t position = 0;
  const std::int64_t n = READGRMTRIM(job, g, position);
  if (n < kMinTrimOrder) {
    failLine(job, g, n);
    return;
  }
  blankTrimItems(job.line.JOBLINE);
  parseOtherQualifiers(job);
  g.p = position;
  g.n = n;
  const double* a = job.work.RPTR(position);
  for (std::int64_t i = 1; i <= n; ++i) {
    for (std::int64_t j = 1; j <= i; ++j) g.diag.sumAll += a[i * (i - 1) / 2 + j - 1];
    CLAMPCOUNT(g.diag, a[i * (i + 1) / 2 - 1], g.tol);
  }
  try {
    FINISHDENSEGRM(job, g);
  } catch (const RelWorkspaceShort& w) {
    QUEUEMESSAGE(job, w.what(), kAbort);
    failLine(job, g, n);
    return;
  }
  finishLine(job, g, n);
}

}  // namespace

void RELLINESETTINGS(Job& job, GLINE& g) {
  bool given = false;
  float v = 0.0f;
  std::int32_t w = 0;
  // Finds a qualifier and its number (1 when bare), removing both; false when absent.
  auto take = [&](std::string_view text) {
    given = job.line.JOBLINE.find(text) != std::string::npos;
    if (!given) return false;
    constexpr float kBare = -3.0e38f;
    v = kBare;
    w = jobcontrol::FINDQUALVALUE(job, text, v);
    if (v == kBare) v = static_cast<float>(w);
    return true;
  };
  if (take("!ADD")) g.add = addSetting(w, v);
  for (std::string_view q : {"!NSD", "!PSD", "!NUL"})
    if (jobcontrol::TAKELINEFLAG(job, q)) g.singularTolerant = true;
  if (!g.singularTolerant && jobcontrol::TAKELINEFLAG(job, "!ND")) g.digitTolerance = true;
  if (take("!PRE")) {
    g.digits = w;
    g.tol = g.digits >= 5 ? kernels::DIGITTOLERANCE(g.digits) : g.digits >= 1 ? 1e-4 : 1e-10;
  }
  if (take("!SAV")) g.save = w;
  const bool non = jobcontrol::TAKELINEFLAG(job, "!NON") != 0;
  g.mrm = jobcontrol::TAKELINEFLAG(job, "!MRM") != 0;
  if (take("!LDET")) {
    if (v == 1.0f)
      g.logDetMode = LogDetMode::Forced;
    else if (v != 0.0f)
      g.logDetMode = LogDetMode::Given, g.givenLogDet = v;
  }
  if (take("!OMEGA")) g.omega = v;
  if (take("!TAU")) g.tau = v;
  if (take("!CSKIP")) g.cskip = w >= 1;
  g.nullRows = non && g.add > 0.0;
  g.trim = job.line.JOBLINE.find("!TRIM") != std::string::npos;
}

void READGSTRUCT(Job& job) {
  GLINE g;
  g.entry = RELMATNEWENTRY(job);
  if (g.entry == 0) return;
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << "\n GRM file " << g.entry - 1 << ": " << jobcontrol::trimRight(job.line.JOBLINE) << '\n';
  job.PHASECODE = kRelFilePhase;
  jobcontrol::SETQUALIFIER(job, "SKI", 0);

  RELLINESETTINGS(job, g);
  // !HINV and its identifier file.
  if (const std::size_t at = job.line.JOBLINE.find("!HINV"); at != std::string::npos) {
    std::string& line = job.line.JOBLINE;
    const std::size_t from = line.find_first_not_of(' ', at + 5);
    const std::size_t stop = from == std::string::npos ? line.size() : std::min(line.find('!', from), line.size());
    if (from != std::string::npos && from < stop)
      g.hinvFile = std::string(jobcontrol::trimRight(std::string_view(line).substr(from, std::min(stop - from, kMaxHinvName))));
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(at), line.begin() + static_cast<std::ptrdiff_t>(stop), ' ');
    if (g.hinvFile.empty()) {
      QUEUEMESSAGE(job, "!HINV qualifier must have an argument which is a filename", kAbort);
      job.relmat.entry(g.entry).fill(0);
      return;
    }
  }

  g.fileName = lineFileName(job.line.JOBLINE);
  job.relmat.RELMATNAME[g.entry - 1] = RELMATNAMEOF(g.fileName);
  g.doublePrecision = job.relmat.RELMATNAME[g.entry - 1].find(".dg") != std::string::npos;
  g.grm = isGrmName(g.fileName);
  classify(g);

  if (g.trim) {
    if (g.grm) return trimmedMatrix(job, g);
    QUEUEMESSAGE(job, "GRM !TRIM ignored because GRM is already inverted", jobcontrol::kWarning);
    blankTrimItems(job.line.JOBLINE);
  }
  parseOtherQualifiers(job);
  if (!findFile(job, g)) {
    job.relmat.entry(g.entry).fill(0);
    return;
  }
  try {
    readFile(job, g);
  } catch (const RelReadFailure& f) {
    jobcontrol::CLOSEINPUT(job, kDataFile);
    if (!std::string(f.what()).empty()) ksr << ' ' << f.what() << '\n';
    failLine(job, g, f.row);
    return;
  } catch (const RelWorkspaceShort& w) {
    jobcontrol::CLOSEINPUT(job, kDataFile);
    QUEUEMESSAGE(job, w.what(), kAbort);
    failLine(job, g, g.diag.rows);
    return;
  }
  jobcontrol::CLOSEINPUT(job, kDataFile);
  finishLine(job, g, g.n);
}

}  // namespace korvane::relmat
