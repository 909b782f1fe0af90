// Result files written to a temporary file beside the result and renamed over it when
// complete, with every system call checked.
#include "jobcontrol/resultfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "jobcontrol/temporaries.h"

namespace korvane::jobcontrol {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// Bytes that result files may still write before the test hook fails them; -1: no limit.
std::atomic<std::int64_t> writeAllowance{-1};

// How many of `n` bytes the test hook lets through.
std::size_t allowedBytes(std::size_t n) {
  std::int64_t left = writeAllowance.load();
  while (left >= 0) {
    const std::int64_t take = std::min<std::int64_t>(left, static_cast<std::int64_t>(n));
    if (writeAllowance.compare_exchange_weak(left, left - take)) return static_cast<std::size_t>(take);
  }
  return n;
}

// The permissions a file created by an ordinary open would get: rw for all, less the umask.
mode_t creationMode() {
  static const mode_t mask = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return static_cast<mode_t>(0666 & ~mask);
}

std::string folderOf(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

std::string NAMEFROMROOT(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

void LIMITRESULTWRITES(std::int64_t bytes) { writeAllowance.store(bytes < 0 ? -1 : bytes); }

ResultFileBuf::ResultFileBuf(std::string path, ResultMode mode)
    : path_(std::move(path)), place_(NAMEFROMROOT(path_)), mode_(mode) {
  buffer_.resize(kBufferBytes);
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  checkWritable();
}

ResultFileBuf::~ResultFileBuf() { discard(); }

bool ResultFileBuf::fail(int error) {
  if (failure_.empty()) failure_ = std::generic_category().message(error);
  return false;
}

// The result can be put in place: its folder is writable, and an old file at its name is a
// regular file that is not write-protected, or a symbolic link (replaced, not followed).
// A folder, a device or a pipe at the name is never replaced.
bool ResultFileBuf::checkWritable() {
  const std::string folder = folderOf(place_);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(errno);
  if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return fail(errno);
  if (::lstat(place_.c_str(), &info) != 0) return true;
  if (mode_ == ResultMode::kCreateNew) return fail(EEXIST);
  if (S_ISDIR(info.st_mode)) return fail(EISDIR);
  if (S_ISLNK(info.st_mode)) return true;
  if (!S_ISREG(info.st_mode)) return fail(EEXIST);
  if (::access(place_.c_str(), W_OK) != 0) return fail(errno);
  return true;
}

bool ResultFileBuf::createTemporary() {
  std::string name = place_ + ".tmp-XXXXXX";
  fd_ = CREATETEMPORARY(name, registered_);
  if (fd_ < 0) return fail(errno);
  temporary_ = name;
  if (::fchmod(fd_, creationMode()) != 0) return fail(errno);
  return mode_ != ResultMode::kAppend || copyOldText();
}

// The text of the old result, read without following a link at its name (a planted link is
// not copied from, it is replaced).
bool ResultFileBuf::copyOldText() {
  const int in = ::open(place_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ENOENT || errno == ELOOP || fail(errno);
  struct stat info {};
  if (::fstat(in, &info) == 0 && S_ISREG(info.st_mode)) {
    std::vector<char> block(kBufferBytes);
    for (;;) {
      const ssize_t got = ::read(in, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail(errno);
      if (got <= 0 || !writeOut(block.data(), static_cast<std::size_t>(got))) break;
    }
  }
  ::close(in);
  return !failed();
}

bool ResultFileBuf::writeOut(const char* data, std::size_t n) {
  const std::size_t allowed = allowedBytes(n);
  for (std::size_t left = allowed; left > 0;) {
    const ssize_t put = ::write(fd_, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail(put < 0 ? errno : ENOSPC);
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  if (allowed < n) return fail(ENOSPC);
  return true;
}

// Writes the buffered text to the temporary file, creating that at the first text.
bool ResultFileBuf::emptyBuffer() {
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (failed() || done_) return false;
  if (n == 0) return true;
  if (fd_ < 0 && !createTemporary()) return false;
  return writeOut(buffer_.data(), n);
}

ResultFileBuf::int_type ResultFileBuf::overflow(int_type ch) {
  if (!emptyBuffer()) return traits_type::eof();
  if (!traits_type::eq_int_type(ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
  }
  return traits_type::not_eof(ch);
}

std::streamsize ResultFileBuf::xsputn(const char* s, std::streamsize n) {
  const auto count = static_cast<std::size_t>(n);
  if (n <= 0 || failed() || done_) return 0;
  if (n <= epptr() - pptr()) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(n));
    return n;
  }
  if (!emptyBuffer()) return 0;
  if (count < buffer_.size()) {
    std::memcpy(pptr(), s, count);
    pbump(static_cast<int>(n));
    return n;
  }
  if (fd_ < 0 && !createTemporary()) return 0;
  return writeOut(s, count) ? n : 0;
}

int ResultFileBuf::sync() { return failed() || done_ ? -1 : (emptyBuffer() ? 0 : -1); }

bool ResultFileBuf::putInPlace() {
  int status = 0;
  if (mode_ == ResultMode::kCreateNew) {
    status = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, place_.c_str(), RENAME_NOREPLACE);
    if (status != 0 && (errno == EINVAL || errno == ENOSYS)) {  // a file system without it
      status = ::link(temporary_.c_str(), place_.c_str());
      if (status == 0) ::unlink(temporary_.c_str());
    }
  } else {
    status = ::rename(temporary_.c_str(), place_.c_str());
  }
  if (status != 0) return fail(errno);
  forgetTemporary();
  return true;
}

// Removes the temporary file if it is still there, and its entry in the list of live ones.
void ResultFileBuf::removeTemporary() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  forgetTemporary();
}

void ResultFileBuf::forgetTemporary() {
  RELEASETEMPORARY(registered_);
  registered_ = -1;
  temporary_.clear();
}

bool ResultFileBuf::commit() {
  if (done_) return !failed();
  bool ok = emptyBuffer();
  done_ = true;
  if (ok && fd_ < 0) {
    if (mode_ == ResultMode::kReplaceIfWritten || mode_ == ResultMode::kAppend) return true;  // old file stays
    ok = createTemporary();
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && ok) ok = fail(errno);
  fd_ = -1;
  ok = ok && putInPlace();
  removeTemporary();
  return ok;
}

void ResultFileBuf::discard() {
  done_ = true;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  removeTemporary();
}

ResultFile::ResultFile(std::string path, ResultMode mode) : std::ostream(nullptr), buf_(std::move(path), mode) {
  rdbuf(&buf_);
  if (buf_.failed()) setstate(std::ios::badbit);
}

}  // namespace korvane::jobcontrol
