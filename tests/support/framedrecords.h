// Binary data files for tests and fuzz seeds: records of single-precision values, each framed
// by its byte count before and after, as the data reader expects of a .bin file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_test {

inline std::string framedRecords(const std::vector<std::vector<float>>& records) {
  std::string bytes;
  for (const auto& r : records) {
    const std::int32_t length = static_cast<std::int32_t>(r.size() * sizeof(float));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    bytes.append(reinterpret_cast<const char*>(r.data()), static_cast<std::size_t>(length));
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  }
  return bytes;
}

}  // namespace korvane_test
