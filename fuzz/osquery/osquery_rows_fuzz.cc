// The osquery output checks on arbitrary engine output, for each of the
// five fixed queries (the first input byte picks one), followed by the
// result object the runner builds from the rows. Besides not crashing: the
// accepted rows keep the row rules (count, exact columns, short strings
// without control characters), the result object serialises (so the rows
// hold valid UTF-8), refusals are the reason codes of the runner, and the
// output is refused as too large exactly when it is over 8192 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "osquery/osquery_queries.h"
#include "osquery/osquery_results.h"
#include "osquery/osquery_rows.h"

namespace {

using quenlow::OsqueryQuery;

void Require(bool condition) {
  if (!condition) std::abort();
}

// U+0000-U+001F and U+007F-U+009F, in UTF-8.
bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void CheckRows(const nlohmann::json& rows, const OsqueryQuery& query) {
  Require(rows.is_array() && rows.size() <= query.max_rows);
  for (const nlohmann::json& row : rows) {
    Require(row.is_object() && row.size() == query.columns.size());
    for (std::string_view column : query.columns) {
      auto cell = row.find(std::string(column));
      Require(cell != row.end() && cell->is_string());
      const std::string& text = cell->get_ref<const std::string&>();
      Require(text.size() <= quenlow::kMaxOsqueryCellBytes && !HasControl(text));
    }
  }
}

void RequireObject(const nlohmann::json& result) {
  Require(result.is_object());
  (void)result.dump();  // throws on text that is not valid UTF-8
}

constexpr std::size_t kLargestOutput = 8192;

bool KnownReason(std::string_view reason, std::string_view shape_reason, std::size_t size) {
  if (size > kLargestOutput) return reason == "osquery_output_too_large";
  return reason == "osquery_invalid_json" || reason == shape_reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::array<const OsqueryQuery*, 5> kQueries = {
      &quenlow::kProcessesQuery, &quenlow::kServicesQuery, &quenlow::kSystemEventsQuery,
      &quenlow::kOsVersionQuery, &quenlow::kSoftwareQuery};
  const OsqueryQuery& query = *kQueries[data[0] % kQueries.size()];

  if (&query == &quenlow::kOsVersionQuery) {
    auto row = quenlow::check_os_version(output);
    if (!row.has_value()) {
      Require(KnownReason(row.error(), "osquery_invalid_inventory", output.size()));
      RequireObject(quenlow::unavailable_result(row.error()));
      return 0;
    }
    Require(output.size() <= kLargestOutput);
    CheckRows(nlohmann::json::array({*row}), query);
    RequireObject(quenlow::os_version_result(std::move(*row)));
    return 0;
  }

  auto rows = quenlow::parse_rows(output, query.columns, query.max_rows);
  if (!rows.has_value()) {
    Require(KnownReason(rows.error(), "osquery_invalid_rows", output.size()));
    RequireObject(quenlow::unavailable_result(rows.error()));
    return 0;
  }
  Require(output.size() <= kLargestOutput);
  CheckRows(*rows, query);
  if (&query == &quenlow::kServicesQuery) RequireObject(quenlow::services_result(*rows));
  if (&query == &quenlow::kSystemEventsQuery) RequireObject(quenlow::system_events_result(*rows));
  if (&query == &quenlow::kSoftwareQuery) RequireObject(quenlow::software_result(*rows));
  return 0;
}
