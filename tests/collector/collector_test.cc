/*
 * Runs a Collector over hand-set system figures and checks the metrics sample, host inventory and
 * uptime it derives from them. A test starts from the typical figures, changes the ones it is
 * about, and hands them to a FixedSystemInfo that shares the same object, so later edits reach the
 * collector and the refresh counters can be read back. Construction already takes a sample, so
 * figures meant for that first sample must be set before MakeCollector. Later edits show up at the
 * next call that rereads the figure.
 */
#include "collector/collector.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "platform/fixed_system_info.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;
constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Returns a fresh object per call, so one test's edits can't leak into another. Of the three
// volumes the fixed and the removable one count as disks and the remote one doesn't, which gives
// 1000 + 200 = 1200 bytes in total and 250 + 190 = 440 available.
std::shared_ptr<FixedSystemFigures> TypicalFigures() {
  auto figures = std::make_shared<FixedSystemFigures>();
  figures->memory = {16'000, 4'000};
  figures->cpu_percent = 12.5f;
  figures->process = ProcessFigures{350.0f, 52'000'000};
  figures->logical_cpus = 4;
  figures->volumes = {
      {DriveType::kFixed, {"/"}, 1000, 250},
      {DriveType::kRemote, {"/net"}, 5000, 1},
      {DriveType::kRemovable, {"/media/usb"}, 200, 190},
  };
  figures->host_name = "build-07";
  figures->os = OsFacts{OsFamily::kLinux, "6.1.0-18-amd64", "12", std::nullopt};
  figures->physical_cores = 2;
  figures->millis_since_boot = 123'456'789;
  return figures;
}

// The collector owns the FixedSystemInfo, while the caller keeps its own reference to the figures
// and can go on changing them.
Collector MakeCollector(const std::shared_ptr<FixedSystemFigures>& figures) {
  return Collector(std::make_unique<FixedSystemInfo>(figures));
}

// Disk i has 100 + i bytes, so it can be recognised by its size, and the sum has a closed form: 17
// disks give 1700 + 136 = 1836.
std::vector<Volume> FixedDisks(int count) {
  std::vector<Volume> volumes;
  for (int i = 0; i < count; ++i) {
    volumes.push_back({DriveType::kFixed,
                       {"/d" + std::to_string(i)},
                       static_cast<std::uint64_t>(100 + i),
                       static_cast<std::uint64_t>(i)});
  }
  return volumes;
}

TEST(CollectorTest, CreationTakesAFirstSample) {
  auto figures = TypicalFigures();
  Collector collector = MakeCollector(figures);
  EXPECT_EQ(figures->memory_refreshes, 1);
  EXPECT_EQ(figures->cpu_refreshes, 1);
  EXPECT_EQ(figures->process_refreshes, 1);
  EXPECT_EQ(figures->volume_listings, 1);
  // Two of the three volumes: the remote one is left out.
  EXPECT_EQ(collector.disks().size(), 2u);
}

TEST(CollectorTest, CombinesTheFiguresOfOneSample) {
  auto figures = TypicalFigures();
  Collector collector = MakeCollector(figures);
  MetricsSample expected;
  expected.cpu_usage_percent = 12.5f;
  expected.agent_cpu_usage_percent = 87.5f;  // 350 % of one core on 4 CPUs
  expected.agent_rss_bytes = 52'000'000;
  expected.memory_used_bytes = 12'000;
  expected.memory_total_bytes = 16'000;
  expected.disk_available_bytes = 440;
  expected.disk_total_bytes = 1200;
  // The worst disk, not the average: "/" has 750 of 1000 bytes used, 75 %, and the USB volume only
  // 10 of 200, 5 %.
  expected.worst_disk_used_percent = 75.0;
  EXPECT_EQ(collector.collect_metrics(), expected);
  // One refresh from construction and one from collect_metrics.
  EXPECT_EQ(figures->cpu_refreshes, 2);
  EXPECT_EQ(figures->process_refreshes, 2);
  EXPECT_EQ(figures->volume_listings, 2);
}

// With only remote and optical volumes the sums are zero, but the worst percentage is absent
// rather than 0, which would read as an empty disk.
TEST(CollectorTest, NoDisks) {
  auto figures = TypicalFigures();
  figures->volumes = {{DriveType::kRemote, {"/net"}, 100, 1}, {DriveType::kOptical, {"/cd"}, 7, 0}};
  Collector collector = MakeCollector(figures);
  const MetricsSample sample = collector.collect_metrics();
  EXPECT_EQ(sample.disk_available_bytes, 0u);
  EXPECT_EQ(sample.disk_total_bytes, 0u);
  EXPECT_FALSE(sample.worst_disk_used_percent.has_value());
  const Json inventory = collector.host_inventory();
  EXPECT_EQ(inventory["disks"], Json::array());
  EXPECT_EQ(inventory["disks_truncated"], false);
}

// Free figures above the total must not wrap around in unsigned arithmetic: 1000 - 1500 counts as
// 0 used. The disk sums still pass on the reported figures unchanged, 150 available of 100.
TEST(CollectorTest, AvailableAboveTotal) {
  auto figures = TypicalFigures();
  figures->memory = {1000, 1500};
  figures->volumes = {{DriveType::kFixed, {"/"}, 100, 150}};
  Collector collector = MakeCollector(figures);
  const MetricsSample sample = collector.collect_metrics();
  EXPECT_EQ(sample.memory_used_bytes, 0u);
  EXPECT_EQ(sample.memory_total_bytes, 1000u);
  EXPECT_EQ(sample.worst_disk_used_percent, 0.0);
  EXPECT_EQ(sample.disk_available_bytes, 150u);
  EXPECT_EQ(sample.disk_total_bytes, 100u);
}

// Plain unsigned addition would wrap the total to 9 and the available bytes to 4; both sums stop
// at the maximum instead.
TEST(CollectorTest, DiskSumsSaturate) {
  auto figures = TypicalFigures();
  figures->volumes = {{DriveType::kFixed, {"/a"}, kMaxBytes, kMaxBytes - 5},
                      {DriveType::kFixed, {"/b"}, 10, 10}};
  Collector collector = MakeCollector(figures);
  const MetricsSample sample = collector.collect_metrics();
  EXPECT_EQ(sample.disk_total_bytes, kMaxBytes);
  EXPECT_EQ(sample.disk_available_bytes, kMaxBytes);
}

TEST(CollectorTest, AgentFiguresAreZeroWhenTheProcessIsNotFound) {
  auto figures = TypicalFigures();
  figures->process = std::nullopt;
  Collector collector = MakeCollector(figures);
  const MetricsSample sample = collector.collect_metrics();
  EXPECT_EQ(sample.agent_cpu_usage_percent, 0.0f);
  EXPECT_EQ(sample.agent_rss_bytes, 0u);
}

// The figure is divided by the 4 logical CPUs and then held within 0 to 100: 900 / 4 = 225 becomes
// 100, and -3 / 4 becomes 0.
TEST(CollectorTest, AgentCpuIsClamped) {
  auto figures = TypicalFigures();
  figures->process = ProcessFigures{900.0f, 1};
  Collector collector = MakeCollector(figures);
  EXPECT_EQ(collector.collect_metrics().agent_cpu_usage_percent, 100.0f);
  figures->process = ProcessFigures{-3.0f, 1};
  EXPECT_EQ(collector.collect_metrics().agent_cpu_usage_percent, 0.0f);
}

TEST(CollectorTest, DiskListFollowsVolumesThatAppearAndVanish) {
  auto figures = TypicalFigures();
  Collector collector = MakeCollector(figures);
  figures->volumes.push_back({DriveType::kFixed, {"/new"}, 300, 0});
  EXPECT_EQ(collector.collect_metrics().disk_total_bytes, 1500u);
  // An emptied list must drop the sum to zero, with nothing kept from the sample before.
  figures->volumes.clear();
  EXPECT_EQ(collector.collect_metrics().disk_total_bytes, 0u);
}

TEST(CollectorTest, InventoryOfALinuxHost) {
  auto figures = TypicalFigures();
  Collector collector = MakeCollector(figures);
  figures->memory = {32'000, 1};  // the inventory refreshes memory itself
  const Json inventory = collector.host_inventory();
  // Taken from the build, so the expected text holds on whichever architecture the test runs.
  std::string arch(BuildArchitecture());
  // Comparing the whole text pins the member order and shows that no mount path slips in. The
  // index counts listed disks, so the USB volume, third among the volumes, gets 1. One piece needs
  // the x delimiter because its text contains a closing parenthesis followed by a quote.
  EXPECT_EQ(
      inventory.dump(),
      R"({"architecture":")" + arch +
          R"(","collection_notice":"Device and operating system details, memory and disk )"
          R"(capacity. No file contents, paths, users or command lines.","disks":[)"
          R"({"available_bytes":250,"removable":false,"total_bytes":1000,"volume_index":0},)"
          R"({"available_bytes":190,"removable":true,"total_bytes":200,"volume_index":1}],)"
          R"("disks_truncated":false,"hostname":"build-07","kernel_version":"6.1.0-18-amd64",)"
          R"x("memory_total_bytes":32000,"os_name":"Linux","os_version":"12 (6.1.0-18-amd64)",)x"
          R"("physical_core_count":2})");
  EXPECT_EQ(inventory.size(), 10u);
}

TEST(CollectorTest, InventoryOfAWindowsHost) {
  auto figures = TypicalFigures();
  // The explicit length keeps the trailing NUL in the string; the inventory must show the build
  // number without it. Major version 10 with build 22631 is expected to read as 11.
  figures->os = OsFacts{OsFamily::kWindows, std::string("22631\0", 6), std::nullopt, 10};
  figures->host_name = std::nullopt;
  figures->physical_cores = std::nullopt;
  Collector collector = MakeCollector(figures);
  const Json inventory = collector.host_inventory();
  EXPECT_EQ(inventory["os_name"], "Windows");
  EXPECT_EQ(inventory["os_version"], "11 (22631)");
  EXPECT_EQ(inventory["kernel_version"], "22631");
  EXPECT_TRUE(inventory["hostname"].is_null());
  EXPECT_TRUE(inventory["physical_core_count"].is_null());

  // With neither build nor major version the text falls back to 0 and empty parentheses, while the
  // kernel version itself becomes null.
  figures->os = OsFacts{OsFamily::kWindows, std::nullopt, std::nullopt, std::nullopt};
  const Json unreadable = collector.host_inventory();
  EXPECT_EQ(unreadable["os_version"], "0 ()");
  EXPECT_TRUE(unreadable["kernel_version"].is_null());
}

// The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
// The JSON library throws when it dumps such text, so it has to be dropped beforehand; os_version
// then keeps just the distribution's "12".
TEST(CollectorTest, TextsThatAreNotUtf8ReadAsUnknown) {
  auto figures = TypicalFigures();
  figures->host_name = std::string("host\xff");
  figures->os.kernel_version = std::string("6.1\xc3");
  Collector collector = MakeCollector(figures);
  const Json inventory = collector.host_inventory();
  EXPECT_TRUE(inventory["hostname"].is_null());
  EXPECT_TRUE(inventory["kernel_version"].is_null());
  EXPECT_EQ(inventory["os_version"], "12");
  EXPECT_NO_THROW(inventory.dump());
}

TEST(CollectorTest, InventoryShowsAtMostSixteenDisks) {
  // Counts on both sides of the limit: 16 disks fit exactly and are not marked as truncated, 17
  // are.
  for (int count : {15, 16, 17, 40}) {
    auto figures = TypicalFigures();
    figures->volumes = FixedDisks(count);
    Collector collector = MakeCollector(figures);
    const Json inventory = collector.host_inventory();
    const std::size_t shown = std::min(count, 16);
    // Must stop the test on failure, as the loop below indexes that many entries.
    ASSERT_EQ(inventory["disks"].size(), shown) << count;
    EXPECT_EQ(inventory["disks_truncated"], count >= 17) << count;
    for (std::size_t i = 0; i < shown; ++i) {
      EXPECT_EQ(inventory["disks"][i]["volume_index"], i);
      EXPECT_EQ(inventory["disks"][i]["total_bytes"], 100 + i);
    }
    // The sample itself sums every disk, not only the first sixteen.
    EXPECT_EQ(collector.collect_metrics().disk_total_bytes,
              static_cast<std::uint64_t>(100 * count + count * (count - 1) / 2));
  }
}

// Milliseconds are cut, not rounded: 123'456'789 gives 123'456 and 999 gives 0. The second check
// also shows that uptime is read anew without a new sample.
TEST(CollectorTest, UptimeInWholeSeconds) {
  auto figures = TypicalFigures();
  Collector collector = MakeCollector(figures);
  EXPECT_EQ(collector.uptime_seconds(), 123'456u);
  figures->millis_since_boot = 999;
  EXPECT_EQ(collector.uptime_seconds(), 0u);
}

}  // namespace
}  // namespace quenlow
