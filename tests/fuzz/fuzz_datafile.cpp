// Fuzz target of the data-file reader: the first byte of the input picks one of a few command
// files (free text, CSV, semicolon-separated, fixed format, binary), the rest is the data file.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

// Fields of every kind the reader converts: labels, integer codes, a group, dates and
// covariates, with a transformation; the model keeps the design small.
constexpr std::string_view kFields =
    "Fuzzed data\n"
    " site !A\n"
    " block !I 4\n"
    " x !G 2\n"
    " when !DMY\n"
    " y !* 2\n";

constexpr std::string_view kDataLines[] = {
    "data.txt !SKIP 1\n",
    "data.csv !SKIP 1\n",
    "data.dsv\n",
    "data.txt !FORMAT(A4,I2,2F5.1,1X,A10,F6.2)\n",
    "data.bin\n",
    "data.txt !MULTIPLE !SPECIAL 1\n",
};

constexpr std::string_view kModel = "y ~ mu x !r site block\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view dataLine = kDataLines[bytes[0] % std::size(kDataLines)];
  const std::string command = std::string(kFields) + std::string(dataLine) + std::string(kModel);
  korvane_fuzz::runJob(command, input.substr(1));
  return 0;
}
