// The relationship-file pieces of the relationship-matrix subsystem: the settings of one
// relationship-file line, the text and binary readers that put a matrix or its inverse into
// RWORK (column lists in IWORK), the inverters and log-determinants that turn what was read
// into a table entry, and the binary writer of an inverse. READGSTRUCT (relmat.h) runs them
// for one line; tests call them one by one.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "relmat/records.h"

namespace korvane {
struct Job;
}

namespace korvane::relmat {

// Phase code of the relationship-file line.
inline constexpr std::int32_t kRelFilePhase = 26021;

enum class RelFileClass { Text, SingleBinary, DoubleBinary };
enum class LogDetMode { Automatic, Forced, Given };
enum class Inverter { Cholesky, SingularTolerant, DigitTolerance };

// Running statistics of the diagonal values met while reading (CLAMPCOUNT feeds the counters).
struct DIAGCOUNTS {
  std::int64_t rows = 0;
  double sumAll = 0.0, sumDiag = 0.0, minDiag = 0.0, maxDiag = 0.0;
  std::int64_t negative = 0, zero = 0, small = 0;
};

// What one relationship-file line asks for, and what its reader found.
struct GLINE {
  std::string fileName;  // as named (quotes removed), or the substitute that was found
  std::int32_t entry = 0;
  bool grm = false;            // the file holds the matrix itself (name ends "grm"/"GRM")
  bool doublePrecision = false;  // the entry name contains ".dg"
  RelFileClass fileClass = RelFileClass::Text;

  double add = 0.0;        // !ADD diagonal increment
  bool nullRows = false;   // !NON with a positive increment: zero diagonals get it too
  bool singularTolerant = false;  // !NSD, !PSD, !NUL
  bool digitTolerance = false;    // !ND
  std::int32_t digits = 0;        // !PRE p
  double tol = 1e-10;             // singularity tolerance t
  std::int32_t save = 0;          // !SAV value (1: write the inverse)
  bool mrm = false;               // !MRM: keep a dense matrix itself, without inverse
  LogDetMode logDetMode = LogDetMode::Automatic;
  double givenLogDet = 0.0;       // from !LDET, the first data line or a file header
  double omega = 0.0, tau = 0.0;  // !OMEGA, !TAU for the combined inverse
  bool cskip = false;             // text rows begin with a label item
  std::string hinvFile;           // !HINV identifier file
  bool trim = false;              // !TRIM was given

  // Reader results.
  std::int64_t n = 0;         // order read
  std::int64_t groups = 0;    // rows without variance (field 12)
  DIAGCOUNTS diag;
  bool sparseLayout = false;  // a matrix read as triplets: its increment is in place
  std::int64_t p = 0;         // RWORK position of the first value (log-determinant at p - 1)
};

// A read that cannot go on: the row reached (0 for the header) and, for a damaged binary
// file, why. READGSTRUCT turns it into the line's failure.
struct RelReadFailure : std::runtime_error {
  RelReadFailure(std::int64_t row, const std::string& why) : std::runtime_error(why), row(row) {}
  std::int64_t row;
};
// The values do not fit in RWORK (or IWORK).
struct RelWorkspaceShort : std::runtime_error {
  RelWorkspaceShort() : std::runtime_error("GRM matrix is large.  Increase workspace.") {}
};

// Reads the line's qualifiers from JOBLINE (removing them) and its file name.
void RELLINESETTINGS(Job& job, GLINE& g);

// READGRMTRIM (!TRIM G,H,file on a GRM line): adds the factor G of the levels of H listed in
// the level file (ascending codes) and keeps their rows and columns of g.fileName as a dense
// packed triangle at `position` (its log-determinant place just before). Returns the order
// kept, 0 on failure (an Error is queued and the results file says why).
std::int64_t READGRMTRIM(Job& job, const GLINE& g, std::int64_t& position);

// CLAMPCOUNT: one diagonal value into the counters and the statistics.
void CLAMPCOUNT(DIAGCOUNTS& d, double x, double tol);

// Rows of a matrix read that are echoed to the results file.
inline constexpr std::int64_t kRowsShown = 4;

// Echoes the first kRowsShown rows of the dense lower triangle read at g.p.
void listDenseTop(Job& job, const GLINE& g);

// Text relationship files: reads the file open on channel 8 (dense, sparse or diagonal layout)
// and fills the entry or hands the matrix on to the inverters.
void READTEXTREL(Job& job, GLINE& g);

// Binary relationship files: reads `g.fileName` (inverse with header, matrix rows, eigenvalue
// file) and fills the entry or hands the matrix on. Damaged files throw RelReadFailure.
void READBINARYREL(Job& job, GLINE& g);

// After reading: a dense relationship matrix of order g.n at g.p is inverted (or kept as it
// is with !MRM) and registered; a diagonal matrix or inverse is registered; a dense inverse
// gets its log-determinant and is registered.
void FINISHDENSEGRM(Job& job, GLINE& g);
void FINISHDIAGONAL(Job& job, GLINE& g);
void FINISHDENSEGIV(Job& job, GLINE& g);

// Log-determinant of a symmetric matrix held as sparse lower rows (each row ending with its
// diagonal): `start[i]` .. `start[i + 1]` - 1 are row i's elements (0-based i, element
// indices from 0). Singular pivots (|g| < 1e-7) are counted and add nothing; their rows are
// dropped without dividing by them. Uses a dense absorption when the matrix is dense enough
// and `freeReals` allows, the sparse elimination otherwise.
double GIVLOGDET(Job& job, std::int64_t n, const double* values, const std::int64_t* start,
                 const std::int32_t* columns, std::int64_t freeReals, std::int64_t& nsing);

// Writes entry g.entry as a binary inverse file (sparse: code 7, single precision; dense: the
// double or single form) next to the name the entry keeps.
void WRITEBINGIV(Job& job, const GLINE& g);

// The combined pedigree-genomic inverse H^-1 = A^-1 + [0 0; 0 tau G^-1 - omega A22^-1] from
// entry 1 (the pedigree) and the last entry (a dense G^-1 whose rows are the identifiers of
// `idFile`, one a line), registered as a new sparse entry with its log-determinant. omega below
// 0.1 becomes 1, then tau below 0.1 becomes omega. Failure: an Abort, no new entry.
void FORMHINV(Job& job, const std::string& idFile, double& omega, double& tau);

// GRMTOBGRM: the text triplets of <base>.grm as the binary rows of <base>.bgrm (row i holds
// i single reals), written in the working folder (FILENAMEPART of <base>); false, with an
// Error line in the results, on a faulty line.
bool GRMTOBGRM(Job& job, const std::string& base);

// GRMEIGEN: the eigen decomposition of a binary GRM (its name, ".bgrm" appended when it has no
// ".bg") with `offset` added to the diagonal: eigenvalues ascending to <name>_D.bgrm (order,
// then values), eigenvector k to record k of <name>_U.bgrm, both in the working folder
// (FILENAMEPART of the name). Failure: JOBSTATUS = 1, false.
bool GRMEIGEN(Job& job, const std::string& fileName, float offset);

// The file name WRITEBINGIV writes for an entry name.
std::string BINGIVNAME(const std::string& entryName);

}  // namespace korvane::relmat
