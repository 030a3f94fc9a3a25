#pragma once

// Reads the small protected input files of `enroll` (token, server key, CA).

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "main/command_context.h"
#include "main/option_map.h"
#include "platform/env.h"

namespace quenlow {

inline constexpr std::uint64_t kTokenFileLimit = 65536;
inline constexpr std::uint64_t kServerKeyFileLimit = 4096;
inline constexpr std::uint64_t kCaFileLimit = 1048576;

// The whole file as UTF-8 text, at most `limit` bytes. Only a regular file
// is read (anything else is refused before reading, so a FIFO cannot hang
// the command). The size comes from the file's metadata before any byte is
// read; the buffer is wiped on release because the file may hold a secret.
Result<SecretString> ReadInputText(Env& env, const std::string& path, std::uint64_t limit);

// The `enroll` option handling: checks the options and reads the input files.
Result<EnrollInputs> ReadEnrollInputs(const OptionMap& options, Env& env);

}  // namespace quenlow
