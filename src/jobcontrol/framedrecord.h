// Unformatted sequential records, the layout of the program's binary files (.bin data saved by
// the data reader, binary relationship files, the order file, GTDA's rotated data): each
// record is its bytes framed by their 4-byte count before and after. One writer for all of
// them, and a builder for records mixed from items of different kinds.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

namespace korvane::jobcontrol {

// Writes `bytes` bytes from `data` as one framed record.
void WRITEFRAMEDRECORD(std::ostream& out, const void* data, std::int32_t bytes);

// A record built item by item (4-byte integers and reals, 8-byte reals), then written framed.
class FramedRecord {
 public:
  template <class T>
  FramedRecord& add(T v) {
    const char* p = reinterpret_cast<const char*>(&v);
    data_.insert(data_.end(), p, p + sizeof(T));
    return *this;
  }
  // Writes the record and empties the builder for the next one.
  void write(std::ostream& out) {
    WRITEFRAMEDRECORD(out, data_.data(), static_cast<std::int32_t>(data_.size()));
    data_.clear();
  }

 private:
  std::vector<char> data_;
};

}  // namespace korvane::jobcontrol
