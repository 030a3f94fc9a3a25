/*
 * Pins down the rules that turn raw machine readings into reported figures and texts: load
 * percentages, disk use, the list of volumes and the system version. The functions are called with
 * plain values and need no setup or order between calls. Many cases sit on either side of a limit
 * or hold input that a naive calculation would divide by zero, wrap around or misread.
 */
#include "collector/collector_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quenlow {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(BasisPointsTest, ClampsScalesAndRoundsHalfAwayFromZero) {
  struct Case {
    double percent;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {100, 10000},   {150, 10000}, {-3, 0},        {0.004, 0}, {0.006, 1},     {0.125, 13},
      {12.346, 1235}, {0, 0},       {99.994, 9999}, {50, 5000}, {1e300, 10000}, {-0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(BasisPoints(c.percent), c.expected) << c.percent;
  EXPECT_EQ(BasisPoints(std::nan("")), 0);
  // Infinity gives 0, although the huge but finite 1e300 is clamped to 10000.
  EXPECT_EQ(BasisPoints(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(BasisPoints(-std::numeric_limits<double>::infinity()), 0);
  // The sample's single-precision figures, widened.
  EXPECT_EQ(BasisPoints(12.346f), 1235);
  // 0.125 is exact in single precision, so the tie survives the widening to double.
  EXPECT_EQ(BasisPoints(0.125f), 13);
  EXPECT_EQ(BasisPoints(0.006f), 1);
}

// 350 over 4 CPUs is 87.5, and 500 over 4 is 125, cut to 100. Unlike in BasisPoints, infinity
// becomes 100 here and NaN passes through.
TEST(AgentCpuPercentTest, DividesByLogicalCpusAndClamps) {
  EXPECT_EQ(AgentCpuPercent(350, 4), 87.5f);
  EXPECT_EQ(AgentCpuPercent(500, 4), 100.0f);
  EXPECT_EQ(AgentCpuPercent(-3, 4), 0.0f);
  EXPECT_EQ(AgentCpuPercent(42, 0), 42.0f);  // at least one CPU
  EXPECT_EQ(AgentCpuPercent(142, 0), 100.0f);
  EXPECT_EQ(AgentCpuPercent(std::numeric_limits<float>::infinity(), 2), 100.0f);
  EXPECT_TRUE(std::isnan(AgentCpuPercent(std::nanf(""), 2)));
}

TEST(DiskRulesTest, WorstDiskAndSums) {
  EXPECT_FALSE(WorstDiskUsedPercent({}).has_value());
  // A disk without a size has no percentage, so it yields no value instead of a division by zero.
  const std::vector<Disk> zero_total = {{0, 0, false}};
  EXPECT_FALSE(WorstDiskUsedPercent(zero_total).has_value());
  // More available than total counts as nothing used; the unsigned difference 100 - 150 would wrap
  // to a huge number.
  const std::vector<Disk> over_available = {{100, 150, false}};
  EXPECT_EQ(WorstDiskUsedPercent(over_available), 0.0);
  // The disks are 25, 90 and about 33.3 percent used, so the second one decides.
  const std::vector<Disk> disks = {{200, 150, false}, {1000, 100, true}, {3, 2, false}};
  EXPECT_EQ(WorstDiskUsedPercent(disks), 90.0);
  // Double precision: a nearly full disk of the largest size.
  const std::vector<Disk> huge = {{kMax, 1, false}};
  EXPECT_EQ(WorstDiskUsedPercent(huge), 100.0);
  const std::vector<Disk> third = {{3, 2, false}};
  // Compared exactly, so the order of operations matters: dividing 1 by 3 first and then scaling
  // by 100 may round differently.
  EXPECT_EQ(WorstDiskUsedPercent(third), 100.0 / 3.0);

  EXPECT_EQ(SaturatingSum(1, 2), 3u);
  EXPECT_EQ(SaturatingSum(kMax, 1), kMax);
  EXPECT_EQ(SaturatingSum(kMax - 1, 1), kMax);
  // Each operand is 2^63, so a plain sum would wrap to 0.
  EXPECT_EQ(SaturatingSum(kMax / 2 + 1, kMax / 2 + 1), kMax);
}

TEST(DiskRulesTest, ListsFixedAndRemovableVolumesWithPathAndSize) {
  const std::vector<Volume> volumes = {
      {DriveType::kFixed, {"/"}, 100, 40},
      {DriveType::kRemote, {"/net"}, 100, 40},
      {DriveType::kRemovable, {"/media/usb"}, 50, 10},
      {DriveType::kOptical, {"/cdrom"}, 700, 0},
      {DriveType::kRam, {"/ram"}, 10, 10},
      {DriveType::kUnknown, {"/x"}, 10, 10},
      {DriveType::kFixed, {}, 100, 40},
      {DriveType::kFixed, {"/empty"}, 0, 0},
      {DriveType::kFixed, {"/data", "/srv"}, 300, 400},
  };
  // Volumes without a path or with size 0 are left out, and one with two paths is listed once. The
  // last entry keeps 400 available of 300, a pair that WorstDiskUsedPercent copes with.
  const std::vector<Disk> expected = {{100, 40, false}, {50, 10, true}, {300, 400, false}};
  EXPECT_EQ(ListedDisks(volumes), expected);
}

TEST(OsVersionTest, WindowsMajorFromBuildOrRegistry) {
  struct Case {
    std::optional<std::string> build;
    std::optional<std::uint32_t> major;
    std::string expected;
  };
  // From build 22000 on the version is 11, whatever the major number says; below that the major
  // number is used, or 0 if there is none. A build that is not a plain 32-bit number is still
  // shown but does not affect the choice.
  const Case cases[] = {
      {"22000", 10, "11 (22000)"},
      {"22000", std::nullopt, "11 (22000)"},
      {"21999", 10, "10 (21999)"},
      {"19045", 10, "10 (19045)"},
      {"19045", std::nullopt, "0 (19045)"},
      {std::string("22631\0\0", 7), 10, "11 (22631)"},
      {"9600", 6, "6 (9600)"},
      {"abc", 10, "10 (abc)"},
      {"22000a", 10, "10 (22000a)"},
      {"-22000", 10, "10 (-22000)"},
      {"99999999999", 10, "10 (99999999999)"},  // beyond 32 bits: not a build number
      {"", 10, "10 ()"},
      {std::nullopt, 10, "10 ()"},
      {std::nullopt, std::nullopt, "0 ()"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> build;
    if (c.build) build = *c.build;
    EXPECT_EQ(WindowsOsVersion(build, c.major), c.expected) << c.build.value_or("(none)");
  }
  EXPECT_EQ(TrimTrailingNuls(std::string_view("1\0\0", 3)), "1");
  EXPECT_EQ(TrimTrailingNuls(std::string_view("\0", 1)), "");
}

TEST(OsVersionTest, LinuxDistributionAndKernel) {
  EXPECT_EQ(LinuxOsVersion("12", "6.1.0-18-amd64"), "12 (6.1.0-18-amd64)");
  // The brackets appear only when both parts are known.
  EXPECT_EQ(LinuxOsVersion(std::nullopt, "6.1.0"), "6.1.0");
  EXPECT_EQ(LinuxOsVersion("24.04", std::nullopt), "24.04");
  EXPECT_EQ(LinuxOsVersion(std::nullopt, std::nullopt), "");
}

TEST(OsVersionTest, BuildArchitectureNamesThisBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArchitecture(), "aarch64");
#else
  // Compilers that define neither macro, such as MSVC, reach this branch, where only a non-empty
  // name is required.
  EXPECT_FALSE(BuildArchitecture().empty());
#endif
}

}  // namespace
}  // namespace quenlow
