// Line tokenizers: cut the next word from a text line at a moving 1-based position.
// `lineLength` is the width of the line buffer (200 for command lines, the data-line
// buffer width for data): characters beyond the string count as blanks. The end of a line
// is recognised when 41 columns (NEXTTOKEN: 21) ahead are blank, and a position at or beyond
// lineLength - 1 gives "*" at once, so pass the buffer width rather than the trimmed length.
// Outputs are at most 64 characters; the caller's strings are reused, so a scan that keeps
// them allocates nothing.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

inline constexpr int kFieldWidth = 64;

// Option bit 0 of NEXTFIELD: delimited mode (fields run from delimiter to delimiter and may
// hold blanks, which become "_" in the line itself).
inline constexpr int kDelimitedFields = 1;

// The next field: a word, a quoted text (inner blanks turned into "_"), "*" for every missing
// form (empty field, ".", "NA"), blank at the end of the line, or "," with the position reset
// to 1 when the line ended with a comma (the list continues on the next line). With ";" as
// delimiter the first "," of the field becomes "." (decimal comma).
void NEXTFIELD(Job& job, std::string& line, int& pos, std::string& field, char delimiter, int options,
               int lineLength);

// As NEXTFIELD with delimiter "," and no options; for an item beginning with "!" also its
// argument: the text up to the next "!" (or a run of eight blanks, or the end of the line).
void NEXTITEM(Job& job, std::string& line, int& pos, std::string& item, std::string& argument,
              int lineLength);

// The next token of a constraint line; flag bit 0 makes "," and ";" end a token. A quoted
// token keeps its quotes and has its inner blanks turned into "_" in the line itself.
void NEXTTOKEN(std::string& line, int& pos, std::string& token, int flags);

}  // namespace korvane::jobcontrol
