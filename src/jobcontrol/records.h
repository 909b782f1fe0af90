// Records of the job control: the command-line and file names of a job, the current command
// line, the run options and qualifier values, the argument words, the step timer, the
// platform words and the routines of later subsystems that the runtime is handed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobcontrol/channels.h"

namespace korvane {
struct Job;
}
namespace korvane::model {
struct DESIGNSTORE;
}
namespace korvane::solver {
struct EQUATIONS;
struct EQPERMVIEW;
struct FACTORROWS;
}

namespace korvane::jobcontrol {

inline constexpr int kJobLineWidth = 200;  // JOBLINE: 199 usable characters
inline constexpr int kPendingWidth = 120;  // PENDINGLINE
inline constexpr int kQualEntries = 60;
inline constexpr int kMaxArgWords = 24;

inline constexpr int kMaxAssign = 20;       // !ASSIGN strings
inline constexpr int kAssignBodyWidth = 2000;  // characters of all bodies together

// Named strings of !ASSIGN lines. Each body keeps one blank after its text; together the
// bodies (with those blanks) fit in kAssignBodyWidth characters.
struct ASSIGNSTORE {
  std::int32_t NASSIGN = 0;
  std::int32_t USED = 0;  // characters of the bodies
  std::array<std::string, kMaxAssign> NAMES;  // at most 8 characters, trailing blanks dropped
  std::array<std::string, kMaxAssign> BODIES;
};

// The current command line as delivered by NEXTJOBLINE. JOBLINE always holds exactly
// kJobLineWidth characters, blank padded; position p (1-based) is JOBLINE[p - 1].
struct LINESTATE {
  std::string JOBLINE = std::string(kJobLineWidth, ' ');
  std::int32_t JOBLINELEN = 0;  // scan bound (see NEXTJOBLINE)
  std::string PENDINGLINE;      // text the next call delivers first; empty when none
  std::int32_t PARTSELECTED = 0;
  std::int32_t DOPART = 0;
  std::int32_t LINENUMBER = 0;  // records of the command file read so far (for messages)

  // Preprocessor: cycle values, the $TAU text and the !ASSIGN strings.
  std::string CYCLEVALUE;                 // the cycle value in use (blank before the first)
  std::int32_t CYCLENEXTITEM = 0;         // item of the !CYCLE list that CYCLESTRING belongs to
  std::int32_t CYCLELINE = 0;             // line of the command file whose !CYCLE list is in use
  std::array<std::string, 4> CYCLEPARTS;  // ";"-separated parts of the value: $I $J $K $L
  std::string TAUTEXT = "1.0";
  ASSIGNSTORE strings;

  char at(int pos) const { return pos >= 1 && pos <= kJobLineWidth ? JOBLINE[pos - 1] : ' '; }
  // Replaces the line by `text`, cut to 200 characters and blank padded.
  void set(std::string_view text) {
    JOBLINE.assign(text.substr(0, kJobLineWidth));
    JOBLINE.resize(kJobLineWidth, ' ');
  }
};

// Names of the job's files, set by the command line and the job start.
struct JOBFILES {
  std::string OPTIONTOKEN;  // with its leading "-"; empty when none was given
  std::string JOBFILE;      // command or data file, without its folder
  std::int32_t INSTEMLEN = 0;
  std::int32_t FILEKIND = 1;  // -4..-1 data file, 0 sibling-program command file, 1 command file
  std::string ARGLIST;        // argument words after the file name
  std::string FOLDER;         // current folder (full path)
  std::string TITLE;          // title line, at most 60 characters
  std::string CONTINUEFILE;   // variance-parameter file to start from
  std::string OUTSTEMOPT;
  std::string OUTSTEM;        // output stem: every result file is OUTSTEM + extension
  std::int32_t OUTSTEMLEN = 0;
  std::string EXTTABLE = ".ksr.ksx.ksl.kss.ksy.kpv.kvp.ksv.ksm.xml.mrm.rml.kvb";
};

// Argument words: NARGS words, word k at ARGLIST positions WORDS[k-1] (first, last; 1-based).
struct ARGWORDS {
  std::int32_t NARGS = 0;
  std::array<std::pair<std::int32_t, std::int32_t>, kMaxArgWords> WORDS{};
};

struct TIMERSTATE {
  float CPUNOW = 0;
  double START = 0;  // 0: not started
  float LASTWALL = 0;
  double ELAPSED = 0;
  float STEPWALL = 0;
  std::int32_t HEADERWRITTEN = 0;
  float LASTCPU = 0;
};

struct PLATFORMINFO {
  std::string PLATFORMNAME;  // "Windows " or "Mac-Unix"
  std::string VERSIONTEXT;
  bool ISWINDOWS = false;
};

// Exit status of the process: the worst outcome of any cycle of any job of the run. A stop of
// the run exits with kStopExitCode (3, jobcontrol/stoprun.h).
inline constexpr int kExitSuccess = 0;    // every cycle ran to the end of its fit
inline constexpr int kExitNoRun = 1;      // nothing was run: no command file, an invalid first
                                          // line, or a template command file not written
inline constexpr int kExitJobFailed = 2;  // a cycle failed; its status line names the phase

// Status words of a fit whose log-likelihood could not be computed.
inline constexpr std::string_view kLogLFailed = "LogL calculation failed";

// RUNOPTIONS entry of an option letter: A = 1 ... Z = 26, upper and lower case alike.
constexpr int optionIndex(char letter) { return (static_cast<unsigned char>(letter) & 31) - 1; }

// The option letters the program acts on; a letter outside this list is accepted and ignored.
inline constexpr std::string_view kRunOptionLetters = "ACDFLOQRSTVWX";

// The XML report: the names of the open elements, outermost first.
struct XMLSTATE {
  static constexpr int XMLUNIT = kXml;
  std::vector<std::string> XMLSTACK;  // empty: no document open
};

// Run-level words of the main program.
struct RUNSTATE {
  std::array<std::int32_t, 26> RUNOPTIONS{};
  std::array<std::int32_t, kQualEntries> QUALVALUES{};
  std::string STARTTIME;  // 24-character date and time
  std::int32_t GUIMODE = 0;
  std::int32_t TESTMODE = 0;
  bool XMLON = false;
  std::int32_t RFILEOPEN = 0;
  std::string CYCLESTRING;  // value of the next cycle; empty: no further cycle
  std::int32_t CYCLENUMBER = 0;
  XMLSTATE xml;
  std::int32_t RROWCOUNT = 0;  // rows of the R data frame being built
  std::int32_t DEBUGLEVEL = 0;
  std::int32_t MVVARIABLE = 0;
  std::int32_t EQNFALLBACK = 0;  // a group ordering (7 or 9) that failed: 8 for the rest of the run
  std::int32_t EXITSTATUS = kExitSuccess;  // worst outcome of the run so far

  std::int32_t& option(char letter) { return RUNOPTIONS[optionIndex(letter)]; }
  std::int32_t option(char letter) const { return RUNOPTIONS[optionIndex(letter)]; }
};

// The only calls from a lower layer to a higher one: the driver hands these routines over at
// start-up (driver::INSTALLROUTINES), and every other call between subsystems is a direct call
// down the layers. Each stays a callback because its caller lies below its owner:
//   FINDVARIABLE, VALUELISTTARGET, PARSEFORMAT, READSPLINEKNOTS  the runtime's qualifier and
//       scanner code (jobcontrol) meets variable names, !FORMAT and !SPL (datainput, model);
//   VALUELISTLINE, SUBSETLINE, COVARIATEFILELINE  the line reader (jobcontrol) meets lines that
//       make variables (datainput) and covariate files (model);
//   READPEDIGREE, READGSTRUCT, MAKEGTDA, PEDIGREELEVEL  the data reader (datainput) meets
//       pedigree and relationship-file lines and identifiers (relmat);
//   MRMREINVERT  the structure set-up (model) needs a relationship matrix itself (relmat);
//   PREDICTAFTERVCC, VPREDICTAFTERVCC, SETUPPREDICTIONS, ABSORBPREDICTIONS  the fit (reml)
//       reads PREDICT and VPREDICT statements after its constraint lines, sets up their rows
//       and, in its final iteration, absorbs them through the factored equations (predict);
//   ITERATIONSTATUS, RESIDUALGRAPHS  the fit and the report show their state in the window and
//       draw the residual plots (graphics).
// An empty lookup finds nothing; a command-file line whose routine is empty is refused.
struct ROUTINES {
  // Variable number of a name (0 when no variable matches).
  std::function<std::int32_t(Job&, std::string_view)> FINDVARIABLE;
  // Word 7 of the VARREC that a PVA value list attaches to, or nullptr when the name is not
  // a variate or factor.
  std::function<std::int32_t*(Job&, std::string_view)> VALUELISTTARGET;
  std::function<void(Job&, int&)> PARSEFORMAT;       // !FORMAT from a line position
  std::function<void(Job&, int&)> READSPLINEKNOTS;   // !SPL from a line position

  // Command-file lines that make variables: "!CON name factor values" (the name read, the
  // position after it), "!SUB name factor levels", and "!MBF " covariate files.
  std::function<void(Job&, const std::string&, int)> VALUELISTLINE;
  std::function<void(Job&)> SUBSETLINE;
  std::function<void(Job&)> COVARIATEFILELINE;

  // PREDICT statements met by the fit: a statement after the VCC lines (the terms are then in
  // fitted order), the prediction rows of all statements before the first iteration, and
  // the predictions formed from the factored equations of the final iteration (the factor,
  // the order and the inverse pivots, before the selected inverse replaces the factor).
  std::function<void(Job&)> PREDICTAFTERVCC;
  std::function<void(Job&)> VPREDICTAFTERVCC;  // a VPREDICT statement after the VCC lines
  std::function<void(Job&)> SETUPPREDICTIONS;
  std::function<void(Job&, solver::EQUATIONS&, const solver::EQPERMVIEW&, const solver::FACTORROWS&,
                     const double* DINV)>
      ABSORBPREDICTIONS;

  // The residual graphs after the residual file (the graphics lie above the report): the
  // design, fitted values and residuals per design row, and whether every observed response
  // is positive.
  std::function<void(Job&, const model::DESIGNSTORE&, const double* fitted, const double* resid, bool positive)>
      RESIDUALGRAPHS;
  // The fit's iteration line in the window's status bar, when the windowed front end runs.
  std::function<void(Job&, std::string_view)> ITERATIONSTATUS;

  // Relationship matrices, for the data reader: the pedigree line, a relationship-file line
  // and a GTDA line (each held in JOBLINE), and the level code of a pedigree identifier of
  // the data (0 unknown, negative when the pedigree does not hold it).
  std::function<void(Job&)> READPEDIGREE, READGSTRUCT, MAKEGTDA;
  std::function<std::int32_t(Job&, std::string_view)> PEDIGREELEVEL;
  // The matrix itself of a relationship entry that holds only its inverse, for the structure
  // set-up of relationship-model terms.
  std::function<void(Job&, std::int32_t)> MRMREINVERT;
};

}  // namespace korvane::jobcontrol
