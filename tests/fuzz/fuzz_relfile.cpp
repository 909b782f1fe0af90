// Fuzz target of the relationship-file reader: the first byte of the input picks the file's
// name (text or binary, matrix or inverse, single or double precision) and the line's
// qualifiers; the rest is the file. The reader must end every input with an entry or with a
// message, never read past a buffer or the file.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "harness.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/tokenizers.h"
#include "relmat/relmat.h"

namespace {

constexpr std::string_view kNames[] = {"g.grm", "g.giv", "g.bgrm", "g.dgrm", "g.bgiv", "g.dgiv", "g_D.bgrm", "g.sgiv"};
constexpr std::string_view kQualifiers[] = {"", " !ADD 0.01", " !NSD", " !ND !PRE 6", " !LDET", " !MRM", " !PSD", " !SKIP 1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view name = kNames[bytes[0] % std::size(kNames)];
  const std::string_view qualifiers = kQualifiers[(bytes[0] / std::size(kNames)) % std::size(kQualifiers)];
  korvane_fuzz::writeFile(std::string(name), std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1));
  const auto job = std::make_unique<korvane::Job>();
  std::swap(job->work, korvane_fuzz::workspacePool());
  job->work.RWUSED = job->work.IWUSED = 0;
  const std::string line = (korvane_fuzz::folder() / name).string() + std::string(qualifiers);
  job->line.set(line);
  job->line.JOBLINELEN = static_cast<std::int32_t>(line.size()) + 1;
  korvane::jobcontrol::OPENCHANNEL(*job, korvane::kKsr, (korvane_fuzz::folder() / "fuzz.ksr").string(), false);
  korvane::relmat::RELMATALLOCATE(*job, korvane::relmat::kFirstCapacity);
  korvane::relmat::READGSTRUCT(*job);
  korvane::jobcontrol::CLOSEINPUT(*job, korvane::kDataFile);
  std::swap(job->work, korvane_fuzz::workspacePool());
  return 0;
}
