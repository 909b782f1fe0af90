// The preprocessor of the command language: !CYCLE values, !FOR loops, !ASSIGN strings and
// $ substitution, applied to a line before any parser sees it.
#include "jobcontrol/preprocessor.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>
#include <vector>

#include "jobcontrol/tokenizers.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/argwords.h"
#include "jobcontrol/linereader.h"

namespace korvane::jobcontrol {

namespace {

constexpr std::size_t kCycleItemWidth = 32;
constexpr std::size_t kCyclePartWidth = 24;
constexpr std::size_t kNameWidth = 8;
// Every "$" of a line costs one substitution; a line of 200 characters that needs more
// than this keeps bringing "$" back (an argument word holding "$1", a string naming itself).
constexpr int kMaxSubstitutions = 1000;

// Variance-function names in four-character slots: a "$" string reference inside the
// argument list of one of these functions is left to the term parser.
constexpr std::string_view kVarianceFunctions = "id  ar  ma  corucorgdiagfacvgiv grm nrm us  rr  xfa mrm ante";

std::string trimmed(std::string_view s) { return std::string(trimRight(s)); }

std::string_view lineView(const Job& job) {
  const int len = std::clamp<int>(job.line.JOBLINELEN, 0, kJobLineWidth);
  return std::string_view(job.line.JOBLINE).substr(0, static_cast<std::size_t>(len));
}

// A whole text read as a signed integer.
std::optional<std::int32_t> integerOf(std::string_view text) {
  std::int32_t value = 0;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Range {
  std::int32_t from = 0, to = 0;
  std::string fromText;  // the start as written
};

std::optional<Range> rangeOf(std::string_view item) {
  const auto colon = item.find(':');
  const auto a = integerOf(item.substr(0, colon));
  const auto b = integerOf(item.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return Range{*a, *b, std::string(item.substr(0, colon))};
}

// The rest of a range after its first value, written with ":" (a single value when one is left).
std::string rangeRest(const Range& r) {
  if (r.from + 1 == r.to) return std::to_string(r.to);
  return std::to_string(r.from + 1) + ":" + std::to_string(r.to);
}

// ---- cycle values ----------------------------------------------------------------------

// Items of a record from `from` on: words separated by blanks, TABs or ","; true when the
// record ends with "," (the list continues on the next record).
bool splitCycleItems(std::string_view record, std::vector<std::string>& items) {
  std::size_t k = 0;
  while (k < record.size()) {
    while (k < record.size() && (record[k] == ' ' || record[k] == '\t' || record[k] == ',')) ++k;
    const std::size_t start = k;
    while (k < record.size() && record[k] != ' ' && record[k] != '\t' && record[k] != ',') ++k;
    if (k > start) items.emplace_back(record.substr(start, std::min(k - start, kCycleItemWidth)));
  }
  const auto last = record.find_last_not_of(" \t");
  return last != std::string_view::npos && record[last] == ',';
}

// Every item of the "!CYCLE" line in JOBLINE and of its continuation records.
std::vector<std::string> readCycleList(Job& job, int channel) {
  std::vector<std::string> items;
  const std::string_view line = lineView(job);
  const auto blank = line.find(' ');
  bool more = blank != std::string_view::npos && splitCycleItems(line.substr(blank), items);
  std::istream* in = INPUT(job, channel);
  std::string record;
  while (more && in != nullptr && std::getline(*in, record)) {
    if (channel == kCommandFile) ++job.line.LINENUMBER;
    if (!record.empty() && record.back() == '\r') record.pop_back();
    more = splitCycleItems(record, items);
  }
  return items;
}

// Parts of a plain value: "a;b;c;d" sets $I .. $L; parts the value does not have keep theirs.
void setCycleParts(LINESTATE& line, std::string_view value) {
  std::size_t start = 0;
  for (int k = 0; k < 4; ++k) {
    const auto semi = value.find(';', start);
    const bool last = k == 3 || semi == std::string_view::npos;
    const auto part = value.substr(start, last ? std::string_view::npos : semi - start);
    line.CYCLEPARTS[k] = std::string(part.substr(0, kCyclePartWidth));
    if (last) return;
    start = semi + 1;
  }
}

void cycleFault(Job& job, std::string_view item) {
  QUEUEMESSAGE(job, "Cycle list cannot be read: " + std::string(item) + " is not a range of integers a:b", kAbort);
  QUEUEMESSAGE(job, "in " + LINEPLACE(job) + ": " + trimmed(lineView(job)), kAbort);
  job.run.CYCLESTRING.clear();
}

// ---- loops -------------------------------------------------------------------------------

void forFault(Job& job, const std::string& line) {
  QUEUEMESSAGE(job, "Invalid !FOR args !DO line  $S: " + trimmed(line), kAbort);
  QUEUEMESSAGE(job, "in " + LINEPLACE(job) + " (expected !FOR items !DO text with $S)", kAbort);
  job.line.set("");
}

// Replaces every "$S" of `text` by `item` in one pass (text brought in is not searched again).
std::string replaceLoopItem(std::string_view text, std::string_view item) {
  std::string out;
  for (std::size_t k = 0; k < text.size();) {
    if (text.compare(k, 2, "$S") == 0) {
      out.append(item);
      k += 2;
    } else {
      out.push_back(text[k++]);
    }
  }
  return out;
}

int storedString(const ASSIGNSTORE& store, std::string_view name) {
  const std::string wanted = trimmed(name.substr(0, kNameWidth));
  for (int k = 0; k < store.NASSIGN; ++k)
    if (store.NAMES[k] == wanted) return k;
  return -1;
}

// ---- substitution ------------------------------------------------------------------------

// The stored string whose name is the longest that the text at `at` begins with (the first
// defined among names of equal length), or -1.
int longestNameAt(const ASSIGNSTORE& store, std::string_view line, std::size_t at) {
  int best = -1;
  for (int k = 0; k < store.NASSIGN; ++k) {
    const std::string& name = store.NAMES[k];
    if (name.empty() || line.compare(at, name.size(), name) != 0) continue;
    if (best < 0 || name.size() > store.NAMES[best].size()) best = k;
  }
  return best;
}

// True when the two characters after the last "." before `dollar` begin a variance-function
// name: the reference is an argument of that function.
bool insideVarianceFunction(std::string_view line, std::size_t dollar) {
  const auto dot = line.substr(0, dollar).rfind('.');
  if (dot == std::string_view::npos || dot + 2 >= line.size()) return false;
  const std::string_view two = line.substr(dot + 1, 2);
  for (std::size_t at = kVarianceFunctions.find(two); at != std::string_view::npos;
       at = kVarianceFunctions.find(two, at + 1))
    if (at % 4 == 0) return true;
  return false;
}

void replaceAt(Job& job, std::size_t at, std::size_t length, std::string_view text) {
  std::string line = job.line.JOBLINE;
  line.replace(at, length, text);
  job.line.set(line);
  // The scan bound is one past the last character, as the line reader sets it, so that a
  // value substituted at the end of the line is read whole.
  job.line.JOBLINELEN = std::min(static_cast<std::int32_t>(trimRight(job.line.JOBLINE).size()) + 1, kJobLineWidth);
}

// A reference to an argument word the job does not have. In a !DOPART directive of a job run
// without argument words (the template's "!DOPART $1", run as written) "00" simply chooses no
// part, as if the directive were not there: nothing to report.
void missingArgument(Job& job, std::size_t dollar, char which) {
  const LINESTATE& line = job.line;
  if (line.PARTSELECTED != line.DOPART) return;
  const bool inDoPart = line.JOBLINE.substr(0, dollar).find("!DOP") != std::string::npos;
  if (inDoPart && job.args.NARGS == 0) return;
  std::cout << " Substitution string for $" << which << " not found!" << std::endl;
  if (inDoPart)
    std::cout << " Note: No command line arguments defined when !DOPART processed\n"
              << "       You may need to move the !DOPART qualifier to the TITLE line" << std::endl;
  QUEUEMESSAGE(job, std::string("No argument word for $") + which + " in " + LINEPLACE(job) + ": 00 used", kWarning);
}

}  // namespace

std::string LINEPLACE(const Job& job) {
  return "line " + std::to_string(job.line.LINENUMBER) + " of " + trimmed(job.files.JOBFILE);
}

void NEXTCYCLE(Job& job, int channel) {
  LINESTATE& line = job.line;
  RUNSTATE& run = job.run;
  const std::int32_t at = line.LINENUMBER;
  const std::vector<std::string> items = readCycleList(job, channel);
  // One list a job: a second !CYCLE line would take turns with the first over the cycles
  // without end, each restarting or advancing the other's list.
  if (run.CYCLENUMBER > 0 && at != line.CYCLELINE) {
    QUEUEMESSAGE(job, "A job has one !CYCLE list: the one in " + LINEPLACE(job) + " is not used", kWarning);
    return;
  }

  std::string value;
  std::size_t item = 0;
  if (trimRight(run.CYCLESTRING).empty()) {
    run.CYCLENUMBER = 0;
    line.CYCLEPARTS = {};
    if (items.empty()) return;
    value = items[0];
    line.CYCLELINE = at;
  } else {
    value = run.CYCLESTRING;
    item = static_cast<std::size_t>(line.CYCLENEXTITEM);
  }

  run.CYCLESTRING.clear();
  std::optional<Range> range;
  if (value.find(':') != std::string::npos) {
    range = rangeOf(value);
    if (!range) return cycleFault(job, value);
    if (range->from > range->to)
      QUEUEMESSAGE(job, "!CYCLE range " + value + " does not ascend: only " + range->fromText + " is used", kWarning);
    line.CYCLEVALUE = range->fromText;
    line.CYCLEPARTS[0] = range->fromText.substr(0, kCyclePartWidth);
  } else {
    line.CYCLEVALUE = value;
    setCycleParts(line, value);
  }

  if (range && range->from < range->to) {
    run.CYCLESTRING = rangeRest(*range);
    line.CYCLENEXTITEM = static_cast<std::int32_t>(item);
  } else if (item + 1 < items.size()) {
    run.CYCLESTRING = items[item + 1];
    line.CYCLENEXTITEM = static_cast<std::int32_t>(item + 1);
  }
  ++run.CYCLENUMBER;
}

void EXPANDFOR(Job& job) {
  LINESTATE& line = job.line;
  for (int round = 0;; ++round) {
    const std::string text = line.JOBLINE;
    const auto doAt = text.find("!DO");
    if (doAt == std::string::npos || text.find("$S", doAt + 3) == std::string::npos) return forFault(job, text);

    std::string scratch = text;
    int pos = static_cast<int>(std::min(scratch.find(' '), std::size_t{kJobLineWidth})) + 1;
    std::string item;
    jobcontrol::NEXTFIELD(job, scratch, pos, item, ',', 0, kJobLineWidth);
    const auto after = static_cast<std::size_t>(std::min(pos, kJobLineWidth + 1) - 1);  // index after the item

    if (!item.empty() && item[0] == '$') {
      const int k = storedString(line.strings, std::string_view(item).substr(1));
      if (k < 0 || round >= kMaxAssign) return forFault(job, text);
      line.set("!FOR " + line.strings.BODIES[k] + text.substr(after));
      continue;
    }
    if (item.empty() || item == "!DO" || after > doAt) return forFault(job, text);

    std::string rest;  // "!FOR" line of the items still to come
    if (item.find(':') != std::string::npos) {
      const auto range = rangeOf(item);
      if (!range) return forFault(job, text);
      if (range->from < range->to) rest = "!FOR " + rangeRest(*range) + " " + text.substr(after);
      item = range->fromText;
    } else {
      const auto next = text.find_first_not_of(" ,", after);
      if (next != std::string::npos && next < doAt) rest = "!FOR " + text.substr(next);
    }
    const auto body = text.find_first_not_of(' ', doAt + 3);
    if (body == std::string::npos) return forFault(job, text);

    if (!rest.empty()) line.PENDINGLINE = trimmed(std::string_view(rest).substr(0, kPendingWidth));
    const std::string expanded = replaceLoopItem(trimRight(std::string_view(text).substr(body)), trimRight(item));
    line.set(expanded);
    line.JOBLINELEN = std::max<std::int32_t>(line.JOBLINELEN, static_cast<std::int32_t>(trimRight(line.JOBLINE).size()) + 1);
    return;
  }
}

void ASSIGNSTRING(Job& job, std::string_view name, std::string_view body) {
  ASSIGNSTORE& store = job.line.strings;
  if (store.NASSIGN >= kMaxAssign) {
    QUEUEMESSAGE(job, "Only allow 20 !ASSIGN strings", kAbort);
    return;
  }
  const std::string lineStart = job.line.JOBLINE.substr(0, 20);
  const std::string storedName = trimmed(name.substr(0, kNameWidth));
  const std::size_t room = static_cast<std::size_t>(kAssignBodyWidth - store.USED);
  std::string text(body);
  const auto close = text.find("!>");
  const auto open = text.find("!<");
  if (close != std::string::npos) {
    text.erase(close);
    if (open != std::string::npos && open < close) text.replace(open, 2, "  ");
  } else if (open != std::string::npos) {
    // A body over several lines: each following line with one blank after it, up to "!>".
    text.erase(0, open + 2);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    text = trimmed(text) + " ";
    const std::string opened = LINEPLACE(job);
    for (;;) {
      NEXTJOBLINE(job, kCommandFile);
      if (job.JOBSTATUS == -1) {
        QUEUEMESSAGE(job, "!ASSIGN " + storedName + " opened by !< in " + opened + " has no closing !>", kAbort);
        return;
      }
      const std::string next = trimmed(job.line.JOBLINE);
      const auto end = next.find("!>");
      text += next.substr(0, end);
      if (end != std::string::npos) break;
      text += ' ';
      if (text.size() > room) break;
    }
    job.line.set("");
  }
  text = trimmed(text);
  if (text.size() + 1 > room) {
    QUEUEMESSAGE(job, "Overflow ASSIGN string storage: " + lineStart, kAbort);
    return;
  }
  const int k = store.NASSIGN++;
  store.NAMES[k] = storedName;
  store.BODIES[k] = text + " ";
  store.USED += static_cast<std::int32_t>(text.size() + 1);
  if (job.TRACEFLAG & 1)
    CHANNEL(job, job.LISTUNIT) << fmtI(k + 1, 3) << " !ASSIGNed " << padText(storedName, 8) << ' '
                               << padText(text, 21) << "...\n";
}

int SUBSTARGS(Job& job) {
  LINESTATE& line = job.line;
  for (int round = 0;; ++round) {
    const std::string_view text = lineView(job);
    const auto dollar = text.find('$');
    if (dollar == std::string_view::npos) return kSubstituted;
    if (round >= kMaxSubstitutions) {
      QUEUEMESSAGE(job, "Substitution does not end: \"$\" keeps coming back in " + LINEPLACE(job), kAbort);
      line.set(line.JOBLINE.substr(0, dollar));
      return kRunaway;
    }
    const bool readingJob = job.PHASECODE >= 20000 && job.PHASECODE <= 29999;
    if (readingJob && text.substr(0, dollar).find('(') != std::string_view::npos &&
        text.find(')', dollar) != std::string_view::npos) {
      line.JOBLINE[dollar] = '&';  // a reference inside a term's arguments: for the term parser
      return kSubstituted;
    }

    const int named = longestNameAt(line.strings, line.JOBLINE, dollar + 1);
    if (named >= 0) {
      const std::string& name = line.strings.NAMES[named];
      const std::string& body = line.strings.BODIES[named];
      if (line.at(static_cast<int>(dollar + name.size()) + 2) == ')' && insideVarianceFunction(text, dollar)) {
        line.JOBLINE[dollar] = '&';
        continue;
      }
      const auto length = static_cast<std::int32_t>(trimRight(line.JOBLINE).size());
      if (length + static_cast<std::int32_t>(body.size()) - 1 >= kJobLineWidth - 1) {
        RESULTSOUT(job) << " Error: Line overflow inserting ASSIGN string " << name << ": " << body << '\n'
                         << "Please revise the coding: use multiple lines.\n";
        line.set(line.JOBLINE.substr(0, dollar));
        return kLineOverflow;
      }
      replaceAt(job, dollar, name.size() + 1, body);
      continue;
    }

    const std::string_view three = std::string_view(line.JOBLINE).substr(dollar + 1, 3);
    if (three == "TAU" || three == "Tau" || three == "tau") {
      replaceAt(job, dollar, 4, trimRight(line.TAUTEXT));
      continue;
    }

    const char which = line.at(static_cast<int>(dollar) + 2);
    const int c = static_cast<unsigned char>(which) & 15;
    if (c >= 9 && c <= 12) {
      replaceAt(job, dollar, 2, trimRight(line.CYCLEPARTS[c - 9]));
    } else if (c >= 1 && c <= job.args.NARGS) {
      replaceAt(job, dollar, 2, ARGWORD(job, c));
    } else if (c == 0) {
      replaceAt(job, dollar, 2, "");  // "$0": no argument word has that number
    } else {
      replaceAt(job, dollar, 2, "00");
      missingArgument(job, dollar, which);
    }
  }
}

}  // namespace korvane::jobcontrol
