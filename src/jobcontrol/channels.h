// Output channels: the numbered units that every part writes to (6 screen, 7 command file,
// 11 .ksr, 12 .ksx, 13 .ksl, ...). A channel that is not open is opened as fort.N in the
// working folder on its first use.
#pragma once

#include <array>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

inline constexpr int kMaxChannel = 100;

struct CHANNELTABLE {
  std::array<std::unique_ptr<std::ofstream>, kMaxChannel> files;
  std::array<std::string, kMaxChannel> names;
  std::array<std::unique_ptr<std::istream>, kMaxChannel> inputs;  // channels read from (7, 8, 25, ...)
};

// The stream behind `unit`; the screen for 6 (and for any number out of range).
std::ostream& CHANNEL(Job& job, int unit);

// Opens `unit` on `path`, appending when `append` is true. Returns false when it cannot.
bool OPENCHANNEL(Job& job, int unit, const std::string& path, bool append);

bool CHANNELOPEN(const Job& job, int unit);
void CLOSECHANNEL(Job& job, int unit);

// Input channels: OPENINPUT opens an existing file for reading (false when it cannot);
// ATTACHINPUT hands any stream to the channel; INPUT is nullptr when the channel is not open.
bool OPENINPUT(Job& job, int unit, const std::string& path);
void ATTACHINPUT(Job& job, int unit, std::unique_ptr<std::istream> stream);
std::istream* INPUT(Job& job, int unit);
void CLOSEINPUT(Job& job, int unit);

}  // namespace korvane::jobcontrol
