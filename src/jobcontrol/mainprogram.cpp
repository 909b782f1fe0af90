/*
 * Without a command-line argument the entry point prints a usage line; it returns 0 either way.
 */
#include "jobcontrol/mainprogram.h"

#include <iostream>

namespace korvane::jobcontrol {

int KORVANEMAIN(int argc, char** argv) {
  if (argc < 2) {
    std::cout << " Usage: korvane [-options] job.ks [arguments]\n";
    return 0;
  }
  (void)argv;
  return 0;
}

}  // namespace korvane::jobcontrol
