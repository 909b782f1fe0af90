// Derived entries of the variable table: interactions (kind 6), design functions (kind 7)
// and variance functions (kind 8), with the keyword tables by which terms are recognised.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::model {

// Design-function names, searched as a text for a name followed by "(".
inline constexpr std::string_view DFUNCTABLE =
    "and(at( c(  con(cos(dev(fac(hd( id( ide(leg(lin(log(mbf(pol(ref(sat(sin(spl(tr( uni(val("
    "xtd(sqrt(Zero(                ";
// Variance-function names, searched as a text (any part of an entry matches).
inline constexpr std::string_view VFUNCTABLE =
    "id  ar  ma  corucorgdiagfacvgiv grm nrm us  rr  xfa mrm ante"
    "                                                            ";
// The variance codes: the first two characters of a variance function's text must occur here.
inline constexpr std::string_view VARIANCECODES = "idear ma eu ex co di giv grm nrm us fa xf rr mr ante";

// The level count of the direct product of a and b, the term `name`. A count past the
// workspace is an Abort naming the term, and is held at the workspace so that no equation
// number or sum made of it overflows.
std::int32_t PRODUCTLEVELS(Job& job, std::int32_t a, std::int32_t b, std::string_view name);

// Appends a kind-6 entry for A.B named `name` and returns its number.
std::int32_t MAKEINTERACTION(Job& job, std::int32_t a, std::int32_t b, std::string_view name);

// Appends the entry of the function `text` over variable X (X <= 0: minus a literal size).
// code -1 a design function; 0, 1, 2 a variance function with that variant. `strcode`
// carries the numbers of the term's initial-value strings: the entry takes strcode mod 100
// and strcode is divided by 100. Returns the new entry, or 0 after an Abort; when `text`
// is the name of the last entry nothing is appended and that entry is returned.
std::int32_t MAKEFUNCTERM(Job& job, std::int32_t x, std::int32_t code, std::int32_t& strcode,
                          double v, std::string_view text);

}  // namespace korvane::model
