// The UTS #46 mapping through ICU.

#include <unicode/uidna.h>

#include <cstdint>

#include "platform/idna.h"

namespace quenlow {
namespace {

const UIDNA* Uts46() {
  // Created once and never freed: ICU's converter is immutable and thread-safe.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* created =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? created : nullptr;
  }();
  return idna;
}

}  // namespace

Result<std::string> DomainNameToAscii(std::string_view domain) {
  const UIDNA* idna = Uts46();
  if (idna == nullptr) return Err("international domain names are unavailable");
  // These checks are off in the URL standard (CheckHyphens and
  // VerifyDnsLength false) but cannot be switched off in ICU.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                     UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string output(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               output.data(), static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
      return Err(std::string(kInvalidDomainNameMessage));
    }
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
  return Err(std::string(kInvalidDomainNameMessage));
}

}  // namespace quenlow
