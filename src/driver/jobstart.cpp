// Job start: the top line and its options, the output stem and files, the workspaces, the
// run header, and the field-definition and data phases.
#include "driver/jobstart.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "jobcontrol/tokenizers.h"
#include "driver/phases.h"
#include "jobcontrol/argwords.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/output.h"
#include "jobcontrol/platform.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/xml.h"

namespace korvane::driver {

using namespace jobcontrol;

namespace {

bool isLetterIndex(int index) { return index >= 0 && index < 26; }

// Names on the screen, once each, the letters of the option token that the program does not
// act on: they are accepted and ignored, so a mistyped letter would otherwise pass unseen.
void reportIgnoredLetters(std::string_view token, std::string_view letters) {
  std::string named;
  for (const char letter : letters) {
    if (named.find(letter) != std::string::npos) continue;
    named += letter;
    std::cout << " Option letter " << letter << " in " << token << " is not a run option; it is ignored."
              << std::endl;
  }
}

// The option token after its "-": letters set options (to 1, or to the number that follows
// them); digits that belong to W (including those right after the "-") accumulate across
// the token. Returns the token's W value; `ignored` receives the letters without an effect.
std::int32_t parseOptionToken(Job& job, std::string_view token, std::string& ignored) {
  std::int32_t wValue = 0;
  int letter = optionIndex('W');
  for (std::size_t k = 1; k < token.size(); ++k) {
    const auto c = static_cast<unsigned char>(token[k]);
    if (c < '0') break;
    if (c <= '9') {
      if (letter == optionIndex('W')) {
        wValue = wValue * 10 + (c - '0');
        job.run.RUNOPTIONS[letter] = wValue;
      } else {
        std::int32_t number = 0;
        while (k < token.size() && token[k] >= '0' && token[k] <= '9') number = number * 10 + (token[k++] - '0');
        --k;
        job.run.RUNOPTIONS[letter] = number;
      }
      continue;
    }
    letter = (c & 31) - 1;
    if (!isLetterIndex(letter)) break;
    job.run.RUNOPTIONS[letter] = 1;
    const char upper = static_cast<char>('A' + letter);
    if (kRunOptionLetters.find(upper) == std::string_view::npos) ignored += upper;
    if (letter == optionIndex('C')) SETQUALIFIER(job, "CON", 1);
  }
  return wValue;
}

void invalidFirstLine(Job& job, std::size_t bang) {
  const std::string_view line = trimRight(job.line.JOBLINE);
  std::cout << " Invalid first line: " << line.substr(0, bang + 11) << "...\n"
            << " Top line qualifiers such as !WORK 2 !RENAME !ARG ...\n"
            << fmtX(9) << " must appear on a line of their own above the TITLE line.\n"
            << fmtX(9) << " The TITLE line may not have any qualifiers except !DOPART $1." << std::endl;
  WAITFORENTER(job);
}

// The options line: fixed flags, then "!" items with their arguments.
void parseOptionsLine(Job& job) {
  for (const char* flag : {"!EPS", "!RML", "!PGL", "!SLN"})
    if (TAKELINEFLAG(job, flag)) SETQUALIFIER(job, std::string_view(flag).substr(1), 1);
  float real = 0;
  const std::int32_t eqn = FINDQUALVALUE(job, "!EQN", real);
  if (eqn > 0) SETQUALIFIER(job, "EQN", eqn);

  std::string& line = job.line.JOBLINE;
  std::string item, argument;
  int pos = 1;
  for (;;) {
    jobcontrol::NEXTITEM(job, line, pos, item, argument, kJobLineWidth);
    if (item.empty() || item[0] != '!' || item.size() < 2) break;
    const int letter = (static_cast<unsigned char>(item[1]) & 31) - 1;
    if (!isLetterIndex(letter)) continue;
    std::int32_t& option = job.run.RUNOPTIONS[letter];
    if (option == 0) option = 1;
    const bool hasArgument = !argument.empty();
    switch (static_cast<char>('A' + letter)) {
      case 'A':
        if (trimRight(job.files.ARGLIST).empty()) job.files.ARGLIST = argument;
        break;
      case 'C':
        if (hasArgument) job.files.CONTINUEFILE = argument;
        SETQUALIFIER(job, "CON", 1);
        break;
      case 'F':
        if (hasArgument) job.files.CONTINUEFILE = argument;
        break;
      case 'O':
        job.files.OUTSTEMOPT = argument;
        break;
      default:
        if (hasArgument) option = PARSEDIGITS(argument);
        break;
    }
  }
}

void buildOutputStem(Job& job) {
  JOBFILES& f = job.files;
  if (trimRight(f.OUTSTEMOPT).empty()) f.OUTSTEMOPT = f.JOBFILE.substr(0, f.INSTEMLEN);
  f.OUTSTEM = FILENAMEPART(std::string(trimRight(f.OUTSTEMOPT)));  // "!O" names keep to the folder
  const std::int32_t r = job.run.option('R');
  if (r >= 1) {
    std::string args = f.ARGLIST;
    args.resize(std::max<std::size_t>(args.size() + 2, kJobLineWidth), ' ');
    std::string word;
    int pos = 1;
    for (int k = 1; k <= r; ++k) {
      jobcontrol::NEXTFIELD(job, args, pos, word, ',', 0, static_cast<int>(args.size()));
      if (word.empty() || word == ",") break;
      if (k > 1) f.OUTSTEM += '_';
      f.OUTSTEM += FILENAMEPART(word);
    }
  }
  if (job.run.option('O') >= 1) {
    const std::string folder = FILENAMEPART(f.OUTSTEM);
    std::error_code ec;
    std::filesystem::create_directory(folder, ec);
    const char sep = job.platform.ISWINDOWS ? '\\' : '/';
    f.OUTSTEM = std::string(trimRight(f.FOLDER)) + sep + folder + sep + f.JOBFILE.substr(0, f.INSTEMLEN);
  }
  f.OUTSTEMLEN = static_cast<std::int32_t>(f.OUTSTEM.size());
}

// Reserves the workspaces once per process, as large as the machine's memory or run option W
// asks, at three quarters of the size after a failure.
void allocateWorkspaces(Job& job) {
  Workspace& ws = job.work;
  if (!ws.allocated()) {
    std::int64_t size = jobcontrol::JOBWORKSPACEELEMENTS(job.run.option('W'), jobcontrol::MACHINEMEMORY());
    while (!ALLOCATEWORKSPACE(ws, size) && size > 4) size = size / 4 * 3;
  }
  ws.WORKLIMIT = ws.RWTOP = ws.IWTOP = ws.WORKSIZE;
  ws.RWUSED = ws.IWUSED = 0;
}

}  // namespace

bool JOBOPTIONS(Job& job) {
  if (job.run.option('R') == 0) {
    job.files.OUTSTEMOPT.clear();
    job.files.CONTINUEFILE.clear();
    job.args = ARGWORDS{};
    std::string ignored;
    const std::int32_t tokenW = parseOptionToken(job, job.files.OPTIONTOKEN, ignored);
    if (job.run.CYCLENUMBER == 0) reportIgnoredLetters(job.files.OPTIONTOKEN, ignored);  // once, not per cycle
    const std::string_view line = std::string_view(job.line.JOBLINE).substr(0, job.line.JOBLINELEN);
    const auto bang = line.find('!');
    if (bang != std::string_view::npos) {
      if (line.substr(0, bang).find_first_not_of(' ') != std::string_view::npos) {
        invalidFirstLine(job, bang);
        return false;
      }
      parseOptionsLine(job);
    }
    job.run.option('W') = std::max(job.run.option('W'), tokenW);
  }
  job.run.TESTMODE = job.run.option('T') > 0 ? -1 : 0;
  buildOutputStem(job);
  SPLITARGS(job);
  for (const int c : {kKsr, kKsx, kKsv}) OPENOUTPUT(job, c);
  job.LISTUNIT = kScreen;
  if (job.run.option('L') != 0) {
    job.LISTUNIT = kKsl;
    OPENOUTPUT(job, kKsl);
  }
  job.run.XMLON = job.run.option('X') > 0;
  XMLOPENREPORT(job);
  job.run.RFILEOPEN = 0;
  if (GETQUALIFIER(job, "RML") != 0) OPENRFILE(job);
  return true;
}

bool STARTJOB(Job& job, const PHASES& phases) {
  job.line.PENDINGLINE.clear();
  job.line.LINENUMBER = 0;
  // Strings are defined again as the command file is read again, in every cycle and job.
  job.line.strings = ASSIGNSTORE{};
  NEXTJOBLINE(job, kCommandFile);
  const bool empty = job.JOBSTATUS == -1;
  if (empty) {
    job.JOBSTATUS = 0;
    job.line.set("");
    job.line.JOBLINELEN = 1;
  }
  const bool optionsLine = std::string_view(job.line.JOBLINE).substr(0, job.line.JOBLINELEN).find('!') != std::string_view::npos;
  if (!JOBOPTIONS(job)) return false;
  if (optionsLine) {
    NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS == -1) job.JOBSTATUS = 0, job.line.set("");
  }
  const std::string title(trimRight(job.line.JOBLINE));
  std::cout << ' ' << title << std::endl;
  allocateWorkspaces(job);
  job.files.TITLE = title.substr(0, 60);

  RUNHEADER(job);
  if (empty || title.empty()) {
    QUEUEMESSAGE(job, "The command file " + job.files.JOBFILE + " has no title line", kAbort);
  } else if (job.JOBSTATUS <= 0) {
    phases.FIELDDEFS(job);
  }
  FLUSHMESSAGES(job, kKsr);
  if (job.JOBSTATUS <= 0) phases.READDATA(job);
  return true;
}

}  // namespace korvane::driver
