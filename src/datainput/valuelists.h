// Command-file lines that make variables: value lists ("!CON name factor values") and subset
// factors ("!SUB name factor levels"), entries of kinds kValueList and kSubsetList.
#pragma once

#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// "!CON name factor values" in JOBLINE, `pos` just after the name: a covariate whose value for
// a record is the listed value of the record's level of the factor.
void VALUELISTLINE(Job& job, const std::string& name, int pos);

// "!SUB name factor levels" in JOBLINE: a factor of the listed levels of another factor.
void SUBSETLINE(Job& job);

}  // namespace korvane::datainput
