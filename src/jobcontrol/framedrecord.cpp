// Unformatted sequential records: see framedrecord.h.
#include "jobcontrol/framedrecord.h"

namespace korvane::jobcontrol {

// Writes the native four-byte count, the payload, then the same count again: 16 data bytes take 24
// in all.
void WRITEFRAMEDRECORD(std::ostream& out, const void* data, std::int32_t bytes) {
  out.write(reinterpret_cast<const char*>(&bytes), 4);
  out.write(static_cast<const char*>(data), bytes);
  out.write(reinterpret_cast<const char*>(&bytes), 4);
}

}  // namespace korvane::jobcontrol
