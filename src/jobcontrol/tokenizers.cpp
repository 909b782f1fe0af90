// Line tokenizers: the next field, item or token of a command or data line at a moving
// position, with quoted texts and the missing-value forms.
#include "jobcontrol/tokenizers.h"

#include <algorithm>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

// Columns outside the string read as blanks, so the scans below can run to lineLength without the
// line being padded.
char at(const std::string& line, int pos) {
  return pos >= 1 && pos <= static_cast<int>(line.size()) ? line[pos - 1] : ' ';
}

// Positions outside the string are ignored: the line is changed in place but never grows.
void put(std::string& line, int pos, char c) {
  if (pos >= 1 && pos <= static_cast<int>(line.size())) line[pos - 1] = c;
}

// True also when `pos` is already past lineLength, since no column is left to test; this is what
// ends the blank-skipping loops of NEXTFIELD.
bool blankAhead(const std::string& line, int pos, int columns, int lineLength) {
  for (int k = pos; k < pos + columns && k <= lineLength; ++k)
    if (at(line, k) != ' ') return false;
  return true;
}

bool isMissingForm(const std::string& field) {
  return field.find_first_not_of(' ') == std::string::npos || field == "." || field == "NA";
}

// Characters beyond kFieldWidth are dropped without a message, and last < first gives an empty
// text.
void assignPart(std::string& out, const std::string& line, int first, int last) {
  out.clear();
  for (int k = first; k <= last && static_cast<int>(out.size()) < kFieldWidth; ++k) out.push_back(at(line, k));
}

// Blanks that have non-blank text after them, up to `last`, become "_" in the line;
// returns the number changed.
int underscoreInnerBlanks(std::string& line, int first, int last) {
  // Trailing blanks are left alone but leading ones count as inner: " AB CD  " becomes "_AB_CD  "
  // and 2 is returned.
  int lastText = last;
  while (lastText >= first && at(line, lastText) == ' ') --lastText;
  int changed = 0;
  for (int k = first; k < lastText; ++k)
    if (at(line, k) == ' ') put(line, k, '_'), ++changed;
  return changed;
}

// A quoted field from the opening quote at `pos`.
void quotedField(Job& job, std::string& line, int& pos, std::string& field, int lineLength) {
  const char quote = at(line, pos);
  int close = pos + 1;
  while (close <= lineLength && at(line, close) != quote) ++close;
  // Without a closing quote the rest of the line is given up: NEXTFIELD turns the empty field into
  // "*", and the position at lineLength makes its next call return "*" at once.
  if (close > lineLength) {
    ++job.QUOTEERRORS;
    field.clear();
    pos = lineLength;
    return;
  }
  job.BLANKSFIXED += underscoreInnerBlanks(line, pos + 1, close - 1);
  assignPart(field, line, pos + 1, close - 1);
  while (!field.empty() && field.back() == ' ') field.pop_back();
  pos = close + 1;
}

// A word from `pos`: up to a blank (not in delimited mode), the delimiter, a TAB or the end.
void wordField(Job& job, std::string& line, int& pos, std::string& field, char delimiter, bool delimited,
               int lineLength) {
  int end = pos;
  while (end <= lineLength) {
    const char c = at(line, end);
    if (c == delimiter || c == '\t' || (!delimited && c == ' ')) break;
    ++end;
  }
  // In delimited mode the field "red green  " is changed to "red_green  " in the line, then loses
  // its trailing blanks.
  if (delimited) job.BLANKSFIXED += underscoreInnerBlanks(line, pos, end - 1);
  int last = end - 1;
  while (delimited && last >= pos && at(line, last) == ' ') --last;
  assignPart(field, line, pos, last);
  if (last - pos + 1 > kFieldWidth)
    jobcontrol::CHANNEL(job, kKsr) << "Truncated data field: " << line.substr(pos - 1, last - pos + 1)
                                   << '\n';
  // The position stays on the character that ended the word, because the next call needs to see
  // that delimiter or TAB to recognise an empty field.
  pos = end;
}

}  // namespace

void NEXTFIELD(Job& job, std::string& line, int& pos, std::string& field, char delimiter, int options,
               int lineLength) {
  const bool delimited = (options & kDelimitedFields) != 0;
  field.assign(1, '*');
  if (pos >= lineLength - 1) return;
  for (;;) {
    const char c = at(line, pos);
    if (c == ' ') {
      ++pos;
      // The blank just passed and 41 more mean the end of the line, so text after a gap of 42
      // blanks is not reached.
      if (blankAhead(line, pos, 41, lineLength)) {
        field.clear();
        // pos - 2 is the column before the blank just passed. A comma there means the list goes
        // on, and position 1 is ready for the next line.
        if (pos != 2 && at(line, pos - 2) == ',') {
          field.assign(1, ',');
          pos = 1;
        }
        return;
      }
    } else if (c == '\t') {
      int next = pos + 1, blanks = 0;
      while (next <= lineLength && at(line, next) == ' ') ++next, ++blanks;
      // A second TAB, or more than ten blanks after this one, stands for an empty field. The
      // position is left on that second TAB, which then separates the next field.
      if (blanks > 10 || at(line, next) == '\t') {
        pos = next;
        field.assign(1, '*');
        return;
      }
      pos = next;
    } else if (c == delimiter) {
      ++pos;
      if (!delimited) {
        // Only adjacent delimiters make a missing value: "a,,b" gives a, "*" and b. The position
        // stays on the second delimiter, which the next call skips as an ordinary separator.
        if (at(line, pos) == delimiter) {
          field.assign(1, '*');
          return;
        }
        continue;
      }
      // A delimiter with nothing but blanks after it ends the line with one more, empty field.
      if (blankAhead(line, pos, lineLength, lineLength)) {
        field.assign(1, '*');
        return;
      }
      while (pos <= lineLength && at(line, pos) == ' ') ++pos;
      if (at(line, pos) == '"' || at(line, pos) == '\'')
        quotedField(job, line, pos, field, lineLength);
      else
        wordField(job, line, pos, field, delimiter, true, lineLength);
      break;
    } else if (c == '"' || c == '\'') {
      quotedField(job, line, pos, field, lineLength);
      break;
    } else {
      wordField(job, line, pos, field, delimiter, delimited, lineLength);
      break;
    }
  }
  // This comes before the missing-value test, so a field holding only "," becomes "." and then
  // "*".
  if (delimiter == ';') {
    const auto comma = field.find(',');
    if (comma != std::string::npos) field[comma] = '.';
  }
  // Quoted texts are tested too, so a quoted "NA" is also missing. The end-of-line results, blank
  // and ",", have returned earlier and are not turned into "*".
  if (isMissingForm(field)) field.assign(1, '*');
}

void NEXTITEM(Job& job, std::string& line, int& pos, std::string& item, std::string& argument,
              int lineLength) {
  NEXTFIELD(job, line, pos, item, ',', 0, lineLength);
  argument.clear();
  if (item.empty() || item[0] != '!') return;
  if (blankAhead(line, pos, 16, lineLength)) return;
  int first = pos;
  while (first <= lineLength && at(line, first) == ' ') ++first;
  // Another item follows directly, so this one has no argument and the next call starts on its
  // "!".
  if (at(line, first) == '!') {
    pos = first;
    return;
  }
  // The argument runs to the next "!", else to a run of eight blanks, else to the end; the
  // position is left on the blank after it, where the next item search begins.
  const auto bang = line.find('!', static_cast<std::size_t>(first - 1));
  // find gives 0-based indexes: `bang` as a number is the 1-based column before the "!", while gap
  // + 1 is the first blank of the gap. In "!TITLE my text  !NEXT" the "!" has index 16, so last is
  // 16, textEnd 14 and the argument "my text".
  const auto gap = line.find("        ", static_cast<std::size_t>(first - 1));
  int last = lineLength;
  if (bang != std::string::npos && static_cast<int>(bang) < lineLength)
    last = static_cast<int>(bang);
  else if (gap != std::string::npos && static_cast<int>(gap) < lineLength)
    last = static_cast<int>(gap) + 1;
  int textEnd = last;
  while (textEnd >= first && (at(line, textEnd) == ' ' || at(line, textEnd) == '!')) --textEnd;
  assignPart(argument, line, first, textEnd);
  pos = last;
}

void NEXTTOKEN(std::string& line, int& pos, std::string& token, int flags) {
  // Unlike NEXTFIELD, the scan is bounded by the string itself; an empty token tells the caller
  // that the line is used up.
  const int lineLength = static_cast<int>(line.size());
  const bool commaEnds = (flags & 1) != 0;
  token.clear();
  for (;;) {
    if (pos > lineLength) return;
    const char c = at(line, pos);
    if (c == ' ') {
      ++pos;
      if (blankAhead(line, pos, 21, lineLength)) return;
      continue;
    }
    // The separators must be the same: ",," gives "*", but ",;" is skipped as two plain
    // separators. The position stays on the second one, so ",,,b" gives "*" twice before b.
    if ((c == ',' || c == ';') && at(line, pos + 1) == c) {
      token.assign(1, '*');
      ++pos;
      return;
    }
    if (c == ',' || c == ';') {
      ++pos;
      continue;
    }
    if (c == '\t') {
      ++pos;
      if (at(line, pos) == '\t') {
        token.assign(1, '*');
        return;
      }
      continue;
    }
    break;
  }
  const char c = at(line, pos);
  // Starting one past `pos` gives every token at least one character, so each call that returns
  // one moves forward.
  int end = pos + 1;
  if (c == '"' || c == '\'') {
    while (end <= lineLength && at(line, end) != c) {
      if (at(line, end) == ' ') put(line, end, '_');
      ++end;
    }
    // The limit matters when the closing quote is absent: end is then already lineLength + 1 and
    // must not go further.
    end = std::min(end + 1, lineLength + 1);  // past the closing quote
  } else {
    while (end <= lineLength) {
      const char e = at(line, end);
      // Without the flag "a,b" is a single token, though separators in front of a token are
      // skipped either way.
      if (e == ' ' || e == '\t' || (commaEnds && (e == ',' || e == ';'))) break;
      ++end;
    }
  }
  assignPart(token, line, pos, end - 1);
  pos = end;
}

}  // namespace korvane::jobcontrol
