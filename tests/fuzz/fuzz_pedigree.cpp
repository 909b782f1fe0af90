// Fuzz target of the pedigree reader through the inverse relationship matrix and the design:
// the first byte of the input picks one of a few pedigree lines (plain, comma-separated,
// genetic groups, maternal grandsires, selfing, inbred lines, X-linked with sexes, supplied
// inbreeding, trimmed to the data, a saved inverse), the rest is the pedigree file. The data
// file is fixed: a few animals of the example pedigree with a sex and a weight.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

constexpr std::string_view kFields =
    "Fuzzed pedigree\n"
    " animal !P\n"
    " sex !A\n"
    " weight\n";

constexpr std::string_view kPedigreeLines[] = {
    "ped.txt !SKIP 1 !CSV\n",
    "ped.txt\n",
    "ped.txt !GROUPS 2 !CSV\n",
    "ped.txt !MGS !CSV !SKIP 1\n",
    "ped.txt !SELF 0.9 !CSV !SKIP 1\n",
    "ped.txt !H !U\n",
    "ped.txt !W !F\n",
    "ped.txt !SKIP 1 !CSV !TRIM data.txt !KEEP 2 !SKIP 1\n",
    "ped.txt !SKIP 1 !CSV !SA 1\n",
};

constexpr std::string_view kData =
    "animal sex weight\n"
    "A001 F 10.7\n"
    "A002 M 12.4\n"
    "A003 F 8.1\n"
    "F001 M 9.3\n"
    "F007 F 11.0\n";

constexpr std::string_view kModel = "data.txt !SKIP 1\nweight ~ mu sex !r animal\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string_view pedigreeLine = kPedigreeLines[bytes[0] % std::size(kPedigreeLines)];
  korvane_fuzz::writeFile("ped.txt", input.substr(1));
  korvane_fuzz::runJob(std::string(kFields) + std::string(pedigreeLine) + std::string(kModel), kData);
  return 0;
}
