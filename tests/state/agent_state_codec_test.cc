#include "state/agent_state_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.h"
#include "state/sample_state.h"

namespace quenlow {
namespace {

using testing::EnrolledState;
using testing::FullState;

std::string Encode(const AgentState& state) { return std::string(EncodeAgentState(state)->view()); }

// The encoding of EnrolledState(), written out by hand.
const char kEnrolledText[] =
    R"({"generation":0,"protocol_version":1,"server_url":"https://control.example.test",)"
    R"("custom_ca_pem":null,"asset_id":"asset-1","tenant_id":"tenant-1","group_id":null,)"
    R"("allowed_verbs":["inventory.collect","metrics.collect"],)"
    R"("server_job_key_hex":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("agent_signing_key_hex":"1111111111111111111111111111111111111111111111111111111111111111",)"
    R"("client_certificate_chain_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
    R"("client_private_key_pem":"-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n",)"
    R"("max_seen_unix_ms":0,"next_event_sequence":0,"pending_events":[],"job_ledger":{},)"
    R"("recognizer":{"signals":{}},"pending_renewal":null})";

// Replaces the first occurrence of `from` in `text`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AgentStateCodecTest, EncodesCompactlyInDeclaredOrder) {
  EXPECT_EQ(Encode(EnrolledState()), kEnrolledText);
}

TEST(AgentStateCodecTest, EncodesNestedRecordsInDeclaredOrder) {
  AgentState state = EnrolledState();
  state.pending_events.push_back(
      {"a:1", -7, EventKind::kJobResult, nlohmann::json{{"b", 1}, {"a", 0.1}}});
  state.job_ledger["j2"] = {"s2", 9, JobStarted{-3}};
  state.job_ledger["j1"] = {"s1", 8,
                            JobFinished{JobReport{"j1", JobStatus::kFailed, "boom",
                                                  nlohmann::json(nullptr), true, false}}};
  PendingRenewal renewal;
  renewal.request.body = {1, "a", "t", "k", "csr", "r"};
  renewal.request.agent_signature_hex = "sig";
  renewal.client_private_key_pem = SecretString("pem");
  state.pending_renewal = renewal;

  std::string text = Encode(state);
  EXPECT_NE(text.find(R"("pending_events":[{"event_id":"a:1","captured_at_unix_ms":-7,)"
                      R"("kind":"job_result","body":{"a":0.1,"b":1}}])"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("job_ledger":{"j1":{"signature_hex":"s1","not_after_unix_ms":8,)"
                R"("state":{"state":"finished","report":{"job_id":"j1","status":"failed",)"
                R"("reason":"boom","result":null,"duplicate":true,"local_log_recorded":false}}},)"
                R"("j2":{"signature_hex":"s2","not_after_unix_ms":9,)"
                R"("state":{"state":"started","started_at_unix_ms":-3}}})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("pending_renewal":{"request":{"body":{"protocol_version":1,)"
                      R"("asset_id":"a","tenant_id":"t","agent_public_key_hex":"k",)"
                      R"("mtls_csr_pem":"csr","request_id":"r"},"agent_signature_hex":"sig"},)"
                      R"("client_private_key_pem":"pem"}})"),
            std::string::npos)
      << text;
}

TEST(AgentStateCodecTest, EscapesOnlyWhatTheStateFormatRequires) {
  AgentState state = EnrolledState();
  state.group_id = std::string("q\"b\\\b\f\n\r\t\x01\x7f/caf\xC3\xA9", 17);
  EXPECT_NE(Encode(state).find(R"("group_id":"q\"b\\\b\f\n\r\t\u0001)"
                               "\x7f/caf\xC3\xA9\""),
            std::string::npos);
}

TEST(AgentStateCodecTest, RoundTripsEveryMember) {
  AgentState state = FullState();
  auto decoded = DecodeAgentState(Encode(state));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, state);
  EXPECT_EQ(Encode(*decoded), Encode(state));
}

std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Every finite double is written in a form the reader takes for a float with
// the same bits, in event bodies and in the recognizer alike, and the next
// commit writes the same text again.
TEST(AgentStateCodecTest, EveryFiniteFloatReadsBackAsTheSameFloat) {
  using Limits = std::numeric_limits<double>;
  const std::vector<double> edges = {
      1.5 * 0x1p64,
      -1.5 * 0x1p64,
      -1.5 * 0x1p63,
      0x1p64,
      0x1p63,
      Limits::max(),
      Limits::lowest(),
      Limits::min(),
      -Limits::min(),
      Limits::denorm_min(),
      -Limits::denorm_min(),
      0x1.8p-1060,
      -0.0,
      0.0,
      50.0,
      1e21,
      -1e300,
      0.1,
  };
  AgentState state = EnrolledState();
  nlohmann::json body = nlohmann::json::array();
  for (double value : edges) body.push_back(value);
  state.pending_events.push_back({"e", 1, EventKind::kFinding, body});
  SignalTracker tracker;
  tracker.name = "edges";
  tracker.threshold = -0.0;
  tracker.alpha = Limits::denorm_min();
  for (std::size_t i = 0; i < tracker.buckets.size(); ++i) {
    tracker.buckets[i] = {1, edges[i], edges[edges.size() - 1 - i]};
  }
  state.recognizer.signals["edges"] = tracker;

  const std::string first = Encode(state);
  auto decoded = DecodeAgentState(first);
  ASSERT_TRUE(decoded.has_value()) << decoded.error() << "\n" << first;
  const nlohmann::json& read = decoded->pending_events.at(0).body;
  ASSERT_EQ(read.size(), edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_TRUE(read[i].is_number_float()) << edges[i];
    EXPECT_EQ(Bits(read[i].get<double>()), Bits(edges[i])) << edges[i];
  }
  const SignalTracker& back = decoded->recognizer.signals.at("edges");
  EXPECT_EQ(Bits(back.threshold), Bits(-0.0));
  EXPECT_EQ(Bits(back.alpha), Bits(Limits::denorm_min()));
  for (std::size_t i = 0; i < tracker.buckets.size(); ++i) {
    EXPECT_EQ(Bits(back.buckets[i].centre), Bits(tracker.buckets[i].centre));
    EXPECT_EQ(Bits(back.buckets[i].mad), Bits(tracker.buckets[i].mad));
  }
  EXPECT_EQ(Encode(*decoded), first);
}

// The deepest body the spool lets in still reads back inside the document;
// one level more is refused by the encoder rather than written.
TEST(AgentStateCodecTest, TheDeepestAllowedBodyReadsBackAndOneMoreIsRefused) {
  auto with_body_depth = [](std::size_t depth) {
    nlohmann::json body = nlohmann::json::array();
    for (std::size_t i = 1; i < depth; ++i) body = nlohmann::json::array({std::move(body)});
    AgentState state = EnrolledState();
    state.pending_events.push_back({"e", 1, EventKind::kFinding, std::move(body)});
    return state;
  };
  const AgentState deepest = with_body_depth(kMaxJsonDepth - kEventBodyEnclosingDepth);
  auto decoded = DecodeAgentState(Encode(deepest));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, deepest);

  auto refused = EncodeAgentState(with_body_depth(kMaxJsonDepth - kEventBodyEnclosingDepth + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "state would not read back: nesting deeper than 512 levels");
}

// Unknown members are skipped without being built, however large, and are
// still read strictly.
TEST(AgentStateCodecTest, SkipsALargeUnknownMemberOfSmallObjects) {
  std::string padding = R"("padding":[)";
  for (int i = 0; i < 20000; ++i) padding += std::string(i ? "," : "") + R"({"a":1,"b":[2]})";
  padding += "],";
  std::string text = Replace(kEnrolledText, R"("tenant_id")", padding + R"("tenant_id")");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, EnrolledState());

  std::string broken = Replace(text, R"({"a":1,"b":[2]}])", R"({"a":1,"a":[2]}])");
  auto refused = DecodeAgentState(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "repeated member name \"a\"");
}

TEST(AgentStateCodecTest, MissingOptionalMembersReadAsAbsentOrZero) {
  std::string text = kEnrolledText;
  text = Replace(text, R"("custom_ca_pem":null,)", "");
  text = Replace(text, R"("group_id":null,)", "");
  text = Replace(text, R"("max_seen_unix_ms":0,)", "");
  text = Replace(text, R"(,"pending_renewal":null)", "");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, EnrolledState());
  EXPECT_EQ(Encode(*decoded), kEnrolledText);
}

TEST(AgentStateCodecTest, AcceptsPresentOptionalTexts) {
  std::string text = Replace(kEnrolledText, R"("group_id":null)", R"("group_id":"g")");
  text = Replace(text, R"("max_seen_unix_ms":0)", R"("max_seen_unix_ms":-9223372036854775808)");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->group_id, "g");
  EXPECT_EQ(decoded->max_seen_unix_ms, INT64_MIN);
}

TEST(AgentStateCodecTest, SkipsUnknownMembersWhateverTheirValue) {
  std::string text = Replace(kEnrolledText, R"("tenant_id")",
                             R"("extra":[1,{"generation":"x"},[null]],"tenant_id")");
  text = Replace(text, R"("signals":{})", R"("signals":{},"future":true)");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, EnrolledState());
}

TEST(AgentStateCodecTest, AllowedVerbsBecomeASortedSet) {
  std::string text =
      Replace(kEnrolledText, R"(["inventory.collect","metrics.collect"])", R"(["b","a","a"])");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->allowed_verbs, (std::set<std::string>{"a", "b"}));
  EXPECT_NE(Encode(*decoded).find(R"("allowed_verbs":["a","b"])"), std::string::npos);
}

// Twelve empty buckets of a tracker's stored form.
std::string EmptyBuckets() {
  std::string buckets = "[";
  for (int i = 0; i < 12; ++i)
    buckets += std::string(i ? "," : "") + R"({"count":0,"centre":0,"mad":0})";
  return buckets + "]";
}

TEST(AgentStateCodecTest, RepeatedSignalNameKeepsTheLaterTracker) {
  std::string first =
      R"({"name":"cpu","threshold":1,"alpha":0.5,"higher_is_worse":true,"buckets":)" +
      EmptyBuckets() + "}";
  std::string second =
      R"({"name":"cpu","threshold":2,"alpha":0.5,"higher_is_worse":false,"buckets":)" +
      EmptyBuckets() + "}";
  std::string text = Replace(kEnrolledText, R"("signals":{})",
                             R"("signals":{"cpu":)" + first + R"(,"cpu":)" + second + "}");
  auto decoded = DecodeAgentState(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->recognizer.signals.size(), 1u);
  EXPECT_EQ(decoded->recognizer.signals.at("cpu").threshold, 2);
  EXPECT_FALSE(decoded->recognizer.signals.at("cpu").higher_is_worse);

  // Inside a tracker a repeated member is still an error.
  std::string repeated = Replace(text, R"("threshold":2,)", R"("threshold":2,"threshold":2,)");
  EXPECT_FALSE(DecodeAgentState(repeated).has_value());
}

// A store encodes every commit into one buffer: what was in it before must
// neither show in the text nor survive a refused encoding.
TEST(AgentStateCodecTest, EncodingIntoAKeptBufferReusesItAndWipesWhatItHeld) {
  const std::string full = Encode(FullState());
  SecretString buffer(std::string(2 * full.size(), 's'));
  buffer.reserve(4 * full.size());
  const char* storage = buffer.data();
  const std::size_t capacity = buffer.capacity();

  ASSERT_TRUE(EncodeAgentStateInto(FullState(), buffer).has_value());
  EXPECT_EQ(buffer.view(), full);
  ASSERT_TRUE(EncodeAgentStateInto(EnrolledState(), buffer).has_value());
  EXPECT_EQ(buffer.view(), kEnrolledText);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.capacity(), capacity);

  AgentState unreadable = FullState();
  unreadable.group_id = "\xC3(";
  ASSERT_TRUE(EncodeAgentStateInto(FullState(), buffer).has_value());
  auto refused = EncodeAgentStateInto(unreadable, buffer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EncodeAgentState(unreadable).error());
  EXPECT_EQ(refused.error(), "state would not read back: a string is not valid UTF-8");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.data(), storage);
  // The text it was made with and everything the encodings wrote is zero.
  EXPECT_EQ(std::string_view(storage, 2 * full.size()), std::string(2 * full.size(), '\0'));
}

TEST(AgentStateCodecTest, RefusesNestingDeepEnoughToExhaustTheStack) {
  std::string body = std::string(100'000, '[') + std::string(100'000, ']');
  std::string text = Replace(kEnrolledText, R"("pending_events":[])",
                             R"("pending_events":[{"event_id":"e","captured_at_unix_ms":1,)"
                             R"("kind":"finding","body":)" +
                                 body + "}]");
  EXPECT_FALSE(DecodeAgentState(text).has_value());
}

TEST(AgentStateCodecTest, AllowsWhitespaceAroundTheDocumentOnly) {
  EXPECT_TRUE(DecodeAgentState(std::string(" \n") + kEnrolledText + "\r\n\t ").has_value());
  EXPECT_FALSE(DecodeAgentState(std::string(kEnrolledText) + "x").has_value());
  EXPECT_FALSE(DecodeAgentState(std::string(kEnrolledText) + "{}").has_value());
  EXPECT_FALSE(DecodeAgentState("").has_value());
  EXPECT_FALSE(DecodeAgentState("[]").has_value());
}

struct InvalidCase {
  const char* name;
  const char* from;
  const char* to;
};

class InvalidStateTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidStateTest, IsRejected) {
  const InvalidCase& c = GetParam();
  std::string text = Replace(kEnrolledText, c.from, c.to);
  auto decoded = DecodeAgentState(text);
  EXPECT_FALSE(decoded.has_value()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidStateTest,
    ::testing::Values(
        InvalidCase{"missing_generation", R"("generation":0,)", ""},
        InvalidCase{"missing_next_event_sequence", R"("next_event_sequence":0,)", ""},
        InvalidCase{"missing_recognizer", R"("recognizer":{"signals":{}},)", ""},
        InvalidCase{"missing_server_url", R"("server_url":"https://control.example.test",)", ""},
        InvalidCase{"missing_allowed_verbs",
                    R"("allowed_verbs":["inventory.collect","metrics.collect"],)", ""},
        InvalidCase{"missing_agent_key", R"("agent_signing_key_hex":"1111)", R"("x":"1111)"},
        InvalidCase{"missing_pending_events", R"("pending_events":[],)", ""},
        InvalidCase{"missing_job_ledger", R"("job_ledger":{},)", ""},
        InvalidCase{"negative_generation", R"("generation":0)", R"("generation":-1)"},
        InvalidCase{"fractional_generation", R"("generation":0)", R"("generation":1.0)"},
        InvalidCase{"generation_beyond_64_bits", R"("generation":0)",
                    R"("generation":18446744073709551616)"},
        InvalidCase{"protocol_version_above_16_bits", R"("protocol_version":1)",
                    R"("protocol_version":65536)"},
        InvalidCase{"max_seen_above_signed_range", R"("max_seen_unix_ms":0)",
                    R"("max_seen_unix_ms":9223372036854775808)"},
        InvalidCase{"generation_as_string", R"("generation":0)", R"("generation":"0")"},
        InvalidCase{"server_url_number", R"("server_url":"https://control.example.test")",
                    R"("server_url":1)"},
        InvalidCase{"custom_ca_number", R"("custom_ca_pem":null)", R"("custom_ca_pem":5)"},
        InvalidCase{"group_id_array", R"("group_id":null)", R"("group_id":[])"},
        InvalidCase{"allowed_verbs_string", R"(["inventory.collect","metrics.collect"])",
                    R"("inventory.collect")"},
        InvalidCase{"allowed_verb_number", R"(["inventory.collect","metrics.collect"])",
                    R"(["a",1])"},
        InvalidCase{"agent_key_null", R"("agent_signing_key_hex":"1111)",
                    R"("agent_signing_key_hex":null,"y":"1111)"},
        InvalidCase{"pending_events_object", R"("pending_events":[])", R"("pending_events":{})"},
        InvalidCase{"job_ledger_array", R"("job_ledger":{})", R"("job_ledger":[])"},
        InvalidCase{"recognizer_array", R"("recognizer":{"signals":{}})", R"("recognizer":[])"},
        InvalidCase{"pending_renewal_string", R"("pending_renewal":null)",
                    R"("pending_renewal":"x")"},
        InvalidCase{"repeated_generation", R"("generation":0,)",
                    R"("generation":0,"generation":0,)"},
        InvalidCase{"repeated_unknown_member", R"("tenant_id")", R"("x":1,"x":2,"tenant_id")"},
        InvalidCase{"repeated_job_id", R"("job_ledger":{})",
                    R"("job_ledger":{"j":{"signature_hex":"s","not_after_unix_ms":1,)"
                    R"("state":{"state":"started","started_at_unix_ms":1}},)"
                    R"("j":{"signature_hex":"s","not_after_unix_ms":1,)"
                    R"("state":{"state":"started","started_at_unix_ms":1}}})"},
        InvalidCase{"repeated_event_member", R"("pending_events":[])",
                    R"("pending_events":[{"event_id":"e","captured_at_unix_ms":1,)"
                    R"("kind":"finding","kind":"finding","body":null}])"},
        InvalidCase{"repeated_recognizer_member", R"("recognizer":{"signals":{}})",
                    R"("recognizer":{"signals":{},"signals":{}})"},
        InvalidCase{"eleven_buckets", R"("recognizer":{"signals":{}})",
                    R"("recognizer":{"signals":{"cpu":{"name":"cpu","threshold":3.5,)"
                    R"("alpha":0.05,"higher_is_worse":true,"buckets":[)"
                    R"({"count":0,"centre":0,"mad":0},{"count":0,"centre":0,"mad":0},)"
                    R"({"count":0,"centre":0,"mad":0},{"count":0,"centre":0,"mad":0},)"
                    R"({"count":0,"centre":0,"mad":0},{"count":0,"centre":0,"mad":0},)"
                    R"({"count":0,"centre":0,"mad":0},{"count":0,"centre":0,"mad":0},)"
                    R"({"count":0,"centre":0,"mad":0},{"count":0,"centre":0,"mad":0},)"
                    R"({"count":0,"centre":0,"mad":0}]}}})"},
        InvalidCase{"truncated", R"(,"pending_renewal":null})", R"(,"pending_renewal":nu)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlow
