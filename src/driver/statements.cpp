// The statement phase of a cycle: the model line and each statement after it handed to its
// parser by its leading word; TABULATE and PLOT act as they are read.
#include "driver/statements.h"

#include <iostream>

#include "jobcontrol/tokenizers.h"
#include "datainput/vartable.h"
#include "graphics/graphics.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/scanners.h"
#include "model/modelline.h"
#include "predict/predict.h"
#include "predict/vpredict.h"
#include "report/tabulate.h"

namespace korvane::driver {

using namespace jobcontrol;

namespace {

std::string trimmed(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

// A word of g letters matches a keyword when they equal the keyword's first g characters.
bool matches(const std::string& word, std::int32_t g, std::string_view keyword) {
  return g >= 1 && static_cast<std::size_t>(g) <= keyword.size() && word.compare(0, g, keyword, 0, g) == 0;
}

// Replaces the first g characters of the line by `word`, blank padded to g.
void rewriteWord(Job& job, std::int32_t g, std::string_view word) {
  std::string& line = job.line.JOBLINE;
  std::string text(word);
  if (static_cast<std::int32_t>(text.size()) < g) text.resize(g, ' ');
  line.replace(0, g, text);
  line.resize(kJobLineWidth, ' ');
}

// Step 5: an unrecognised line ends the statement phase with a Warning.
void unrecognised(Job& job, std::string_view message, std::int32_t severity) {
  CHANNEL(job, kKsr) << "Unrecognised directive: " << trimmed(job.line.JOBLINE.substr(0, job.line.JOBLINELEN))
                     << '\n';
  QUEUEMESSAGE(job, message, severity);
  NEXTJOBLINE(job, kCommandFile);
  if (job.JOBSTATUS == 0) std::cout << trimmed(job.line.JOBLINE) << '\n';
  FLUSHMESSAGES(job, kKsr);
}

// The per-cycle words of the statements and of the layout they feed.
void resetCycle(Job& job) {
  model::MODELSTATE& m = job.model;
  m.RESIDTERMS.clear();
  m.SECTIONVAR = m.ROWVAR = m.COLVAR = 0;
  m.spatial = model::SPATIALLAYOUT{};
  m.SUBTERM = model::SUBTERMSTATE{};
  m.INITSTRINGS.clear();
  m.VCCCOUNT = 0;
  predict::RESETPREDICT(job);
}

enum class Outcome { kNextLine, kModelLine, kReturn, kUnrecognised };

// Step 2: dispatch of a line whose leading word (g letters) is `word`.
Outcome dispatch(Job& job, const std::string& word, std::int32_t g) {
  const bool tilde = job.line.JOBLINE.find('~') != std::string::npos;
  if (tilde && g < 3) return Outcome::kModelLine;
  if (g == 0) return Outcome::kUnrecognised;
  if (matches(word, g, "TABULATE") && tilde) {
    report::TABULATESTMT(job);
  } else if (matches(word, g, "PLOT") && g <= 4 && !tilde) {
    PLOTSTATEMENT(job);
  } else if ((matches(word, g, "RESIDUAL") || (g >= 4 && word.compare(0, 4, "RCOV") == 0)) && !tilde) {
    if (!matches(word, g, "RESIDUAL")) rewriteWord(job, g, "RCOV");
    if (job.model.VCCCOUNT > 0) {
      unrecognised(job, "Move the VCC line to below the RESIDUAL line", kAbort);
      return Outcome::kReturn;
    }
    model::PARSERESIDUAL(job);
  } else if ((matches(word, g, "VPREDICT") || ((g == 2 || g == 3) && matches(word, g, "PIN"))) && !tilde) {
    predict::PARSEVPREDICT(job);
  } else if (matches(word, g, "VCC") || matches(word, g, "MODIFY")) {
    if (job.model.MODELTERMS.empty())
      QUEUEMESSAGE(job, "VCC lines must follow the model and other related lines.", kAbort);
    rewriteWord(job, g, "VCC");
    FLUSHMESSAGES(job, kKsr);
    return Outcome::kReturn;
  } else if (matches(word, g, "TPREDICT") && !tilde) {
    predict::PARSETPREDICT(job);
  } else if (matches(word, g, "PREDICT") && !tilde) {
    predict::PARSEPREDICT(job);
  } else if (tilde) {
    return Outcome::kModelLine;
  } else {
    return Outcome::kUnrecognised;
  }
  return Outcome::kNextLine;
}

// Steps 1 and 4: the leading word of the line, "!" forms of statements and qualifier lines.
Outcome statement(Job& job) {
  std::string& line = job.line.JOBLINE;
  const char first = line[0];
  if (first == '!') {
    static constexpr std::string_view kBanged[] = {"!TAB", "!PLO", "!VPR", "!TPR", "!PRE", "!VCC", "!PIN"};
    for (std::string_view b : kBanged) {
      if (line.compare(0, 4, b) == 0) {
        line.erase(0, 1);
        line.push_back(' ');
        return statement(job);
      }
    }
    if (line.compare(0, 3, "!X ") == 0) PLOTSTATEMENT(job);
    else PARSEQUALIFIERS(job);
    return Outcome::kNextLine;
  }
  std::string word;
  std::int32_t g = 0;
  if (static_cast<unsigned char>(first) >= 'A') {
    UPCASE8(word, line, g);
  } else if (!(first >= '0' && first <= '9')) {
    return Outcome::kNextLine;  // any other first character: the line is skipped
  }
  return dispatch(job, word, g);
}

}  // namespace

void UPCASE8(std::string& word, std::string_view text, std::int32_t& count) {
  word.assign(8, ' ');
  count = 0;
  while (count < 8 && static_cast<std::size_t>(count) < text.size() &&
         static_cast<unsigned char>(text[count]) >= 'A') {
    word[count] = static_cast<char>((static_cast<unsigned char>(text[count]) & 31) + 64);
    ++count;
  }
}

void READSTATEMENTS(Job& job) {
  resetCycle(job);
  for (;;) {
    bool readNext = true;
    switch (statement(job)) {
      case Outcome::kModelLine:
        model::PARSEMODEL(job);
        readNext = false;  // the model parser leaves the next line in JOBLINE
        break;
      case Outcome::kReturn:
        return;
      case Outcome::kUnrecognised:
        unrecognised(job, "Ombrix structural syntax is not recognised.", kWarning);
        return;
      case Outcome::kNextLine:
        break;
    }
    if (job.JOBSTATUS != 0) return;
    if (readNext) {
      NEXTJOBLINE(job, kCommandFile);
      if (job.JOBSTATUS != 0) return;
    }
    if (job.line.JOBLINE.compare(0, 4, "!END") == 0) {
      job.JOBSTATUS = -1;
      return;
    }
  }
}

void PLOTSTATEMENT(Job& job) {
  const std::int32_t join = TAKELINEFLAG(job, "!J") ? -1 : 0;
  if (TAKELINEFLAG(job, "!V")) job.graph.SCREENPLOTS = true;
  if (TAKELINEFLAG(job, "!N")) job.graph.SCREENPLOTS = false;
  if (TAKELINEFLAG(job, "!EPS")) job.graph.HCDRIVER = graphics::kDriverEps;
  std::string& line = job.line.JOBLINE;
  int pos = static_cast<int>(line.find(' ')) + 1;
  std::string field;
  auto next = [&](bool skipQualifier) {
    jobcontrol::NEXTFIELD(job, line, pos, field, ',', 0, kJobLineWidth);
    if (skipQualifier && !field.empty() && field[0] == '!') jobcontrol::NEXTFIELD(job, line, pos, field, ',', 0, kJobLineWidth);
    return trimmed(field);
  };
  const std::string statement = trimmed(line);
  // A name left out says so with the statement, rather than a message about a blank name.
  bool namesMissing = false;
  auto lookup = [&](const std::string& name) {
    if (name.empty()) {
      if (!namesMissing) QUEUEMESSAGE(job, "PLOT needs two variable names: " + statement, kError);
      namesMissing = true;
      return 0;
    }
    const std::int32_t v = datainput::FINDVARIABLE(job, name);
    if (v == 0) QUEUEMESSAGE(job, name + " not available for plotting.", kError);
    return v;
  };
  const std::string yName = next(false);
  const std::int32_t y = lookup(yName);
  const std::string xName = next(true);
  const std::int32_t x = lookup(xName);
  std::string groupName = next(true);
  if (groupName == "*") groupName.clear();
  const std::int32_t group = groupName.empty() ? 0 : lookup(groupName);
  if (y == 0 || x == 0) return;
  const std::string gname = group > 0 ? datainput::VAR(job, group).NAME : std::string();
  graphics::PLOTDATA(job, job.files.TITLE, y, x, group, datainput::VAR(job, y).NAME, datainput::VAR(job, x).NAME, gname, join);
}

}  // namespace korvane::driver
