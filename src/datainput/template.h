// The template command file: a starting command file written for a data file, with one
// field definition per column (its kind guessed from the label and the first value), the
// data-file line and a skeleton model. An existing file is never overwritten.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// What a template is made from: the data file and the template's stem (the template is
// stem + ".ks"), the title, and whether the columns are guessed from the data file's first
// two lines (otherwise a help block stands where the definitions go).
struct TEMPLATEREQUEST {
  std::string DATAFILE;
  std::string STEM;
  std::string TITLE;
  bool GUESSCOLUMNS = true;
};

// Writes the template; console messages say what was done. Returns 0, or 9 when the data
// file cannot be read or the template cannot be created (it exists already).
std::int32_t WRITETEMPLATE(Job& job, const TEMPLATEREQUEST& request);

// The batch form: the data file named on the command line (JOBFILE, stem INSTEMLEN). False
// when no template was written.
bool MAKETEMPLATE(Job& job);

}  // namespace korvane::datainput
