// The text an output channel has written so far. A channel's file is put in place when the
// channel closes, so an open channel is closed, its file read, and the channel opened again
// to append (a reference to its old stream is then no longer valid).
#pragma once

#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "support/files.h"

namespace korvane_test {

inline std::string channelText(korvane::Job& job, int unit, const std::string& path) {
  if (!korvane::jobcontrol::CHANNELOPEN(job, unit)) return fileText(path);
  korvane::jobcontrol::CLOSECHANNEL(job, unit);
  const std::string text = fileText(path);
  korvane::jobcontrol::OPENCHANNEL(job, unit, path, /*append=*/true);
  return text;
}

}  // namespace korvane_test
