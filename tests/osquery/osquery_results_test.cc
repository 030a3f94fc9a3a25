/*
 * Checks the JSON objects built from osquery rows, both the available results and the unavailable
 * one. Rows come from parse_rows or are written by hand, go through a result function, and are
 * compared as dumped text or member by member. Comparing text works because nlohmann::json keeps
 * object members sorted by key, whatever order they were added in. Events and software are cut to
 * a fixed number of rows, and a truncated member tells whether more were supplied.
 */
#include "osquery/osquery_results.h"

#include <gtest/gtest.h>

#include "osquery/osquery_queries.h"
#include "osquery/osquery_rows.h"
#include "osquery/osquery_test_util.h"

namespace quenlow {
namespace {

// Only the level differs between rows. Starting from json::array() makes an empty list give [] and
// not null, and skipping parse_rows allows more rows than a query might.
nlohmann::json EventRows(const std::vector<std::string>& levels) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& level : levels) rows.push_back({{"eventid", "7036"}, {"level", level}});
  return rows;
}

TEST(OsqueryResultsTest, UnavailableObject) {
  EXPECT_EQ(unavailable_result("osquery_timeout").dump(),
            R"({"reason":"osquery_timeout","status":"unavailable"})");
}

TEST(OsqueryResultsTest, ServicesResultKeepsRowsAndSortsMembers) {
  auto rows = parse_rows(R"([{"status":"STOPPED","start_type":"AUTO_START","count":"2"}])",
                         kServicesColumns, 32);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(services_result(*rows).dump(),
            R"({"coverage":"service state counts; no service names or executable paths",)"
            R"("rows":[{"count":"2","start_type":"AUTO_START","status":"STOPPED"}],)"
            R"("status":"available"})");
}

TEST(OsqueryResultsTest, SystemEventsWithoutRows) {
  // No rows still gives a full object with zero counts, but the status does not claim that the
  // events were available.
  EXPECT_EQ(system_events_result(nlohmann::json::array()).dump(),
            R"({"coverage":"latest System events; overlapping sampled window, not a durable )"
            R"(event stream or proof of health","error_count":0,"sampled_records":0,)"
            R"("status":"empty_or_unreadable","truncated":false,"warning_count":0,)"
            R"("window_seconds":3600})");
}

TEST(OsqueryResultsTest, SystemEventsCountTheFirst64Rows) {
  // Rows 0..63 examined: levels 1 and 2 are errors, 3 warnings, others
  // neither. The 65th row is an error that must not be counted.
  std::vector<std::string> levels;
  // 64 rows are twelve full cycles of five plus four more, so levels 1 to 4 occur 13 times each
  // and level 0 occurs 12 times.
  for (int i = 0; i < 64; ++i) {
    const char* cycle[] = {"1", "2", "3", "4", "0"};
    levels.push_back(cycle[i % 5]);
  }
  levels.push_back("1");
  nlohmann::json result = system_events_result(EventRows(levels));
  EXPECT_EQ(result["status"], "available");
  // Counts the rows examined, not the 65 supplied. Counting the last one would also raise the
  // errors from 26 to 27.
  EXPECT_EQ(result["sampled_records"], 64);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_EQ(result["error_count"], 13 + 13);  // i % 5 == 0 or 1 for i < 64
  EXPECT_EQ(result["warning_count"], 13);
  EXPECT_EQ(result["window_seconds"], 3600);

  // Exactly 64 rows is not truncation; the flag needs a 65th.
  levels.pop_back();
  result = system_events_result(EventRows(levels));
  EXPECT_EQ(result["sampled_records"], 64);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["error_count"], 26);

  result = system_events_result(EventRows({"2"}));
  EXPECT_EQ(result["status"], "available");
  EXPECT_EQ(result["sampled_records"], 1);
  EXPECT_EQ(result["error_count"], 1);
}

TEST(OsqueryResultsTest, OsVersionResult) {
  EXPECT_EQ(
      os_version_result({{"arch", "a"}, {"name", "n"}, {"platform", "p"}, {"version", "v"}}).dump(),
      R"({"os_version":{"arch":"a","name":"n","platform":"p","version":"v"},)"
      R"("status":"available"})");
}

TEST(OsqueryResultsTest, SoftwareKeeps16RowsAndMarksA17th) {
  // The parser's limit is 17, one above the 16 rows kept, so that an extra row can get through and
  // show that there are more.
  auto sixteen = parse_rows(testing::SoftwareRows(16), kSoftwareColumns, 17);
  ASSERT_TRUE(sixteen.has_value());
  nlohmann::json result = software_result(*sixteen);
  EXPECT_EQ(result["rows"], *sixteen);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_EQ(result["limit"], 16);

  auto seventeen = parse_rows(testing::SoftwareRows(17), kSoftwareColumns, 17);
  ASSERT_TRUE(seventeen.has_value());
  result = software_result(*seventeen);
  // The 17th row only sets the flag; the rows kept are the same 16 as before.
  EXPECT_EQ(result["rows"], *sixteen);
  EXPECT_EQ(result["truncated"], true);
  const std::string text = result.dump();
  const std::string head =
      R"({"coverage":"Windows Installer products; not all installed applications",)"
      R"("limit":16,"rows":[{"name":"app-00","version":"1.00"},)";
  // Numbering starts at 00, so app-15 is the sixteenth and last row.
  const std::string tail =
      R"({"name":"app-15","version":"1.15"}],"status":"available","truncated":true})";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace quenlow
