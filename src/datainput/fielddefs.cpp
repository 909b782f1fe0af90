// Field definitions: the lines between the title and the data-file line, each read into a
// variable-table entry with its qualifiers, level table, class labels and transformations.
#include "datainput/fielddefs.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <fstream>
#include <string>

#include "datainput/datalines.h"
#include "datainput/levels.h"
#include "jobcontrol/tokenizers.h"
#include "datainput/transforms.h"
#include "datainput/vartable.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/preprocessor.h"
#include "jobcontrol/scanners.h"

namespace korvane::datainput {

using jobcontrol::NEXTFIELD;

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::kWarning;
using jobcontrol::QUEUEMESSAGE;
using jobcontrol::trimRight;

namespace {

constexpr int kLineWidth = jobcontrol::kJobLineWidth;

// Working state of one pass over the definitions.
struct DefState {
  VARREC newvar;           // NEWVAR: the field under definition
  bool pending = false;    // NEWVAR is not yet in the table
  bool transforms = false;  // the rest of the line holds transformations
  std::int32_t target = 0;  // target column of the transformations of the line
  std::int32_t labelCounter = 0;
  std::int32_t intCounter = 0;
  std::int32_t pruneAll = 0;
  std::int32_t pendingSkip = 0;
  std::int32_t longestLabel = 16;  // J: the longest label met, or the !LL length
  std::int32_t coinciding = 0;     // K: labels equal to an earlier one once cut
  bool ended = false;              // the definitions end with this line
  bool lineDone = false;           // the rest of the line is skipped
};

std::string& JOBLINE(Job& job) { return job.line.JOBLINE; }

std::string trimmedName(const VARREC& v) { return std::string(trimRight(v.NAME)); }

void resetTables(Job& job) {
  DATASTATE& d = job.data;
  std::int32_t w = job.run.option('W');
  if (w < 1) job.run.option('W') = w = 1;
  d.VARCAPACITY = w >= 100 ? 10000 : w * 100;
  d.VARTABLE.clear();
  d.VARTABLE.reserve(static_cast<std::size_t>(d.VARCAPACITY));
  d.NVARS = d.NFIELDS = d.PEDIGREEFLAG = 0;
  d.LABELLEN = 16;
  d.DATACAPACITY = 0;
  d.RVECSIZE = 30;
  d.TRANSFORMLIST.clear();
  d.NTRANSFORMS = d.TRANSFORMCAP = 0;
  d.CLMAP.clear();
  d.LINKCAP.clear();
  d.PRELINKS.clear();
  d.LEVELINDEXES.clear();
  d.CLMAPSIZE = d.CLMAPUSED = 0;
  d.LABELSTORE.clear();
  d.LABELCAPACITY = 0;
  d.TABLESLAIDOUT = d.TABLESPACKED = false;
  d.TABLESEND = 0;
}

void enterPending(Job& job, DefState& s) {
  if (!s.pending) return;
  DATASTATE& d = job.data;
  APPENDVARIABLE(job, s.newvar);
  if (s.newvar.word(VarWord::kKind) == kGroup && s.newvar.word(VarWord::kLevels) >= 2)
    d.NFIELDS += s.newvar.word(VarWord::kLevels) - 1;
  s.pending = false;
}

// Position of the first character of the word that NEXTFIELD returned ending at `pos`.
int wordStart(int pos, const std::string& word) { return pos - static_cast<int>(word.size()); }

// A field named like an earlier one can never be reached: the name finds the first, so the
// model would quietly use the wrong column.
void warnRepeatedName(Job& job, const std::string& name) {
  for (std::int32_t e = 1; e <= job.data.NVARS; ++e) {
    if (VAR(job, e).NAME != name) continue;
    QUEUEMESSAGE(job, "Field name " + name + " is defined again; the name finds the first " + name, kWarning);
    return;
  }
}

void confusedLine(Job& job, DefState& s, std::string_view word) {
  QUEUEMESSAGE(job, "Confused parsing factor definition line containing " + std::string(word), kAbort);
  QUEUEMESSAGE(job, "Enclose a filename with embedded blanks in \"\"s", kAbort);
  s.ended = true;
}

void noteLongLabel(Job& job, DefState& s, std::int32_t length) {
  if (length <= s.longestLabel) return;
  QUEUEMESSAGE(job, "Use !LL to reset class label length", kWarning);
  s.longestLabel = length;
}

// Stores one label of a list: the first becomes level 1, later ones are found or added.
// Returns whether it coincided with an earlier label.
bool storeLabel(Job& job, std::int32_t col, std::string_view label) {
  CLMAPCOL& c = job.data.CLMAP[col - 1];
  if (c.word(ClmapWord::kCount) == 0) {
    FIRSTALPHALEVEL(job, col, label);
    return false;
  }
  std::int32_t level = 0;
  FINDALPHALEVEL(job, col, label, level, 0);
  return level >= 1 && level < job.data.CLMAP[col - 1].word(ClmapWord::kCount);
}

void finishLabelList(Job& job, DefState& s, std::int32_t col) {
  const CLMAPCOL& c = job.data.CLMAP[col - 1];
  s.newvar.word(VarWord::kLevels) = std::max(s.newvar.word(VarWord::kLevels), c.word(ClmapWord::kCount));
  s.labelCounter = std::max(s.labelCounter, c.word(ClmapWord::kLast));
}

// Labels listed in the line after !L (continued on the next line after a trailing comma).
// Returns the "!" word that ended the list, or an empty text.
std::string inlineLabels(Job& job, DefState& s, std::int32_t col, std::string first, int& pos) {
  if (first.empty() || first == "*") return {};
  storeLabel(job, col, first);
  noteLongLabel(job, s, static_cast<std::int32_t>(first.size()));
  std::string word;
  for (;;) {
    const int before = pos;
    NEXTFIELD(job, JOBLINE(job), pos, word, ',', 0, kLineWidth);
    // A word that runs to the end of the line can leave the position where it was: the
    // list ends there rather than reading that word again and again.
    if (word.empty() || pos == before) break;
    if (word == "," && pos == 1) {
      jobcontrol::NEXTJOBLINE(job, kCommandFile);
      if (job.JOBSTATUS != 0) break;
      pos = 1;
      continue;
    }
    if (word[0] == '!') {
      finishLabelList(job, s, col);
      pos = wordStart(pos, word);
      return word;
    }
    if (storeLabel(job, col, word)) ++s.coinciding;
    noteLongLabel(job, s, static_cast<std::int32_t>(word.size()));
  }
  finishLabelList(job, s, col);
  return {};
}

// The label of one line of a label file: the text before the first TAB, else before the
// first comma, else before the first blank, of its first 64 characters.
std::string labelOfLine(std::string line) {
  line.resize(std::min<std::size_t>(line.size(), 64));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.empty() && line[0] == '"') QUOTEDNAME(line);
  for (char sep : {'\t', ',', ' '}) {
    const auto at = line.find(sep);
    if (at != std::string::npos) return line.substr(0, at);
  }
  return line.substr(0, std::min<std::size_t>(line.size(), 63));
}

void fileLabels(Job& job, DefState& s, std::int32_t col, std::string name) {
  std::int32_t skip = 0;
  const auto lsk = JOBLINE(job).find("!LSK");
  if (lsk != std::string::npos) {
    int p = static_cast<int>(lsk) + 1;
    float real = 0;
    skip = jobcontrol::NEXTNUMBER(job, p, real, 1, 1);
  }
  std::ifstream in(name);
  while (!in) {
    QUEUEMESSAGE(job, "No file " + name + " found", kWarning);
    const auto underscore = name.rfind('_');
    if (underscore == std::string::npos) {
      confusedLine(job, s, name);
      return;
    }
    name[underscore] = ' ';
    in.open(name);
  }
  jobcontrol::SKIPBYTEORDERMARK(in);
  std::string line;
  for (std::int32_t k = 0; k < skip && std::getline(in, line); ++k) {
  }
  while (std::getline(in, line)) {
    const std::string label = labelOfLine(line);
    if (trimRight(label).empty()) continue;
    const bool same = storeLabel(job, col, label);
    if (same && static_cast<std::int32_t>(label.size()) >= job.data.LABELLEN) ++s.coinciding;
    noteLongLabel(job, s, static_cast<std::int32_t>(label.size()));
  }
  const CLMAPCOL& c = job.data.CLMAP[col - 1];
  s.newvar.word(VarWord::kLevels) = std::max(s.newvar.word(VarWord::kLevels), c.word(ClmapWord::kCount));
  CHANNEL(job, kKsr) << ' ' << c.word(ClmapWord::kCount) << " class names for " << s.newvar.NAME
                     << " initialized from " << trimRight(name) << '\n';
  s.labelCounter = std::max(
      s.labelCounter,
      std::min(c.word(ClmapWord::kLast) + 10, std::max(job.data.LABELCAPACITY, c.word(ClmapWord::kLast))));
}

// The !L step: class labels listed in the line or read from a label file. Returns a "!"
// word that ended an inline list (to be handled as the field's next qualifier).
std::string labelStep(Job& job, DefState& s, int& pos) {
  DATASTATE& d = job.data;
  VARREC& v = s.newvar;
  std::int32_t col = v.word(VarWord::kTable);
  if (col == 0) {
    if (v.word(VarWord::kLevels) == 1) v.word(VarWord::kLevels) = 2;
    col = NEWLEVELTABLE(job, 0, d.NVARS + 1, s.labelCounter + 1,
                        s.labelCounter + v.word(VarWord::kLevels) + 10);
    v.word(VarWord::kTable) = col;
    s.labelCounter += v.word(VarWord::kLevels) + 10;
  } else if (d.CLMAP[col - 1].word(ClmapWord::kCoding) == kIntFactor) {
    QUEUEMESSAGE(job, "Class labels are ignored for the integer-coded factor " + v.NAME, kWarning);
    s.lineDone = true;
    return {};
  } else {
    CLMAPCOL& c = d.CLMAP[col - 1];
    if (s.labelCounter < c.word(ClmapWord::kFirst) + v.word(VarWord::kLevels) + 10) {
      c.word(ClmapWord::kLast) = c.word(ClmapWord::kFirst) + v.word(VarWord::kLevels) + 9;
      s.labelCounter = c.word(ClmapWord::kFirst) + v.word(VarWord::kLevels) + 10;
      d.LINKCAP[col - 1] =
          std::max(d.LINKCAP[col - 1], c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1);
    }
  }
  if (JOBLINE(job).find("!A ", static_cast<std::size_t>(pos - 1)) != std::string::npos)
    QUEUEMESSAGE(job, "Put the !A before !L in line: " + std::string(trimRight(JOBLINE(job)).substr(0, 40)), kAbort);
  if (d.LABELSTORE.empty()) GROWLABELS(job, 2 * s.labelCounter);

  std::string word;
  int p = pos;
  while (p <= kLineWidth && JOBLINE(job)[p - 1] == ' ') ++p;
  const char open = p <= kLineWidth ? JOBLINE(job)[p - 1] : ' ';
  if (open == '"' || open == '\'') {
    const auto close = JOBLINE(job).find(open, static_cast<std::size_t>(p));
    const std::size_t end = close == std::string::npos ? kLineWidth : close;
    word = std::string(trimRight(JOBLINE(job).substr(p, end - p)));
    pos = static_cast<int>(end) + 2;
    if (word.find('.') != std::string::npos) {
      fileLabels(job, s, col, word);
      s.lineDone = true;
      return {};
    }
  } else {
    NEXTFIELD(job, JOBLINE(job), pos, word, ',', 0, kLineWidth);
    if (word.find('.') != std::string::npos && word != "." && word[0] != '!') {
      fileLabels(job, s, col, word);
      s.lineDone = true;
      return {};
    }
    if (!word.empty() && word[0] == '!') {
      pos = wordStart(pos, word);
      return {};
    }
  }
  std::string next = inlineLabels(job, s, col, word, pos);
  if (next.empty()) s.lineDone = true;  // the rest of the line is skipped
  return next;
}

void labelChecks(Job& job, const DefState& s) {
  const DATASTATE& d = job.data;
  std::ostream& out = CHANNEL(job, kKsr);
  if (s.longestLabel > d.LABELLEN) {
    out << " Warning: Class Labels were truncated from " << s.longestLabel << " to " << d.LABELLEN << '\n'
        << std::string(10, ' ') << "This may result in fewer classes being recognised that there should be.\n"
        << std::string(10, ' ') << "Check alphanumeric factors have the correct number of levels reported.\n";
    for (int k = 0; k < 8; ++k) out << " *Check*";
    out << "\n\n";
  }
  if (s.coinciding >= 1) {
    out << std::string(9, ' ') << s.coinciding << " class labels were indistinquishable when truncated to "
        << d.LABELLEN << " characters.\n"
        << std::string(9, ' ') << "Try resetting !LL " << s.longestLabel << '\n';
    job.JOBSTATUS = job.PHASECODE;
  }
}

void newLevelTable(Job& job, DefState& s, std::int32_t codingKind) {
  VARREC& v = s.newvar;
  v.word(VarWord::kKind) = codingKind;
  if (v.word(VarWord::kLevels) == 1) v.word(VarWord::kLevels) = 2;
  std::int32_t& counter = codingKind == kAlphaFactor ? s.labelCounter : s.intCounter;
  v.word(VarWord::kTable) = NEWLEVELTABLE(job, codingKind, job.data.NVARS + 1, counter + 1,
                                          counter + v.word(VarWord::kLevels) + 10);
  counter += v.word(VarWord::kLevels) + 10;
}

// A level count written after !A or !I sizes the table just made for the field.
void resizeNewTable(Job& job, DefState& s) {
  const std::int32_t col = s.newvar.word(VarWord::kTable);
  if (col <= 0) return;
  CLMAPCOL& c = job.data.CLMAP[col - 1];
  if (c.word(ClmapWord::kOwner) != job.data.NVARS + 1 || c.word(ClmapWord::kCount) != 0) return;
  std::int32_t& counter = c.word(ClmapWord::kCoding) == kIntFactor ? s.intCounter : s.labelCounter;
  if (counter != c.word(ClmapWord::kLast)) return;
  c.word(ClmapWord::kLast) = c.word(ClmapWord::kFirst) + std::max(s.newvar.word(VarWord::kLevels), 2) + 9;
  counter = c.word(ClmapWord::kLast);
  job.data.LINKCAP[col - 1] = c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1;
}

// The level count written after a field name or its !A, !I, !P or !G: a whole number (a
// decimal part of zeros is allowed) that the workspace can hold together with the level
// tables declared before it, an integer level table taking three IWORK words a level. A
// factor keeps at least two levels, as a factor declared without a count does. False, with
// an Abort naming the line and the item, for any other text.
bool declaredLevels(Job& job, DefState& s, const std::string& word) {
  const std::int64_t limit = std::min<std::int64_t>(job.work.WORKSIZE / 3, INT32_MAX / 2);
  const std::int64_t room = limit - s.intCounter - s.labelCounter - 10;
  const std::size_t point = word.find('.');
  const std::string digits = word.substr(0, point);
  const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                     (point == std::string::npos || word.find_first_not_of('0', point + 1) == std::string::npos);
  const std::size_t first = digits.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  if (!whole || significant.size() > 10 || std::stoll(significant) > room) {
    QUEUEMESSAGE(job, "Level count " + word.substr(0, 24) + " of " + trimmedName(s.newvar) +
                          " is no whole number the workspace holds",
                 kAbort);
    QUEUEMESSAGE(job, "in " + jobcontrol::LINEPLACE(job) + "; the workspace holds " +
                          std::to_string(std::max<std::int64_t>(room, 0)) + " more levels",
                 kAbort);
    return false;
  }
  VARREC& v = s.newvar;
  v.word(VarWord::kLevels) = static_cast<std::int32_t>(std::stoll(significant));
  const std::int32_t kind = v.word(VarWord::kKind);
  const bool factor = kind == kIntFactor || kind == kAlphaFactor || kind == kPedFactor;
  if (factor && v.word(VarWord::kLevels) < 2) v.word(VarWord::kLevels) = 2;
  return true;
}

void skipQualifier(Job& job, DefState& s, int start, int& pos) {
  int p = start;
  float real = 0;
  s.pendingSkip = jobcontrol::NEXTNUMBER(job, p, real, 1, 1);
  pos = std::max(pos, p);
  enterPending(job, s);
  s.transforms = false;
}

void copyAlphaFactor(Job& job, DefState& s, int& pos) {
  std::string name;
  NEXTFIELD(job, JOBLINE(job), pos, name, ',', 0, kLineWidth);
  const std::string line(trimRight(JOBLINE(job)));
  std::int32_t f = job.data.NVARS;
  if (!name.empty() && name != "*") f = FINDVARIABLE2(job, name);
  if (f == 0) {
    QUEUEMESSAGE(job, "Failed to parse " + line, kAbort);
    return;
  }
  const VARREC& source = VAR(job, f);
  if (source.word(VarWord::kKind) != kAlphaFactor)
    QUEUEMESSAGE(job, source.NAME + " needs to be declared !A for " + line, kAbort);
  VARREC copy = source;
  copy.word(VarWord::kColumn) = s.newvar.word(VarWord::kColumn);
  copy.NAME = s.newvar.NAME;
  APPENDVARIABLE(job, copy);
  s.pending = false;
}

bool begins(const std::string& word, std::string_view prefix) { return word.rfind(prefix, 0) == 0; }

// One "!" word of a definition line. May hand back a "!" word to be handled next.
void qualifierWord(Job& job, DefState& s, std::string word, int& pos) {
  while (!word.empty()) {
    const int start = wordStart(pos, word);
    std::string next;
    if (begins(word, "!DMY") || begins(word, "!DAT")) {
      s.newvar.word(VarWord::kDate) = 999;
    } else if (begins(word, "!CSK")) {
      skipQualifier(job, s, start, pos);
    } else if (begins(word, "!PRU")) {
      s.newvar.word(VarWord::kPrune) = 1;
      if (word.find("ALL") != std::string::npos) s.pruneAll = 1;
    } else if (begins(word, "!SOR")) {
      QUEUEMESSAGE(job, "Variable !SORT qualifier is ignored (not coded)", kWarning);
    } else if (word == "!L" && (s.pending || s.transforms)) {
      if (!s.pending) {
        // Labels after transformations belong to the field just entered: take it back.
        if (job.data.NVARS == 0 || VAR(job, job.data.NVARS).NAME != s.newvar.NAME) {
          PARSETRANSFORMS(job, pos, s.newvar.word(VarWord::kColumn), s.target);
          return;
        }
        --job.data.NVARS;
        job.data.VARTABLE.pop_back();
        s.pending = true;
      }
      next = labelStep(job, s, pos);
    } else if (s.transforms) {
      PARSETRANSFORMS(job, pos, s.newvar.word(VarWord::kColumn), s.target);
    } else if (!s.pending) {
      // a qualifier with no field to qualify is ignored
    } else if (word == "!A") {
      newLevelTable(job, s, kAlphaFactor);
    } else if (word == "!I") {
      newLevelTable(job, s, kIntFactor);
    } else if (word == "!P") {
      if (s.newvar.word(VarWord::kKind) == kAlphaFactor)
        QUEUEMESSAGE(job, "Factor declaration !A should not be used with !P", kAbort);
      s.newvar.word(VarWord::kKind) = kPedFactor;
      job.data.PEDIGREEFLAG = 1;
      if (s.newvar.word(VarWord::kLevels) == 1) s.newvar.word(VarWord::kLevels) = 2;
    } else if (word == "!G") {
      s.newvar.word(VarWord::kKind) = kGroup;
      if (s.newvar.word(VarWord::kLevels) == 1) s.newvar.word(VarWord::kLevels) = 2;
    } else if (begins(word, "!LL")) {
      int p = start;
      float real = 0;
      const std::int32_t n = jobcontrol::NEXTNUMBER(job, p, real, 20, 1);
      pos = std::max(pos, p);
      if (n > kDataPiece) {
        // No item of a data line is longer than the part of a line read at once.
        QUEUEMESSAGE(job, "Label length !LL " + std::to_string(n) + " in " + jobcontrol::LINEPLACE(job) +
                              " is more than " + std::to_string(kDataPiece), kAbort);
      } else if (n > job.data.LABELLEN) {
        // The label store is made afresh every cycle; the data array of an earlier cycle
        // does not fix the label length of this one.
        if (job.data.LABELSTORE.empty()) {
          job.data.LABELLEN = n;
          s.longestLabel = n;
        } else {
          QUEUEMESSAGE(job, "Move !LL qualifier to first instance of !A !L ", kAbort);
        }
      }
    } else if (begins(word, "!CS")) {
      enterPending(job, s);
      skipQualifier(job, s, start, pos);
    } else if (begins(word, "!AS")) {
      copyAlphaFactor(job, s, pos);
    } else {
      enterPending(job, s);
      s.transforms = true;
      s.target = s.newvar.word(VarWord::kColumn);
      PARSETRANSFORMS(job, pos, s.newvar.word(VarWord::kColumn), s.target);
    }
    word = next;
    if (!word.empty()) pos += static_cast<int>(word.size());
  }
}

// First word of the line upper-cased, as far as 8 characters.
std::string upperFirstWord(const std::string& line) {
  std::string w = line.substr(0, std::min(line.find(' '), std::size_t{8}));
  for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return w;
}

bool isDataFileLine(const std::string& line) {
  if (line[0] == '"' || line[0] == '\'') return true;
  const auto dot = line.find('.');
  return dot != std::string::npos && dot <= line.find(' ');
}

void definitionLine(Job& job, DefState& s) {
  std::string word;
  int pos = 1;
  for (;;) {
    if (job.data.NVARS >= job.data.VARCAPACITY) GROWVARTABLE(job);
    if (pos >= kLineWidth - 1) {  // a qualifier read up to the end of the line
      enterPending(job, s);
      return;
    }
    NEXTFIELD(job, JOBLINE(job), pos, word, ',', 0, kLineWidth);
    const unsigned char c = word.empty() ? ' ' : static_cast<unsigned char>(word[0]);
    if (c == ' ' || (word == "," && pos == 1)) {
      enterPending(job, s);
      return;
    }
    if (c == '!') {
      qualifierWord(job, s, word, pos);
      if (s.ended) return;
      if (s.lineDone) {
        s.lineDone = false;
        enterPending(job, s);
        return;
      }
    } else if (c >= 'A') {
      if (word.find('.') != std::string::npos) {
        confusedLine(job, s, word);
        return;
      }
      enterPending(job, s);
      DATASTATE& d = job.data;
      ++d.NFIELDS;
      s.newvar = VARREC{};
      s.newvar.word(VarWord::kLevels) = 1;
      s.newvar.word(VarWord::kColumn) = d.NFIELDS;
      s.newvar.word(VarWord::kPrune) = s.pruneAll;
      s.newvar.word(VarWord::kSkip) = s.pendingSkip;
      s.newvar.NAME = word.substr(0, kNameWidth);
      warnRepeatedName(job, s.newvar.NAME);
      s.pendingSkip = 0;
      s.pending = true;
      s.transforms = false;
    } else if (s.pending && c >= '0' && c < 'A') {
      if (declaredLevels(job, s, word)) resizeNewTable(job, s);
    } else if (s.pending && std::string_view("*+,-./").find(static_cast<char>(c)) != std::string_view::npos) {
      s.newvar.word(VarWord::kLevels) = 2;
    }
  }
}

}  // namespace

void LISTVARTABLE(Job& job) {
  std::ostream& out = CHANNEL(job, job.LISTUNIT);
  for (std::int32_t e = 1; e <= job.data.NVARS; ++e) {
    const VARREC& v = VAR(job, e);
    out << jobcontrol::fmtI(v.word(VarWord::kKind), 3) << jobcontrol::fmtI(v.word(VarWord::kLevels), 6);
    for (int k = 3; k <= 8; ++k) out << jobcontrol::fmtI(v.word(k), 3);
    for (int k = 9; k <= 12; ++k) out << jobcontrol::fmtF(v.real(k), 9, 3);
    out << ' ' << v.NAME.substr(0, 20) << '\n';
  }
}

void MAKEGTDA(Job& job) {
  if (job.routines.MAKEGTDA) {
    job.routines.MAKEGTDA(job);
    return;
  }
  QUEUEMESSAGE(job, "GTDA (genomic data transformation) is not available in this build", kAbort);
  job.JOBSTATUS = job.JOBSTATUS > 0 ? job.JOBSTATUS : 1;
}

void FIELDDEFS(Job& job) {
  resetTables(job);
  DefState s;
  for (;;) {
    jobcontrol::NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS != 0) return;
    std::string& line = JOBLINE(job);
    if (job.data.NVARS == 0 && !s.pending) {
      const std::string first = upperFirstWord(line);
      if (first.rfind("GTDA", 0) == 0 || first == "MAKE") {
        MAKEGTDA(job);
        continue;
      }
    }
    if (trimRight(line).empty()) {
      CHANNEL(job, kKsr) << " *** Unexpected end of file while reading Variable names. ***\n";
      job.JOBSTATUS = job.PHASECODE;
      return;
    }
    if (line.find('~') != std::string::npos) {
      CHANNEL(job, kKsr) << " Abort: Model line found before Data line! " << trimRight(line) << '\n';
      job.JOBSTATUS = job.PHASECODE;
      return;
    }
    if (isDataFileLine(line)) {
      enterPending(job, s);
      labelChecks(job, s);
      return;
    }
    if (line.find('!') != std::string::npos) CHANNEL(job, kKsr) << ' ' << trimRight(line) << '\n';
    definitionLine(job, s);
    if (s.ended) {
      labelChecks(job, s);
      return;
    }
  }
}

}  // namespace korvane::datainput
