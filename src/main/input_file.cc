#include "main/input_file.h"

#include <algorithm>
#include <array>

#include "base/unicode_trim.h"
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

Result<EnrollInputs> ReadEnrollInputs(const OptionMap& options, Env& env) {
  static constexpr std::array<std::string_view, 5> kAllowed = {
      "--server-url", "--token-file", "--server-job-key-file", "--state-dir", "--ca-file"};
  RETURN_IF_ERROR(CheckAllowed(options, kAllowed));

  EnrollInputs inputs;
  ASSIGN_OR_RETURN(inputs.server_url, Required(options, "--server-url"));

  ASSIGN_OR_RETURN(std::string token_path, Required(options, "--token-file"));
  {
    ASSIGN_OR_RETURN(SecretString raw, ReadInputText(env, token_path, kTokenFileLimit));
    inputs.token = SecretString(TrimUnicodeWhiteSpace(raw.view()));
    raw.Wipe();
  }

  ASSIGN_OR_RETURN(std::string key_path, Required(options, "--server-job-key-file"));
  ASSIGN_OR_RETURN(inputs.server_key_text, ReadInputText(env, key_path, kServerKeyFileLimit));

  ASSIGN_OR_RETURN(inputs.state_dir, Required(options, "--state-dir"));

  if (auto ca_path = OptionalValue(options, "--ca-file")) {
    ASSIGN_OR_RETURN(inputs.ca_text, ReadInputText(env, *ca_path, kCaFileLimit));
  }
  return inputs;
}

}  // namespace quenlow
