// The relationship-matrix table entry as the numerical core reads it: the G-inverse blocks,
// the structure forms and the ordering take the table (a vector of these entries, entry e at
// [e - 1]) as an explicit input; the relationship-matrix subsystem fills it (relmat/records.h)
// and the matrices themselves lie in the two major workspaces, where the entries point.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::varstruct {

// One entry of the relationship-matrix table: twelve 64-bit words, read through the field
// numbers below (1-based, as `field(entry, kOrder)`).
using RELMATENTRY = std::array<std::int64_t, 12>;

enum RelmatField : int {
  kOrder = 1,       // order n (genetic-group rows included); below 1: not available
  kInvKind = 2,     // storage kind of the inverse (StorageKind), 0 when only the matrix is held
  kInvKey = 3,      // sparse rows: IWORK position of the row starts
  kInvColumns = 4,  // sparse rows: IWORK position of the column list
  kLogDet = 5,      // RWORK position of ln|M| of the matrix itself, 0 when none
  kInvValues = 6,   // RWORK position of the first value of the inverse
  kMatKind = 7,     // storage kind of the matrix itself (8 or 9), 0 when not held
  kMatKey = 8,
  kMatColumns = 9,
  kMatValues = 10,  // RWORK position of the first value of the matrix itself
  kElements = 11,   // sparse rows: number of stored elements
  kNoVariance = 12  // rows that carry no variance (genetic groups)
};

enum StorageKind : std::int64_t { kSparseRows = 7, kDiagonal = 8, kDensePacked = 9 };

inline std::int64_t& field(RELMATENTRY& e, RelmatField f) { return e[f - 1]; }
inline std::int64_t field(const RELMATENTRY& e, RelmatField f) { return e[f - 1]; }

}  // namespace korvane::varstruct
