/*
 * Turns the raw text of a query into checked JSON or a reason code. Both entry points parse
 * through ParseOutput and then apply IsRow to the rows. The first misfit rejects the whole output,
 * so callers never receive part of a result.
 */
#include "osquery/osquery_rows.h"

#include "osquery/osquery_queries.h"
#include "osquery/osquery_reasons.h"
#include "osquery/query_run.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

// C0, DEL and C1 controls. The strict reader hands over valid UTF-8, in
// which C1 controls are the two bytes C2 80 to C2 9F.
bool HasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C2 also leads printable characters: C2 A9 (U+00A9) passes, while C2 85 (U+0085) is refused.
    // The bound on i + 1 keeps a final C2 from reading past the end.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool IsCell(const nlohmann::json& cell) {
  if (!cell.is_string()) return false;
  const auto& text = cell.get_ref<const std::string&>();
  return text.size() <= kMaxOsqueryCellBytes && !HasControlCharacter(text);
}

bool IsRow(const nlohmann::json& row, std::span<const std::string_view> columns) {
  // With distinct columns, equal counts plus finding every column leave no room for an extra
  // member.
  if (!row.is_object() || row.size() != columns.size()) return false;
  for (std::string_view column : columns) {
    auto cell = row.find(column);
    if (cell == row.end() || !IsCell(*cell)) return false;
  }
  return true;
}

Result<nlohmann::json> ParseOutput(std::string_view output) {
  // Checked before parsing, so oversized text never reaches the parser.
  if (output.size() > kMaxOsqueryOutputBytes) return Reason(osquery_reason::kOutputTooLarge);
  auto parsed = ParseStrictJson(output);
  if (!parsed.has_value()) return Reason(osquery_reason::kInvalidJson);
  return std::move(parsed).value();
}

}  // namespace

Result<nlohmann::json> parse_rows(std::string_view output,
                                  std::span<const std::string_view> columns, std::size_t max_rows) {
  ASSIGN_OR_RETURN(nlohmann::json rows, ParseOutput(output));
  // An empty array passes and comes back as zero rows.
  if (!rows.is_array() || rows.size() > max_rows) return Reason(osquery_reason::kInvalidRows);
  for (const auto& row : rows) {
    if (!IsRow(row, columns)) return Reason(osquery_reason::kInvalidRows);
  }
  return rows;
}

Result<nlohmann::json> check_os_version(std::string_view output) {
  ASSIGN_OR_RETURN(nlohmann::json rows, ParseOutput(output));
  // The size test must precede rows[0], which needs an element to exist.
  if (!rows.is_array() || rows.size() != 1 || !IsRow(rows[0], kOsVersionColumns)) {
    return Reason(osquery_reason::kInvalidInventory);
  }
  return std::move(rows[0]);
}

}  // namespace quenlow
