#include "dev_control_plane.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/environment.h"

namespace quenlow::testing {
namespace {

const std::string kDevControlPlane = std::string(QUENLOW_SOURCE_DIR) + "/tools/devcp/devcp.py";
// devcp's exit status when it cannot bind port 443.
constexpr int kCannotBind = 77;

}  // namespace

DevControlPlane::DevControlPlane(std::unique_ptr<ServerProcess> process, nlohmann::json ready)
    : process_(std::move(process)), ready_(std::move(ready)) {}

std::unique_ptr<DevControlPlane> DevControlPlane::Start(const std::vector<std::string>& args) {
  SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
  std::vector<std::string> argv = {"serve", "--address", "auto"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<ServerProcess>(kDevControlPlane, argv);
  std::optional<nlohmann::json> ready = process->WaitReady();
  if (!ready) {
    if (process->exit_status() != kCannotBind) ADD_FAILURE() << "devcp did not start";
    return nullptr;
  }
  return std::unique_ptr<DevControlPlane>(new DevControlPlane(std::move(process), *ready));
}

EnrollmentInputs DevControlPlane::EnrollmentInputsFor(const std::string& state_dir) const {
  std::string token = ReadWholeFile(ready_["token_file"].get<std::string>());
  while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
  EnrollmentInputs inputs;
  inputs.server_url = ready_["url"].get<std::string>();
  inputs.token = SecretString(token);
  inputs.server_key_text =
      SecretString(ReadWholeFile(ready_["server_job_key_file"].get<std::string>()));
  inputs.state_dir = state_dir;
  inputs.ca_text = SecretString(ReadWholeFile(ready_["ca_file"].get<std::string>()));
  return inputs;
}

}  // namespace quenlow::testing
