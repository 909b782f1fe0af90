// The channel table: streams behind the numbered channels, opened on demand as fort.N when
// a channel is written before it was opened, and closed together at the end of a run.
#include "jobcontrol/channels.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"

namespace korvane::jobcontrol {

namespace {

bool inRange(int unit) { return unit >= 0 && unit < kMaxChannel; }

bool openOn(Job& job, int unit, const std::string& path, ResultMode mode) {
  if (!inRange(unit) || unit == kScreen) return false;
  CLOSECHANNEL(job, unit);
  auto file = std::make_unique<ResultFile>(path, mode);
  if (!file->opened()) {
    job.channels.OPENFAILURE = file->failure();
    return false;
  }
  job.channels.files[unit] = std::move(file);
  job.channels.names[unit] = path;
  job.channels.failureQueued[unit] = false;
  return true;
}

// Queues the failure of the file on `unit` unless that was done already.
void queueFailure(Job& job, int unit) {
  const ResultFile& file = *job.channels.files[unit];
  if (job.channels.failureQueued[unit]) return;
  job.channels.failureQueued[unit] = true;
  QUEUEOUTPUTFAILURE(job, file.path(), file.failure());
}

// Writes the waiting pointer file once the .ksv it names is in place.
void settlePointer(CHANNELTABLE& table) {
  std::error_code ec;
  if (table.KSKNAME.empty() || !std::filesystem::exists(table.names[kKsv], ec)) return;
  ResultFile pointer(table.KSKNAME);
  pointer << table.KSKLINE << '\n';
  pointer.commit();
  table.KSKNAME.clear();
  table.KSKLINE.clear();
}

}  // namespace

CHANNELTABLE::~CHANNELTABLE() {
  for (auto& file : files)
    if (file) file->commit();
  settlePointer(*this);
}

void KSVPOINTER(Job& job, const std::string& name, const std::string& line) {
  job.channels.KSKNAME = NAMEFROMROOT(name);  // in the folder current now, wherever the job goes
  job.channels.KSKLINE = line;
  settlePointer(job.channels);
}

bool OPENCHANNELATSTART(Job& job, int unit, const std::string& path) {
  return openOn(job, unit, path, ResultMode::kReplaceIfWritten);
}

bool OPENCHANNEL(Job& job, int unit, const std::string& path, bool append) {
  return openOn(job, unit, path, append ? ResultMode::kAppend : ResultMode::kReplace);
}

std::string OUTPUTFAILURETEXT(const std::string& name, const std::string& reason) {
  return "Failed to write " + name + " (" + reason + ")";
}

void QUEUEOUTPUTFAILURE(Job& job, const std::string& name, const std::string& reason) {
  QUEUEMESSAGE(job, OUTPUTFAILURETEXT(name, reason), kAbort);
  ++job.channels.OUTPUTFAILURES;
}

bool FINISHRESULT(Job& job, ResultFile& file) {
  if (file.commit()) return true;
  QUEUEOUTPUTFAILURE(job, file.path(), file.failure());
  return false;
}

bool CHECKOUTPUT(Job& job) {
  bool fine = true;
  for (int unit = 0; unit < kMaxChannel; ++unit) {
    ResultFile* file = job.channels.files[unit].get();
    if (file == nullptr) continue;
    file->flush();
    if (!file->failed()) continue;
    queueFailure(job, unit);
    fine = false;
  }
  settlePointer(job.channels);
  return fine;
}

bool CHANNELOPEN(const Job& job, int unit) {
  return inRange(unit) && (unit == kScreen || job.channels.files[unit] != nullptr);
}

bool CLOSECHANNEL(Job& job, int unit) {
  if (!inRange(unit) || !job.channels.files[unit]) return true;
  const bool written = job.channels.files[unit]->commit();
  if (!written) queueFailure(job, unit);
  if (unit == kKsv) settlePointer(job.channels);
  job.channels.files[unit].reset();
  job.channels.names[unit].clear();
  return written;
}

bool CLOSEALLCHANNELS(Job& job) {
  bool written = true;
  for (int unit = 0; unit < kMaxChannel; ++unit) {
    written = CLOSECHANNEL(job, unit) && written;
    CLOSEINPUT(job, unit);
  }
  return written;
}

void DISCARDCHANNELS(Job& job) {
  settlePointer(job.channels);  // a .ksv in place was put there complete
  for (int unit = 0; unit < kMaxChannel; ++unit) {
    if (job.channels.files[unit]) job.channels.files[unit]->discard();
    job.channels.files[unit].reset();
    job.channels.names[unit].clear();
    CLOSEINPUT(job, unit);
  }
}

bool OPENINPUT(Job& job, int unit, const std::string& path) {
  if (!inRange(unit)) return false;
  auto file = std::make_unique<std::ifstream>(path);
  if (!*file) return false;
  SKIPBYTEORDERMARK(*file);
  job.channels.inputs[unit] = std::move(file);
  return true;
}

void SKIPBYTEORDERMARK(std::istream& in) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  const std::istream::pos_type start = in.tellg();
  char head[3] = {};
  in.read(head, 3);
  if (in.gcount() == 3 && std::string_view(head, 3) == kMark) return;
  in.clear();
  in.seekg(start);
}

void ATTACHINPUT(Job& job, int unit, std::unique_ptr<std::istream> stream) {
  if (inRange(unit)) job.channels.inputs[unit] = std::move(stream);
}

std::istream* INPUT(Job& job, int unit) {
  if (unit == kConsoleChannel) return job.console;
  return inRange(unit) ? job.channels.inputs[unit].get() : nullptr;
}

void CLOSEINPUT(Job& job, int unit) {
  if (inRange(unit)) job.channels.inputs[unit].reset();
}

std::ostream& CHANNEL(Job& job, int unit) {
  if (!inRange(unit) || unit == kScreen) return std::cout;
  // Listing lines go to the .ksl only when the job keeps one (option L): without it they are
  // dropped rather than left in a stray channel file beside the results.
  if (unit == kKsl && !job.channels.files[unit]) {
    static std::ostream discard(nullptr);
    return discard;
  }
  if (!job.channels.files[unit] &&
      !OPENCHANNEL(job, unit, "fort." + std::to_string(unit), /*append=*/false))
    return std::cout;
  return *job.channels.files[unit];
}

}  // namespace korvane::jobcontrol
