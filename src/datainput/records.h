// Records of the data input: the variable table, the data array, the factor-level tables,
// the label store, the transformation list, the fixed-column layout and the state of the
// data-line reader. They live in korvane::Job (member `data`) and are rebuilt every cycle.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jobcontrol/channels.h"

namespace korvane::datainput {

// Kinds of VARTABLE entries (word 1).
enum VarKind : std::int32_t {
  kVariate = 0,
  kGroup = 1,
  kIntFactor = 2,
  kAlphaFactor = 3,
  kPedFactor = 4,
  kBuiltin = 5,
  kInteraction = 6,
  kDesignFunction = 7,
  kVarianceFunction = 8,
  kValueList = 21,
  kSubsetList = 23
};

inline constexpr std::size_t kNameWidth = 40;  // characters of a variable name

// Words of a VARREC, 1-based as numbered in the variable table. Several words mean other
// things for other kinds of entry, as noted.
enum class VarWord : int {
  kKind = 1,     // VarKind
  kLevels = 2,   // number of levels (1: a covariate); columns of a group field; -1 for mv
  kColumn = 3,   // data column; component a of an interaction; base column of a design function
  kTable = 4,    // CLMAP column (0 none yet); component b of an interaction; base variable of a
                 // design function; BuiltinCode of a built-in term; value list position (kind 21)
  kDate = 5,     // kDateField for a date field; count of a value list; spl( knots, fac( second
                 // variable, mbf( first file row
  kMissing = 6,  // missing values of a variate; basis table of spl(, pol(, leg(, fac(
  kPrune = 7,    // prune flag; PVA value list position; class code of a design function
  kSkip = 8,     // data items skipped before the field; for a variance function its !ASSIGN string
  kMean = 9,     // mean of a variate; constant value of a built-in term; 1.0 for an interaction
  kStdDev = 10,
  kMinimum = 11,
  kMaximum = 12,
};

// Codes of built-in terms (word kTable).
enum BuiltinCode : std::int32_t { kCodeMv = -4, kCodeConstant = -8, kCodeUnits = -9 };

// Word kDate of a field that holds dates.
inline constexpr std::int32_t kDateField = 999;

// One variable: eight integer words, four single-precision words (VarWord) and a name of at
// most 40 characters kept without trailing blanks.
struct VARREC {
  std::array<std::int32_t, 8> W{};
  std::array<float, 4> V{};
  std::string NAME;

  std::int32_t& word(VarWord w) { return W[static_cast<int>(w) - 1]; }
  std::int32_t word(VarWord w) const { return W[static_cast<int>(w) - 1]; }
  float& real(VarWord w) { return V[static_cast<int>(w) - 9]; }
  float real(VarWord w) const { return V[static_cast<int>(w) - 9]; }
  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
  float& real(int k) { return V[k - 9]; }
  float real(int k) const { return V[k - 9]; }
};

// Words of the header of one factor-level table (CLMAPCOL), 1-based as numbered.
enum class ClmapWord : int {
  kCoding = 1,     // coding kind set by the field definitions
  kOwner = 2,      // VARTABLE entry that owns the column
  kLinks = 3,      // IWORK position of the child links of node 1
  kCount = 4,      // number of levels
  kFirst = 5,      // integer factors: IWORK position of the code of level 1; label factors:
                   // LABELSTORE column of the label of level 1
  kLast = 6,       // last usable position of kFirst's area
  kRoot = 7,       // tree root (0 while empty)
  kLastFound = 8,  // last level found; a negative shift during the layout
};

struct CLMAPCOL {
  std::array<std::int32_t, 8> W{};
  std::int32_t& word(ClmapWord w) { return W[static_cast<int>(w) - 1]; }
  std::int32_t word(ClmapWord w) const { return W[static_cast<int>(w) - 1]; }
  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
};

// Hash index of one factor-level table, kept across records so that a level already seen is
// found in a step or two instead of a walk down the table's search tree: open addressing over
// a power-of-two number of slots, each holding a level number (0 empty). It covers levels
// 1..INDEXED; labels are indexed as compared, cut to LABELLEN with trailing blanks dropped.
struct LEVELINDEX {
  std::vector<std::int32_t> SLOTS;
  std::int32_t INDEXED = 0;
  std::int32_t LABELLEN = 0;  // the label length the labels were indexed with
  std::int32_t NEWINAROW = 0;  // look-ups in a row that brought a new level
};

// One transformation: operation (up to four characters, a fourth character 'v' marks a
// variable operand), target data column, list position or sequence counter, constant
// operand (or the operand's data column).
struct TRANSFORM {
  std::array<char, 4> OP{' ', ' ', ' ', ' '};
  std::int32_t TARGET = 0;
  std::int64_t WORD = 0;
  float VALUE = 0.0f;
};

// Uniform generator of the transformations, seeded with a pair of 32-bit integers
// (a combined multiplicative congruential generator), and the kept second normal deviate.
struct RANDOMSTATE {
  std::int64_t S1 = 12345;
  std::int64_t S2 = 67890;
  bool HAVESPARE = false;
  float SPARE = 0.0f;
};

struct DATASTATE {
  // Variable table: entry k (1-based) is VARTABLE[k-1].
  std::vector<VARREC> VARTABLE;
  std::int32_t NVARS = 0;
  std::int32_t VARCAPACITY = 0;
  std::int32_t NFIELDS = 0;       // data columns per record
  std::int32_t PEDIGREEFLAG = 0;  // bit 0: a pedigree factor was declared
  std::int32_t MVVARIABLE = 0;    // entry of the built-in mv term (0 = none)

  // Data array: NFIELDS rows by DATACAPACITY columns, record r in column r.
  std::vector<float> DATAARRAY;
  std::int32_t DATAROWS = 0;  // rows the array was allocated with
  std::int64_t DATACAPACITY = 0;
  std::int32_t NRECORDS = 0;
  std::int32_t NDATAROWS = 0;
  std::vector<float> Rvec;
  std::int32_t RVECSIZE = 30;

  // Factor-level tables; links and codes live in IWORK, labels in LABELSTORE.
  std::vector<CLMAPCOL> CLMAP;  // column c (1-based) is CLMAP[c-1]
  std::int32_t CLMAPUSED = 0;
  std::int32_t CLMAPSIZE = 0;
  std::vector<std::int32_t> LINKCAP;             // nodes the link area of each table holds
  std::vector<std::vector<std::int32_t>> PRELINKS;  // links of labels given before layout
  std::int64_t TABLESEND = 0;   // last IWORK position used by the laid-out tables
  bool TABLESLAIDOUT = false;   // tables live in IWORK (reading, or packed after it)
  bool TABLESPACKED = false;    // packed: no free slot for a further level
  std::vector<std::int32_t> LEVELPATH = std::vector<std::int32_t>(64);
  std::vector<LEVELINDEX> LEVELINDEXES;  // index of table c at LEVELINDEXES[c-1], grown on use

  // Label store: LABELCAPACITY labels of LABELLEN characters, column k at (k-1)*LABELLEN.
  std::vector<char> LABELSTORE;
  std::int32_t LABELLEN = 16;
  std::int32_t LABELCAPACITY = 0;
  std::int32_t MAXLABELSEEN = 4;
  // Data labels of LABELLEN characters or more, by table and cut label: the full label,
  // so that two labels that only agree once cut are caught.
  std::unordered_map<std::string, std::string> LONGLABELS;

  // Transformations applied to every record.
  std::vector<TRANSFORM> TRANSFORMLIST;
  std::int32_t NTRANSFORMS = 0;
  std::int32_t TRANSFORMCAP = 0;
  RANDOMSTATE RANDOM;

  // Fixed-column layout: per field first column, last column, implied decimals.
  std::vector<std::array<std::int32_t, 3>> FORMATTABLE;

  // Data-line reader: the current line, the carried tail of a long record, the files.
  std::string DATALINE;
  std::int32_t DATALINELEN = 0;
  std::string DATACARRY;
  std::int32_t INCLUDEFLAG = 0;
  std::string RECORDREST;  // unread rest of a record longer than one piece
  bool RECORDOPEN = false;
  std::array<std::int32_t, 2> DATAUNITS{kDataFile, kIncludeFile};
  std::string DATAFILENAME;
  std::string INCLUDEFILENAME;
  bool LINEINCLUDED = false;  // the line in DATALINE came from the included file
  // Files the reader went through by !INCLUDE lines since it last read the data file itself
  // (includes do not nest: an include line in an included file replaces that file).
  std::vector<std::string> INCLUDECHAIN;
  std::int32_t DATARECORD = 0;     // lines read from the data file, for messages
  std::int32_t INCLUDERECORD = 0;  // lines read from the included file

  // Copies of the stored records.
  std::unique_ptr<jobcontrol::ResultFile> SAVEFILE;  // unit 21
  std::unique_ptr<jobcontrol::ResultFile> PRNTFILE;
  std::string PRINTLINE;  // reused line of the CSV copy
  std::string SAVENAME;
  std::string PRNTNAME;

  // Pedigree identifiers of the data that the pedigree does not hold.
  std::int32_t PEDIDSMISSING = 0;
};

}  // namespace korvane::datainput
