// korvane: the batch program. All the work is done by the library; main only makes idle
// threads sleep (driver/passivewait.h) and hands over the command line.
#include "driver/mainprogram.h"
#include "driver/passivewait.h"

int main(int argc, char** argv) {
  korvane::driver::RUNWITHPASSIVEWAITING(argv);
  return korvane::driver::KORVANEMAIN(argc, argv);
}
