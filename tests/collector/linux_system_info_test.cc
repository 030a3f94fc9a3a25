// The Linux facility on the real machine, checked against what /proc and
// statvfs say directly.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "collector/collector.h"
#include "platform/system_info.h"

namespace quenlow {
namespace {

// Reads lines such as "MemTotal: 16384 kB" into a map, dropping the colon from the key. Values
// stay in KiB, so callers multiply by 1024 to compare with byte figures.
std::map<std::string, std::uint64_t> MeminfoKib() {
  std::ifstream in("/proc/meminfo");
  std::map<std::string, std::uint64_t> values;
  std::string key;
  std::uint64_t value;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Lines that don't hold a name followed by a number are skipped.
    if (fields >> key >> value) values[key.substr(0, key.size() - 1)] = value;
  }
  return values;
}

// Idle and total ticks of the first line of /proc/stat.
std::pair<double, double> ProcStatTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  // The fields are user, nice, system, idle, iowait, irq, softirq and steal. The guest times after
  // them are already part of user and nice and would be counted twice.
  double fields[8] = {};
  for (double& field : fields) in >> field;
  double total = 0;
  for (double field : fields) total += field;
  // Waiting for I/O counts as idle along with idle time proper.
  return {fields[3] + fields[4], total};
}

// Reads either wall time or the process's own CPU time, depending on the clock passed in.
double Seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Spins for the given wall time. On a loaded machine the process may get less CPU than that, so
// tests should compare with measured CPU time, not with this argument.
void BurnCpu(double seconds) {
  const double end = Seconds(CLOCK_MONOTONIC) + seconds;
  // Volatile keeps the compiler from removing a loop whose result nobody uses.
  volatile double sink = 0;
  while (Seconds(CLOCK_MONOTONIC) < end) {
    for (int i = 0; i < 1000; ++i) sink = sink + std::sqrt(static_cast<double>(i));
  }
}

// The tolerance is a fraction of the expected value, so an expected value of zero demands an exact
// match.
void ExpectClose(double actual, double expected, double relative, const char* what) {
  EXPECT_LE(std::fabs(actual - expected), std::fabs(expected) * relative)
      << what << ": " << actual << " vs " << expected;
}

TEST(LinuxSystemInfoTest, MemoryAgreesWithProcMeminfo) {
  auto system = NewSystemInfo();
  const MemoryFigures figures = system->RefreshMemory();
  auto meminfo = MeminfoKib();
  // The total doesn't move between the two reads and must match exactly; available memory does,
  // hence the 5 % below.
  EXPECT_EQ(figures.total_bytes, meminfo.at("MemTotal") * 1024);
  ExpectClose(static_cast<double>(figures.available_bytes),
              static_cast<double>(meminfo.at("MemAvailable") * 1024), 0.05, "available");
}

TEST(LinuxSystemInfoTest, CpuUsageAgreesWithProcStat) {
  auto system = NewSystemInfo();
  EXPECT_EQ(system->RefreshCpuUsage(), 0.0f);  // nothing to compare with yet
  // The second figure waits out its first second; the interval compared
  // here starts after it.
  system->RefreshCpuUsage();
  // The ticks are read right after one refresh and right after the next, so both sides measure
  // nearly the same interval.
  const auto before = ProcStatTicks();
  // Keeping one CPU busy gives the last check a floor: on 4 CPUs it accounts for 25 %, and half of
  // that, 12.5 %, is required.
  BurnCpu(0.3);
  const float usage = system->RefreshCpuUsage();
  const auto after = ProcStatTicks();
  const double total = after.second - before.second;
  ASSERT_GT(total, 0);
  // The busy share of the ticks: 120 in total with 90 of them idle gives 25 %.
  const double expected = 100.0 * (total - (after.first - before.first)) / total;
  EXPECT_GE(usage, 0.0f);
  EXPECT_LE(usage, 100.0f);
  EXPECT_NEAR(usage, expected, 10.0);
  // One of the logical CPUs was kept busy the whole time.
  EXPECT_GE(usage, 100.0 / system->LogicalCpuCount() * 0.5);
}

// A cycle that starts at once after the collector was made (`run --once`,
// the first cycle after a start) still measures CPU over a second; later
// figures cover whatever interval their caller leaves.
TEST(LinuxSystemInfoTest, TheFirstCpuFigureCoversAtLeastASecond) {
  auto system = NewSystemInfo();
  const auto created = std::chrono::steady_clock::now();
  // The first call only sets the baseline and the second waits until a full second is covered. The
  // third must not wait again, which the 500 ms limit checks.
  system->RefreshCpuUsage();
  system->RefreshCpuUsage();
  const auto first_figure = std::chrono::steady_clock::now();
  system->RefreshCpuUsage();
  const auto second_figure = std::chrono::steady_clock::now();
  EXPECT_GE(first_figure - created, std::chrono::seconds(1));
  EXPECT_LT(second_figure - first_figure, std::chrono::milliseconds(500));
}

TEST(LinuxSystemInfoTest, OwnProcessFigures) {
  auto system = NewSystemInfo();
  // Sets the starting point; the next call reports the CPU used since this one.
  system->RefreshOwnProcess();
  const double cpu_start = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wall_start = Seconds(CLOCK_MONOTONIC);
  BurnCpu(0.2);
  const double cpu_end = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wall_end = Seconds(CLOCK_MONOTONIC);
  const auto process = system->RefreshOwnProcess();
  ASSERT_TRUE(process.has_value());
  // Relative to one core and not divided by the number of CPUs: 0.2 s of CPU time in 0.2 s of wall
  // time is 100 %.
  const double expected = 100.0 * (cpu_end - cpu_start) / (wall_end - wall_start);
  EXPECT_NEAR(process->cpu_percent, expected, 10.0);

  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  // The file counts in pages, with the resident ones in second place, so the count is multiplied
  // by the page size below.
  statm >> size_pages >> resident_pages;
  ExpectClose(static_cast<double>(process->resident_bytes),
              static_cast<double>(resident_pages * ::sysconf(_SC_PAGESIZE)), 0.05, "resident");
}

TEST(LinuxSystemInfoTest, VolumesAgreeWithStatvfs) {
  auto system = NewSystemInfo();
  const auto volumes = system->ListVolumes();
  // The list may be empty, for instance in a container without local block devices; the loop then
  // checks nothing.
  for (const Volume& volume : volumes) {
    ASSERT_FALSE(volume.mount_paths.empty());
    EXPECT_TRUE(volume.type == DriveType::kFixed || volume.type == DriveType::kRemovable);
    struct statvfs fs;
    // Has to end the test on failure, because fs would otherwise be read without having been
    // filled.
    ASSERT_EQ(statvfs(volume.mount_paths[0].c_str(), &fs), 0) << volume.mount_paths[0];
    // Block counts are in units of f_frsize, the fragment size, not of f_bsize.
    EXPECT_EQ(volume.total_bytes, fs.f_blocks * fs.f_frsize) << volume.mount_paths[0];
    // Free space of the super-user, which may move a little meanwhile.
    ExpectClose(static_cast<double>(volume.free_bytes),
                static_cast<double>(fs.f_bfree * fs.f_frsize), 0.02, "free");
    EXPECT_LE(volume.free_bytes, volume.total_bytes);
  }
  // The root file system is listed when it lives on a local block device.
  struct stat root;
  ASSERT_EQ(stat("/", &root), 0);
  // The kernel has an entry under this path for each block device, named by its major and minor
  // number. A root on an overlay or network file system has none, and the check is skipped.
  const std::string sys = "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" +
                          std::to_string(minor(root.st_dev));
  if (access(sys.c_str(), F_OK) == 0) {
    bool found = false;
    for (const Volume& volume : volumes) {
      // A volume can be mounted in several places, so the root may be listed under a path other
      // than the first.
      for (const auto& path : volume.mount_paths) found = found || path == "/";
    }
    EXPECT_TRUE(found) << "root on " << sys;
  }
}

TEST(LinuxSystemInfoTest, HostAndVersionFacts) {
  auto system = NewSystemInfo();
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(system->HostName(), std::string(names.nodename));
  const OsFacts facts = system->OsVersionFacts();
  EXPECT_EQ(facts.family, OsFamily::kLinux);
  EXPECT_EQ(facts.kernel_version, std::string(names.release));
  if (access("/etc/os-release", R_OK) == 0) {
    std::ifstream in("/etc/os-release");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Some distributions leave VERSION_ID out, in which case there is no version to compare.
    if (content.find("VERSION_ID=") != std::string::npos) {
      ASSERT_TRUE(facts.distribution_version.has_value());
      // Looks for the version anywhere in the file, because the value may be written there with
      // quotes around it.
      EXPECT_NE(content.find(*facts.distribution_version), std::string::npos);
    }
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(system->LogicalCpuCount(), static_cast<std::uint32_t>(online));
  const auto cores = system->PhysicalCoreCount();
  // The number of cores may be unknown. If it is known, it can't exceed the number of logical
  // CPUs, as a core carries one or more of them.
  if (cores) {
    EXPECT_GE(*cores, 1u);
    EXPECT_LE(*cores, system->LogicalCpuCount());
  }
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  // Both count time since boot but are read one after the other and in different units, so 2
  // seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(system->MillisSinceBoot()) / 1000.0, uptime, 2.0);
}

TEST(LinuxSystemInfoTest, CollectorSampleAgreesWithProc) {
  Collector collector(NewSystemInfo());
  // Construction took the first sample; some work after it makes sure that the agent's own CPU
  // figure comes out above zero.
  BurnCpu(0.05);
  const MetricsSample sample = collector.collect_metrics();
  auto meminfo = MeminfoKib();
  const double total = static_cast<double>(meminfo.at("MemTotal") * 1024);
  EXPECT_EQ(sample.memory_total_bytes, meminfo.at("MemTotal") * 1024);
  // The tolerance is 3 % of total memory, not of the used part, as other processes allocate
  // between the two reads.
  EXPECT_NEAR(static_cast<double>(sample.memory_used_bytes),
              total - static_cast<double>(meminfo.at("MemAvailable") * 1024), total * 0.03);
  EXPECT_GE(sample.cpu_usage_percent, 0.0f);
  EXPECT_LE(sample.cpu_usage_percent, 100.0f);
  EXPECT_GT(sample.agent_cpu_usage_percent, 0.0f);
  EXPECT_LE(sample.agent_cpu_usage_percent, 100.0f);
  EXPECT_GT(sample.agent_rss_bytes, 0u);

  std::uint64_t disk_total = 0;
  // The disks are those of the sample just taken, so the sums must match exactly without listing
  // the volumes again.
  for (const Disk& disk : collector.disks()) disk_total += disk.total_bytes;
  EXPECT_EQ(sample.disk_total_bytes, disk_total);
  // The percentage is present exactly when there is at least one disk.
  EXPECT_EQ(sample.worst_disk_used_percent.has_value(), !collector.disks().empty());

  const nlohmann::json inventory = collector.host_inventory();
  EXPECT_EQ(inventory["os_name"], "Linux");
  // The same ten members as with fixed figures, whatever facts this machine fails to provide.
  EXPECT_EQ(inventory.size(), 10u);
  EXPECT_NO_THROW(inventory.dump());
}

}  // namespace
}  // namespace quenlow
