#include "jobcontrol/channels.h"

#include <iostream>

#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

namespace {
bool inRange(int unit) { return unit >= 0 && unit < kMaxChannel; }
}  // namespace

bool OPENCHANNEL(Job& job, int unit, const std::string& path, bool append) {
  if (!inRange(unit) || unit == 6) return false;
  auto file = std::make_unique<std::ofstream>(path, append ? std::ios::app : std::ios::trunc);
  if (!*file) return false;
  job.channels.files[unit] = std::move(file);
  job.channels.names[unit] = path;
  return true;
}

bool CHANNELOPEN(const Job& job, int unit) {
  return inRange(unit) && (unit == 6 || job.channels.files[unit] != nullptr);
}

void CLOSECHANNEL(Job& job, int unit) {
  if (!inRange(unit)) return;
  job.channels.files[unit].reset();
  job.channels.names[unit].clear();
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
  if (unit == 5) return job.console;
  return inRange(unit) ? job.channels.inputs[unit].get() : nullptr;
}

void CLOSEINPUT(Job& job, int unit) {
  if (inRange(unit)) job.channels.inputs[unit].reset();
}

std::ostream& CHANNEL(Job& job, int unit) {
  if (!inRange(unit) || unit == 6) return std::cout;
  if (!job.channels.files[unit] &&
      !OPENCHANNEL(job, unit, "fort." + std::to_string(unit), /*append=*/false))
    return std::cout;
  return *job.channels.files[unit];
}

}  // namespace korvane::jobcontrol
