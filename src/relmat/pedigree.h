// The pedigree pieces of the relationship-matrix subsystem: the identifier store with its
// search tree, the birth-order sort with the trimming to relatives of individuals with data,
// the inverse numerator relationship matrix and the files written from it. READPEDIGREE
// (relmat.h) runs them in that order; tests call them one by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relmat/records.h"

namespace korvane {
struct Job;
}

namespace korvane::relmat {

// Parameters of the inverse, set from the pedigree line's qualifiers.
struct AINVPARAMS {
  float Pself = 0.0f;       // selfing proportion of individuals with an unknown second parent
  std::int32_t MGS = 0;     // 1: the second parent is the maternal grandsire
  float BeeP = 0.0f;        // weight parameter of the second parent
  std::int32_t IBL = 0;     // 1: every identifier is a fully inbred line
  float DIB = 0.0f;         // inbreeding given to individuals with one unknown parent
  std::int32_t Xlink = 0;   // >= 1: X-linked relationships (sex codes needed)
  std::int32_t FINPUT = 0;  // >= 1: inbreeding values are supplied
  double GROUPDIAG = 0.0;   // diagonal of the genetic-group rows
};

// The pedigree-file line: file name and qualifiers.
struct PEDOPTIONS {
  std::string fileName;
  std::int32_t saveCode = 0;  // inverse files: 1, 2 _NRM.giv; 3 _NRM.bgiv; 4 and above _NRM.sgiv
  std::int32_t skip = 0;      // header lines
  bool plainLines = false;    // "#" is no comment, short lines are not skipped
  bool comma = false;
  bool upper = false;
  std::int32_t ngroups = 0;
  AINVPARAMS inverse;
  std::int32_t trim = -1;   // -2 with a !TRIM request; the keep value after the sort
  std::string trimRequest;  // the text from "!TR" or "!PR" on
};

// Reads the qualifiers of the pedigree line held in JOBLINE into `options` (the file name
// is taken before); unknown ones are reported and removed.
void PEDLINEQUALIFIERS(Job& job, PEDOPTIONS& options);

// ---- Identifier store -----------------------------------------------------------------

// True for the texts that stand for an unknown individual: "0", "*", ".", "NA" and blank.
bool UNKNOWNID(std::string_view text);

// Upper case: up to the last non-blank character, blanks become "_" and every character
// coded above 96 moves 32 codes down.
void NORMALISEID(std::string& text);

// Empties the store and places its search path and tree links in IWORK from `pathPos`
// (64 words, then two links per identifier).
void PEDSTORERESET(Job& job, std::int64_t pathPos);

// Makes room for `records` records and `words` text words (doubling); false, with the
// Abort queued, when the memory is not there.
bool PEDSTOREROOM(Job& job, std::int64_t records, std::int64_t words);

// The number of an identifier (64 characters at most): 0 for an unknown identifier. With
// sire >= 0 a new identifier is inserted with the given parents and a known one has its
// parents checked against those recorded (conflicts are counted in ERRORCOUNT and written
// to the results file); with sire < 0 an identifier that is not held gives kNotInPedigree.
std::int32_t PEDLOOKUP(Job& job, std::string_view id, std::int32_t sire, std::int32_t dam);

// Trace listing of the first m records.
void LISTPEDIDS(Job& job, std::int32_t m);

// ---- Birth-order sort and trimming ------------------------------------------------------

struct SORTSUMMARY {
  std::int32_t sires = 0, dams = 0, generations = 0;
  float averageGeneration = 0.0f;
};

// Puts the store into birth order (record p holds the identifier at position p, parents as
// positions, word 7 of each identifier its position), writes the sorted pedigree file when
// the order changed, and the generation summary. With a !TRIM request it first marks the
// individuals with data and, with a keep value, cuts the pedigree to their relatives; the
// count then becomes the number kept. Failure: JOBSTATUS set.
void SORTPEDIGREE(Job& job, PEDOPTIONS& options, SORTSUMMARY& summary);

// The trimming inside the sort: reading the identifiers with data (word 9 := 1), and the
// cut of the order list to their relatives (returns the number kept, first in the list).
void TRIMREADDATA(Job& job, PEDOPTIONS& options);
std::int32_t TRIMPRUNE(Job& job, const PEDOPTIONS& options, std::int32_t n);

// ---- Inverse numerator relationship matrix ----------------------------------------------

// Linked rows of the inverse: cell c (from 1) holds its column at cells[2(c-1)], the next
// cell of its row at cells[2(c-1)+1] (0 at the end) and its value at values[c-1]. Cells
// 1..n are the row heads, holding the diagonal; new cells are taken from `used` + 1 up to
// `capacity`. The other cells of a row are in no particular order and a column may occur
// more than once (the element is their sum) until FLATTENCHAINS.
struct AINVSTORE {
  std::int32_t* cells = nullptr;
  double* values = nullptr;
  std::int64_t capacity = 0;
  std::int64_t used = 0;

  std::int32_t& column(std::int64_t c) { return cells[2 * (c - 1)]; }
  std::int32_t& next(std::int64_t c) { return cells[2 * (c - 1) + 1]; }
  double& value(std::int64_t c) { return values[c - 1]; }
};

// Per-identifier arrays of the inverse, indexed 0..n (index 0 stands for an unknown parent
// in F); `v` and `sex` are read only when supplied inbreeding or X-linkage is in force.
struct AINVARRAYS {
  double* F = nullptr;
  double* onePlusF = nullptr;
  double* d = nullptr;
  double* L = nullptr;
  std::int32_t* links = nullptr;
  const double* v = nullptr;
  const std::int32_t* sex = nullptr;
};

struct AINVRESULT {
  std::int32_t status = 0;   // 0, or the identifier at which forming stopped
  double logdet = 0.0;       // ln|A|
  std::int32_t ngroups = 0;  // groups left as rows without variance
};

// Forms the inverse of A in one pass over the identifiers 1..n in birth order (record p of
// `ped` the identifier at position p, parents as positions), with the inbreeding
// coefficients and ln|A|; identifiers 1..ngroups are genetic groups.
AINVRESULT R7WAIG(Job& job, AINVSTORE& store, std::int32_t n, const AINVPARAMS& params, std::int32_t ngroups,
                  const std::vector<PEDREC>& ped, const AINVARRAYS& arrays);

// Adds identifier c with parents s and t (0 unknown), weights (ws, wt) and a = 1/d(c).
void AINVADD(AINVSTORE& store, std::int32_t c, std::int32_t s, std::int32_t t, double ws, double wt, double a);

// Relationship coefficient of two fully inbred lines (r(x, x) = 1; 0 when either is 0).
double PEDRELCOEF(const std::vector<PEDREC>& ped, std::int32_t a, std::int32_t b);

// Copies the linked rows into flat sparse rows, each in ascending column order with its
// diagonal last and repeated columns summed: n + 1 row starts (1-based elements), the
// columns and the values. Returns the number of elements. The flat arrays may lie below the
// cells in the same workspace: they never overtake a cell not yet read.
std::int64_t FLATTENCHAINS(AINVSTORE& store, std::int32_t n, std::int32_t* rowStart, std::int32_t* columns,
                           double* values);

// ---- Files of the inverse ---------------------------------------------------------------

// Writes the identifier list _NRM.aif and the inverse of entry 1 in the form of the save
// code (_NRM.giv, _NRM.bgiv or _NRM.sgiv).
void WRITENRMFILES(Job& job, std::int32_t saveCode);

}  // namespace korvane::relmat
