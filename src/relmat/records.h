// Records of the relationship matrices: the relationship-matrix table that every model term
// with a relationship matrix reads, and the pedigree identifier store (identifier texts, the
// ten-word pedigree records and the search-tree state). They live in korvane::Job (member
// `relmat`); the matrices themselves lie in the two major workspaces, where the table points.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "varstruct/records.h"

namespace korvane::relmat {

// The table entry's layout is the numerical core's (varstruct/records.h).
using varstruct::RELMATENTRY;
using varstruct::RelmatField;
using varstruct::StorageKind;
using varstruct::field;
using enum varstruct::RelmatField;
using enum varstruct::StorageKind;

// Job status of GRMBETA when the room lent for its elimination runs out.
inline constexpr std::int32_t kGrmbetaRoomStatus = 3035;

// Phase code of the pedigree reader.
inline constexpr std::int32_t kPedigreePhase = 25021;

inline constexpr std::int32_t kFirstCapacity = 10;   // entries allocated with a pedigree
inline constexpr std::size_t kRelmatNameWidth = 24;  // characters kept of a file name
inline constexpr std::int32_t kPedigreeEntry = 1;

// The relationship-matrix table: entry 1 the pedigree, entry k + 1 the k-th relationship
// file of the job. RELMATTAB and RELMATNAME hold MAXRELMAT entries, NRELMAT in use.
struct RELMATSTATE {
  std::vector<RELMATENTRY> RELMATTAB;
  std::vector<std::string> RELMATNAME;
  std::int32_t NRELMAT = 0;
  std::int32_t MAXRELMAT = 0;

  RELMATENTRY& entry(std::int32_t e) { return RELMATTAB[static_cast<std::size_t>(e) - 1]; }
  const RELMATENTRY& entry(std::int32_t e) const { return RELMATTAB[static_cast<std::size_t>(e) - 1]; }
};

// Words of a pedigree record (1-based, as `PED[k].word(kSire)`).
enum PedWord : int {
  kSire = 1,        // first parent (0 unknown); after the sort its record number
  kDam = 2,         // second parent: the dam, or the maternal grandsire (!MG)
  kPosition = 3,    // by identifier number: position during the sort; then a generation
  kGeneration = 4,  // a generation number
  kTextStart = 5,   // PEDNAMES position of the first word of the text (1-based)
  kTextWords = 6,   // number of 8-character words of the text, 1 to 8
  kRecordOf = 7,    // by identifier number: the record holding it (its level code)
  kOrderList = 8,   // the identifier at position p during the sort; then p itself
  kMark = 9,        // marks of the sort and the trimming
  kWork = 10        // work word of the trimming
};

struct PEDREC {
  std::array<std::int32_t, 10> W{};
  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
};

inline constexpr int kIdWidth = 64;   // characters of an identifier
inline constexpr int kIdWords = 8;    // 8-character words of an identifier
inline constexpr int kTreePath = 64;  // search-path words (bounds the depth)

// The state of the identifier store (the seven words of the search tree).
struct PEDIDTREE {
  std::int64_t RECORDCAPACITY = 0;
  std::int64_t POOLCAPACITY = 0;
  std::int32_t COUNT = 0;     // identifiers in use
  std::int64_t POOLUSED = 0;  // words of PEDNAMES in use
  std::int64_t LINKPOS = 0;   // IWORK position of the link pairs (identifier k at 2(k-1))
  std::int64_t PATHPOS = 0;   // IWORK position of the 64-word search path
  std::int32_t ROOT = 0;
};

// Per-identifier inputs of the inverse that the pedigree line's fourth field supplies (by
// identifier number): the sex codes of X-linked relationships and supplied inbreeding values.
struct PEDEXTRAS {
  std::vector<std::int32_t> SEX;
  std::vector<double> FVALUE;
};

// The pedigree identifier store: PED records numbered from 1 (PED[k - 1]); PEDNAMES holds the
// texts as 8-character words, each packed big-endian into a 64-bit key, so that comparing
// keys compares the characters in order.
struct PEDSTATE {
  std::vector<PEDREC> PED;
  std::vector<std::uint64_t> PEDNAMES;
  // First text word of identifier k (by number, index k - 1): the search compares it first,
  // one memory access per tree level in place of three.
  std::vector<std::uint64_t> FIRSTWORD;
  PEDIDTREE tree;
  PEDEXTRAS extras;
  std::int32_t NGROUPS = 0;  // genetic groups left after the inverse (rows without variance)
  bool UPPERCASE = false;    // identifiers were normalised (!U)

  PEDREC& rec(std::int32_t k) { return PED[static_cast<std::size_t>(k) - 1]; }
  const PEDREC& rec(std::int32_t k) const { return PED[static_cast<std::size_t>(k) - 1]; }
};

}  // namespace korvane::relmat
