/*
 * Checks which osquery output is accepted as rows and which error code a refusal carries. Output
 * can fail for its size, for not being strict JSON, or for rows that break the column, cell or
 * count rules, and each kind has its own code. parse_rows takes the expected columns and the row
 * limit as arguments, while check_os_version wants a single row and reports a bad one under a
 * different code. Most limits are tested on both sides, at the last value that passes and the
 * first that fails.
 */
#include "osquery/osquery_rows.h"

#include <gtest/gtest.h>

#include "osquery/osquery_queries.h"
#include "osquery/osquery_test_util.h"

namespace quenlow {
namespace {

using testing::PaddedTo;
using testing::ServiceRows;

// Uses the service query's own columns and row limit, so the tests follow the values that belong
// to that query.
Result<nlohmann::json> ParseServices(std::string_view output) {
  return parse_rows(output, kServicesColumns, kServicesQuery.max_rows);
}

// The members are raw JSON text, which lets a case supply wrong types, escapes or extra columns.
std::string ServiceRowWith(const std::string& members) { return "[{" + members + "}]"; }

TEST(OsqueryRowsTest, ValidRowsComeBackAsParsed) {
  // The cells arrive in a different order in each row. Row order is kept, members come out sorted
  // by key, and counts stay strings.
  auto rows = ParseServices(R"([{"status":"STOPPED","start_type":"AUTO_START","count":"3"},)"
                            R"( {"count":"12","start_type":"DEMAND_START","status":"RUNNING"}])");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->dump(), R"([{"count":"3","start_type":"AUTO_START","status":"STOPPED"},)"
                          R"({"count":"12","start_type":"DEMAND_START","status":"RUNNING"}])");
  // No rows at all is a valid answer, not an error.
  EXPECT_EQ(ParseServices("[]")->dump(), "[]");
}

TEST(OsqueryRowsTest, RowLimitIsInclusive) {
  EXPECT_TRUE(ParseServices(ServiceRows(32)).has_value());
  auto too_many = ParseServices(ServiceRows(33));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "osquery_invalid_rows");
  // Two rows fail against a limit of one, so the limit follows the argument and is not fixed at
  // 32.
  EXPECT_EQ(parse_rows(testing::SoftwareRows(2), kSoftwareColumns, 1).error(),
            "osquery_invalid_rows");
}

TEST(OsqueryRowsTest, MalformedRowsAreRefused) {
  const std::string cell512(512, 'x');
  const std::string cell513(513, 'x');
  struct Case {
    const char* what;
    std::string output;
  };
  const Case cases[] = {
      {"extra column",
       ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START","count":"1","name":"x")")},
      {"missing column", ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START")")},
      {"other column in place of one",
       ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START","counts":"1")")},
      {"number cell", ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START","count":1)")},
      {"null cell", ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START","count":null)")},
      {"object cell",
       ServiceRowWith(R"("status":"RUNNING","start_type":"AUTO_START","count":{"n":"1"})")},
      {"513-byte cell",
       ServiceRowWith(R"("status":")" + cell513 + R"(","start_type":"A","count":"1")")},
      {"tab in a cell", ServiceRowWith(R"("status":"RUN\tNING","start_type":"A","count":"1")")},
      {"NUL in a cell", ServiceRowWith(R"("status":"RUN\u0000","start_type":"A","count":"1")")},
      {"line feed in a cell", ServiceRowWith(R"("status":"a\nb","start_type":"A","count":"1")")},
      {"DEL in a cell", ServiceRowWith(R"("status":"a\u007f","start_type":"A","count":"1")")},
      {"C1 control in a cell (raw)",
       ServiceRowWith("\"status\":\"a\xC2\x85\",\"start_type\":\"A\",\"count\":\"1\"")},
      {"C1 control in a cell (escaped)",
       ServiceRowWith(R"("status":"a\u009f","start_type":"A","count":"1")")},
      {"row that is a string", R"(["RUNNING"])"},
      {"row that is an array", R"([["RUNNING","AUTO_START","1"]])"},
      {"object instead of an array", R"({"status":"RUNNING","start_type":"A","count":"1"})"},
      {"a bare string", R"("rows")"},
  };
  for (const auto& c : cases) {
    auto rows = ParseServices(c.output);
    ASSERT_FALSE(rows.has_value()) << c.what;
    EXPECT_EQ(rows.error(), "osquery_invalid_rows") << c.what;
  }

  // The edges that pass: 512 bytes, and characters just outside the
  // control ranges (U+0020, U+007E, U+00A0).
  EXPECT_TRUE(
      ParseServices(ServiceRowWith(R"("status":")" + cell512 + R"(","start_type":"A","count":"1")"))
          .has_value());
  // C2 A0 is U+00A0, the first character after the C1 range. The empty start_type also shows that
  // a cell may be empty.
  EXPECT_TRUE(
      ParseServices(ServiceRowWith("\"status\":\" ~\xC2\xA0\",\"start_type\":\"\",\"count\":\"1\""))
          .has_value());
}

TEST(OsqueryRowsTest, CellLimitCountsBytesNotCharacters) {
  // 256 two-byte characters are 512 bytes; one more is 514.
  std::string two_byte;
  // C3 A9 is one character in two bytes, so 256 of them fill the 512-byte limit exactly.
  for (int i = 0; i < 256; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(ParseServices(
                  ServiceRowWith(R"("status":")" + two_byte + R"(","start_type":"A","count":"1")"))
                  .has_value());
  // 257 characters would pass a limit counted in characters, but their 514 bytes do not.
  EXPECT_EQ(ParseServices(ServiceRowWith(R"("status":")" + two_byte + "\xC3\xA9" +
                                         R"(","start_type":"A","count":"1")"))
                .error(),
            "osquery_invalid_rows");
}

// A repeated member has to be caught while reading. Once parsed, two status members would collapse
// into one and leave a row with the three expected columns.
TEST(OsqueryRowsTest, OutputThatIsNotJsonIsRefused) {
  // The entries cover empty output, text cut short, a second document after a complete one, a
  // plain message, and a byte that is not valid UTF-8.
  for (std::string_view output :
       {"", "[", "[{\"status\":\"RUNNING\"}", "[] []", "osquery: unknown flag", "\xFF[]"}) {
    auto rows = ParseServices(output);
    ASSERT_FALSE(rows.has_value()) << output;
    EXPECT_EQ(rows.error(), "osquery_invalid_json") << output;
  }
  // The strict reader refuses a repeated member outright.
  EXPECT_EQ(ParseServices(R"([{"status":"A","status":"B","start_type":"A","count":"1"}])").error(),
            "osquery_invalid_json");
}

TEST(OsqueryRowsTest, OutputSizeLimitIsChecked) {
  // The same two valid rows are padded to each size, so only the length decides between the two
  // outcomes.
  EXPECT_TRUE(ParseServices(PaddedTo(ServiceRows(2), 8192)).has_value());
  auto too_large = ParseServices(PaddedTo(ServiceRows(2), 8193));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "osquery_output_too_large");
  // An empty array would also be refused for having no row, but the size error is the one
  // reported.
  EXPECT_EQ(check_os_version(PaddedTo("[]", 8193)).error(), "osquery_output_too_large");
}

TEST(OsqueryRowsTest, OsVersionNeedsExactlyOneWellFormedRow) {
  auto row = check_os_version(
      R"([{"name":"Microsoft Windows 11 Pro","version":"10.0.22631","platform":"windows","arch":"64-bit"}])");
  ASSERT_TRUE(row.has_value()) << row.error();
  // The result is the row object itself, without the array around it.
  EXPECT_EQ(row->dump(),
            R"({"arch":"64-bit","name":"Microsoft Windows 11 Pro","platform":"windows",)"
            R"("version":"10.0.22631"})");

  // Valid as a row, so the cases using it fail only because it appears twice or lacks the array
  // around it.
  const std::string good = R"({"name":"n","version":"v","platform":"p","arch":"a"})";
  // All of these are valid JSON. They have no row, two rows, a missing or extra column, a number,
  // a cell one byte too long, a control character, or no array, and all share one code.
  for (const std::string& output : {
           std::string("[]"),
           "[" + good + "," + good + "]",
           std::string(R"([{"name":"n","version":"v","platform":"p"}])"),
           std::string(R"([{"name":"n","version":"v","platform":"p","arch":"a","build":"b"}])"),
           std::string(R"([{"name":"n","version":10,"platform":"p","arch":"a"}])"),
           R"([{"name":")" + std::string(513, 'n') +
               R"(","version":"v","platform":"p","arch":"a"}])",
           std::string(R"([{"name":"n\t","version":"v","platform":"p","arch":"a"}])"),
           good,
       }) {
    auto checked = check_os_version(output);
    ASSERT_FALSE(checked.has_value()) << output;
    EXPECT_EQ(checked.error(), "osquery_invalid_inventory") << output;
  }
  // Broken JSON keeps its own code here too and is not reported as a bad inventory.
  EXPECT_EQ(check_os_version("[{").error(), "osquery_invalid_json");
}

}  // namespace
}  // namespace quenlow
