// Fixed-column and free-form text output with the usual edit descriptors:
//   fmtI  Iw / Iw.m   integer right-aligned in w columns (w = 0: as few columns as needed)
//   fmtF  Fw.d        fixed point, d decimals (w = 0: as few columns as needed)
//   fmtE  Ew.d        exponent form with the leading "0.", d digits, signed two-digit exponent
//   fmtES ESw.d       scientific form, one digit before the point, d after it
//   fmtG  Gw.d        fixed point when the magnitude suits d significant digits, else Ew.d
//   fmtA  Aw          text in w columns (shorter text right-aligned, longer text cut)
//   fmtX  nX          n blanks
// A number too wide for its field fills the field with asterisks. Optional leading zeros
// ("0.5" -> ".5") are dropped before a field gives up. Exponents beyond two digits take
// the three-digit form without the letter ("0.1+100").
//
// FreeLine builds a free-form (list-directed) line: it begins with one blank and holds its
// items separated by one blank, texts as they are and numbers in their shortest form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::jobcontrol {

std::string fmtI(std::int64_t value, int w, int m = 0);
std::string fmtF(double value, int w, int d);
std::string fmtE(double value, int w, int d);
std::string fmtES(double value, int w, int d);
std::string fmtG(double value, int w, int d);
std::string fmtA(std::string_view text, int w);
std::string fmtX(int n);

// A character variable of length w: the text left-aligned and blank padded, or cut to w.
std::string padText(std::string_view text, int w);

// The text without its trailing blanks (the "trimmed" text of a fixed-length variable).
std::string_view trimRight(std::string_view text);

// Shortest text that reads back as the same number.
std::string shortestNumber(double value);
std::string shortestNumber(float value);

class FreeLine {
 public:
  FreeLine& add(std::string_view text);
  FreeLine& add(const char* text) { return add(std::string_view(text)); }
  FreeLine& add(const std::string& text) { return add(std::string_view(text)); }
  FreeLine& add(std::int64_t value);
  FreeLine& add(int value) { return add(static_cast<std::int64_t>(value)); }
  FreeLine& add(double value);
  FreeLine& add(float value);
  // The line, beginning with one blank, without a line feed.
  const std::string& str() const { return line_; }

 private:
  std::string line_;
};

}  // namespace korvane::jobcontrol
