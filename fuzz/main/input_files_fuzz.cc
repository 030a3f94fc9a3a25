// The protected input files of `enroll` (token, server job key, CA) read
// through an in-memory file system whose files may misreport their size
// (a file that grows or shrinks while it is read), may not be regular
// files and hand out their bytes in short reads; then the server key and
// the CA certificates are taken from what was read, as enrollment does.
//
// Input: four control bytes, then the token, key and CA texts separated by
// "\n--next-file--\n". Control byte i (i < 3) of file i: bits 0-1 the size
// it reports (0: its own, 1: eight bytes fewer, 2: eight bytes more, 3: past
// the limit), bit 2 not a regular file, bits 3-7 the largest read minus one.
// Control byte 3: bit 0 a CA file is given.
//
// Besides not crashing: reading succeeds exactly when every file is
// regular, reports and holds at most its limit and is valid UTF-8; what
// comes back is the file's text (the token trimmed of white space); a
// server key that parses was 64 hexadecimal digits; refusals are the known
// texts.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_trim.h"
#include "base/utf8.h"
#include "main/entry.h"
#include "main/input_file.h"
#include "support/fuzz_input.h"
#include "support/memory_files.h"
#include "transport/tls_identity.h"
#include "trust/keys.h"

namespace {

using quenlow::fuzzing::Require;
using quenlow::fuzzing::SplitParts;

using quenlow::fuzzing::MemoryEnv;

constexpr std::string_view kSeparator = "\n--next-file--\n";

MemoryEnv::File MakeFile(std::uint8_t control, std::string_view content, std::uint64_t limit) {
  MemoryEnv::File file;
  file.content = std::string(content);
  switch (control & 3) {
    case 0:
      file.reported_size = content.size();
      break;
    case 1:
      file.reported_size = content.size() >= 8 ? content.size() - 8 : 0;
      break;
    case 2:
      file.reported_size = content.size() + 8;
      break;
    default:
      file.reported_size = limit + 1;
      break;
  }
  file.regular = (control & 4) == 0;
  file.chunk = static_cast<std::size_t>(control >> 3) + 1;
  return file;
}

// Whether ReadInputText must accept this file under `limit`.
bool Readable(const MemoryEnv::File& file, std::uint64_t limit) {
  return file.regular && *file.reported_size <= limit && file.content.size() <= limit &&
         quenlow::IsValidUtf8(file.content);
}

void CheckReadError(std::string_view error, const std::string& path) {
  Require(error == "cannot read " + path + " as UTF-8: not a regular file" ||
          error == path + " exceeds the input size limit" ||
          error == "cannot read " + path + " as UTF-8: stream did not contain valid UTF-8");
}

// One file under a small limit, so that the limit's edges are reached by
// short inputs too.
void CheckSmallLimit(const MemoryEnv::File& file) {
  constexpr std::uint64_t kLimit = 16;
  MemoryEnv env;
  env.Put("small", file);
  auto text = quenlow::ReadInputText(env, "small", kLimit);
  if (!text.has_value()) {
    CheckReadError(text.error(), "small");
    Require(!Readable(file, kLimit));
    return;
  }
  Require(Readable(file, kLimit) && text->view() == file.content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::vector<std::string_view> parts =
      SplitParts(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4), kSeparator);
  auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  const bool with_ca = (data[3] & 1) != 0;

  const MemoryEnv::File token = MakeFile(data[0], part(0), quenlow::kTokenFileLimit);
  const MemoryEnv::File key = MakeFile(data[1], part(1), quenlow::kServerKeyFileLimit);
  const MemoryEnv::File ca = MakeFile(data[2], part(2), quenlow::kCaFileLimit);
  CheckSmallLimit(token);

  MemoryEnv env;
  env.Put("/in/token", token);
  env.Put("/in/key", key);
  env.Put("/in/ca.pem", ca);
  quenlow::OptionMap options = {{"--server-url", "https://cp.example"},
                                {"--token-file", "/in/token"},
                                {"--server-job-key-file", "/in/key"},
                                {"--state-dir", "/state"}};
  if (with_ca) options["--ca-file"] = "/in/ca.pem";

  const bool readable = Readable(token, quenlow::kTokenFileLimit) &&
                        Readable(key, quenlow::kServerKeyFileLimit) &&
                        (!with_ca || Readable(ca, quenlow::kCaFileLimit));
  auto inputs = quenlow::ReadEnrollInputs(options, env);
  if (!inputs.has_value()) {
    Require(!readable);
    const std::string& error = inputs.error();
    const std::string path = error.find("/in/token") != std::string::npos ? "/in/token"
                             : error.find("/in/key") != std::string::npos ? "/in/key"
                                                                          : "/in/ca.pem";
    CheckReadError(error, path);
    return 0;
  }
  Require(readable);
  Require(inputs->token.view() == quenlow::TrimUnicodeWhiteSpace(token.content));
  Require(inputs->server_key_text.view() == key.content);
  Require(inputs->ca_text.has_value() == with_ca);
  if (with_ca) Require(inputs->ca_text->view() == ca.content);

  const std::string_view key_text = quenlow::TrimUnicodeWhiteSpace(inputs->server_key_text.view());
  if (quenlow::ParseServerKey(key_text).has_value()) {
    Require(key_text.size() == 64);
    for (char c : key_text) Require(std::isxdigit(static_cast<unsigned char>(c)) != 0);
  }
  if (inputs->ca_text) {
    auto certificates = quenlow::ParseCaCertificates(inputs->ca_text->view());
    if (certificates.has_value()) {
      Require(!certificates->empty());
    } else {
      Require(
          certificates.error() == "no certificate in the CA file (--ca-file)" ||
          certificates.error().starts_with("malformed PEM in the CA file (--ca-file): ") ||
          certificates.error().starts_with("malformed certificate in the CA file (--ca-file): "));
    }
  }
  return 0;
}
