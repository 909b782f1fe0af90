// The VPREDICT statement and the grammar of its directive lines: copying the directives to
// the directive file while the command file is read, and replacing component names by
// numbers (prefix, exact and contains passes; [k] indices; runs of labels sharing a name)
// before a directive is evaluated.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/messages.h"
#include "predict/internal.h"
#include "predict/vpredict.h"

namespace korvane::predict {

namespace {

constexpr std::string_view kCodeLetters = "CDFHKMPRSVWX";
constexpr std::string_view kTokenEnds = ":+*[-/ ";

std::string trimmedLine(const std::string& line) { return std::string(jobcontrol::trimRight(line)); }

// Label text without its padding.
std::string_view bare(const std::string& label) { return jobcontrol::trimRight(label); }

// With a P2 the label must hold P2 somewhere after its own first ";".
bool qualifierHolds(const std::string& label, const std::string& P2) {
  if (P2.empty()) return true;
  const std::size_t semi = label.find(';');
  return semi != std::string::npos && label.find(P2, semi + 1) != std::string::npos;
}

struct Match {
  std::int32_t component = 0;  // 0: nothing matched
  std::size_t start = 0;       // where the matched text begins in the label
};

// The three passes over the component labels: prefix (preferring an exact label further
// on), then contains.
Match findComponent(const VPTABLE& t, const std::string& P1, const std::string& P2) {
  for (std::int32_t i = 1; i <= t.NVPCOMP; ++i) {
    const std::string& l = t.label(i);
    if (l.compare(0, P1.size(), P1) != 0 || !qualifierHolds(l, P2)) continue;
    for (std::int32_t k = i; k <= t.NVPCOMP; ++k)
      if (bare(t.label(k)) == P1 && qualifierHolds(t.label(k), P2)) return {k, 0};
    return {i, 0};
  }
  for (std::int32_t i = 1; i <= t.NVPCOMP; ++i) {
    const std::size_t at = t.label(i).find(P1);
    if (at != std::string::npos && qualifierHolds(t.label(i), P2)) return {i, at};
  }
  return {};
}

void notFound(const std::string& token, char after, std::ostream& report, std::ostream& screen) {
  report << " ERROR: Failed to locate model term which matches " << token
         << "\n        Use the names as given here; some may be truncated.\n";
  screen << " ERROR: Failed to locate model term which matches " << token << after
         << "\n        Use the names as given here; some may be truncated.\n";
}

std::string rangeText(std::int32_t first, std::int32_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + ":" + std::to_string(last);
}

// "[k]" or "[k1:k2]" after a matched name: the components it selects, or false.
bool bracketRange(const std::string& inside, std::int32_t i, std::int32_t n, std::int32_t& first,
                  std::int32_t& last) {
  std::string text = inside;
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos) text[colon] = ' ';
  const char* end = nullptr;
  std::int32_t k1 = 0;
  if (!READINT32(text.c_str(), end, k1)) return false;
  std::int32_t k2 = k1;
  if (colon != std::string::npos && !READINT32(end, end, k2)) return false;
  if (std::string_view(end).find_first_not_of(' ') != std::string_view::npos) return false;
  if (k1 < 1 || k2 < k1 || k2 > n - i + 1) return false;
  first = i + k1 - 1;
  last = i + k2 - 1;
  return true;
}

// The run of consecutive labels that agree with label i over the matched text.
std::int32_t runEnd(const VPTABLE& t, const Match& m, std::size_t P1length) {
  const std::string& l = t.label(m.component);
  std::size_t pos = m.start + P1length;
  if (pos < l.size() && l[pos] == ' ') ++pos;
  std::int32_t g = m.component;
  while (g < t.NVPCOMP && t.label(g + 1).compare(0, pos, l, 0, pos) == 0) ++g;
  return g;
}

// The run of consecutive K vectors from `first` whose labels contain `word`.
std::int32_t kRunEnd(const VPTABLE& t, std::int32_t first, const std::string& word) {
  std::int32_t g = first;
  while (g < static_cast<std::int32_t>(t.KVLABELS.size()) && t.KVLABELS[g].find(word) != std::string::npos) ++g;
  return g;
}

// The first K vector from `from` (1-based) whose label contains `word`; 0 when none.
std::int32_t findKVector(const VPTABLE& t, const std::string& word, std::int32_t from) {
  for (std::int32_t j = from; j <= static_cast<std::int32_t>(t.KVLABELS.size()); ++j)
    if (t.KVLABELS[j - 1].find(word) != std::string::npos) return j;
  return 0;
}

// An M directive's K-vector name at `pos` (token `P1` ending at `end`): the run of vectors
// whose labels contain it, or with ":word" after it the range up to the end of the first run
// of vectors after it whose labels contain that word. Sets the text the range replaces.
void kVectorRange(const VPTABLE& t, const std::string& line, const std::string& P1, std::int32_t k, std::size_t end,
                  std::int32_t& last, std::size_t& replaced, std::ostream& report) {
  last = kRunEnd(t, k, P1);
  replaced = end;
  if (end >= line.size() || line[end] != ':' || end + 1 >= line.size() ||
      static_cast<unsigned char>(line[end + 1]) < 'A')
    return;
  std::size_t wordEnd = line.find(' ', end + 1);
  if (wordEnd == std::string::npos) wordEnd = line.size();
  const std::string word = line.substr(end + 1, wordEnd - end - 1);
  replaced = wordEnd;
  if (const std::int32_t j = findKVector(t, word, k + 1); j != 0)
    last = kRunEnd(t, j, word);
  else
    report << " ERROR: Failed to locate Kvector term which matches " << word << '\n';
}

}  // namespace

std::string VPCODEDLABEL(const std::string& label, char letter, std::int32_t index) {
  return jobcontrol::padText(label.substr(0, kVpCodeColumn), kVpCodeColumn) + letter + jobcontrol::fmtI(index, 5);
}

void PARSEVPREDICT(Job& job) {
  PREDSTATE& p = job.pred;
  if (job.model.NTRAITS == 0)
    jobcontrol::QUEUEMESSAGE(job, "Move the VPREDICT statement to below the model line.", jobcontrol::kAbort);
  const bool refused = p.VPREDSET != 0;
  if (refused) {
    jobcontrol::QUEUEMESSAGE(job, "VPREDICT may only be set once in the job!", jobcontrol::kError);
  } else {
    p.KVFFILE = job.files.OUTSTEM.substr(0, std::max(job.files.OUTSTEMLEN, 0)) + ".kvf";
    if (!jobcontrol::OPENCHANNEL(job, kAuxFile, p.KVFFILE, false))
      jobcontrol::QUEUEMESSAGE(job, "Cannot write the VPREDICT directive file " + p.KVFFILE, jobcontrol::kAbort);
  }
  p.VPREDSET = -1;
  std::string& line = job.line.JOBLINE;
  for (;;) {
    if (job.JOBSTATUS != 0) break;
    jobcontrol::NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS != 0 || line[0] == '!' || line[1] != ' ') break;
    if (line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
    if (kCodeLetters.find(line[0]) == std::string_view::npos) break;
    if (!refused) jobcontrol::CHANNEL(job, kAuxFile) << trimmedLine(line) << '\n';
  }
  if (!refused) jobcontrol::CLOSECHANNEL(job, kAuxFile);
  // The line that ended the block is read again by the caller.
  if (job.JOBSTATUS == 0) {
    std::string back = trimmedLine(line);
    if (!job.line.PENDINGLINE.empty()) back += " //" + job.line.PENDINGLINE;
    job.line.PENDINGLINE = back;
  }
}

bool PARSEVPLINE(const VPTABLE& t, std::string& line, std::ostream& report, std::ostream& screen) {
  std::size_t pos = line.find(' ', 2);
  while (pos != std::string::npos && pos < line.size()) {
    while (pos < line.size() && static_cast<unsigned char>(line[pos]) < 'A') ++pos;
    if (pos >= line.size()) break;
    std::size_t end = line.find_first_of(kTokenEnds, pos);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(pos, end - pos);
    const char after = end < line.size() ? line[end] : ' ';
    const std::size_t semi = token.find(';');
    const std::string P1 = token.substr(0, semi), P2 = semi == std::string::npos ? "" : token.substr(semi + 1);
    const Match m = findComponent(t, P1, P2);
    const std::int32_t k = m.component == 0 && line[0] == 'M' ? findKVector(t, P1, 1) : 0;
    if (m.component == 0 && k == 0) {
      notFound(token, after, report, screen);
      return false;
    }
    std::int32_t first = m.component, last = m.component;
    std::size_t replaced = end;  // end of the text the number replaces
    if (k != 0) {
      first = k;
      kVectorRange(t, line, P1, k, end, last, replaced, report);
    } else if (after == '[' || after == '{') {
      const std::size_t close = line.find_first_of("]}", end + 1);
      if (close == std::string::npos ||
          !bracketRange(line.substr(end + 1, close - end - 1), m.component, t.NVPCOMP, first, last)) {
        notFound(token, after, report, screen);
        return false;
      }
      replaced = close + 1;
    } else if (after != ':') {
      last = runEnd(t, m, P1.size());
      // A name that closes a range (after "i:") stands for the last component of its run.
      if (pos > 0 && line[pos - 1] == ':') first = last;
    }
    const std::string number = rangeText(first, last);
    line.replace(pos, replaced - pos, number);
    pos += number.size();
  }
  return true;
}

bool READINT32(const char* text, const char*& end, std::int32_t& value) {
  char* stop = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &stop, 10);
  end = text;
  if (stop == text || errno == ERANGE || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    return false;
  end = stop;
  value = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace korvane::predict
