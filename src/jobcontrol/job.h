// The job state: every program-wide record of a run, passed by reference to the routines
// that read or change it. Each subsystem keeps its records in its own header; this struct
// gathers them so that a test can build a small job and call one routine.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/records.h"
#include "jobcontrol/workspace.h"
#include "datainput/records.h"
#include "graphics/records.h"
#include "model/records.h"
#include "predict/records.h"
#include "relmat/records.h"
#include "reml/records.h"
#include "report/records.h"

namespace korvane {

struct Job {
  // Job status: 0 running, > 0 failed in the phase with that code, -1 end of job reached.
  std::int32_t JOBSTATUS = 0;
  std::int32_t PHASECODE = 0;
  std::string STATUSTEXT;  // status words of the final line, written whole

  jobcontrol::MSGQUEUE messages;
  jobcontrol::CHANNELTABLE channels;
  jobcontrol::Workspace work;

  // Words read across subsystems.
  std::int32_t NTHREADS = 1;    // thread setting of the current fit
  std::int32_t TRACEFLAG = 0;   // bit 0: tracing on (option D)
  std::int32_t LISTUNIT = kScreen;  // listing channel: kScreen, or kKsl with option L
  std::int32_t ERRORCOUNT = 0;  // shared counter of values that could not be placed

  model::MODELSTATE model;
  // The fit's records: the variance-parameter set (changed only by the fit).
  reml::FITRECORD fit;
  // The variance parameters as every routine but the model set-up and the fit reads them.
  const model::ParameterSet& parameters() const { return fit.params; }

  // Records of the subsystems are added below, one block per subsystem.

  // Job control.
  jobcontrol::LINESTATE line;
  jobcontrol::JOBFILES files;
  jobcontrol::ARGWORDS args;
  jobcontrol::RUNSTATE run;
  jobcontrol::TIMERSTATE timer;
  jobcontrol::PLATFORMINFO platform;
  jobcontrol::ROUTINES routines;
  std::istream* console = &std::cin;  // channel 5
  std::int32_t QUOTEERRORS = 0;  // quoted fields without a closing quote (line tokenizers)
  std::int32_t BLANKSFIXED = 0;  // blanks inside quoted fields changed to "_"

  // Graphics: the graph state of the plots and the drawing kit they draw through.
  graphics::GRAPHSTATE graph;
  graphics::KITSTATE kit;
  // The windowed front end: its mode and quit words and its file names.
  graphics::GUIFLAGS gui;
  graphics::GUIFILES guifiles;

  // Data input: variable table, data array, level tables, labels, transformations.
  datainput::DATASTATE data;

  // PREDICT statements: the statement table, the sets, the store and result positions.
  predict::PREDSTATE pred;
  // Relationship matrices: the relationship-matrix table and the pedigree identifier store.
  relmat::RELMATSTATE relmat;
  relmat::PEDSTATE ped;

  // Results and reports: the uniform generator and the normal-deviate streams.
  report::RANDSTATE random;
  report::REPORTWORDS reportwords;
};

}  // namespace korvane
