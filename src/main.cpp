// korvane: the batch program. All the work is done by the library; main only hands over the
// command line.
#include "driver/mainprogram.h"

int main(int argc, char** argv) { return korvane::driver::KORVANEMAIN(argc, argv); }
