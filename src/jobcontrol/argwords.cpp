// Splitting the argument list of a job into its words.
#include "jobcontrol/argwords.h"

#include <algorithm>
#include <string_view>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

void SPLITARGS(Job& job) {
  ARGWORDS& a = job.args;
  a.NARGS = 0;
  std::string& list = job.files.ARGLIST;
  // Blanks throughout the first 20 characters mean no words at all, even if text follows further
  // on.
  if (trimRight(std::string_view(list).substr(0, std::min<std::size_t>(list.size(), 20))).empty()) return;
  const int len = static_cast<int>(std::min<std::size_t>(list.size(), 120));
  for (int k = 1; k <= len && a.NARGS < kMaxArgWords;) {
    const char c = list[k - 1];
    if (c == ' ') {
      ++k;
    } else if (c == '\n' || c == '\r') {
      // The erased character lies beyond every word recorded so far, so their stored positions
      // still hold.
      list.erase(k - 1);
      return;
    } else {
      const int first = k;
      while (k <= len && list[k - 1] != ' ') ++k;
      // k is now one past the word: "ab cd" gives {1, 2} and {4, 5}.
      a.WORDS[a.NARGS++] = {first, k - 1};
    }
  }
}

std::string ARGWORD(const Job& job, int k) {
  if (k < 1 || k > job.args.NARGS) return {};
  // Positions refer to ARGLIST as SPLITARGS left it, so run that again after changing the list.
  const auto [first, last] = job.args.WORDS[k - 1];
  return job.files.ARGLIST.substr(first - 1, last - first + 1);
}

}  // namespace korvane::jobcontrol
