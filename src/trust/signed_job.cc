/*
 * Gathers a job's signed members into a JSON object; assignment order is free because nlohmann's
 * default object sorts its keys.
 */
#include "trust/signed_job.h"

namespace quenlow {

nlohmann::json SignedJobBody(const SignedJob& job) {
  nlohmann::json body = nlohmann::json::object();
  body["protocol_version"] = job.protocol_version;
  body["id"] = job.id;
  body["asset_id"] = job.asset_id;
  body["verb"] = job.verb;
  body["payload"] = job.payload;
  body["not_after_unix_ms"] = job.not_after_unix_ms;
  return body;
}

}  // namespace quenlow
