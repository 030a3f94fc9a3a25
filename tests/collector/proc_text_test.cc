/*
 * Feeds literal excerpts of Linux proc files and os-release to the text parsers and compares what
 * comes back. The parsers take text and not a path, so the cases do not depend on the machine they
 * run on. A figure that is missing or malformed is expected as an empty optional, while the
 * mountinfo parser drops a bad line and keeps the others. CPU load is covered in two steps: one
 * sample yields idle and total counters, and a pair of samples yields a percentage.
 */
#include "platform/posix/proc_text.h"

#include <gtest/gtest.h>

namespace quenlow::linux_text {
namespace {

TEST(ProcTextTest, CpuLineOfProcStat) {
  auto times = ParseProcStatCpu(
      "cpu  17060 5 3587 124456 310 0 52 63 900 7\ncpu0 7177 0 1585 63901 33 0 6 28 0 0\n");
  ASSERT_TRUE(times.has_value());
  // Idle time is the fourth column plus the fifth, iowait. The total sums the first eight columns,
  // 145533 here; the kernel already counts the last two, guest time, within user and nice, so
  // adding them would count that time twice.
  EXPECT_EQ(times->idle, 124456u + 310u);
  EXPECT_EQ(times->total, 17060u + 5 + 3587 + 124456 + 310 + 0 + 52 + 63);  // no guest time
  auto old_kernel = ParseProcStatCpu("cpu 1 2 3 4\n");
  ASSERT_TRUE(old_kernel.has_value());
  EXPECT_EQ(old_kernel->idle, 4u);
  EXPECT_EQ(old_kernel->total, 10u);
  // A single core's line must not pass for the sum over all cores. One bad column, or fewer than
  // four, voids the whole line.
  EXPECT_FALSE(ParseProcStatCpu("cpu0 1 2 3 4\n").has_value());
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 2 x 4\n").has_value());
  EXPECT_FALSE(ParseProcStatCpu("cpu 1 2\n").has_value());
  EXPECT_FALSE(ParseProcStatCpu("").has_value());
}

// Each pair is idle, then total. Idle grows by 50 while the total grows by 100, so the CPU was
// busy for half of the interval.
TEST(ProcTextTest, CpuUsageBetweenSamples) {
  EXPECT_EQ(CpuUsagePercent({100, 200}, {150, 300}), 50.0f);
  EXPECT_EQ(CpuUsagePercent({100, 200}, {100, 300}), 100.0f);
  EXPECT_EQ(CpuUsagePercent({100, 200}, {200, 300}), 0.0f);
  EXPECT_EQ(CpuUsagePercent({100, 200}, {100, 200}), 0.0f);   // no time passed
  // Unclamped, idle falling by 10 would give 110 percent, and idle growing by 400 in a total of
  // 100 would give minus 300.
  EXPECT_EQ(CpuUsagePercent({100, 200}, {90, 300}), 100.0f);  // iowait stepped back
  EXPECT_EQ(CpuUsagePercent({100, 200}, {500, 300}), 0.0f);
}

TEST(ProcTextTest, Meminfo) {
  auto figures = ParseMeminfo(
      "MemTotal:       24665764 kB\nMemFree:         1000 kB\nMemAvailable:   20000000 kB\n");
  EXPECT_EQ(figures.total_bytes, 24665764ull * 1024);
  EXPECT_EQ(figures.available_bytes, 20000000ull * 1024);
  auto old_kernel = ParseMeminfo("MemTotal: 10 kB\nMemFree: 5 kB\n");
  EXPECT_EQ(old_kernel.total_bytes, 10240u);
  // MemFree is present but does not stand in for the missing MemAvailable.
  EXPECT_FALSE(old_kernel.available_bytes.has_value());
  EXPECT_FALSE(ParseMeminfo("MemTotal: lots\n").total_bytes.has_value());
}

TEST(ProcTextTest, StatmResidentPages) {
  EXPECT_EQ(ParseStatmResidentPages("2000 512 300 10 0 400 0\n"), 512u);
  EXPECT_FALSE(ParseStatmResidentPages("2000\n").has_value());
}

TEST(ProcTextTest, Mountinfo) {
  // The number of optional fields before the lone dash varies, none on the first line and two on
  // the second, so type and source are located from the dash. Octal escapes are decoded: \040 is a
  // blank and \134 a backslash.
  const auto mounts = ParseMountinfo(
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard\n"
      "40 28 8:17 /data /mnt/my\\040disk rw - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "41 28 0:45 / /home rw - btrfs /dev/mapper/x\\134y rw,subvol=/home\n");
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].fs_type, "proc");
  EXPECT_EQ(mounts[0].major, 0u);
  EXPECT_EQ(mounts[1].major, 254u);
  EXPECT_EQ(mounts[1].minor, 0u);
  EXPECT_EQ(mounts[1].mount_point, "/");
  EXPECT_EQ(mounts[1].fs_type, "ext4");
  EXPECT_EQ(mounts[1].source, "/dev/vda");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[2].minor, 17u);
  EXPECT_EQ(mounts[3].source, "/dev/mapper/x\\y");
}

TEST(ProcTextTest, OsReleaseVersionId) {
  EXPECT_EQ(ParseOsReleaseVersionId("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"),
            "12");
  EXPECT_EQ(ParseOsReleaseVersionId("VERSION_ID=24.04\n"), "24.04");
  EXPECT_EQ(ParseOsReleaseVersionId("VERSION_ID='3.19.1'\n"), "3.19.1");
  EXPECT_EQ(ParseOsReleaseVersionId("VERSION_ID=\"a\\\"b\"\n"), "a\"b");
  EXPECT_FALSE(ParseOsReleaseVersionId("NAME=Arch\nBUILD_ID=rolling\n").has_value());
  // An empty value counts as no version at all.
  EXPECT_FALSE(ParseOsReleaseVersionId("VERSION_ID=\"\"\n").has_value());
}

TEST(ProcTextTest, Decimal) {
  EXPECT_EQ(ParseDecimal("1\n"), 1u);
  EXPECT_EQ(ParseDecimal(" 0 "), 0u);
  EXPECT_FALSE(ParseDecimal("-1\n").has_value());
  EXPECT_FALSE(ParseDecimal("").has_value());
}

TEST(ProcTextTest, StateAndParentOfAProcess) {
  auto plain = ParseProcStatLink("4242 (osqueryi) S 17 4242 4242 0 -1 4194560 ...\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->parent, 17u);
  // A command name may hold blanks and parentheses of its own.
  auto odd = ParseProcStatLink("7 (a) Z 9 (b)) Z 3 7 7 0\n");
  ASSERT_TRUE(odd.has_value());
  // Both readings give Z, so only the parent tells them apart: stopping at the first closing
  // parenthesis would yield 9, stopping at the last yields 3.
  EXPECT_EQ(odd->state, 'Z');
  EXPECT_EQ(odd->parent, 3u);
  for (const char* bad : {"", "12 (x", "12 (x) S", "12 (x) SS 1", "12 (x) S -1"}) {
    EXPECT_FALSE(ParseProcStatLink(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quenlow::linux_text
