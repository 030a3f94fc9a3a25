#pragma once

// A program file opened to be checked and then run, on POSIX.
//
// POSIX has no sharing mode that keeps other writers out while the file is
// open, and a "#!" program is read again by its interpreter after the check.
// So every byte handed to the checker through Read is also copied into an
// anonymous memory file, which is sealed against any change once the file
// was read to its end; that copy is what runs. The bytes that run are
// exactly the bytes that were checked, whatever happens to the file.
//
// The file, and every folder on its resolved path, must also be owned by
// root or by the agent's own user and be writable by nobody else (a sticky
// folder such as /tmp excepted): the usual rule for a file that a
// privileged program executes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/posix/unique_fd.h"

namespace quenlow::posix {

class PosixProgramFile final : public ProgramFile {
 public:
  // Opens `path` (links followed) for checking. Anything but a regular file
  // is refused, and so is a file or folder that breaks the ownership rule.
  static Result<std::unique_ptr<PosixProgramFile>> Open(const std::string& path);

  const std::string& path() const override { return path_; }
  Result<std::uint64_t> Size() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

  // The sealed copy of exactly the bytes Read returned. Fails unless Read
  // has reached the end of the file.
  Result<int> SealedCopy();

 private:
  PosixProgramFile(std::string path, UniqueFd file, UniqueFd copy)
      : path_(std::move(path)), file_(std::move(file)), copy_(std::move(copy)) {}

  std::string path_;
  UniqueFd file_;
  UniqueFd copy_;
  bool at_end_ = false;
  bool sealed_ = false;
};

}  // namespace quenlow::posix
