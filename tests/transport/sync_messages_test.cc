#include "transport/sync_messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "trust/canonical_json.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

const std::string kInvalid = "control-plane response is invalid: ";
constexpr std::int64_t kFirstUnsafe = 9007199254740992;  // 2^53
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A job in object form with the given payload text.
std::string JobObject(const std::string& id, const std::string& payload = "{}") {
  return R"({"protocol_version":1,"id":")" + id +
         R"(","asset_id":"asset-1","verb":"metrics.report","payload":)" + payload +
         R"(,"not_after_unix_ms":1700000000000,"signature_hex":")" + std::string(128, 'a') +
         R"("})";
}

std::string JobArray(const std::string& id, const std::string& payload = "{}") {
  return R"([1,")" + id + R"(","asset-1","metrics.report",)" + payload + R"(,1700000000000,")" +
         std::string(128, 'a') + R"("])";
}

std::string Repeat(const std::string& element, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += element;
  }
  return list;
}

std::string Ids(std::size_t count, std::size_t bytes = 10) {
  return "[" + Repeat("\"" + std::string(bytes, 'e') + "\"", count) + "]";
}

TEST(SyncResponseTest, AVersionAloneIsAnEmptyReply) {
  auto reply = ParseSyncResponse(R"({"protocol_version":1})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->protocol_version, 1);
  EXPECT_TRUE(reply->acknowledged_event_ids.empty());
  EXPECT_TRUE(reply->jobs.empty());
  EXPECT_FALSE(reply->renew_certificate);
}

TEST(SyncResponseTest, ReadsEveryMemberAndIgnoresUnknownOnes) {
  auto reply =
      ParseSyncResponse(R"({"note":{"x":[1]},"renew_certificate":true,"jobs":[)" +
                        JobObject("job-1", R"({"k":[1,"v"]})") + "," + JobArray("job-2") +
                        R"(],"acknowledged_event_ids":["a:1","a:2"],"protocol_version":1})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->acknowledged_event_ids, (std::vector<std::string>{"a:1", "a:2"}));
  EXPECT_TRUE(reply->renew_certificate);
  ASSERT_EQ(reply->jobs.size(), 2u);
  const SignedJob& first = reply->jobs[0];
  EXPECT_EQ(first.protocol_version, 1);
  EXPECT_EQ(first.id, "job-1");
  EXPECT_EQ(first.asset_id, "asset-1");
  EXPECT_EQ(first.verb, "metrics.report");
  EXPECT_EQ(first.payload, json::parse(R"({"k":[1,"v"]})"));
  EXPECT_EQ(first.not_after_unix_ms, 1700000000000);
  EXPECT_EQ(first.signature_hex, std::string(128, 'a'));
  // The array form holds the same seven values in declared order.
  SignedJob second = reply->jobs[1];
  second.id = "job-1";
  second.payload = first.payload;
  EXPECT_EQ(second, first);
}

TEST(SyncResponseTest, BoundsAndTypes) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {"64 acknowledgements", R"({"protocol_version":1,"acknowledged_event_ids":)" + Ids(64) + "}",
       ""},
      {"65 acknowledgements", R"({"protocol_version":1,"acknowledged_event_ids":)" + Ids(65) + "}",
       kInvalid + "too many event acknowledgements in one sync"},
      {"acknowledgement of 145 bytes",
       R"({"protocol_version":1,"acknowledged_event_ids":)" + Ids(1, 145) + "}", ""},
      {"acknowledgement of 146 bytes",
       R"({"protocol_version":1,"acknowledged_event_ids":)" + Ids(1, 146) + "}",
       kInvalid + "event acknowledgement ID is invalid"},
      {"empty acknowledgement", R"({"protocol_version":1,"acknowledged_event_ids":["a",""]})",
       kInvalid + "event acknowledgement ID is invalid"},
      {"64 jobs", R"({"protocol_version":1,"jobs":[)" + Repeat(JobArray("j"), 64) + "]}", ""},
      {"65 jobs", R"({"protocol_version":1,"jobs":[)" + Repeat(JobObject("j"), 65) + "]}",
       kInvalid + "too many jobs in one sync"},
      // The bounds apply while the text is read: the version is not reached.
      {"65 jobs of another version",
       R"({"jobs":[)" + Repeat("0", 65) + R"(],"protocol_version":2})",
       kInvalid + "too many jobs in one sync"},
      {"no version", R"({"jobs":[]})", kInvalid + "missing field `protocol_version`"},
      {"version 2", R"({"protocol_version":2,"jobs":[]})",
       "control plane returned an unsupported protocol version"},
      {"version 0", R"({"protocol_version":0})",
       "control plane returned an unsupported protocol version"},
      {"version beyond 16 bits", R"({"protocol_version":65537})",
       kInvalid + "invalid type for `protocol_version`: expected an integer from 0 to 65535"},
      {"acknowledgements not an array", R"({"protocol_version":1,"acknowledged_event_ids":"a"})",
       kInvalid +
           "invalid type for `acknowledged_event_ids`: expected at most 64 bounded event IDs"},
      {"acknowledgements null", R"({"protocol_version":1,"acknowledged_event_ids":null})",
       kInvalid +
           "invalid type for `acknowledged_event_ids`: expected at most 64 bounded event IDs"},
      {"acknowledgement not a string", R"({"protocol_version":1,"acknowledged_event_ids":[1]})",
       kInvalid +
           "invalid type for `acknowledged_event_ids`: expected at most 64 bounded event IDs"},
      {"jobs an object", R"({"protocol_version":1,"jobs":{}})",
       kInvalid + "invalid type for `jobs`: expected at most 64 bounded signed jobs"},
      {"job a number", R"({"protocol_version":1,"jobs":[7]})",
       kInvalid + "invalid type for `jobs`: expected at most 64 bounded signed jobs"},
      {"job array of six", R"({"protocol_version":1,"jobs":[[1,"j","a","v",{},5]]})",
       kInvalid + "invalid length 6, expected struct SignedJob with 7 elements"},
      {"job without verb",
       R"({"protocol_version":1,"jobs":[{"protocol_version":1,"id":"j","asset_id":"a",)"
       R"("payload":null,"not_after_unix_ms":1,"signature_hex":""}]})",
       kInvalid + "missing field `verb`"},
      {"job without payload",
       R"({"protocol_version":1,"jobs":[{"protocol_version":1,"id":"j","asset_id":"a",)"
       R"("verb":"v","not_after_unix_ms":1,"signature_hex":""}]})",
       kInvalid + "missing field `payload`"},
      {"job expiry a string", R"({"protocol_version":1,"jobs":[[1,"j","a","v",null,"1","s"]]})",
       kInvalid + "invalid type for `not_after_unix_ms`: expected a 64-bit signed integer"},
      {"job expiry beyond 64 bits",
       R"({"protocol_version":1,"jobs":[[1,"j","a","v",null,99999999999999999999,"s"]]})",
       kInvalid + "invalid type for `not_after_unix_ms`: expected a 64-bit signed integer"},
      {"renewal flag a string", R"({"protocol_version":1,"renew_certificate":"yes"})",
       kInvalid + "invalid type for `renew_certificate`: expected a boolean"},
      {"not an object", "[1]", kInvalid + "expected SyncResponse to be a JSON object"},
      {"repeated member", R"({"protocol_version":1,"protocol_version":1})",
       kInvalid + "repeated member name \"protocol_version\""},
      // The reply's own text is escaped before it can reach a terminal.
      {"repeated member with display controls",
       R"({"protocol_version":1,"\u009b2J\u202e\u007f":1,"\u009b2J\u202e\u007f":2})",
       kInvalid + R"(repeated member name "\u009b2J\u202e\x7f")"},
      {"repeated member in a payload",
       R"({"protocol_version":1,"jobs":[)" + JobObject("j", R"({"a":1,"a":2})") + "]}",
       kInvalid + "repeated member name \"a\""},
      {"empty body", "",
       kInvalid + "parse error at line 1, column 1: syntax error while parsing value - "
                  "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ParseSyncResponse(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.has_value()) << reply.error();
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

// Every number form the control plane may send comes out of the job's
// canonical body as RFC 8785 writes it.
TEST(SyncResponseTest, PayloadNumbersReachTheCanonicalBodyAsSent) {
  auto reply = ParseSyncResponse(
      R"({"protocol_version":1,"jobs":[)" +
      JobArray(
          "j",
          R"({"a":1.0,"b":1E2,"c":-0,"d":5e-324,"e":-0.0,"f":1e-7,"g":123456789012345678e-3,"h":-1.5E+3})") +
      "]}");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const SignedJob& job = reply->jobs[0];
  EXPECT_TRUE(CanonicalJson::CheckEmbeddedValue(job.payload).has_value());
  auto body = CanonicalJson::SignedBody(SignedJobBody(job));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->view(),
            R"({"asset_id":"asset-1","id":"j","not_after_unix_ms":1700000000000,"payload":)"
            R"({"a":1,"b":100,"c":0,"d":5e-324,"e":0,"f":1e-7,"g":123456789012345.67,"h":-1500},)"
            R"("protocol_version":1,"verb":"metrics.report"})");
}

// A payload number outside the exact range does not refuse the reply: it
// reaches the job's own checks, which refuse that job alone.
TEST(SyncResponseTest, AnUnsafePayloadNumberIsLeftForTheJobCheck) {
  for (const std::string number :
       {"18446744073709551616", "-99999999999999999999999", "9007199254740992", "1e300"}) {
    SCOPED_TRACE(number);
    auto reply = ParseSyncResponse(R"({"protocol_version":1,"jobs":[)" +
                                   JobObject("bad", R"({"n":[)" + number + "]}") + "," +
                                   JobObject("good") + "]}");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->jobs.size(), 2u);
    auto check = CanonicalJson::CheckEmbeddedValue(reply->jobs[0].payload);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error(), "integer exceeds the RFC 8785 exact range");
    auto body = CanonicalJson::SignedBody(SignedJobBody(reply->jobs[0]));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "signed integer exceeds the RFC 8785 exact range");
    EXPECT_TRUE(CanonicalJson::SignedBody(SignedJobBody(reply->jobs[1])).has_value());
  }
}

OutboundEvent Event(std::string id, json body, UnixMillis captured = 1700000000000) {
  return OutboundEvent{std::move(id), captured, EventKind::kFinding, std::move(body)};
}

SyncBody SampleBody() {
  SyncBody body;
  body.asset_id = "asset-1";
  body.sent_at_unix_ms = 1700000001000;
  body.accept_jobs = true;
  body.heartbeat = Heartbeat{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  body.events = {Event("asset-1:0000000000000000", {{"z", 1.5}, {"a", "x\n"}}),
                 Event("asset-1:0000000000000001", json::array({1, -2, 3.25}))};
  body.events[1].kind = EventKind::kJobResult;
  return body;
}

TEST(SyncRequestTest, EnvelopeKeepsDeclaredOrderAndMatchesTheSignedBody) {
  const SyncBody body = SampleBody();
  const std::string envelope(SyncRequestJson(body, "ab").view());
  EXPECT_EQ(envelope,
            R"({"body":{"protocol_version":1,"asset_id":"asset-1","sent_at_unix_ms":1700000001000,)"
            R"("agent_version":"0.1.0","accept_jobs":true,"heartbeat":{"uptime_seconds":1,)"
            R"("host_cpu_basis_points":2,"agent_cpu_basis_points":3,"agent_rss_bytes":4,)"
            R"("memory_used_bytes":5,"memory_total_bytes":6,"disk_available_bytes":7,)"
            R"("disk_total_bytes":8,"recognizer_state_bytes":9,"spool_depth":10},"events":[)"
            R"({"event_id":"asset-1:0000000000000000","captured_at_unix_ms":1700000000000,)"
            R"("kind":"finding","body":{"a":"x\n","z":1.5}},)"
            R"({"event_id":"asset-1:0000000000000001","captured_at_unix_ms":1700000000000,)"
            R"("kind":"job_result","body":[1,-2,3.25]}]},"agent_signature_hex":"ab"})");
  // The control plane canonicalises the body it reads from the envelope:
  // that must be the text the agent signed.
  auto sent = ParseStrictJson(envelope);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto signed_body = CanonicalJson::SignedBody(ToJsonValue(body));
  ASSERT_TRUE(signed_body.has_value()) << signed_body.error();
  EXPECT_EQ(*CanonicalJson::Encode((*sent)["body"]), signed_body->view());
}

TEST(SyncRequestTest, RangeChecksRunInOrderWithTheirTexts) {
  const std::string kUnsafe = "signed body contains an unsafe value: ";
  const std::string kRange = kUnsafe + "integer exceeds the RFC 8785 exact range";
  const std::string kNonFinite = kUnsafe + "non-finite number";
  struct Case {
    std::string name;
    void (*change)(SyncBody&);
    std::string error;  // empty: passes
  } cases[] = {
      {"sample", [](SyncBody&) {}, ""},
      {"largest safe values",
       [](SyncBody& b) {
         b.sent_at_unix_ms = kFirstUnsafe - 1;
         b.heartbeat.disk_total_bytes = kFirstUnsafe - 1;
         b.events[0].captured_at_unix_ms = 1 - kFirstUnsafe;
         b.events[0].body = {{"n", kFirstUnsafe - 1}};
       },
       ""},
      {"sent_at", [](SyncBody& b) { b.sent_at_unix_ms = kFirstUnsafe; }, kRange},
      {"negative sent_at", [](SyncBody& b) { b.sent_at_unix_ms = -kFirstUnsafe; }, kRange},
      {"uptime", [](SyncBody& b) { b.heartbeat.uptime_seconds = kFirstUnsafe; }, kRange},
      {"disk total", [](SyncBody& b) { b.heartbeat.disk_total_bytes = UINT64_MAX; }, kRange},
      {"event time", [](SyncBody& b) { b.events[1].captured_at_unix_ms = -kFirstUnsafe; }, kRange},
      {"event body holding 2^53",
       [](SyncBody& b) {
         b.events[1].body = {{"n", std::uint64_t{9007199254740992}}};
       },
       kRange},
      {"event body holding a large float",
       [](SyncBody& b) { b.events[0].body = json::array({1e300}); }, kRange},
      {"event body holding NaN", [](SyncBody& b) { b.events[0].body = json::array({kNaN}); },
       kNonFinite},
      // The order: the heartbeat before the events, the first event before
      // the second, an event's time before its body.
      {"heartbeat before events",
       [](SyncBody& b) {
         b.heartbeat.agent_rss_bytes = kFirstUnsafe;
         b.events[0].body = json::array({kNaN});
       },
       kRange},
      {"first event first",
       [](SyncBody& b) {
         b.events[0].body = json::array({kNaN});
         b.events[1].captured_at_unix_ms = kFirstUnsafe;
       },
       kNonFinite},
      {"time before body",
       [](SyncBody& b) {
         b.events[0].captured_at_unix_ms = kFirstUnsafe;
         b.events[0].body = json::array({kNaN});
       },
       kRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncBody body = SampleBody();
    c.change(body);
    auto checked = CheckSyncBodyValues(body);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quenlow
