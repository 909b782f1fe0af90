// The command-file line reader NEXTJOBLINE: comments, continuation and "//" splits, the
// preprocessor's directives, sections and parts, and the lines that it hands to the
// subsystems that make variables (!CON, !SUB, !MBF).
#include "jobcontrol/linereader.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <istream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "jobcontrol/tokenizers.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/preprocessor.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"

namespace korvane::jobcontrol {

namespace {

int trimmedLength(const std::string& s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string::npos ? 0 : static_cast<int>(last) + 1;
}

bool startsWith(const LINESTATE& line, std::string_view prefix) { return line.JOBLINE.compare(0, prefix.size(), prefix) == 0; }

std::string_view boundedLine(const LINESTATE& line) {
  return std::string_view(line.JOBLINE).substr(0, static_cast<std::size_t>(std::clamp<int>(line.JOBLINELEN, 0, kJobLineWidth)));
}

// True when the record holds text past the line's width that is not in a comment: such text
// is dropped, even when blanks stand at the width (a term written after a long run of blanks).
bool textPastWidth(std::string_view record) {
  const std::size_t end = std::min(record.find('#'), record.size());
  if (end <= static_cast<std::size_t>(kJobLineWidth)) return false;
  const std::size_t text = record.find_first_not_of(" \t", kJobLineWidth);
  return text < end;
}

// One record of the channel into the line, at most 200 characters; false at the end.
// `cut` tells whether text beyond those characters was dropped.
bool readRecord(Job& job, int channel, bool& cut) {
  std::istream* in = INPUT(job, channel);
  std::string record;
  if (in == nullptr || !std::getline(*in, record)) return false;
  if (channel == kCommandFile) ++job.line.LINENUMBER;
  if (!record.empty() && record.back() == '\r') record.pop_back();  // CR-LF files
  cut = textPastWidth(record);
  job.line.set(record);
  return true;
}

// Words after each "!" run upper-cased while their characters are letters and the like
// (codes 65 and above, compared as unsigned bytes).
void upperCaseDirectives(LINESTATE& line) {
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  for (int k = 1; k <= len; ++k) {
    if (line.at(k) != '!') continue;
    for (int j = k + 1; j <= kJobLineWidth; ++j) {
      auto c = static_cast<unsigned char>(line.JOBLINE[j - 1]);
      if (c >= 97) c = static_cast<unsigned char>(c - 32);
      if (c < 65) break;
      line.JOBLINE[j - 1] = static_cast<char>(c);
    }
  }
}

void warnTruncated(Job& job) {
  const std::string& s = job.line.JOBLINE;
  RESULTSOUT(job) << " Warning:  Truncated line \"" << s.substr(0, 20) << " ... " << s.substr(179, 20)
                   << "\"\n";
}

// Section test of the command file: without a chosen part, sections 0 and 1 (and negative
// ones) are read; with one, sections 0 and that part.
bool sectionActive(const LINESTATE& line) {
  if (line.DOPART <= 0) return line.PARTSELECTED <= 1;
  return line.PARTSELECTED <= 0 || line.PARTSELECTED == line.DOPART;
}

// Directives (loops, cycles, substitution, covariate files) run in sections for every part,
// in the chosen part, and in part 1 when no part is chosen.
bool directivesActive(const LINESTATE& line) {
  return line.PARTSELECTED == 0 || line.PARTSELECTED == line.DOPART || (line.DOPART == 0 && line.PARTSELECTED == 1);
}

// ---- section lines ------------------------------------------------------------------------

// An integer at `k` (0-based, blanks skipped first); false when none stands there.
bool readPartNumber(std::string_view s, std::size_t& k, std::int32_t& value) {
  while (k < s.size() && s[k] == ' ') ++k;
  std::size_t j = k;
  if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
  const std::size_t digits = j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == digits || j - digits > 9) return false;
  value = std::stoi(std::string(s.substr(k, j - k)));
  k = j;
  return true;
}

// "!PART" / "!PATH" followed by part numbers, ranges a:b and negative numbers -m (parts 1..m):
// sets PARTSELECTED. False for a faulty line (JOBSTATUS 1).
bool sectionLine(Job& job) {
  LINESTATE& line = job.line;
  const std::string_view s = boundedLine(line);
  std::size_t k = 1;
  while (k < s.size() && static_cast<unsigned char>(s[k]) >= 65) ++k;  // the keyword
  std::int32_t from = 0;  // start of a range a:b while its end is read
  for (;;) {
    std::int32_t t = 0;
    if (!readPartNumber(s, k, t)) {
      line.PARTSELECTED = -19490115;
      const std::string text = "Faulty !PART statement: Integer argument expected. " + line.JOBLINE.substr(0, 32);
      std::cout << text << std::endl;
      if (CHANNELOPEN(job, kKsr))
        CHANNEL(job, kKsr) << text << '\n';
      else  // the first line of the job: the results file is not open yet
        QUEUEMESSAGE(job, "Faulty !PART statement in " + LINEPLACE(job) + ": " + line.JOBLINE.substr(0, 32), kError);
      job.JOBSTATUS = 1;
      return false;
    }
    if (t == 0 || t == line.DOPART || line.DOPART == 0) {
      line.PARTSELECTED = t;
      return true;
    }
    if (from < line.DOPART && ((from > 0 && line.DOPART <= t) || (t < 0 && line.DOPART <= -t))) {
      line.PARTSELECTED = line.DOPART;
      return true;
    }
    line.PARTSELECTED = t;
    while (k < s.size() && s[k] == ' ') ++k;
    if (k >= s.size()) {
      line.PENDINGLINE.clear();  // a section not selected: text after "//" goes with it
      return true;
    }
    from = 0;
    if (s[k] == ':') ++k, from = t;
  }
}

// "!DOP n" anywhere in the line: the chosen part; the directive and its number are removed.
bool takeDoPart(Job& job) {
  LINESTATE& line = job.line;
  const auto at = boundedLine(line).find("!DOP");
  if (at == std::string_view::npos) return false;
  int pos = static_cast<int>(at) + 1;
  float real = 0;
  line.DOPART = NEXTNUMBER(job, pos, real, 0, 1);
  std::fill_n(line.JOBLINE.begin() + static_cast<std::ptrdiff_t>(at), 4, ' ');
  return true;
}

// ---- !CON, !SUB, !ASS, !FOL, !MBF ------------------------------------------------------------

std::string nextWord(Job& job, int& pos, std::size_t width) {
  std::string word;
  NEXTFIELD(job, job.line.JOBLINE, pos, word, ',', 0, kJobLineWidth);
  if (word.size() > width) word.resize(width);
  return word;
}

int firstBlank(const LINESTATE& line) { return static_cast<int>(std::min(line.JOBLINE.find(' '), std::size_t{kJobLineWidth - 1})) + 1; }

void echo(Job& job) { RESULTSOUT(job) << trimRight(job.line.JOBLINE) << '\n'; }

// A line whose work belongs to a later subsystem goes to the routine the main program handed
// over for it; without one (the runtime alone) the line is refused.
template <class Routine, class... Args>
void handOn(Job& job, const Routine& routine, Args&&... args) {
  if (routine) return routine(job, std::forward<Args>(args)...);
  echo(job);
  QUEUEMESSAGE(job, std::string(trimRight(job.line.JOBLINE.substr(0, 4))) + " not implemented.", kAbort);
}

// The continuation rule of a "!CON" line; true when the line was cut to restart from a "!".
bool continuationLine(Job& job) {
  LINESTATE& line = job.line;
  int pos = firstBlank(line);
  const std::string word = nextWord(job, pos, 32);
  if (word.empty()) {
    SETQUALIFIER(job, "CON", 1);
    return false;
  }
  const auto c = static_cast<unsigned char>(word[0]);
  if (c == '!') {
    job.run.option('C') = 1;
    SETQUALIFIER(job, "CON", 1);
    const auto bang = line.JOBLINE.find('!', static_cast<std::size_t>(firstBlank(line)));
    line.set(line.JOBLINE.substr(bang));
    line.JOBLINELEN -= static_cast<std::int32_t>(bang);
    return true;
  }
  if (word.find('.', 1) != std::string::npos) {
    job.run.option('C') = 1;
    job.files.CONTINUEFILE = word;
    std::fill(line.JOBLINE.begin(), line.JOBLINE.begin() + std::min(pos, kJobLineWidth) - 1, ' ');
    PARSEQUALIFIERS(job);
    SETQUALIFIER(job, "CON", 1);
  } else if (c >= 65) {
    handOn(job, job.routines.VALUELISTLINE, word, pos);
  } else {
    SETQUALIFIER(job, "CON", c >= 49 ? 1 : 0);
  }
  return false;
}

// "!ASS name text": a named string.
void assignLine(Job& job) {
  echo(job);
  const std::string s(trimRight(job.line.JOBLINE));
  const auto blank = s.find(' ');
  const auto name = blank == std::string::npos ? std::string::npos : s.find_first_not_of(' ', blank);
  if (name == std::string::npos) {
    RESULTSOUT(job) << "Fault: Ignoring " << s.substr(0, blank) << '\n';
    return;
  }
  const auto nameEnd = std::min(s.find(' ', name), s.size());
  const auto text = s.find_first_not_of(' ', nameEnd);
  if (text == std::string::npos) {
    RESULTSOUT(job) << "Fault: Ignoring " << s.substr(0, nameEnd + 1) << '\n';
    return;
  }
  ASSIGNSTRING(job, std::string_view(s).substr(name, nameEnd - name), std::string_view(s).substr(text));
}

// "!FOL path": the working folder for the rest of the run.
void folderLine(Job& job) {
  namespace fs = std::filesystem;
  const std::string s(trimRight(job.line.JOBLINE));
  const auto blank = s.find(' ');
  const auto path = blank == std::string::npos ? std::string::npos : s.find_first_not_of(' ', blank);
  std::error_code ec;
  if (path == std::string::npos || !fs::is_directory(s.substr(path), ec)) {
    RESULTSOUT(job) << " Note: \"" << s << "\" ignored. Path does not exist.\n";
    return;
  }
  fs::current_path(s.substr(path), ec);
  const std::string folder = fs::current_path(ec).string();
  job.files.FOLDER = folder + "/";
  RESULTSOUT(job) << " Folder: " << folder << '\n';
}

// An "!MBF" line that was not handed to the covariate-file reader (no blank after the
// keyword, or directives not active).
void covariateFileLine(Job& job) {
  echo(job);
  QUEUEMESSAGE(job, "!MBF not implemented.", kAbort);
}

// Loops, cycle values, substitution and covariate files, where directives are active.
enum class Step { kDeliver, kNextLine, kReturn };

Step lineDirectives(Job& job, int channel) {
  LINESTATE& line = job.line;
  if (!directivesActive(line)) return Step::kDeliver;
  if (startsWith(line, "!FOR ")) {
    EXPANDFOR(job);
    if (line.JOBLINE.find_first_not_of(' ') >= 10) return Step::kNextLine;
  }
  if (startsWith(line, "!CYCLE")) {
    NEXTCYCLE(job, channel);
    return Step::kNextLine;
  }
  if (boundedLine(line).find('$') != std::string_view::npos) {
    const int result = SUBSTARGS(job);
    if (result == kLineOverflow) job.JOBSTATUS = -1;
    if (result != kSubstituted) return Step::kReturn;
  }
  if (startsWith(line, "!MBF ")) {
    handOn(job, job.routines.COVARIATEFILELINE);
    return Step::kNextLine;
  }
  return Step::kDeliver;
}

// Cleans the line (steps that apply to every record and to a line cut by a directive);
// false when nothing is left to deliver from it.
bool prepareLine(Job& job) {
  LINESTATE& line = job.line;
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  const auto first = line.JOBLINE.find_first_not_of(' ');
  if (first == std::string::npos || static_cast<int>(first) >= len) return false;
  line.set(std::string_view(line.JOBLINE).substr(first));

  if (startsWith(line, "! ")) {
    RESULTSOUT(job) << trimRight(std::string_view(line.JOBLINE).substr(0, static_cast<std::size_t>(len))) << '\n';
    return false;
  }
  upperCaseDirectives(line);

  const auto split = line.JOBLINE.find("//");
  if (split != std::string::npos && static_cast<int>(split) < len - 1) {
    const auto rest = std::string_view(line.JOBLINE).substr(split + 2, static_cast<std::size_t>(std::max<int>(len - static_cast<int>(split) - 2, 0)));
    line.PENDINGLINE = std::string(trimRight(rest.substr(0, kPendingWidth)));
    std::fill(line.JOBLINE.begin() + static_cast<std::ptrdiff_t>(split), line.JOBLINE.end(), ' ');
    line.JOBLINELEN = static_cast<int>(split);
    if (split == 0) return false;
  }
  return true;
}

// Reads the next record (or the pending text) and cuts comments and over-long text; false
// at the end of the file.
bool nextRecord(Job& job, int channel) {
  LINESTATE& line = job.line;
  bool cut = false;
  if (!line.PENDINGLINE.empty()) {
    line.set(line.PENDINGLINE);
    line.PENDINGLINE.clear();
  } else if (!readRecord(job, channel, cut)) {
    return false;
  }
  line.JOBLINELEN = trimmedLength(line.JOBLINE) + 1;

  const auto hash = line.JOBLINE.find('#');
  if (hash != std::string::npos) {
    std::fill(line.JOBLINE.begin() + static_cast<std::ptrdiff_t>(hash), line.JOBLINE.end(), ' ');
    line.JOBLINELEN = static_cast<int>(hash) + 1;
  } else if (line.JOBLINELEN > kJobLineWidth) {
    warnTruncated(job);
    line.JOBLINE[kJobLineWidth - 1] = ' ';
    line.JOBLINELEN = kJobLineWidth;
  } else if (cut) {
    warnTruncated(job);
  }
  const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
  std::replace(line.JOBLINE.begin(), line.JOBLINE.begin() + len, '\t', ' ');
  return true;
}

}  // namespace

std::ostream& RESULTSOUT(Job& job) { return CHANNELOPEN(job, kKsr) ? CHANNEL(job, kKsr) : std::cout; }

void NEXTJOBLINE(Job& job, int channel) {
  LINESTATE& line = job.line;
  for (;;) {
    if (!nextRecord(job, channel)) {
      job.JOBSTATUS = -1;
      return;
    }
    // A line is prepared again after a directive is cut out of it ("!DOP", "!CON !...");
    // each pass removes text, so the passes end.
    bool deliver = false;
    for (bool again = true; again;) {
      again = false;
      if (!prepareLine(job)) break;
      const Step step = lineDirectives(job, channel);
      if (step == Step::kReturn) return;
      if (step == Step::kNextLine) break;
      if (takeDoPart(job)) {
        again = true;
        continue;
      }
      if (startsWith(line, "!PART") || startsWith(line, "!PATH")) {
        if (!sectionLine(job)) return;
        break;
      }
      if (channel == kCommandFile && !sectionActive(line)) break;
      if (channel == kCommandFile && startsWith(line, "!CON")) {
        again = continuationLine(job);
        continue;
      }
      if (startsWith(line, "!ASS")) assignLine(job);
      else if (startsWith(line, "!FOL")) folderLine(job);
      else if (startsWith(line, "!MBF")) covariateFileLine(job);
      else if (startsWith(line, "!SUB")) handOn(job, job.routines.SUBSETLINE);
      else deliver = true;
    }
    if (deliver) return;
  }
}

}  // namespace korvane::jobcontrol
