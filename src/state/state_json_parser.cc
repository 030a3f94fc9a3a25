#include "state/state_json_parser.h"

#include "trust/strict_json.h"

namespace quenlow {

Result<nlohmann::json> ParseStateJson(std::string_view text) {
  static const StrictJsonOptions kOptions{
      // A signal name given twice: the later tracker wins.
      .allow_repeated =
          [](const std::vector<std::string>& path) {
            return path.size() == 2 && path[0] == "recognizer" && path[1] == "signals";
          },
  };
  return ParseStrictJson(text, kOptions);
}

}  // namespace quenlow
