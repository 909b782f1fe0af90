// The main program: the command line, the job loop of an R series, the cycle loop, the phases
// of a cycle in order, the status line, and the end of a run that library code stopped.
#include "driver/mainprogram.h"

#include <omp.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "datainput/template.h"
#include "graphics/graphics.h"
#include "graphics/kit.h"
#include "driver/commandline.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "driver/jobstart.h"
#include "driver/phases.h"
#include "driver/signals.h"
#include "jobcontrol/platform.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/argwords.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/timer.h"
#include "jobcontrol/xml.h"

namespace korvane::driver {

using namespace jobcontrol;

namespace {

// Tiny intermediate values are flushed to zero for the whole run, as the fit expects.
void setDenormalModes() {
#if defined(__SSE__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
}

// Every cycle reads the command file and the data again from the first line, so everything
// the readers build up (responses, model and residual terms, structure records, variance
// parameters, the missing-value term) starts empty: nothing of an earlier cycle or job may
// leak into this one.
void clearCycleTables(Job& job) {
  job.model = model::MODELSTATE{};
  job.data.MVVARIABLE = 0;
  job.run.MVVARIABLE = 0;
}

// The phases after the job start, each skipped once the job has failed.
void runPhases(Job& job, const PHASES& phases) {
  FLUSHMESSAGES(job, kKsr);
  job.JOBSTATUS = 0;
  job.line.JOBLINELEN = static_cast<std::int32_t>(trimRight(job.line.JOBLINE).size()) + 1;

  phases.READSTATEMENTS(job);
  job.STATUSTEXT = "Model Input failure";
  if (!CHECKOUTPUT(job) || job.JOBSTATUS > 0) return;
  if (job.model.NTRAITS == 0 || job.model.MODELTERMS.empty()) {
    QUEUEMESSAGE(job, "Failed to find a valid model line", kAbort);
    return;
  }
  job.JOBSTATUS = 0;  // the end of the command file after the statements is normal
  FLUSHMESSAGES(job, kKsr);

  phases.GRIDRECORDS(job);
  if (job.JOBSTATUS > 0) return;

  job.run.DEBUGLEVEL = GETQUALIFIER(job, "DEB") + job.run.option('D');
  job.STATUSTEXT = "Failed to build design matrix";
  phases.SETUPTERMS(job);
  if (job.JOBSTATUS > 0) return;

  phases.FORMDESIGN(job);
  if (!CHECKOUTPUT(job) || job.JOBSTATUS > 0) return;
  FLUSHMESSAGES(job, kKsr);

  if (job.JOBSTATUS <= 0) phases.FIT(job);
}

// The cycle's frame in the XML report: written for every cycle, a failed one too, so that
// its end element always has a "Cycle" to close.
void openXmlCycle(Job& job) {
  XMLELEMENT(job, "Cycle", "open");
  if (job.run.CYCLENUMBER >= 1) XMLELEMENT(job, "CycleString", job.line.CYCLEVALUE);
  XMLELEMENT(job, "StartTime", job.run.STARTTIME);
  XMLELEMENT(job, "Title", trimRight(job.files.TITLE));
  XMLELEMENT(job, "OutFiles", job.files.OUTSTEM.substr(0, job.files.OUTSTEMLEN));
}

// A cycle failed when a phase failed (an Abort) or its log-likelihood could not be computed.
void recordOutcome(Job& job) {
  if (job.JOBSTATUS > 0 || job.STATUSTEXT == kLogLFailed)
    job.run.EXITSTATUS = std::max(job.run.EXITSTATUS, kExitJobFailed);
}

// Result files put in place after a cycle's status line (the R file, the XML report, the
// files closed at the end of a job): a failure goes to the screen and into the exit status.
void reportLateFailures(Job& job, std::int32_t failuresBefore) {
  if (job.channels.OUTPUTFAILURES == failuresBefore) return;
  FLUSHMESSAGES(job, kScreen);
  job.run.EXITSTATUS = std::max(job.run.EXITSTATUS, kExitJobFailed);
}

// `failuresBefore`: the count of failed result files when the cycle began.
void endCycle(Job& job, std::int32_t failuresBefore) {
  CHECKOUTPUT(job);
  if (job.channels.OUTPUTFAILURES > failuresBefore) job.STATUSTEXT = kOutputFailed;
  recordOutcome(job);
  job.run.STARTTIME = CLOCKTEXT();
  FLUSHMESSAGES(job, kKsr);
  if (job.JOBSTATUS >= 1) LISTQUALIFIERS(job, kKsr);
  const std::string stem = job.files.OUTSTEM.substr(0, job.files.OUTSTEMLEN);
  const std::string status = " Finished: " + job.run.STARTTIME + " " + job.STATUSTEXT + " " + stem;
  std::ostream& ksr = CHANNEL(job, kKsr);  // the screen itself when no .ksr could be opened
  ksr << status << '\n';
  ksr.flush();
  if (job.run.GUIMODE != 0)
    graphics::GUISTATUSTEXT(job, 10, "Finished: " + job.STATUSTEXT + " " + stem);
  else if (&ksr != &std::cout)
    std::cout << status << std::endl;
  const std::int32_t failuresAtStatus = job.channels.OUTPUTFAILURES;
  if (job.run.RFILEOPEN != 0) RFILECLOSE(job, job.run.STARTTIME + " " + job.STATUSTEXT);
  XMLELEMENT(job, "EndTime", job.run.STARTTIME + " " + job.STATUSTEXT);
  XMLELEMENT(job, "Cycle", "close");
  reportLateFailures(job, failuresAtStatus);
}

// A further cycle is due only when this cycle met the "!CYCLE" line: a cycle that failed
// before reaching it would otherwise be repeated without end.
bool cycleDue(Job& job, std::int32_t cycleBefore) {
  if (trimRight(job.run.CYCLESTRING).empty()) return false;
  if (job.run.CYCLENUMBER != cycleBefore) return true;
  const std::string text = "!CYCLE line not reached in this cycle: values from " +
                           std::string(trimRight(job.run.CYCLESTRING)) + " on are not used";
  QUEUEMESSAGE(job, text, kError);
  FLUSHMESSAGES(job, kKsr);
  std::cout << ' ' << text << std::endl;
  job.run.CYCLESTRING.clear();
  return false;
}

void endJob(Job& job) {
  const std::int32_t failuresBefore = job.channels.OUTPUTFAILURES;
  XMLCLOSEREPORT(job);
  // The parameter file too: the next job of a series opens its own under its own stem.
  for (const int c : {kKsr, kKsx, kKsl, kKvp, kKtb, kKsv}) CLOSECHANNEL(job, c);
  reportLateFailures(job, failuresBefore);
}

// Next job of an R series: drops argument word r so that word r + 1 takes its place.
// False when the series is over.
bool nextSeriesJob(Job& job) {
  const std::int32_t r = job.run.option('R');
  std::string& list = job.files.ARGLIST;
  const auto first = list.find_first_not_of(' ');
  if (r < 1 || first == std::string::npos) return false;
  list.erase(0, first);
  SPLITARGS(job);
  if (job.args.NARGS < r + 1) return false;
  const auto [from, to] = job.args.WORDS[r - 1];
  const auto next = job.args.WORDS[r].first;
  list.erase(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(next - from));
  (void)to;
  job.line.PARTSELECTED = job.line.DOPART = 0;
  job.JOBSTATUS = 0;
  return OPENINPUT(job, kCommandFile, job.files.JOBFILE);
}

// The jobs of an R series (one job without option R), each with its cycles.
void runJobs(Job& job, const PHASES& phases) {
  do {
    SPLITARGS(job);
    job.NTHREADS = omp_get_max_threads();
    STEPTIMER(job, "Initial");
    // Each job of a series starts its own cycle list; its files are appended to only from
    // its own second cycle on.
    job.run.CYCLESTRING.clear();
    job.run.CYCLENUMBER = 0;
    for (;;) {
      job.PHASECODE = 20000;
      clearCycleTables(job);
      const std::int32_t cycleBefore = job.run.CYCLENUMBER;
      const std::int32_t failuresBefore = job.channels.OUTPUTFAILURES;
      if (!STARTJOB(job, phases)) {
        job.run.EXITSTATUS = std::max(job.run.EXITSTATUS, kExitNoRun);
        return;
      }
      openXmlCycle(job);
      if (job.line.DOPART >= 1) CHANNEL(job, kKsr) << " Note: Using !DOPART " << job.line.DOPART << '\n';
      job.STATUSTEXT = "Data Input failure";
      if (CHECKOUTPUT(job) && job.JOBSTATUS <= 0) runPhases(job, phases);
      endCycle(job, failuresBefore);
      if (!cycleDue(job, cycleBefore)) break;
      job.line.PARTSELECTED = job.line.DOPART = 0;
      job.JOBSTATUS = 0;
      if (!OPENINPUT(job, kCommandFile, job.files.JOBFILE)) break;  // read the command file again
    }
    endJob(job);
  } while (nextSeriesJob(job));
  CLOSEINPUT(job, kCommandFile);
}

bool xmlOpen(const Job& job, std::string_view name) {
  const auto& stack = job.run.xml.XMLSTACK;
  return std::find(stack.begin(), stack.end(), name) != stack.end();
}

}  // namespace

int RUNCOMMANDLINE(Job& job, const PHASES& phases) {
  job.run.CYCLESTRING.clear();
  job.run.xml.XMLSTACK.clear();
  job.line.TAUTEXT = "1.0";
  job.run.RUNOPTIONS.fill(0);
  job.run.EXITSTATUS = kExitSuccess;
  job.run.EQNFALLBACK = 0;
  SETQUALIFIER(job, "   ", 0);
  runJobs(job, phases);
  // Files that no part closed (fort.N channels among them) are put in place now.
  const std::int32_t failuresBefore = job.channels.OUTPUTFAILURES;
  CLOSEALLCHANNELS(job);
  reportLateFailures(job, failuresBefore);
  return job.run.EXITSTATUS;
}

int ENDSTOPPEDRUN(Job& job, const RunStopped& stop) {
  std::cerr << " Korvane stopped: " << stop.what() << std::endl;
  // The cycle ends as after any failure: its messages, the qualifiers, the status line.
  job.JOBSTATUS = std::max(job.JOBSTATUS, std::max(job.PHASECODE, 1));
  if (!stop.statusWords().empty()) job.STATUSTEXT = stop.statusWords();
  const std::int32_t failuresBefore = job.channels.OUTPUTFAILURES;
  if (CHANNELOPEN(job, kKsr)) {
    QUEUEMESSAGE(job, stop.what(), kAbort);
    if (job.run.XMLON && !job.run.xml.XMLSTACK.empty() && !xmlOpen(job, "Cycle")) openXmlCycle(job);
    endCycle(job, failuresBefore);
    endJob(job);
  }
  // What the parts were writing when the run stopped is unfinished: the old files stay.
  job.data.SAVEFILE.reset();
  job.data.PRNTFILE.reset();
  DISCARDCHANNELS(job);
  return stop.exitCode();
}

namespace {

// A command line once through: its jobs, or the template of a data file. Returns the exit
// status of what was done, or -1 when nothing was to be run (the run ends).
int runOnce(Job& job, const std::string& commandText, const PHASES& phases) {
  try {
    if (!COMMANDLINE(job, commandText)) return -1;
    if (job.files.FILEKIND < 0) {
      const bool written = datainput::MAKETEMPLATE(job);
      if (job.gui.GUIMODE == 0) WAITFORENTER(job);  // the window comes back instead
      return written ? kExitSuccess : kExitNoRun;
    }
    return RUNCOMMANDLINE(job, phases);
  } catch (const RunStopped& stop) {
    return ENDSTOPPEDRUN(job, stop);
  }
}

}  // namespace

int RUNPROGRAM(Job& job, const std::string& commandText, const PHASES& phases) {
  int worst = -1;
  do {
    job.run.STARTTIME = CLOCKTEXT();
    job.PHASECODE = 10000;
    IDENTIFYPLATFORM(job);
    std::cout << " Korvane " << trimRight(job.platform.VERSIONTEXT) << "  " << job.run.STARTTIME << std::endl;
    graphics::GRAPHRESET(job);
    job.timer.START = 0;
    const int status = runOnce(job, commandText, phases);
    if (status < 0) break;
    worst = std::max(worst, status);
  } while (job.gui.GUIMODE != 0);
  return worst < 0 ? kExitNoRun : worst;
}

int KORVANEMAIN(int argc, char** argv) {
  // Whatever way the run ends, the drawing kit lets go of its font caches.
  struct ReleaseKit {
    ~ReleaseKit() { graphics::KitRelease(); }
  } releaseKit;
  setDenormalModes();
  INSTALLINTERRUPTHANDLERS();
  jobcontrol::ENDBLASPOOL();
  auto job = std::make_unique<Job>();
  INSTALLROUTINES(*job);
  return RUNPROGRAM(*job, JOINARGUMENTS(argc, argv));
}

}  // namespace korvane::driver
