// Result files written whole. A result's text goes to a fresh temporary file in the result's
// own folder, and a rename puts it in place once it is complete: an old result stays whole
// until the new one is, a run interrupted half-way leaves the old result (and removes the
// temporary file, jobcontrol/temporaries.h), and a symbolic link planted at the result's name is
// replaced, never followed. The result is put in place where it was opened, whatever the working
// folder is by then. Every write, the close and the rename are checked; the first failure is
// kept with the system's reason, and a file whose writing failed never replaces the old one
// (its temporary file is removed).
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace korvane::jobcontrol {

enum class ResultMode {
  kReplace,           // the file is written whole; nothing written gives an empty file
  kReplaceIfWritten,  // as kReplace, but an old file stays as it is when nothing is written
  kAppend,            // the old file's text is kept in front of what is written
  kCreateNew,         // as kReplace, but a file that exists is never replaced
};

class ResultFileBuf : public std::streambuf {
 public:
  ResultFileBuf(std::string path, ResultMode mode);
  ~ResultFileBuf() override;
  ResultFileBuf(const ResultFileBuf&) = delete;
  ResultFileBuf& operator=(const ResultFileBuf&) = delete;

  // Closes the temporary file and renames it over the result; false (the old result kept)
  // when any write, the close or the rename failed. A second call returns the first's answer.
  bool commit();
  // Drops what was written; the old result stays.
  void discard();

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return path_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool checkWritable();
  bool createTemporary();
  bool copyOldText();
  bool writeOut(const char* data, std::size_t n);
  bool emptyBuffer();
  bool putInPlace();
  void removeTemporary();
  void forgetTemporary();
  bool fail(int error);  // keeps the first failure's reason; false

  std::string path_;       // the result's name as given (in messages)
  std::string place_;      // its name from the root, used for every system call
  std::string temporary_;  // the temporary file's name from the root; empty when there is none
  ResultMode mode_;
  int fd_ = -1;
  int registered_ = -1;  // entry of the temporary file in the list a signal handler removes
  bool done_ = false;  // committed or discarded
  std::vector<char> buffer_;
  std::string failure_;  // the system's reason of the first failure; empty while all is well
};

class ResultFile : public std::ostream {
 public:
  ResultFile(std::string path, ResultMode mode = ResultMode::kReplace);
  // Whether the result could be opened (its folder and any old file are writable).
  bool opened() const { return !buf_.failed(); }
  bool commit() { return buf_.commit(); }
  void discard() { buf_.discard(); }
  bool failed() const { return buf_.failed(); }
  const std::string& failure() const { return buf_.failure(); }
  const std::string& path() const { return buf_.path(); }

 private:
  ResultFileBuf buf_;
};

// The name of `path` from the root, so that a file is found where it was named even when the
// working folder changes meanwhile; the name as given when there is no current folder.
std::string NAMEFROMROOT(const std::string& path);

// Test hook: every result file of the process may write `bytes` more bytes, after which its
// writes fail as on a full disk; a negative value lifts the limit.
void LIMITRESULTWRITES(std::int64_t bytes);

}  // namespace korvane::jobcontrol
