#pragma once

// Where an admitted job's verb is carried out. The pipeline calls it only
// after the job was durably recorded as started, and applies its own limits
// to whatever comes back.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quenlow {

class JobHandlers {
 public:
  virtual ~JobHandlers() = default;

  // The job's result value, or its failure reason as the error text (a
  // reason code or a message; an empty text counts as "handler_failed").
  virtual Result<nlohmann::json> Run(std::string_view verb, const nlohmann::json& payload) = 0;
};

}  // namespace quenlow
