#include "state/state_json_parser.h"

namespace quenlow {

// Placeholder until the strict reader lands: no repeated-name check yet.
Result<nlohmann::json> ParseStateJson(std::string_view text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return Err("invalid JSON text");
  return document;
}

}  // namespace quenlow
