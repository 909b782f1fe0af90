// Field definitions: the command-file lines between the title and the data-file line,
// read into the variable table with their level tables, class labels and transformations.
#pragma once

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// Reads the definitions of one cycle; returns with the data-file line in JOBLINE, or with
// JOBSTATUS set (end of the file, or a failure).
void FIELDDEFS(Job& job);

// One line per VARTABLE entry on the listing channel (run option L): the twelve words and
// the first 20 characters of the name.
void LISTVARTABLE(Job& job);

// Stand-in for the genomic data transformation until relationship matrices are built.
void MAKEGTDA(Job& job);

}  // namespace korvane::datainput
