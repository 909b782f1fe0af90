#include "jobcontrol/linereader.h"

#include <algorithm>
#include <istream>
#include <string>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

int trimmedLength(const std::string& s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string::npos ? 0 : static_cast<int>(last) + 1;
}

// One record of the channel into the line, at most 200 characters; false at the end.
bool readRecord(Job& job, int channel) {
  std::istream* in = INPUT(job, channel);
  std::string record;
  if (in == nullptr || !std::getline(*in, record)) return false;
  if (!record.empty() && record.back() == '\r') record.pop_back();  // CR-LF files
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
  CHANNEL(job, 11) << " Warning:  Truncated line \"" << s.substr(0, 20) << " ... " << s.substr(179, 20)
                   << "\"\n";
}

// Section test of the command file: without a chosen part, sections 0 and 1 (and negative
// ones) are read; with one, sections 0 and that part.
bool sectionActive(const LINESTATE& line) {
  if (line.DOPART <= 0) return line.PARTSELECTED <= 1;
  return line.PARTSELECTED <= 0 || line.PARTSELECTED == line.DOPART;
}

}  // namespace

void NEXTJOBLINE(Job& job, int channel) {
  LINESTATE& line = job.line;
  for (;;) {
    if (!line.PENDINGLINE.empty()) {
      line.set(line.PENDINGLINE);
      line.PENDINGLINE.clear();
    } else if (!readRecord(job, channel)) {
      job.JOBSTATUS = -1;
      return;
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
    }
    const int len = std::min<int>(line.JOBLINELEN, kJobLineWidth);
    std::replace(line.JOBLINE.begin(), line.JOBLINE.begin() + len, '\t', ' ');

    const auto first = line.JOBLINE.find_first_not_of(' ');
    if (first == std::string::npos || static_cast<int>(first) >= len) continue;
    line.set(std::string_view(line.JOBLINE).substr(first));

    if (line.JOBLINE.compare(0, 2, "! ") == 0) {
      CHANNEL(job, 11) << trimRight(std::string_view(line.JOBLINE).substr(0, len)) << '\n';
      continue;
    }
    upperCaseDirectives(line);

    const auto split = line.JOBLINE.find("//");
    if (split != std::string::npos && static_cast<int>(split) < len - 1) {
      const auto rest = std::string_view(line.JOBLINE).substr(split + 2, std::max<int>(len - static_cast<int>(split) - 2, 0));
      line.PENDINGLINE = std::string(trimRight(rest.substr(0, kPendingWidth)));
      std::fill(line.JOBLINE.begin() + static_cast<std::ptrdiff_t>(split), line.JOBLINE.end(), ' ');
      line.JOBLINELEN = static_cast<int>(split);
      if (split == 0) continue;
    }

    if (channel == 7 && !sectionActive(line)) continue;
    return;
  }
}

}  // namespace korvane::jobcontrol
