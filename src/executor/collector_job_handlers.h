#pragma once

// The pipeline's handlers as the collector carries them out: the five
// read-only observations of the job verbs (collector/execute_job.h).

#include "collector/execute_job.h"
#include "executor/job_handlers.h"

namespace quenlow {

class CollectorJobHandlers final : public JobHandlers {
 public:
  // Everything in `sources` is borrowed and must outlive the handlers.
  explicit CollectorJobHandlers(JobHandlerSources sources) : sources_(sources) {}

  Result<nlohmann::json> Run(std::string_view verb, const nlohmann::json& payload) override {
    return execute_job(sources_, verb, payload);
  }

 private:
  JobHandlerSources sources_;
};

}  // namespace quenlow
