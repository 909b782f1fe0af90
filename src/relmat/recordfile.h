// Framed records of the binary relationship files (a 4-byte length before and after each
// record's data), read one at a time with every frame checked against the bytes left in the
// file, so that a damaged or short file fails naming its record instead of reading past the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relmat/relfile.h"

namespace korvane::relmat {

// Framed records of a binary file, each checked against the bytes left in the file.
class RecordFile {
 public:
  explicit RecordFile(const std::string& name) : in_(name, std::ios::binary) {
    std::error_code ec;
    size_ = static_cast<std::int64_t>(std::filesystem::file_size(name, ec));
    if (!in_ || ec) throw RelReadFailure(0, "Cannot open binary file " + name);
  }
  // The next record into `buf`; false at the end of the file. A damaged frame throws.
  bool next(std::vector<char>& buf, std::int64_t row) {
    if (pos_ == size_) return false;
    std::int32_t head = 0, tail = 0;
    if (size_ - pos_ < 8 || !read(&head, 4) || head < 0 || head > size_ - pos_ - 4)
      throw RelReadFailure(row, "Binary relationship file is damaged or short at record " + std::to_string(row));
    buf.resize(static_cast<std::size_t>(head));
    if (!read(buf.data(), head) || !read(&tail, 4) || tail != head)
      throw RelReadFailure(row, "Binary relationship file is damaged or short at record " + std::to_string(row));
    return true;
  }
  void rewind() {
    in_.clear();
    in_.seekg(0);
    pos_ = 0;
  }

 private:
  bool read(void* to, std::int64_t bytes) {
    in_.read(static_cast<char*>(to), bytes);
    pos_ += bytes;
    return static_cast<bool>(in_);
  }
  std::ifstream in_;
  std::int64_t size_ = 0, pos_ = 0;
};

}  // namespace korvane::relmat
