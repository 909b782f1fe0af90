// The R-language list file (qualifier RML): stem + "_k.R", which when sourced in R prints a
// loading message and creates one list holding the job's results: named items and data
// frames, jobname first and FinishAt last. Every string is written as an escaped R string
// literal, so no title or label can change the meaning of the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobcontrol/channels.h"

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

inline constexpr int kRUnit = kRFile;

// A frame is written as a matrix of its rows, so values of mixed kinds arrive as text. The
// function around it makes every column numeric whose values all read as numbers (NA, NaN
// and Inf included); other columns stay text (type.convert would also turn a column of "T"
// and "F" labels into logicals).
inline constexpr std::string_view kNumericColumns =
    "(function(d) { d[] <- lapply(d, function(x) { x <- as.character(x); "
    "v <- suppressWarnings(as.numeric(x)); "
    "if (all(!is.na(v) | is.nan(v) | is.na(x) | x == \"NA\")) v else x }); d })";

// Opens stem + "_k.R" on channel 22 (rewritten) and writes its first two lines.
void OPENRFILE(Job& job);

void RTEXTITEM(Job& job, std::string_view key, std::string_view text);
void RREALITEM(Job& job, std::string_view key, double value);  // E16.8
void RINTITEM(Job& job, std::string_view key, std::int64_t value);

// A data frame: RFRAMEOPEN, one RFRAMEROW per row (the row's values as an R expression list
// separated by ","; build text values with RQUOTE), RFRAMECLOSE with the column names. Every
// column whose values all read as numbers (quoted or not) is numeric in R, the others are text.
void RFRAMEOPEN(Job& job, std::string_view name);
void RFRAMEROW(Job& job, std::string_view row);
void RFRAMECLOSE(Job& job, const std::vector<std::string>& columnNames);

// Writes the closing item FinishAt = "<text>" and closes channel 22.
void RFILECLOSE(Job& job, std::string_view text);

// An R string literal of `text`: in double quotes, with quotes and backslashes escaped.
std::string RQUOTE(std::string_view text);

// A real as the file writes it (E16.8; NaN, Inf and -Inf by name).
std::string RNUMBER(double value);

}  // namespace korvane::jobcontrol
