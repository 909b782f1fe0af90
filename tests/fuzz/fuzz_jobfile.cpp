// Fuzz target of the command-file reader through the formation of the design: the input is a
// command file, a NUL byte and the bytes of its data file (which the command file names
// data.txt, data.csv, data.dsv or data.bin).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t split = input.find('\0');
  const std::string_view command = input.substr(0, split);
  const std::string_view data = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  korvane_fuzz::runJob(command, data);
  return 0;
}
