// The reply of the antivirus script: the strict parse and every
// plausibility rule, with their boundaries.

#include "security/defender_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace quenlow {
namespace {

using Json = nlohmann::json;

// Feeds reply texts to the parser and then to the plausibility check, and compares either the
// resulting status or just whether the text was accepted. With starts from a reply that passes,
// lets a test alter it and serialises the result, so a row shows only what differs from a good
// reply. Texts that a JSON value cannot hold, such as repeated members or two objects in a row,
// are written out or joined by hand. Judge runs both steps against the fixed clock kNow unless a
// test passes its own.
constexpr UnixMillis kNow = 1'700'000'000'000;

// The reading is 1 s older than kNow and the signatures one hour older, so both times are well
// within their limits. Rows that change only one time rely on the other staying valid.
Json ValidReply() {
  return Json{{"schema", 1},
              {"observed_at_ms", kNow - 1000},
              {"available", true},
              {"mode", "Normal"},
              {"antivirus_enabled", true},
              {"realtime_enabled", true},
              {"tamper_protected", false},
              {"signature_version", "1.403.1234.0"},
              {"signature_updated_ms", kNow - 3'600'000}};
}

// `change` gets the complete reply by reference, so it can set or erase one member or assign a
// whole new object. It runs before With returns, which is why callers may capture locals by
// reference.
std::string With(const std::function<void(Json&)>& change) {
  Json reply = ValidReply();
  change(reply);
  return reply.dump();
}

// Parsed and judged as the probe does.
Result<DefenderStatus> Judge(std::string_view text, UnixMillis now = kNow) {
  // A text that does not parse returns its error here and never reaches the plausibility check.
  // Both kinds of refusal look alike to the table, which compares only acceptance.
  ASSIGN_OR_RETURN(DefenderStatus status, ParseDefenderRecord(text));
  RETURN_IF_ERROR(CheckDefenderRecord(status, now));
  return status;
}

TEST(DefenderRecordTest, ValidReplyIsReadExactly) {
  auto status = Judge(ValidReply().dump());
  // Stops the test before the status is dereferenced, since a refused reply has none.
  ASSERT_TRUE(status.has_value()) << status.error();
  DefenderStatus expected;
  expected.observed_at_ms = kNow - 1000;
  expected.available = true;
  expected.mode = "Normal";
  expected.antivirus_enabled = true;
  expected.realtime_enabled = true;
  // A flag that is false must arrive as false and not as absent; the other two flags are true, so
  // mixed-up members would show.
  expected.tamper_protected = false;
  expected.signature_version = "1.403.1234.0";
  expected.signature_updated_ms = kNow - 3'600'000;
  EXPECT_EQ(*status, expected);
}

TEST(DefenderRecordTest, UnavailableReplyWithMissingOrNullMembers) {
  // One text leaves the optional members out, the other sets all six to null; both must give the
  // same record.
  for (const std::string text :
       {R"({"schema":1,"observed_at_ms":5,"available":false})",
        R"({"schema":1,"observed_at_ms":5,"available":false,"mode":null,"antivirus_enabled":null,)"
        R"("realtime_enabled":null,"tamper_protected":null,"signature_version":null,)"
        R"("signature_updated_ms":null})"}) {
    auto status = Judge(text);
    ASSERT_TRUE(status.has_value()) << text << ": " << status.error();
    EXPECT_EQ(*status, UnavailableDefenderStatus(5));
  }
}

TEST(DefenderRecordTest, Table) {
  // Exactly the longest version accepted; the next row adds one digit to cross the limit.
  const std::string long_version(64, '1');
  struct Case {
    std::string name;
    std::string text;
    // Says only whether the text passes both steps. The reason for a refusal is not compared, so a
    // new row should break a single rule.
    bool accepted;
  };
  const Case cases[] = {
      // Signature versions.
      {"version of 64 digits", With([&](Json& j) { j["signature_version"] = long_version; }), true},
      {"version of 65 digits", With([&](Json& j) { j["signature_version"] = long_version + "1"; }),
       false},
      {"version with a letter", With([](Json& j) { j["signature_version"] = "1.403a.0"; }), false},
      {"version with a hyphen", With([](Json& j) { j["signature_version"] = "1-403"; }), false},
      {"version of a number", With([](Json& j) { j["signature_version"] = 1.4; }), false},
      // When the reading was taken, against the agent's clock.
      {"observed 5 minutes ahead", With([](Json& j) { j["observed_at_ms"] = kNow + 300000; }),
       true},
      {"observed 5 minutes and 1 ms ahead", With([](Json& j) {
         j["observed_at_ms"] = kNow + 300001;
         // With no update time, the observation time is the only one left to judge: 300 001 ms
         // ahead of kNow, one more than allowed.
         j["signature_updated_ms"] = nullptr;
       }),
       false},
      {"observed at 1", With([](Json& j) {
         j["observed_at_ms"] = 1;
         // Needed for the row to pass: the default update time is about 1.7 trillion ms, far more
         // than 5 minutes after a reading taken at 1.
         j["signature_updated_ms"] = nullptr;
       }),
       true},
      {"observed at 0", With([](Json& j) { j["observed_at_ms"] = 0; }), false},
      {"observed before the epoch", With([](Json& j) { j["observed_at_ms"] = -1; }), false},
      {"observed as a fraction", With([](Json& j) { j["observed_at_ms"] = 1.7e12; }), false},
      {"observed as text", With([](Json& j) { j["observed_at_ms"] = "1700000000000"; }), false},
      // When the signatures were updated.
      {"updated at the start of 2000",
       With([](Json& j) { j["signature_updated_ms"] = 946684800000; }), true},
      {"updated in 1999", With([](Json& j) { j["signature_updated_ms"] = 946684799999; }), false},
      {"updated 5 minutes after the reading",
       With([](Json& j) { j["signature_updated_ms"] = kNow - 1000 + 300000; }), true},
      {"updated 5 minutes and 1 ms after the reading",
       With([](Json& j) { j["signature_updated_ms"] = kNow - 1000 + 300001; }), false},
      {"updated as a fraction", With([](Json& j) { j["signature_updated_ms"] = 1.5e12; }), false},
      // Mode.
      {"mode of 64 bytes", With([](Json& j) { j["mode"] = std::string(64, 'm'); }), true},
      {"mode of 65 bytes", With([](Json& j) { j["mode"] = std::string(65, 'm'); }), false},
      {"mode with a blank and an accent", With([](Json& j) { j["mode"] = "Passive mod\u00e9"; }),
       true},
      {"mode with a tab", With([](Json& j) { j["mode"] = "Nor\tmal"; }), false},
      {"mode with DEL", With([](Json& j) { j["mode"] = "Nor\x7fmal"; }), false},
      {"mode with a C1 control", With([](Json& j) { j["mode"] = "Nor\u0085mal"; }), false},
      {"mode of a boolean", With([](Json& j) { j["mode"] = true; }), false},
      // Unavailable readings carry nothing else.
      {"unavailable with a mode", With([](Json& j) {
         // Replaces the whole reply, since an unavailable one may not keep the details of the
         // valid one. The time 5 is itself acceptable, which leaves the mode as the only reason to
         // refuse.
         j = {{"schema", 1}, {"observed_at_ms", 5}, {"available", false}, {"mode", "Normal"}};
       }),
       false},
      {"unavailable with a flag", With([](Json& j) {
         // Even a flag that is false counts as a detail here: what matters is that the member has
         // a value, not which one.
         j = {{"schema", 1},
              {"observed_at_ms", 5},
              {"available", false},
              {"tamper_protected", false}};
       }),
       false},
      {"available without details", With([](Json& j) {
         // The details are optional one and all, so an available reading may come without them;
         // the reverse, details without availability, is refused.
         j = {{"schema", 1}, {"observed_at_ms", 5}, {"available", true}};
       }),
       true},
      // Types and presence of the required members.
      {"schema 2", With([](Json& j) { j["schema"] = 2; }), false},
      {"schema 256", With([](Json& j) { j["schema"] = 256; }), false},
      {"schema -1", With([](Json& j) { j["schema"] = -1; }), false},
      {"schema as text", With([](Json& j) { j["schema"] = "1"; }), false},
      {"no schema", With([](Json& j) { j.erase("schema"); }), false},
      {"no observation time", With([](Json& j) { j.erase("observed_at_ms"); }), false},
      {"no availability", With([](Json& j) { j.erase("available"); }), false},
      {"availability null", With([](Json& j) { j["available"] = nullptr; }), false},
      {"availability as text", With([](Json& j) { j["available"] = "true"; }), false},
      {"flag as text", With([](Json& j) { j["antivirus_enabled"] = "yes"; }), false},
      {"flag as a number", With([](Json& j) { j["realtime_enabled"] = 1; }), false},
      // Members outside the list, repeated members.
      {"extra version member", With([](Json& j) { j["engine_version"] = "1.1.1"; }), false},
      {"extra null member", With([](Json& j) { j["comment"] = nullptr; }), false},
      {"repeated member", R"({"schema":1,"observed_at_ms":5,"available":false,"available":false})",
       false},
      {"repeated member, escaped",
       R"({"schema":1,"observed_at_ms":5,"available":false,"\u0061vailable":false})", false},
      // The text around the object.
      {"white space around", " \r\n" + ValidReply().dump() + " \n\t", true},
      {"text after the object", ValidReply().dump() + "x", false},
      {"two objects", ValidReply().dump() + ValidReply().dump(), false},
      {"byte order mark", "\xEF\xBB\xBF" + ValidReply().dump(), false},
      {"array", "[" + ValidReply().dump() + "]", false},
      {"empty", "", false},
      {"schema 1.0", R"({"schema":1.0,"observed_at_ms":5,"available":false})", false},
  };
  for (const Case& c : cases) {
    // A failed expectation does not end the loop, so one run reports each wrong row by its name.
    auto status = Judge(c.text);
    EXPECT_EQ(status.has_value(), c.accepted) << c.name;
  }
}

TEST(DefenderRecordTest, ClockNearItsEndDoesNotOverflow) {
  // Adding the 5 minutes of tolerance to this value would overflow a signed integer, which is
  // undefined behaviour, so the limits must be compared in a way that avoids the sum.
  constexpr UnixMillis kMax = std::numeric_limits<UnixMillis>::max();
  const std::string text = With([&](Json& j) {
    j["observed_at_ms"] = kMax;
    // Equal to the reading, so the comparison of update time and reading meets the same end of the
    // range as the one with the clock.
    j["signature_updated_ms"] = kMax;
  });
  EXPECT_TRUE(Judge(text, kMax).has_value());
  // The reading is now 300 001 ms ahead of the clock, one too many. Avoiding the overflow must not
  // turn into accepting whatever lies near the maximum.
  EXPECT_FALSE(Judge(text, kMax - 300001).has_value());
}

}  // namespace
}  // namespace quenlow
