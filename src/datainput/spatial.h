// Spatial record layout: the design rows of a residual structure laid out on a field follow
// the field order (section by section, row by row, column by column), with a row for every
// cell of each section's rectangular grid even where no record exists.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Builds RECORDORDER and SECTIONTABLE in IWORK (positions in SPATIALORDER), NDATAROWS and
// NCELLSADDED, from the section, row and column factors of the first residual term. Does
// nothing when none of them is set.
void GRIDRECORDS(Job& job);

// The cells of a grid rows rowLow..rowHigh by columns colLow..colHigh in field order (column
// fastest): a record whose row and column match the cell takes it, every other cell gets the
// code -(10000 row + column). `records` are in row, column order and hold one record per
// cell at most.
std::vector<std::int32_t> GRIDFILL(std::int32_t rowLow, std::int32_t rowHigh, std::int32_t colLow,
                                   std::int32_t colHigh, const std::vector<std::int32_t>& records,
                                   const std::function<std::int32_t(std::int32_t)>& rowOf,
                                   const std::function<std::int32_t(std::int32_t)>& colOf);

}  // namespace korvane::datainput
