// Strict verification of a job signature next to a bare libsodium
// verification of the same message (goal: at most 1.1 times).

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "trust/signing.h"

namespace quenlow {
namespace {

// The adjacent literals join into one string without line breaks, and both benchmarks check these
// same bytes.
constexpr const char* kJobBody =
    R"({"asset_id":"asset-4f1c2b","id":"job-000000000042","not_after_unix_ms":1700000360000,)"
    R"("payload":{"include":["cpu","memory","volumes"],"detail":true},"protocol_version":1,)"
    R"("verb":"collect_metrics"})";

struct Fixture {
  // Must stay declared before signature: members initialize in declaration order, and signature is
  // made with this key.
  AgentSigningKey key = *AgentSigningKey::Generate();
  Ed25519Signature signature = *ParseSignatureHex(SignHex(SigningDomain::kJob, kJobBody, key));
};

void BM_VerifyStrict(benchmark::State& state) {
  const Fixture f;
  for (auto _ : state) {
    bool ok = VerifyStrict(SigningDomain::kJob, kJobBody, f.signature, f.key.public_key());
    benchmark::DoNotOptimize(ok);
  }
}

void BM_VerifyStrict_Reference(benchmark::State& state) {
  const Fixture f;
  // Spells out the domain prefix that VerifyStrict takes as SigningDomain::kJob. The zero byte is
  // added on its own because a std::string built from a literal stops at the first one; 7 + 1 = 8
  // bytes precede the body. Joining outside the loop keeps the copy untimed.
  const std::string message = std::string("QLW-JOB") + '\0' + kJobBody;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(f.signature.data(),
                                         reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), f.key.public_key().bytes().data());
    benchmark::DoNotOptimize(rc);
  }
}

BENCHMARK(BM_VerifyStrict);
BENCHMARK(BM_VerifyStrict_Reference);

}  // namespace
}  // namespace quenlow
