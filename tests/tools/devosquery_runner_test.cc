// The agent's osquery runner, with the real process launcher, accepts every
// answer of the development query engine in tools/devosquery.

#include <gtest/gtest.h>

#include <string>

#include "osquery/osquery_runner.h"
#include "osquery/osquery_test_util.h"
#include "platform/child_process.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

const std::string kEngine = std::string(QUENLOW_SOURCE_DIR) + "/tools/devosquery/osqueryi.py";

OsqueryRunner DevelopmentEngine() {
  auto runner = OsqueryRunner::Create(kEngine, testing::Sha256Hex(testing::ReadWholeFile(kEngine)),
                                      DefaultProcessLauncher());
  EXPECT_TRUE(runner.has_value()) << runner.error();
  return std::move(runner).value();
}

TEST(DevelopmentEngineTest, MonitoringSnapshotHasProcessesServicesAndAnEmptyEventList) {
  auto snapshot = DevelopmentEngine().monitoring_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();

  const nlohmann::json& processes = (*snapshot)["processes"];
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_GT(std::stoull(processes[0]["process_count"].get<std::string>()), 0u);
  EXPECT_GT(std::stoull(processes[0]["resident_bytes"].get<std::string>()), 0u);

  // Without a running systemd the services table is empty, still available.
  EXPECT_EQ((*snapshot)["services"]["status"], "available") << snapshot->dump();
  EXPECT_EQ((*snapshot)["system_events"]["status"], "empty_or_unreadable") << snapshot->dump();
  EXPECT_EQ((*snapshot)["system_events"]["sampled_records"], 0);
}

TEST(DevelopmentEngineTest, ServiceStatusIsAvailable) {
  nlohmann::json services = DevelopmentEngine().service_status();
  EXPECT_EQ(services["status"], "available") << services.dump();
  EXPECT_LE(services["rows"].size(), 32u);
}

TEST(DevelopmentEngineTest, InventoryMembersAreAvailable) {
  OsqueryRunner runner = DevelopmentEngine();

  nlohmann::json os = runner.os_version();
  ASSERT_EQ(os["status"], "available") << os.dump();
  EXPECT_EQ(os["os_version"]["platform"], "linux");
  EXPECT_FALSE(os["os_version"]["name"].get<std::string>().empty());

  nlohmann::json software = runner.software();
  ASSERT_EQ(software["status"], "available") << software.dump();
  EXPECT_LE(software["rows"].size(), 16u);
  if (software["truncated"] == true) {
    EXPECT_EQ(software["rows"].size(), 16u);
  }
}

}  // namespace
}  // namespace quenlow
