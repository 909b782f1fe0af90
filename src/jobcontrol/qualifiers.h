// The qualifier table: "!" words of the command language named by their first three letters,
// each holding one integer value in QUALVALUES (0 = not set, 1 = given without a number).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// 60 entries of four characters: a three-character code and a kind letter (blank, "a", "v":
// a number; "r": the percent rule; "z": an action; "l": a value list).
inline constexpr std::string_view QUALTABLE =
    "AIS ARLrASSzCON CSV DSV DDF DEB DEN DIS EXC EXT EPS EQN FCO FILvFORzGDE HOL JPG "
    "LL  MAX MP  MUL MVI MVR MVE OUT         PGL PNG PRI PVAlREA RES RML SAV SELaSIG "
    "SIN SKI SLN SLO SNO SPE SPLzTAUvTES UPP VCC VRB WVR XML YHT                     ";

// Entry number (1-based) of a code, or 0 when the code is not an entry of the table.
int QUALENTRY(std::string_view code);

// Value of the qualifier `code` (first three characters count). An unknown code queues
// "Internal Error: Undefined QUALIFIER CODE <code>" as a Warning and gives 0.
std::int32_t GETQUALIFIER(Job& job, std::string_view code);

// Stores `value` for `code`; a blank code clears every value; an unknown code is ignored.
void SETQUALIFIER(Job& job, std::string_view code, std::int32_t value);

// Parses every "!" qualifier of JOBLINE(1:JOBLINELEN), blanking what it reads.
void PARSEQUALIFIERS(Job& job);

// One line "Qualifier !<code> <value in 6 columns>" per non-zero entry, in table order.
void LISTQUALIFIERS(Job& job, int channel);

}  // namespace korvane::jobcontrol
