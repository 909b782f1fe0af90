// Polynomial and Legendre terms pol(v,k) and leg(v,k): normalised Legendre polynomials of
// the covariate mapped linearly onto [-1, 1] over the range of its distinct values.
// k >= 1 gives the columns P_0 .. P_k, k <= -1 the columns P_1 .. P_|k| (no constant);
// column P_p is scaled by sqrt((2p+1)/2) so that each has unit norm on [-1, 1].
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::model {

// Reads the degree k of a pol( or leg( term from its name: the signed integer after the
// first comma (or blank) that lies between position 5 and the closing ")"; 1 when there
// is none. Returns false when the degree is 0 or not a number.
bool POLYDEGREE(std::string_view name, int& k);

// Number of design columns of degree k: k + 1 for k >= 1, -k for k <= -1.
inline int POLYCOLUMNS(int k) { return k >= 1 ? k + 1 : -k; }

// Fills n rows of ncol = POLYCOLUMNS(k) + 1 values: the distinct value u[i] (ascending),
// then its polynomial columns; echoes the rows to the .ksx channel. The caller guarantees
// u[0] < u[n-1] (a usable range).
void ORTHOCOLUMNS(Job& job, double* table, std::int64_t n, int ncol, int k, const double* u);

// Forms the pol( or leg( term e after the data are read: the distinct covariate values
// (data and !PVA prediction values), the basis table and the record map. A degree that is
// 0 or not a number, or a covariate without two distinct values, gives an Abort.
void FORMPOLY(Job& job, std::int32_t e);

}  // namespace korvane::model
