#include "main/input_file.h"

#include <algorithm>

#include "base/utf8.h"

namespace quenlow {

Result<SecretString> ReadInputText(Env& env, const std::string& path, std::uint64_t limit) {
  ASSIGN_OR_RETURN_WRAP(auto file, env.OpenForRead(path), "cannot open " + path);
  ASSIGN_OR_RETURN_WRAP(bool regular, file->IsRegularFile(), "cannot inspect " + path);
  ASSIGN_OR_RETURN_WRAP(std::uint64_t size, file->Size(), "cannot inspect " + path);
  // A FIFO, device or directory could block the command or never end.
  if (!regular) return Err("cannot read " + path + " as UTF-8: not a regular file");
  if (size > limit) return Err(path + " exceeds the input size limit");

  // The file may change after its size was taken: read at most one byte more
  // than the limit so that a file that grew past it is still refused.
  SecretString text(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > limit) return Err(path + " exceeds the input size limit");
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, filled * 2 + 1)));
    }
    auto chunk = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + filled,
                                         text.size() - filled);
    ASSIGN_OR_RETURN_WRAP(std::size_t n, file->Read(chunk), "cannot read " + path + " as UTF-8");
    if (n == 0) break;
    filled += n;
  }
  if (filled > limit) return Err(path + " exceeds the input size limit");
  text.resize(filled);
  if (!IsValidUtf8(text.view())) {
    return Err("cannot read " + path + " as UTF-8: stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace quenlow
