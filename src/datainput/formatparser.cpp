// The "!FORMAT" descriptor list of fixed-column data, parsed into FORMATTABLE: one (first
// column, last column, implied decimals) entry per data field.
#include "datainput/formatparser.h"

#include <algorithm>
#include <cctype>

#include "datainput/datalines.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

namespace {

// Quotes the line from `position` (1-based) up to `lineLen` in the abort message. Both ends are
// clamped, so a position past the end quotes nothing instead of making substr throw.
void formatFailure(Job& job, const std::string& line, std::int32_t lineLen, std::int32_t position) {
  const std::size_t from = static_cast<std::size_t>(std::max(position, 1) - 1);
  const std::size_t to = std::min(line.size(), static_cast<std::size_t>(std::max(lineLen, 0)));
  const std::string rest = from < to ? line.substr(from, to - from) : std::string();
  jobcontrol::QUEUEMESSAGE(job, "Failed to parse !FORMAT() statement " + rest, jobcontrol::kAbort);
  jobcontrol::CHANNEL(job, kKsr)
      << "An example of a FORMAT statement is !FORMAT(F4,4X,3F6.2)\n"
      << "It must appear after all variable definitions and before the model line.\n"
      << "It must be enclosed in brackets.\n"
      << "Only format letters X and F  are permitted.\n"
      << "rX means skip r characters, rFw.d means read r fields of width w\n"
      << "insert a decimal point if not explicitly given.\n";
}

// Columns a fixed-format field may reach: the data reader cuts fields from the first piece
// of a record, so a field beyond it could never be read.
constexpr std::int32_t kMaxFormatColumn = kDataPiece;

// Appends a digit to a repeat count, width or decimal count; false once the number passes
// the last column a field may reach.
bool addDigit(std::int32_t& number, char digit) {
  // The limit is tested after each digit and callers stop at the first false, so a long run of
  // digits ends early instead of growing without bound.
  number = 10 * number + (digit - '0');
  return number <= kMaxFormatColumn;
}

// Queues the specific reason first, then the general failure with its help text. PARSEFORMAT
// returns this call directly to leave the scan.
void beyondLastColumn(Job& job, const std::string& line, std::int32_t lineLen, std::int32_t position) {
  jobcontrol::QUEUEMESSAGE(job, "!FORMAT() reaches past column " + std::to_string(kMaxFormatColumn) +
                                    ", the most a data line is read at once", jobcontrol::kAbort);
  formatFailure(job, line, lineLen, position);
}

}  // namespace

// Walks the list one character at a time. With NFIELDS = 4, (F4,4X,3F6.2) gives {1,4,0}, then 4X
// moves the column to 8, then {9,14,2}, {15,20,2} and {21,26,2}.
void PARSEFORMAT(Job& job, std::string& line, std::int32_t lineLen, std::int32_t& position) {
  DATASTATE& d = job.data;
  const std::size_t bound = std::min(line.size(), static_cast<std::size_t>(std::max(lineLen, 0)));
  const std::size_t start = static_cast<std::size_t>(std::max(position, 1) - 1);
  const std::size_t open = line.find('(', start);
  if (open == std::string::npos || open >= bound || line.find(')', start) == std::string::npos) {
    formatFailure(job, line, lineLen, position);
    return;
  }
  // Sized before the scan, so k < NFIELDS is enough to keep every write below inside the table.
  // Fields not reached keep {0, 0, 0}.
  d.FORMATTABLE.assign(static_cast<std::size_t>(std::max(d.NFIELDS, 0)), {0, 0, 0});
  if (d.NFIELDS <= 0) {  // no field to describe
    formatFailure(job, line, lineLen, position);
    return;
  }

  // c is the last column used so far and k the number of entries filled; the others describe the
  // item being read.
  std::int32_t c = 0, k = 0, repeat = 0, width = 0, decimals = 0;
  bool descriptor = false, afterPoint = false;
  auto resetItem = [&] {
    repeat = width = decimals = 0;
    descriptor = afterPoint = false;
  };
  for (std::size_t i = open + 1;; ++i) {
    // Past the bound a blank is supplied. No branch accepts a blank, so an unclosed list ends in
    // the failure branch.
    const char ch = i < bound ? line[i] : ' ';
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const bool digit = ch >= '0' && ch <= '9';
    bool done = false;
    // Digits before the letter are the repeat count, those after it the width or decimals.
    if (digit && !descriptor) {
      if (!addDigit(repeat, ch)) return beyondLastColumn(job, line, lineLen, position);
    } else if (up == 'X' && !descriptor) {
      // A bare X skips one column.
      c += repeat == 0 ? 1 : repeat;
      if (c > kMaxFormatColumn) return beyondLastColumn(job, line, lineLen, position);
      resetItem();
    } else if (up == 'I' || up == 'F' || up == 'A') {
      descriptor = true;
    } else if (digit) {
      if (!addDigit(afterPoint ? decimals : width, ch)) return beyondLastColumn(job, line, lineLen, position);
    } else if (descriptor && (ch == '.' || ch == '-' || ch == '/')) {
      // A point, a minus or a slash each switch the digits that follow from width to decimals.
      afterPoint = true;
    } else if (descriptor && (ch == ',' || ch == ')')) {
      const std::int32_t w = std::max(width, 1);
      // Stops inside a repeat once the table is full: 3F6.2 with one field left sets one entry.
      for (std::int32_t r = 0; r < std::max(repeat, 1) && !done; ++r) {
        if (c + w > kMaxFormatColumn) return beyondLastColumn(job, line, lineLen, position);
        d.FORMATTABLE[k] = {c + 1, c + w, decimals};
        c += w;
        done = ++k == d.NFIELDS;
      }
      resetItem();
    } else if (ch == ',') {
      // a separator after an X item
    } else if (ch == ')') {
      // The bracket came with no descriptor pending, as after an X item, and fields are still
      // undescribed. This is queued as an error, not an abort.
      jobcontrol::QUEUEMESSAGE(job, " !FORMAT() statement appears to short", jobcontrol::kError);
      done = true;
    } else {
      formatFailure(job, line, lineLen, position);
      return;
    }
    if (done || k >= d.NFIELDS) {
      // Blanks from `position` through the character that ended the scan; text after that stays in
      // the line.
      std::fill(line.begin() + static_cast<std::ptrdiff_t>(start),
                line.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, line.size())), ' ');
      return;
    }
    if (i >= bound) {
      formatFailure(job, line, lineLen, position);
      return;
    }
  }
}

}  // namespace korvane::datainput
