#include "osquery/osquery_config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "osquery/osquery_reasons.h"
#include "trust/hex.h"

namespace quenlow {
namespace {

using Digest = std::array<std::uint8_t, 32>;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 of the rest of the file, read in fixed blocks. A file that grows
// past the limit while it is read (or a device that never ends) is refused
// like an oversized one instead of being hashed for ever.
Result<Digest> HashProgram(ProgramFile& file) {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Reason(osquery_reason::kHashFailed);
  }
  std::vector<std::uint8_t> block(kOsqueryHashBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file.Read(block);
    if (!n.has_value()) return Reason(osquery_reason::kHashFailed);
    if (*n == 0) break;
    total += *n;
    if (total > kMaxOsqueryExecutableBytes) {
      return Reason(osquery_reason::kExecutableTooLarge);
    }
    if (EVP_DigestUpdate(context.get(), block.data(), *n) != 1) {
      return Reason(osquery_reason::kHashFailed);
    }
  }
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return Reason(osquery_reason::kHashFailed);
  }
  return digest;
}

// `explain_unsafe`: an executable refused because others could change it
// fails with its cause after the reason, so that the operator sees which
// file or folder is at fault.
Result<std::unique_ptr<ProgramFile>> VerifyExecutable(const OsqueryConfig& config,
                                                      ProcessLauncher& launcher,
                                                      bool explain_unsafe) {
  auto opened = launcher.OpenProgram(config.path);
  if (!opened.has_value()) {
    if (explain_unsafe && opened.error().starts_with(kUnsafeProgramPrefix)) {
      return Wrap(osquery_reason::kOpenFailed, opened.error());
    }
    return Reason(osquery_reason::kOpenFailed);
  }
  std::unique_ptr<ProgramFile> file = std::move(opened).value();
  auto size = file->Size();
  if (!size.has_value()) return Reason(osquery_reason::kMetadataFailed);
  if (*size > kMaxOsqueryExecutableBytes) {
    return Reason(osquery_reason::kExecutableTooLarge);
  }
  ASSIGN_OR_RETURN(Digest digest, HashProgram(*file));
  // Constant time: how much of a digest matched is nobody's business.
  if (CRYPTO_memcmp(digest.data(), config.sha256.data(), digest.size()) != 0) {
    return Reason(osquery_reason::kHashMismatch);
  }
  return file;
}

}  // namespace

Result<std::unique_ptr<ProgramFile>> verify_executable(const OsqueryConfig& config,
                                                       ProcessLauncher& launcher) {
  return VerifyExecutable(config, launcher, false);
}

Result<OsqueryConfig> validate_config(const std::string& path, std::string_view sha256_text,
                                      ProcessLauncher& launcher) {
  if (!IsAbsolutePath(path) || !launcher.IsRegularFile(path)) {
    return Reason(osquery_reason::kPathMustBeAbsoluteFile);
  }
  OsqueryConfig config;
  config.path = path;
  if (!HexDecodeFixedInto(sha256_text, config.sha256).has_value()) {
    return Reason(osquery_reason::kInvalidSha256);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ProgramFile> verified, VerifyExecutable(config, launcher, true));
  verified.reset();  // checked once; each run opens and checks it again
  return config;
}

}  // namespace quenlow
