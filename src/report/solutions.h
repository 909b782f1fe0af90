// The solutions file (.kss): one line per equation of the model terms with the term, a class
// label of the level, the estimate or prediction and its standard error.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::report {

// soln and vdiag: by equation (element e - 1 for equation e); vdiag is the diagonal of the
// inverse coefficient matrix, 0 for a singular equation.
void WRITEKSS(Job& job, const double* soln, const double* vdiag, double sigma2);

// A number in the layout Fw.d; when it does not fit, the shortest wider F layout with the same
// decimals that holds it (a report file never loses a value to asterisks).
std::string fmtFWide(double value, int w, int d);

}  // namespace korvane::report
