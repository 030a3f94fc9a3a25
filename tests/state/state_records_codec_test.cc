#include "state/state_records_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlow {
namespace {

using Json = nlohmann::json;

template <typename Record>
std::string Written(const Record& record, void (*write)(const Record&, JsonWriter&)) {
  JsonWriter out;
  write(record, out);
  return std::string(out.text().view());
}

TEST(OutboundEventCodecTest, BodyObjectsComeOutInByteOrderOfNames) {
  Json body = Json::parse(R"({"b":1,"a":{"y":[2.5,"\u00e9"],"x":null},"B":true})");
  OutboundEvent event{"asset:0000000000000007", 12, EventKind::kFinding, body};
  EXPECT_EQ(Written(event, &WriteOutboundEvent),
            R"({"event_id":"asset:0000000000000007","captured_at_unix_ms":12,"kind":"finding",)"
            R"("body":{"B":true,"a":{"x":null,"y":[2.5,")"
            "\xC3\xA9"
            R"("]},"b":1}})");
}

TEST(OutboundEventCodecTest, ReadsEveryKind) {
  for (const char* kind : {"finding", "job_result", "agent_notice"}) {
    Json value = {{"event_id", "e"}, {"captured_at_unix_ms", -1}, {"kind", kind}, {"body", 3}};
    auto event = ReadOutboundEvent(value, "event");
    ASSERT_TRUE(event.has_value()) << event.error();
    EXPECT_EQ(EventKindName(event->kind), kind);
    EXPECT_EQ(event->body, Json(3));
  }
}

TEST(OutboundEventCodecTest, RejectsMissingMembersAndUnknownKinds) {
  const Json valid = {
      {"event_id", "e"}, {"captured_at_unix_ms", 1}, {"kind", "finding"}, {"body", nullptr}};
  for (const char* member : {"event_id", "captured_at_unix_ms", "kind", "body"}) {
    Json value = valid;
    value.erase(member);
    EXPECT_FALSE(ReadOutboundEvent(value, "event").has_value()) << member;
  }
  Json value = valid;
  value["kind"] = "notice";
  auto event = ReadOutboundEvent(value, "pending_events[0]");
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "pending_events[0].kind: unknown event kind");
}

TEST(JobLedgerCodecTest, TagMayStandBeforeOrAfterItsMember) {
  // The same entry with the tag first and last in the text.
  Json before = Json::parse(
      R"({"signature_hex":"s","not_after_unix_ms":5,"state":{"state":"finished","report":{"job_id":"j","status":"succeeded"}}})");
  Json after = Json::parse(
      R"({"signature_hex":"s","not_after_unix_ms":5,"state":{"report":{"job_id":"j","status":"succeeded"},"state":"finished","other":1}})");
  auto a = ReadJobLedgerEntry(before, "e");
  auto b = ReadJobLedgerEntry(after, "e");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE(std::holds_alternative<JobFinished>(a->state));
  EXPECT_EQ(std::get<JobFinished>(a->state).report.job_id, "j");
}

TEST(JobLedgerCodecTest, ReadsStartedEntries) {
  Json value = Json::parse(
      R"({"state":{"started_at_unix_ms":-4,"state":"started","report":7},"not_after_unix_ms":-9,"signature_hex":"s"})");
  auto entry = ReadJobLedgerEntry(value, "e");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->not_after_unix_ms, -9);
  EXPECT_EQ(entry->state, JobLedgerState(JobStarted{-4}));
}

TEST(JobLedgerCodecTest, RejectsUnknownTagsAndMissingVariantMembers) {
  const char* cases[] = {
      R"({"state":"running","started_at_unix_ms":1})",
      R"({"state":"started"})",
      R"({"state":"finished"})",
      R"({"started_at_unix_ms":1})",
      R"({"state":"started","started_at_unix_ms":1.5})",
      R"({"state":"finished","report":{"job_id":"j","status":"done"}})",
      R"({"state":"finished","report":{"status":"failed"}})",
      R"({"state":"finished","report":{"job_id":"j"}})",
      R"({"state":"finished","report":{"job_id":"j","status":"failed","reason":null}})",
      R"({"state":"finished","report":{"job_id":"j","status":"failed","duplicate":1}})",
      R"([])",
  };
  for (const char* state : cases) {
    Json value = {{"signature_hex", "s"}, {"not_after_unix_ms", 1}, {"state", Json::parse(state)}};
    EXPECT_FALSE(ReadJobLedgerEntry(value, "e").has_value()) << state;
  }
  for (const char* member : {"signature_hex", "not_after_unix_ms", "state"}) {
    Json value = Json::parse(
        R"({"signature_hex":"s","not_after_unix_ms":1,"state":{"state":"started","started_at_unix_ms":1}})");
    value.erase(member);
    EXPECT_FALSE(ReadJobLedgerEntry(value, "e").has_value()) << member;
  }
}

TEST(JobReportCodecTest, OptionalMembersDefaultAndStayOut) {
  Json value = {{"job_id", "j"}, {"status", "refused"}};
  auto report = ReadJobReport(value, "report");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->reason, std::nullopt);
  EXPECT_EQ(report->result, std::nullopt);
  EXPECT_FALSE(report->duplicate);
  EXPECT_FALSE(report->local_log_recorded);
  EXPECT_EQ(Written(*report, &WriteJobReport),
            R"({"job_id":"j","status":"refused","duplicate":false,"local_log_recorded":false})");
}

TEST(JobReportCodecTest, AsEventBodyMembersAreInNameOrder) {
  JobReport report{"j", JobStatus::kSucceeded, "r", Json{{"z", 1}, {"a", 2}}, true, true};
  JsonWriter out;
  WriteJobReport(report, out);
  EXPECT_EQ(out.text().view(),
            R"({"job_id":"j","status":"succeeded","reason":"r","result":{"a":2,"z":1},)"
            R"("duplicate":true,"local_log_recorded":true})");
  EXPECT_EQ(JobReportAsJsonValue(report).dump(),
            R"({"duplicate":true,"job_id":"j","local_log_recorded":true,"reason":"r",)"
            R"("result":{"a":2,"z":1},"status":"succeeded"})");
}

TEST(PendingRenewalCodecTest, EveryMemberIsRequired) {
  const Json valid = Json::parse(R"({"request":{"body":{"protocol_version":1,"asset_id":"a",
      "tenant_id":"t","agent_public_key_hex":"k","mtls_csr_pem":"c","request_id":"r"},
      "agent_signature_hex":"s"},"client_private_key_pem":"p"})");
  {
    Json value = valid;
    auto renewal = ReadPendingRenewal(value, "pending_renewal");
    ASSERT_TRUE(renewal.has_value()) << renewal.error();
    EXPECT_EQ(renewal->client_private_key_pem.view(), "p");
    EXPECT_EQ(renewal->request.body.request_id, "r");
    // The secret's text in the document is wiped once it is taken.
    EXPECT_EQ(value["client_private_key_pem"], "");
  }
  std::vector<Json::json_pointer> members = {
      Json::json_pointer("/client_private_key_pem"), Json::json_pointer("/request"),
      Json::json_pointer("/request/agent_signature_hex"), Json::json_pointer("/request/body")};
  for (const char* name : {"protocol_version", "asset_id", "tenant_id", "agent_public_key_hex",
                           "mtls_csr_pem", "request_id"}) {
    members.push_back(Json::json_pointer(std::string("/request/body/") + name));
  }
  for (const auto& pointer : members) {
    Json value = valid;
    value[pointer.parent_pointer()].erase(pointer.back());
    EXPECT_FALSE(ReadPendingRenewal(value, "pending_renewal").has_value()) << pointer.to_string();
  }
  Json value = valid;
  value["request"]["body"]["protocol_version"] = 65536;
  EXPECT_FALSE(ReadPendingRenewal(value, "pending_renewal").has_value());
}

}  // namespace
}  // namespace quenlow
