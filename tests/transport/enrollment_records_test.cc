#include <gtest/gtest.h>

#include "support/test_support.h"
#include "transport/enrollment_messages.h"
#include "transport/mtls_key.h"
#include "trust/canonical_json.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

using nlohmann::json;

TEST(MtlsKeyTest, CsrCarriesSubjectUsagesAndSignature) {
  auto key = MtlsKey::Generate();
  ASSERT_TRUE(key.has_value()) << key.error();
  auto pem = key->PrivateKeyPem();
  ASSERT_TRUE(pem.has_value()) << pem.error();
  EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));

  for (std::string name : {std::string("host-1"), std::string(255, 'h')}) {
    auto csr = BuildCsr(*key, name);
    ASSERT_TRUE(csr.has_value()) << csr.error();
    EXPECT_TRUE(csr->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    testing::TempDir dir;
    std::string path = dir.WriteFile("csr.pem", *csr);
    auto shown = testing::RunProgram("openssl", {"req", "-verify", "-noout", "-text", "-in", path});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_NE(shown.err.find("verify OK"), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find("Subject: CN = " + name + ", O = Tessarine\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("ASN1 OID: prime256v1"), std::string::npos);
    EXPECT_NE(shown.out.find("X509v3 Key Usage: critical\n                    Digital Signature\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("X509v3 Extended Key Usage: \n                    TLS Web Client "
                             "Authentication\n"),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find("Alternative Name"), std::string::npos);
    EXPECT_NE(shown.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  }
}

EnrollmentBody SampleBody() {
  EnrollmentBody body;
  body.enrollment_token = SecretString("tok\"en");
  body.hostname = "host-1";
  body.os_family = "windows";
  body.architecture = "x86_64";
  body.agent_version = "0.1.0";
  body.agent_public_key_hex = std::string(64, 'a');
  body.mtls_csr_pem = "-----BEGIN CERTIFICATE REQUEST-----\nAA\n";
  return body;
}

TEST(EnrollmentMessagesTest, EnvelopesKeepDeclaredOrderAndCanonicalBodiesSortMembers) {
  EnrollmentBody body = SampleBody();
  EXPECT_EQ(EnrollmentRequestJson(body, "ff").view(),
            R"({"body":{"protocol_version":1,"enrollment_token":"tok\"en","hostname":"host-1",)"
            R"("os_family":"windows","os_version":null,"architecture":"x86_64",)"
            R"("agent_version":"0.1.0","agent_public_key_hex":")" +
                std::string(64, 'a') +
                R"(","mtls_csr_pem":"-----BEGIN CERTIFICATE REQUEST-----\nAA\n"},)"
                R"("proof_signature_hex":"ff"})");
  json value = ToJsonValue(body);
  auto canonical = CanonicalJson::SignedBody(value);
  ASSERT_TRUE(canonical.has_value()) << canonical.error();
  EXPECT_TRUE(canonical->view().starts_with(R"({"agent_public_key_hex":")"));

  EnrollmentConfirmationBody confirm{1, "A1", "T1", "ab"};
  EXPECT_EQ(EnrollmentConfirmationRequestJson(confirm, "cd").view(),
            R"({"body":{"protocol_version":1,"asset_id":"A1","tenant_id":"T1",)"
            R"("agent_public_key_hex":"ab"},"agent_signature_hex":"cd"})");
  auto confirm_canonical = CanonicalJson::SignedBody(ToJsonValue(confirm));
  ASSERT_TRUE(confirm_canonical.has_value());
  EXPECT_EQ(
      confirm_canonical->view(),
      R"({"agent_public_key_hex":"ab","asset_id":"A1","protocol_version":1,"tenant_id":"T1"})");
}

TEST(EnrollmentMessagesTest, ReadsRepliesStrictly) {
  const std::string valid =
      R"({"protocol_version":1,"asset_id":"A","tenant_id":"T","group_id":null,)"
      R"("allowed_verbs":["b","a"],"client_certificate_chain_pem":"P","extra":[1,{}]})";
  auto read = ReadEnrollmentResponse(*ParseStrictJson(valid));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->asset_id, "A");
  EXPECT_FALSE(read->group_id.has_value());
  EXPECT_EQ(read->allowed_verbs, (std::vector<std::string>{"b", "a"}));

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"protocol_version":1,"asset_id":"A","tenant_id":"T","allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       ""},
      {R"({"protocol_version":1,"asset_id":"A","tenant_id":"T","group_id":"G","allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       ""},
      {R"({"protocol_version":1,"asset_id":"A","allowed_verbs":[],"client_certificate_chain_pem":"P"})",
       "missing field `tenant_id`"},
      {R"({"protocol_version":70000,"asset_id":"A","tenant_id":"T","allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       "invalid type for `protocol_version`: expected an integer from 0 to 65535"},
      {R"({"protocol_version":-1,"asset_id":"A","tenant_id":"T","allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       "invalid type for `protocol_version`: expected an integer from 0 to 65535"},
      {R"({"protocol_version":1,"asset_id":7,"tenant_id":"T","allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       "invalid type for `asset_id`: expected a string"},
      {R"({"protocol_version":1,"asset_id":"A","tenant_id":"T","group_id":5,"allowed_verbs":[],)"
       R"("client_certificate_chain_pem":"P"})",
       "invalid type for `group_id`: expected a string or null"},
      {R"({"protocol_version":1,"asset_id":"A","tenant_id":"T","allowed_verbs":["a",1],)"
       R"("client_certificate_chain_pem":"P"})",
       "invalid type for `allowed_verbs`: expected an array of strings"},
      {R"([])", "expected EnrollmentResponse to be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseStrictJson(c.text);
    ASSERT_TRUE(parsed.has_value());
    auto response = ReadEnrollmentResponse(*parsed);
    EXPECT_EQ(response.has_value() ? "" : response.error(), c.error);
  }

  auto confirm = ReadEnrollmentConfirmationResponse(*ParseStrictJson(
      R"({"protocol_version":1,"accepted":"yes","asset_id":"A","tenant_id":"T","agent_public_key_hex":"k"})"));
  ASSERT_FALSE(confirm.has_value());
  EXPECT_EQ(confirm.error(), "invalid type for `accepted`: expected a boolean");
}

}  // namespace
}  // namespace quenlow
