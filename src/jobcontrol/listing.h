// Listing writers for trace output: values in lines of a fixed count under a repeated head
// (a Fortran edit list reused from its start), a vector under a heading line, and the leading
// rows, the diagonal or the first column of a packed symmetric matrix. Every trace listing of
// the program goes through these, so that one kind of listing has one layout.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::jobcontrol {

// Items 1..count in lines of up to `perLine`, each line starting with `head`; item(k) gives
// the text of item k. Nothing is written when count is 0 or less.
template <typename Item>
void LISTLINES(std::ostream& out, std::string_view head, std::int64_t count, std::int64_t perLine, const Item& item) {
  for (std::int64_t first = 1; first <= count; first += perLine) {
    out << head;
    for (std::int64_t k = first; k < first + perLine && k <= count; ++k) out << item(k);
    out << '\n';
  }
}

// Reals in fixed form (width w, d decimals), `perLine` to a line, each line led by `head`.
void LISTREALS(std::ostream& out, std::string_view head, const std::vector<double>& values, int perLine, int w, int d);

// Reals in general form (width w, d significant digits), `perLine` to a line, led by `head`.
void LISTGENERAL(std::ostream& out, std::string_view head, const std::vector<double>& values, int perLine, int w,
                 int d);

// A free-form heading line, then the values six to a line in F12.3.
void LISTVECTOR(std::ostream& out, std::string_view heading, const std::vector<double>& values);

// The first `rows` rows of a packed lower triangle (row i holds i values, F12.3), the label
// after the first element; a blank line follows when every row was complete.
void LISTTRIANGLE(std::ostream& out, std::string_view label, const double* packed, std::int64_t order,
                  std::int64_t rows);

// The diagonal and the first column of a packed symmetric matrix of order n.
std::vector<double> PACKEDDIAGONAL(const double* packed, std::int64_t n);
std::vector<double> PACKEDFIRSTCOLUMN(const double* packed, std::int64_t n);

}  // namespace korvane::jobcontrol
