// Output files of a job, named from the output stem by their channel, the pointer file to the
// last .ksv of a command file, and the run header.
#include "jobcontrol/output.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/rfile.h"

namespace korvane::jobcontrol {

namespace fs = std::filesystem;

namespace {

std::string extensionOf(const Job& job, int c) { return job.files.EXTTABLE.substr(static_cast<std::size_t>(4 * (c - 11)), 4); }

std::string pointerFileName(const Job& job) { return job.files.JOBFILE.substr(0, job.files.INSTEMLEN) + ".ksk"; }

bool exists(const std::string& name) {
  std::error_code ec;
  return fs::exists(name, ec);
}

// A new .ksv under another stem starts from the .ksv last written for this command file.
void copyPreviousParameters(Job& job, const std::string& name) {
  std::ifstream pointer(pointerFileName(job));
  std::string previous;
  if (!pointer || !std::getline(pointer, previous)) return;
  pointer.close();
  previous = std::string(trimRight(previous));
  if (exists(previous)) {
    std::cout << (job.platform.ISWINDOWS ? "COPY " : "cp ") << previous << ' ' << name << std::endl;
    std::ifstream from(previous, std::ios::binary);
    ResultFile copy(name);
    copy << from.rdbuf();
    if (from.bad()) copy.discard();
    FINISHRESULT(job, copy);
  } else {
    std::cout << previous << " appears to have been moved or deleted." << std::endl;
  }
}

void reportOpenFailure(Job& job, const std::string& name) {
  QUEUEMESSAGE(job, "Failed to open " + name + " (" + job.channels.OPENFAILURE + ")", kAbort);
  ++job.channels.OUTPUTFAILURES;
  std::cout << " Error: You do not have the necessary file permissions to open " << name << '\n'
            << "        or the file is already open in another application. Either close it,\n"
            << "        change the permissions or move the job to a folder with WRITE permission." << std::endl;
}

std::string headerLine(const Job& job, std::string_view beforeTime) {
  return " Korvane " + std::string(trimRight(job.platform.VERSIONTEXT)) +
         fmtF(static_cast<double>(job.work.WORKSIZE) / 96000000.0, 9, 1) + " Gbyte  at " +
         std::string(beforeTime) + job.run.STARTTIME;
}

// The four header lines; false when the channel could not be written. Where the channel is the
// screen (no results file could be opened), the program's banner and the title are shown there
// already, so only the folder follows.
bool writeHeader(Job& job, int channel, std::string_view beforeTime) {
  std::ostream& out = CHANNEL(job, channel);
  if (&out != &std::cout) out << headerLine(job, beforeTime) << '\n' << ' ' << trimRight(job.files.TITLE) << '\n';
  out << " Folder: " << trimRight(job.files.FOLDER) << '\n'
      << '\n';
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string FILENAMEPART(std::string word) {
  for (char& c : word)
    if (c == '/' || c == '\\') c = '_';
  for (auto at = word.find(".."); at != std::string::npos; at = word.find("..")) word.replace(at, 2, "__");
  return word;
}

void OPENOUTPUT(Job& job, int c) {
  if (c < 11 || c > 23) return;
  const std::string name = job.files.OUTSTEM.substr(0, job.files.OUTSTEMLEN) + extensionOf(job, c);
  if (CHANNELOPEN(job, c)) return;
  if (c == 18 && !exists(name) && job.files.OUTSTEMLEN != job.files.INSTEMLEN) copyPreviousParameters(job, name);

  const bool append = exists(name) && job.run.CYCLENUMBER > 1 && c != 18;
  const bool opened = append ? OPENCHANNEL(job, c, name, true) : OPENCHANNELATSTART(job, c, name);
  if (!opened) reportOpenFailure(job, name);
  if (c == 18) KSVPOINTER(job, pointerFileName(job), name);
}

void RUNHEADER(Job& job) {
  constexpr std::string_view kBusy = "An output file is open/busy in another process!";
  if (!writeHeader(job, kKsr, "")) {
    std::cout << kBusy << std::endl;
    return;
  }
  std::cout << fmtF(static_cast<double>(job.work.WORKSIZE) / 96000000.0, 6, 1) << " Gbyte, "
            << trimRight(job.files.OUTSTEM) << std::endl;
  if (job.run.option('L') != 0 && !writeHeader(job, kKsl, " >> ")) {
    std::cout << kBusy << std::endl;
    return;
  }
  if (job.run.RFILEOPEN != 0) {
    RTEXTITEM(job, "Version", "Korvane " + job.platform.VERSIONTEXT);
    RTEXTITEM(job, "StartTime", job.run.STARTTIME);
    RTEXTITEM(job, "Title", trimRight(job.files.TITLE));
  }
}

}  // namespace korvane::jobcontrol
