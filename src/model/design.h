// Completion of the term entries and formation of the design: one sparse row per retained
// record and trait, the response in equation 1 and every model term's entries in its
// equations, in fitted order.
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}

namespace korvane::model {

// The design's row table starts at IWORK(IWTOP / kDesignRowTableDivisor); the entries' equation
// numbers must end below it.
constexpr std::int64_t kDesignRowTableDivisor = 20;

// Supplies the default residual model of a multivariate analysis (units.us(Trait)) and brings
// the level counts of derived entries up to date, forming covariate bases.
void SETUPTERMS(Job& job);

// Forms the design store: the row table at IWORK(rowPtr), with the record table placed above
// its scratch area of NFIELDS x NRECORDS x NTRAITS words (DESIGNRECPTR is set), the equation
// numbers from IWORK(colPtr) and the values from RWORK(valPtr). Sets NDESIGNROWS and returns
// DESIGNNZ (the position after the last entry, where a closing entry stands). An area that
// would overflow gives the Abort "Design matrix overflow: Increase workspace".
void FORMDESIGN(Job& job, std::int64_t rowPtr, std::int64_t colPtr, std::int64_t valPtr,
                std::int64_t& nz);

}  // namespace korvane::model
