#pragma once

// The development control plane (tools/devcp/devcp.py) in a process of its
// own on port 443 of a free loopback address, as the suites that enrol,
// sync and renew against it start it. It goes away with the object.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server_process.h"
#include "transport/enrollment.h"

namespace quenlow::testing {

class DevControlPlane {
 public:
  // `devcp.py serve --address auto` followed by `args`, once it is ready.
  // nullptr when it is not: the test should skip, as port 443 cannot be
  // bound here; any other reason also fails the test. Loopback addresses
  // are reached directly from then on, whatever proxy the environment names.
  static std::unique_ptr<DevControlPlane> Start(const std::vector<std::string>& args = {});

  // Its ready.json: url, token_file, server_job_key_file, ca_file, ...
  const nlohmann::json& ready() const { return ready_; }

  // What enrolling into `state_dir` with this control plane takes: its URL,
  // its token (without the file's line break), its job-signing key and CA.
  EnrollmentInputs EnrollmentInputsFor(const std::string& state_dir) const;

 private:
  DevControlPlane(std::unique_ptr<ServerProcess> process, nlohmann::json ready);

  std::unique_ptr<ServerProcess> process_;
  nlohmann::json ready_;
};

}  // namespace quenlow::testing
