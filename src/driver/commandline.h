// The command line and the console prompt: option token, command (or data) file and the
// argument words of a run.
#pragma once

#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::driver {

// The tokens of a command line: the last option token (with its "-"), the file token
// (quotes removed) and the text after it. `programName` says whether the text begins with
// the program's name (the process command line) or not (a reply at the console prompt).
struct COMMANDTOKENS {
  std::string OPTIONTOKEN;
  std::string FILE;
  std::string ARGLIST;
};
COMMANDTOKENS SPLITCOMMANDLINE(std::string_view text, bool programName);

// The process command line as one text: the arguments joined by one blank, an argument that
// holds a blank (or is empty) in double quotes.
std::string JOINARGUMENTS(int argc, char** argv);

// Finds the job's file in the current folder, by its extension or by trying the known
// extensions (upper case first), and opens it on channel 7. Sets JOBFILE, INSTEMLEN and
// FILEKIND; false when no file could be opened.
bool OPENJOBFILE(Job& job, std::string name);

// Turns the command line into the job's file, options and argument words, changes to the
// file's folder and opens the file on channel 7 (true). Without a usable file, either shows
// the usage line (nothing at all was given) or asks at the console prompt; false when the
// run is to end (reply "q", an empty reply, or the end of the console input).
bool COMMANDLINE(Job& job, std::string_view commandText);

}  // namespace korvane::driver
