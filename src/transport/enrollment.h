#pragma once

// Enrollment: from the command line's inputs to the first committed agent
// state. Nothing is stored before the control plane has confirmed over
// mutual TLS with the issued certificate; after any failure no generation
// file exists, so enrollment can simply be run again.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "platform/system_info.h"
#include "state/action_log_sink.h"
#include "transport/enrollment_messages.h"
#include "transport/https_client.h"

namespace quenlow {

struct EnrollmentInputs {
  std::string server_url;
  SecretString token;            // already trimmed
  SecretString server_key_text;  // the key file as read
  std::string state_dir;
  std::optional<SecretString> ca_text;
};

struct EnrollmentDependencies {
  Env& env;  // the wall clock of the log entries
  ProtectedFiles& files;
  // Host name and operating-system version come from a fresh instance.
  std::function<std::unique_ptr<SystemInfo>()> new_system_info;
  ActionLogSink& log;
  HttpsClientLimits limits = {};
};

struct EnrollmentOutcome {
  std::string asset_id;
  std::string log_path;
  // The writer lock; the caller keeps it until it has reported the result.
  std::unique_ptr<ProtectedFile> lock;
};

// The known job verbs, the only values allowed in allowed_verbs.
bool IsKnownVerb(std::string_view verb);

// The checks of the enrollment reply, in order; the last one builds (and
// drops) a client with the issued chain and `private_key_pem` to prove the
// identity is usable.
Status CheckEnrollmentReply(const EnrollmentResponse& reply,
                            const std::optional<std::string_view>& ca,
                            const SecretString& private_key_pem, const HttpsClientLimits& limits);

Result<EnrollmentOutcome> Enroll(EnrollmentInputs inputs, const EnrollmentDependencies& deps);

}  // namespace quenlow
