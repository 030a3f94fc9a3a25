// One request of the HTTPS client in a process of its own, for the tests of
// what the process environment must not change (OpenSSL configuration files,
// key log files): those are read once per process.
//
//   https_probe URL CA_FILE
//
// As enrollment does, it first makes an mTLS key (so OpenSSL is in use before
// the client exists), then posts "{}" and prints one JSON line:
// {"ok": bool, "text": reply or error, "legacy_provider": bool}.

#include <openssl/provider.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "transport/https_client.h"
#include "transport/mtls_key.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: https_probe URL CA_FILE\n";
    return 2;
  }
  auto key = quenlow::MtlsKey::Generate();
  if (!key.has_value()) {
    std::cerr << key.error() << "\n";
    return 2;
  }
  nlohmann::json out;
  auto url = quenlow::ParseUrl(argv[1]);
  auto client = quenlow::HttpsClient::Build(quenlow::testing::ReadWholeFile(argv[2]), std::nullopt);
  if (!url.has_value() || !client.has_value()) {
    out["ok"] = false;
    out["text"] = url.has_value() ? client.error() : url.error();
  } else {
    auto reply = (*client)->PostJson(*url, "{}");
    out["ok"] = reply.has_value();
    out["text"] = reply.has_value() ? *reply : reply.error();
  }
  // A provider module that only a configuration file would have loaded.
  out["legacy_provider"] = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
  std::cout << out.dump() << "\n";
  return 0;
}
