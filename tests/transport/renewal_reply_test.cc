// The renewed certificate must be valid at the cycle time, give or take the
// clock skew; who issued it and whom it names may change. Certificates are
// made in-process around a fixed cycle time.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "transport/renewal.h"

namespace quenlow {
namespace {

// 2027-01-15 08:00:00 UTC, in whole seconds as certificate times are.
constexpr UnixMillis kCycleTime = 1'800'000'000'000;
constexpr std::int64_t kSkewSeconds = 5 * 60;

struct CertificateFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "renewed certificate fixture: %s failed\n", what);
  std::abort();
}

// A P-256 certificate for `subject` that names `issuer` (it signs itself:
// only its times are judged), valid from `not_before` to `not_after`
// (seconds since the epoch), in PEM.
std::string Certificate(const std::string& subject, const std::string& issuer,
                        std::int64_t not_before, std::int64_t not_after) {
  std::unique_ptr<EVP_PKEY, CertificateFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertificateFree> certificate(X509_new());
  Require(key && certificate, "EVP_EC_gen, X509_new");
  X509* x = certificate.get();
  Require(X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 7) == 1,
          "version and serial");
  Require(ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before)) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after)) != nullptr,
          "validity");
  for (const auto& [name, cn] : {std::pair{X509_get_subject_name(x), &subject},
                                 std::pair{X509_get_issuer_name(x), &issuer}}) {
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn->c_str()), -1, -1,
                                       0) == 1,
            "names");
  }
  Require(X509_set_pubkey(x, key.get()) == 1 && X509_sign(x, key.get(), EVP_sha256()) > 0,
          "X509_sign");
  std::unique_ptr<BIO, CertificateFree> out(BIO_new(BIO_s_mem()));
  Require(out && PEM_write_bio_X509(out.get(), x) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(RenewedCertificateValidityTest, TheLeafMustBeValidAtTheCycleTimeGiveOrTakeTheSkew) {
  constexpr std::int64_t t = kCycleTime / 1000;
  constexpr std::int64_t hour = 3600;
  const std::string not_yet = "renewed mTLS identity is unusable: certificate is not yet valid";
  const std::string expired = "renewed mTLS identity is unusable: certificate has expired";
  struct Case {
    const char* name;
    std::int64_t not_before;
    std::int64_t not_after;
    std::string error;  // empty: accepted
  } cases[] = {
      {"inside", t - hour, t + hour, ""},
      {"starts within the skew", t + kSkewSeconds, t + hour, ""},
      {"starts just after the skew", t + kSkewSeconds + 1, t + hour, not_yet},
      {"ended within the skew", t - hour, t - kSkewSeconds, ""},
      {"ended just before the skew", t - hour, t - kSkewSeconds - 1, expired},
      // 2000-01-01, one day long.
      {"long gone", 946'684'800, 946'771'200, expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chain = Certificate("asset-1", "Quenlow CA", c.not_before, c.not_after);
    Status checked = CheckRenewedCertificateValidity(chain, kCycleTime);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// The leaf is the first certificate; a new issuer (a rotated CA) and a
// rewritten subject are no reason to refuse it, an old leaf is.
TEST(RenewedCertificateValidityTest, OnlyTheLeafTimesCountNotItsNames) {
  constexpr std::int64_t t = kCycleTime / 1000;
  const std::string current = Certificate("asset-other", "Rotated CA", t - 60, t + 86'400);
  const std::string old = Certificate("asset-1", "Quenlow CA", 946'684'800, 946'771'200);
  EXPECT_TRUE(CheckRenewedCertificateValidity(current + old, kCycleTime).has_value());
  Status refused = CheckRenewedCertificateValidity(old + current, kCycleTime);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "renewed mTLS identity is unusable: certificate has expired");
}

}  // namespace
}  // namespace quenlow
