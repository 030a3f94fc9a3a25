// The POSIX child-process facility, exercised with real programs.

#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/env.h"
#include "support/child_processes.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::ProcessEndsWithin;
using testing::ReadAll;
using testing::ReadLine;
using testing::TempDir;

std::unique_ptr<ChildProcess> MustStart(const std::string& path, std::vector<std::string> arguments,
                                        std::vector<std::string> removed = {}) {
  auto child = DefaultProcessLauncher().Start(
      path, ChildCommand{std::move(arguments), ChildEnvironment{std::move(removed)}});
  EXPECT_TRUE(child.has_value()) << child.error();
  return child.has_value() ? std::move(child).value() : nullptr;
}

// Standard output of a child that must exit with 0.
std::string OutputOf(const std::string& path, std::vector<std::string> arguments,
                     std::vector<std::string> removed = {}) {
  auto child = MustStart(path, std::move(arguments), std::move(removed));
  if (child == nullptr) return "";
  auto output = child->TakeOutput();
  std::string text = ReadAll(*output);
  auto exit = child->Wait();
  EXPECT_TRUE(exit.has_value() && exit->succeeded());
  return text;
}

TEST(ChildProcessTest, ArgumentsReachTheProgramVerbatim) {
  EXPECT_EQ(OutputOf("/usr/bin/printf", {"%s|", "a b", "$HOME", ";echo x", "", "'\"*"}),
            "a b|$HOME|;echo x||'\"*|");
}

TEST(ChildProcessTest, EnvironmentIsInheritedMinusTheNamedVariables) {
  ::setenv("QUENLOW_CHILD_KEEP", "kept", 1);
  ::setenv("QUENLOW_CHILD_DROP", "dropped", 1);
  ::setenv("QUENLOW_CHILD_DROP_LONGER", "kept too", 1);

  std::string all = OutputOf("/usr/bin/env", {});
  EXPECT_NE(all.find("\nQUENLOW_CHILD_KEEP=kept\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\nQUENLOW_CHILD_DROP=dropped\n"), std::string::npos) << all;

  std::string filtered = OutputOf("/usr/bin/env", {}, {"QUENLOW_CHILD_DROP", "NOT_SET_ANYWHERE"});
  EXPECT_NE(filtered.find("\nQUENLOW_CHILD_KEEP=kept\n"), std::string::npos) << filtered;
  EXPECT_EQ(filtered.find("QUENLOW_CHILD_DROP="), std::string::npos) << filtered;
  // Only exact names are removed.
  EXPECT_NE(filtered.find("\nQUENLOW_CHILD_DROP_LONGER=kept too\n"), std::string::npos);

  ::unsetenv("QUENLOW_CHILD_KEEP");
  ::unsetenv("QUENLOW_CHILD_DROP");
  ::unsetenv("QUENLOW_CHILD_DROP_LONGER");
}

TEST(ChildProcessTest, InputAndErrorGoToTheNullDeviceAndOutputToAPipe) {
  std::string targets =
      OutputOf("/usr/bin/readlink", {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"});
  EXPECT_EQ(targets.substr(0, 10), "/dev/null\n");
  EXPECT_EQ(targets.substr(10, 6), "pipe:[");
  EXPECT_EQ(targets.substr(targets.size() - 10), "/dev/null\n");
  // Nothing is read from the agent's own input, and errors are discarded.
  EXPECT_EQ(OutputOf("/bin/sh", {"-c", "cat; echo to-stderr >&2; echo done"}), "done\n");
}

TEST(ChildProcessTest, NoOtherDescriptorIsInherited) {
  TempDir dir;
  std::string marker = dir.WriteFile("inherited-marker", "x");
  // Descriptors opened without close-on-exec, low and high.
  int low = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(low, 0);
  ASSERT_EQ(::dup2(low, 77), 77);

  std::string listing = OutputOf("/bin/ls", {"-l", "/proc/self/fd/"});
  EXPECT_NE(listing.find("/dev/null"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("inherited-marker"), std::string::npos) << listing;

  ::close(low);
  ::close(77);
}

TEST(ChildProcessTest, SignalDispositionsAndMaskStartAtTheirDefaults) {
  PrepareProcess();  // the agent ignores SIGPIPE and SIGXFSZ
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

  std::string status = OutputOf("/usr/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  auto child = MustStart("/bin/sh", {"-c", "exit 3"});
  ASSERT_NE(child, nullptr);
  std::optional<ChildExit> exit;
  while (!exit.has_value()) {
    auto polled = child->PollExit();
    ASSERT_TRUE(polled.has_value()) << polled.error();
    exit = *polled;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(exit->code, 3);
  // Polling does not reap: the answer stays, and Wait gives the same.
  auto again = child->PollExit();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->code, 3);
  auto waited = child->Wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->code, 3);
  EXPECT_EQ(child->Wait()->code, 3);
  EXPECT_TRUE(child->Kill().has_value());  // already ended: no error
}

TEST(ChildProcessTest, KillEndsTheChildAndWhatItStarted) {
  auto child = MustStart("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  pid_t grandchild = std::stoi(ReadLine(*output));
  auto polled = child->PollExit();
  ASSERT_TRUE(polled.has_value());
  EXPECT_FALSE(polled->has_value());

  ASSERT_TRUE(child->Kill().has_value());
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, -SIGKILL);
  EXPECT_TRUE(ProcessEndsWithin(grandchild, std::chrono::seconds(10)));
  EXPECT_EQ(ReadAll(*output), "");
}

// Children that try to get away from the group Kill signals: the engine
// itself joining the test's own group (same session), and a grandchild
// moving to a group of its own.
TEST(ChildProcessTest, KillEndsProcessesThatLeftTheChildsGroup) {
  const std::string join_parent_group =
      "import os, time; os.setpgid(0, os.getpgid(os.getppid())); "
      "print(os.getpid(), flush=True); time.sleep(60)";
  const std::string own_group =
      "import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); time.sleep(60)";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    bool joins_our_group;  // else it leads a group of its own
  };
  const Case cases[] = {
      {"child joins another group", "/usr/bin/python3", {"-c", join_parent_group}, true},
      {"grandchild leaves the group",
       "/bin/sh",
       {"-c", "/usr/bin/python3 -c '" + own_group + "' & wait"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = MustStart(c.program, c.arguments);
    ASSERT_NE(child, nullptr);
    auto output = child->TakeOutput();
    pid_t escaped = std::stoi(ReadLine(*output));
    ASSERT_EQ(::getpgid(escaped), c.joins_our_group ? ::getpgid(0) : escaped);

    ASSERT_TRUE(child->Kill().has_value());
    const bool ended = ProcessEndsWithin(escaped, std::chrono::seconds(5));
    EXPECT_TRUE(ended);
    if (!ended) ::kill(escaped, SIGKILL);  // so that the test ends either way
    auto exit = child->Wait();
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->code, -SIGKILL);
  }
}

// A grandchild that left the group and outlived its parent is orphaned; in
// a process that adopts orphans (as the agent does) it is still ended. Run
// in a forked process so that this test binary keeps its own children.
TEST(ChildProcessTest, AnOrphanedDescendantIsEndedWhenItsParentIsReaped) {
  EXPECT_EXIT(
      {
        if (!AdoptOrphanedDescendants().has_value()) std::_Exit(2);
        auto child = DefaultProcessLauncher().Start(
            "/usr/bin/python3", ChildCommand{{"-c",
                                              "import os, time\n"
                                              "pid = os.fork()\n"
                                              "if pid == 0:\n"
                                              "    os.setsid(); time.sleep(60)\n"
                                              "print(pid, flush=True)\n"},
                                             {}});
        if (!child.has_value()) std::_Exit(3);
        auto output = (*child)->TakeOutput();
        pid_t orphan = std::stoi(ReadLine(*output));
        auto exit = (*child)->Wait();
        if (!exit.has_value() || !exit->succeeded()) std::_Exit(4);
        errno = 0;
        const bool gone = ::kill(orphan, 0) != 0 && errno == ESRCH;
        if (!gone) ::kill(orphan, SIGKILL);
        std::_Exit(gone ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcessTest, DroppingARunningChildKillsAndReapsIt) {
  auto child = MustStart("/bin/sh", {"-c", "echo $$; exec sleep 30"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  pid_t pid = std::stoi(ReadLine(*output));
  child.reset();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, CancelWakesAReadBlockedInAnotherThread) {
  // A descendant that holds the output open would block a reader forever.
  auto child = MustStart("/bin/sleep", {"30"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(child->TakeOutput(), nullptr);  // only once

  Result<std::size_t> read = std::size_t{0};
  std::thread reader([&] {
    std::uint8_t buffer[16];
    read = output->Read(buffer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  output->Cancel();
  reader.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kChildOutputCancelledMessage);
  std::uint8_t buffer[16];
  EXPECT_FALSE(output->Read(buffer).has_value());  // stays cancelled

  ASSERT_TRUE(child->Kill().has_value());
  EXPECT_EQ(child->Wait()->code, -SIGKILL);
}

TEST(ChildProcessTest, LargeOutputArrivesWhole) {
  EXPECT_EQ(OutputOf("/usr/bin/head", {"-c", "1000000", "/dev/zero"}).size(), 1000000u);
}

TEST(ChildProcessTest, StartFailuresAreErrors) {
  TempDir dir;
  auto& launcher = DefaultProcessLauncher();
  auto missing = launcher.Start(dir.Join("missing"), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  std::string plain = dir.WriteFile("plain", "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  auto not_executable = launcher.Start(plain, {});
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_NE(not_executable.error().find("(os error 13)"), std::string::npos);

  auto relative = launcher.Start("bin/sh", {});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "the program path is not absolute");
}

std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.WriteFile(name, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Reads an opened program to its end, as the checker does before a start.
std::size_t ReadToEnd(ProgramFile& program) {
  std::size_t total = 0;
  std::uint8_t block[4096];
  for (;;) {
    auto n = program.Read(block);
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n.has_value() || *n == 0) return total;
    total += *n;
  }
}

std::string OutputOfOpened(ProgramFile& program, std::vector<std::string> arguments) {
  ReadToEnd(program);
  auto child =
      DefaultProcessLauncher().StartOpened(program, ChildCommand{std::move(arguments), {}});
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child.has_value()) return "";
  auto output = (*child)->TakeOutput();
  std::string text = ReadAll(*output);
  EXPECT_TRUE((*child)->Wait()->succeeded());
  return text;
}

TEST(ChildProcessTest, AnOpenedScriptRunsAsCheckedEvenAfterARename) {
  TempDir dir;
  std::string path = WriteScript(dir, "engine", "#!/bin/sh\necho original \"$@\"\n");
  std::string other = WriteScript(dir, "other", "#!/bin/sh\necho substitute\n");
  auto program = DefaultProcessLauncher().OpenProgram(path);
  ASSERT_TRUE(program.has_value()) << program.error();

  std::filesystem::rename(other, path);
  EXPECT_EQ(OutputOfOpened(**program, {"a b"}), "original a b\n");
  // The path itself now names the substitute.
  EXPECT_EQ(OutputOf(path, {}), "substitute\n");
}

// The race of a writer that changes the approved file in place after it
// was checked, played out in order: what runs is what was read.
TEST(ChildProcessTest, AnOpenedProgramRunsAsReadEvenAfterAnInPlaceRewrite) {
  TempDir dir;
  std::string path = WriteScript(dir, "engine", "#!/bin/sh\necho approved\n");
  auto program = DefaultProcessLauncher().OpenProgram(path);
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_EQ(ReadToEnd(**program), 24u);
  {
    std::FILE* file = std::fopen(path.c_str(), "r+");  // same inode, same length
    ASSERT_NE(file, nullptr);
    std::fputs("#!/bin/sh\necho replaced\n", file);
    std::fclose(file);
  }
  auto child = DefaultProcessLauncher().StartOpened(**program, {});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto output = (*child)->TakeOutput();
  EXPECT_EQ(ReadAll(*output), "approved\n");
  EXPECT_TRUE((*child)->Wait()->succeeded());
  EXPECT_EQ(OutputOf(path, {}), "replaced\n");
}

TEST(ChildProcessTest, AProgramNotReadToItsEndIsNotStarted) {
  TempDir dir;
  std::string path = WriteScript(dir, "engine", "#!/bin/sh\necho approved\n");
  auto program = DefaultProcessLauncher().OpenProgram(path);
  ASSERT_TRUE(program.has_value()) << program.error();
  std::uint8_t head[4];
  ASSERT_EQ(*(*program)->Read(head), 4u);
  auto child = DefaultProcessLauncher().StartOpened(**program, {});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "the program file was not read to its end");
}

// Only root and the agent's own user may be able to change the program or
// a folder on its path; a sticky folder such as /tmp is fine.
TEST(ChildProcessTest, AProgramOthersCanChangeIsRefusedWithItsPath) {
  TempDir dir;
  auto& launcher = DefaultProcessLauncher();
  std::string folder = dir.Join("engines");
  std::filesystem::create_directory(folder);
  std::string path = WriteScript(dir, "engines/engine", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string changed;
    mode_t mode;
    std::string refused;  // the path named, or "" when accepted
  };
  const Case cases[] = {
      {"owner only", path, 0755, ""},
      {"group-writable file", path, 0775, path},
      {"world-writable file", path, 0777, path},
      {"world-writable folder", folder, 0777, folder},
      {"sticky world-writable folder", folder, 01777, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
    auto opened = launcher.OpenProgram(path);
    if (c.refused.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_TRUE(opened.error().starts_with(std::string(kUnsafeProgramPrefix) + c.refused + " "))
          << opened.error();
    }
    ::chmod(path.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
  }
  // Through a link the rule applies to the file it resolves to.
  std::filesystem::create_symlink(path, dir.Join("link"));
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  auto linked = launcher.OpenProgram(dir.Join("link"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("can be written by users other than its owner (mode 0777)"),
            std::string::npos)
      << linked.error();

  if (::geteuid() == 0) {  // another owner can only be set up by root
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = launcher.OpenProgram(path);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), std::string(kUnsafeProgramPrefix) + path +
                                   " is owned by user 65534, not by root or the agent's user");
  }
}

TEST(ChildProcessTest, AnOpenedBinaryRunsWithoutItsDescriptor) {
  auto program = DefaultProcessLauncher().OpenProgram("/bin/ls");
  ASSERT_TRUE(program.has_value()) << program.error();
  // fd 3 of ls is the directory it lists; the program file itself is not
  // inherited by a binary.
  std::string listing = OutputOfOpened(**program, {"-l", "/proc/self/fd/"});
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/bin/ls"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/usr/bin/ls"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("memfd:"), std::string::npos) << listing;
}

TEST(ChildProcessTest, OpenProgramAcceptsOnlyRegularFiles) {
  TempDir dir;
  auto& launcher = DefaultProcessLauncher();
  std::string file = WriteScript(dir, "engine", "#!/bin/sh\n");
  std::filesystem::create_directory(dir.Join("folder"));
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir.Join("link"));
  std::filesystem::create_symlink(dir.Join("nowhere"), dir.Join("dangling"));

  EXPECT_TRUE(launcher.IsRegularFile(file));
  EXPECT_TRUE(launcher.IsRegularFile(dir.Join("link")));
  for (const char* name : {"folder", "fifo", "dangling", "missing"}) {
    EXPECT_FALSE(launcher.IsRegularFile(dir.Join(name))) << name;
  }

  auto opened = launcher.OpenProgram(dir.Join("link"));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->path(), dir.Join("link"));
  EXPECT_EQ(*(*opened)->Size(), 10u);
  EXPECT_FALSE(launcher.OpenProgram(dir.Join("folder")).has_value());
  // A FIFO is refused without blocking on the open.
  EXPECT_FALSE(launcher.OpenProgram(dir.Join("fifo")).has_value());
  EXPECT_FALSE(launcher.OpenProgram(dir.Join("dangling")).has_value());
}

TEST(ChildProcessTest, AbsolutePathsStartWithASlash) {
  EXPECT_TRUE(IsAbsolutePath("/usr/bin/osqueryi"));
  EXPECT_TRUE(IsAbsolutePath("/"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_FALSE(IsAbsolutePath("osqueryi"));
  EXPECT_FALSE(IsAbsolutePath("./osqueryi"));
  EXPECT_FALSE(IsAbsolutePath("C:\\osquery\\osqueryi.exe"));
}

}  // namespace
}  // namespace quenlow
