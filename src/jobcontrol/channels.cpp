// The channel table: streams behind the numbered channels, opened on demand as fort.N when
// a channel is written before it was opened, and closed together at the end of a run.
#include "jobcontrol/channels.h"

#include <iostream>
#include <streambuf>

#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {

bool inRange(int unit) { return unit >= 0 && unit < kMaxChannel; }

// A file that is created (emptied) at its first write, so that until then an existing file
// keeps its contents and can still be read by the job.
class DeferredFileBuf : public std::streambuf {
 public:
  explicit DeferredFileBuf(std::string path) : path_(std::move(path)) {}

 protected:
  int_type overflow(int_type ch) override {
    if (!open()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    return file_.sputc(traits_type::to_char_type(ch));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override { return open() ? file_.sputn(s, n) : 0; }
  int sync() override { return file_.is_open() ? file_.pubsync() : 0; }

 private:
  bool open() { return file_.is_open() || file_.open(path_, std::ios::out | std::ios::trunc) != nullptr; }

  std::string path_;
  std::filebuf file_;
};

class DeferredFile : public std::ostream {
 public:
  explicit DeferredFile(std::string path) : std::ostream(nullptr), buf_(std::move(path)) { rdbuf(&buf_); }

 private:
  DeferredFileBuf buf_;
};

}  // namespace

bool OPENCHANNELATSTART(Job& job, int unit, const std::string& path) {
  if (!inRange(unit) || unit == kScreen) return false;
  // Check now that the file can be written: an existing one without changing it.
  if (!std::ofstream(path, std::ios::app)) return false;
  job.channels.files[unit] = std::make_unique<DeferredFile>(path);
  job.channels.names[unit] = path;
  return true;
}

bool OPENCHANNEL(Job& job, int unit, const std::string& path, bool append) {
  if (!inRange(unit) || unit == kScreen) return false;
  auto file = std::make_unique<std::ofstream>(path, append ? std::ios::app : std::ios::trunc);
  if (!*file) return false;
  job.channels.files[unit] = std::move(file);
  job.channels.names[unit] = path;
  return true;
}

bool CHANNELOPEN(const Job& job, int unit) {
  return inRange(unit) && (unit == kScreen || job.channels.files[unit] != nullptr);
}

void CLOSECHANNEL(Job& job, int unit) {
  if (!inRange(unit)) return;
  job.channels.files[unit].reset();
  job.channels.names[unit].clear();
}

void CLOSEALLCHANNELS(Job& job) {
  for (auto& file : job.channels.files)
    if (file) file->flush();
  for (int unit = 0; unit < kMaxChannel; ++unit) {
    CLOSECHANNEL(job, unit);
    CLOSEINPUT(job, unit);
  }
}

bool OPENINPUT(Job& job, int unit, const std::string& path) {
  if (!inRange(unit)) return false;
  auto file = std::make_unique<std::ifstream>(path);
  if (!*file) return false;
  job.channels.inputs[unit] = std::move(file);
  return true;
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
