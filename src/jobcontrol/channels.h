// Output channels: the numbered units that every part writes to (6 screen, 7 command file,
// 11 .ksr, 12 .ksx, 13 .ksl, ...). A channel that is not open is opened as fort.N in the
// working folder on its first use, except the listing: without option L its lines are dropped.
// Every output channel is a result file (jobcontrol/resultfile.h): written to a temporary
// file and put in place when the channel is closed, its failures queued as Aborts that name it.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "jobcontrol/resultfile.h"

namespace korvane {

struct Job;

// Channel numbers of the program. The result files take the extension of their channel
// from EXTTABLE (OPENOUTPUT); the others are opened by the part that uses them.
inline constexpr int kConsoleChannel = 5;  // console input
inline constexpr int kScreen = 6;
inline constexpr int kCommandFile = 7;
inline constexpr int kDataFile = 8;        // the data file
inline constexpr int kKsr = 11;            // .ksr: primary results
inline constexpr int kKsx = 12;            // .ksx: extra results
inline constexpr int kKsl = 13;            // .ksl: listing (option L makes it LISTUNIT)
inline constexpr int kKss = 14;            // .kss: solutions
inline constexpr int kKsy = 15;            // .ksy: residuals
inline constexpr int kKpv = 15;            // .kpv: predicted values (opened by the predictions)
inline constexpr int kKvp = 17;            // .kvp: functions of variance parameters
inline constexpr int kKwv = 17;            // .kwv: working variables (written and closed at once)
inline constexpr int kKsv = 18;            // .ksv: variance parameters
inline constexpr int kAiTrace = 19;        // pivot notes of the AI absorption; never opened
inline constexpr int kXml = 20;            // .xml: XML report
inline constexpr int kBinaryOut = 21;      // .mrm, _SAVE.bin, _RES.bin
inline constexpr int kMrm = 21;            // .mrm: relationship-model components
inline constexpr int kRFile = 22;          // _k.R: R-language list file
inline constexpr int kKvb = 23;            // .kvb
inline constexpr int kAuxFile = 25;        // covariate files, .kvf, _VPV_ files
inline constexpr int kKtb = 26;            // .ktb: tables of TABULATE (open for the cycle)
inline constexpr int kCellSet = 27;        // Set_ files of TABULATE !LIST (one at a time)
inline constexpr int kKsk = 28;            // .ksk: pointer to the last .ksv of a command file
inline constexpr int kKsvIn = 31;          // a .ksv read to start from
inline constexpr int kVpcFile = 81;        // VPREDICT side files: .vpc
inline constexpr int kVpvFile = 82;        //   and .vpv
inline constexpr int kIncludeFile = 88;    // a data file included by the data file

}  // namespace korvane

namespace korvane::jobcontrol {

inline constexpr int kMaxChannel = 100;

struct CHANNELTABLE {
  std::array<std::unique_ptr<ResultFile>, kMaxChannel> files;
  std::array<std::string, kMaxChannel> names;
  std::array<std::unique_ptr<std::istream>, kMaxChannel> inputs;  // channels read from (7, 8, 25, ...)
  std::array<bool, kMaxChannel> failureQueued{};  // the failure of the open file has been queued
  std::int32_t OUTPUTFAILURES = 0;  // result files of the run that could not be opened or written
  std::string OPENFAILURE;    // the system's reason why the last failed open failed
  // The pointer file (.ksk) waiting for the .ksv it names to be put in place, and its line;
  // empty when none waits (KSVPOINTER).
  std::string KSKNAME, KSKLINE;

  CHANNELTABLE() = default;
  CHANNELTABLE(const CHANNELTABLE&) = delete;
  CHANNELTABLE& operator=(const CHANNELTABLE&) = delete;
  // Files still open when the table goes are put in place as they stand (and a pointer file
  // waiting for them written).
  ~CHANNELTABLE();
};

// Status words of a cycle in which a result file could not be opened or written.
inline constexpr std::string_view kOutputFailed = "Output file failure";

// The stream behind `unit`; the screen for 6 (and for any number out of range).
std::ostream& CHANNEL(Job& job, int unit);

// Opens `unit` on `path`, appending when `append` is true (the file's text is kept in front of
// what the channel writes). Returns false when the file cannot be written.
bool OPENCHANNEL(Job& job, int unit, const std::string& path, bool append);

// Opens `unit` on `path` positioned at its start: an existing file keeps its contents unless
// the channel writes, when it is replaced at the close. False when the file cannot be written.
bool OPENCHANNELATSTART(Job& job, int unit, const std::string& path);

bool CHANNELOPEN(const Job& job, int unit);

// Closes the channel, putting its file in place; false (the Abort naming the file queued and
// the old file kept) when the file could not be written whole.
bool CLOSECHANNEL(Job& job, int unit);

// Closes every open output and input channel; false when an output file failed.
bool CLOSEALLCHANNELS(Job& job);

// Closes every open output and input channel without putting the output files in place: the
// files a stopped run was writing are left unfinished, and their old versions stay.
void DISCARDCHANNELS(Job& job);

// Points the pointer file `name` at the .ksv of channel 18 by the one line `line`, but only once
// that .ksv exists: at once when it does, else at the first CHECKOUTPUT or close of the channels
// that finds it put in place. A job that writes no .ksv leaves an earlier pointer as it was, so
// the pointer never names a file that was not written. A pointer file that cannot be written is
// left as it is, unreported.
void KSVPOINTER(Job& job, const std::string& name, const std::string& line);

// Flushes every open output channel; false, with the Abort naming the file queued once, when
// the writing of one has failed.
bool CHECKOUTPUT(Job& job);

// Queues the Abort of a result file that could not be written ("Failed to write " + name and
// the system's reason in brackets) and counts it in OUTPUTFAILURES.
void QUEUEOUTPUTFAILURE(Job& job, const std::string& name, const std::string& reason);
std::string OUTPUTFAILURETEXT(const std::string& name, const std::string& reason);

// Puts a result file written outside the channels in place; false, with the Abort queued, when
// it could not be written whole.
bool FINISHRESULT(Job& job, ResultFile& file);

// Input channels: OPENINPUT opens an existing file for reading (false when it cannot);
// ATTACHINPUT hands any stream to the channel; INPUT is nullptr when the channel is not open.
// A text file opened by OPENINPUT starts after a UTF-8 byte-order mark (SKIPBYTEORDERMARK):
// some editors write one, and it would otherwise become part of the file's first word.
bool OPENINPUT(Job& job, int unit, const std::string& path);
void SKIPBYTEORDERMARK(std::istream& in);
void ATTACHINPUT(Job& job, int unit, std::unique_ptr<std::istream> stream);
std::istream* INPUT(Job& job, int unit);
void CLOSEINPUT(Job& job, int unit);

}  // namespace korvane::jobcontrol
