#pragma once

// The checks a job must pass before the replay ledger is consulted, in this
// order: protocol version, envelope limits, payload size, signature text,
// canonical signed body, strict signature under "QLW-JOB", expiry window,
// asset binding, verb rules. They read nothing but the job, the context and
// the job time, and change nothing.

#include <optional>
#include <string_view>

#include "base/unix_millis.h"
#include "executor/job_context.h"
#include "trust/signed_job.h"

namespace quenlow {

// The refusal reason of the first check that fails, or nothing when the job
// may go on. The causes behind "invalid_signed_body" and "bad_signature" are
// deliberately not reported.
std::optional<std::string_view> JobRefusalReason(const SignedJob& job, const JobContext& context,
                                                 UnixMillis job_time);

}  // namespace quenlow
