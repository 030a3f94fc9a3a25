// The Windows child-process facility, exercised with a small helper program
// (windows_child_helper) that reports what it received.

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/windows/child_command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/wide_text.h"
#include "support/child_processes.h"
#include "support/host_process.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::ProcessEndsWithin;
using testing::ReadAll;
using testing::ReadLine;
using testing::TempDir;
using windows::Handle;

const std::string kHelper = QUENLOW_CHILD_HELPER;
const std::string kDyingLauncher = QUENLOW_DYING_LAUNCHER;

std::unique_ptr<ChildProcess> MustStart(const std::string& path, std::vector<std::string> arguments,
                                        std::vector<std::string> removed = {}) {
  auto child = DefaultProcessLauncher().Start(
      path, ChildCommand{std::move(arguments), ChildEnvironment{std::move(removed)}});
  EXPECT_TRUE(child.has_value()) << child.error();
  return child.has_value() ? std::move(child).value() : nullptr;
}

// Standard output of a helper run that must exit with 0.
std::string OutputOf(std::vector<std::string> arguments, std::vector<std::string> removed = {}) {
  auto child = MustStart(kHelper, std::move(arguments), std::move(removed));
  if (child == nullptr) return "";
  auto output = child->TakeOutput();
  std::string text = ReadAll(*output);
  auto exit = child->Wait();
  EXPECT_TRUE(exit.has_value() && exit->succeeded());
  return text;
}

// The helper's "args" report for `arguments`.
std::string ArgsReport(const std::vector<std::string>& arguments) {
  std::string report;
  for (const auto& argument : arguments) report += std::to_string(argument.size()) + ":" + argument;
  return report;
}

TEST(WindowsCommandLineTest, QuotesByTheRuntimeRules) {
  const struct {
    std::wstring argument;
    std::wstring quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"back\\slash", L"back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::QuoteArgument(c.argument), c.quoted);
}

TEST(WindowsCommandLineTest, RefusesWhatCannotArriveWhole) {
  EXPECT_FALSE(
      windows::BuildCommandLine("C:\\a.exe", {std::string("nul\0inside", 10)}).has_value());
  EXPECT_FALSE(windows::BuildCommandLine("C:\\a.exe", {"\xff\xfe"}).has_value());
  EXPECT_FALSE(windows::BuildCommandLine("C:\\a\"b.exe", {}).has_value());
  EXPECT_FALSE(windows::BuildCommandLine("C:\\a.exe", {std::string(40000, 'x')}).has_value());
  auto line = windows::BuildCommandLine("C:\\my dir\\a.exe", {"x y"});
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(*line, L"\"C:\\my dir\\a.exe\" \"x y\"");
}

TEST(WindowsEnvironmentBlockTest, RemovesNamesIgnoringCaseAndSorts) {
  auto block = windows::BuildEnvironmentBlock(
      {L"zeta=1", L"=C:=C:\\dir", L"Path=C:\\x", L"psmodulepath=evil", L"Alpha=a=b"},
      {"PSModulePath"});
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(*block, std::wstring(L"=C:=C:\\dir\0Alpha=a=b\0Path=C:\\x\0zeta=1\0\0", 39));
  auto empty = windows::BuildEnvironmentBlock({L"A=1"}, {"a"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::wstring(L"\0\0", 2));
}

TEST(WindowsChildProcessTest, ArgumentsArriveVerbatim) {
  const std::string script(819, 'x');
  std::string sql = R"(SELECT "name", 'a\b' FROM t WHERE p = "C:\dir\" AND q = '\\\"';)";
  const std::vector<std::string> arguments = {"plain",
                                              "",
                                              "two words",
                                              "tab\tand\nnewline",
                                              "\"quoted\"",
                                              "trailing\\",
                                              "trailing space\\",
                                              "\\\\server\\share\\",
                                              "a\\\\\"b",
                                              sql,
                                              "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                              script,
                                              ""};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(OutputOf(command), ArgsReport(arguments));
}

TEST(WindowsChildProcessTest, EnvironmentMinusNamesIgnoringCase) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUENLOW_GONE", L"1"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"quenlow_also_gone", L"2"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"QUENLOW_KEPT", L"k\xe9pt"));
  const std::string text = OutputOf({"env", "QUENLOW_GONE", "QUENLOW_ALSO_GONE", "QUENLOW_KEPT"},
                                    {"quenlow_gone", "QUENLOW_Also_Gone"});
  ::SetEnvironmentVariableW(L"QUENLOW_GONE", nullptr);
  ::SetEnvironmentVariableW(L"quenlow_also_gone", nullptr);
  ::SetEnvironmentVariableW(L"QUENLOW_KEPT", nullptr);
  EXPECT_EQ(text, "QUENLOW_GONE unset\nQUENLOW_ALSO_GONE unset\nQUENLOW_KEPT=k\xc3\xa9pt\n");
}

TEST(WindowsChildProcessTest, StandardInputAndErrorAreTheNullDevice) {
  EXPECT_EQ(OutputOf({"stdio"}), "stdin char eof stderr char ok");
}

TEST(WindowsChildProcessTest, OnlyTheIntendedHandlesAreInherited) {
  // An inheritable handle of the agent's that is in no handle list: a file
  // whose name the child would see if it had inherited it.
  TempDir dir;
  const std::string path = dir.WriteFile("inherit-probe.txt", "x");
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle file(::CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(file.get()));
  const std::string text = OutputOf({"handle", value});
  EXPECT_EQ(text.find("inherit-probe"), std::string::npos) << value << ": " << text;
}

TEST(WindowsChildProcessTest, ExitCodes) {
  for (const int code : {0, 1, 3, 255, 4242}) {
    auto child = MustStart(kHelper, {"exit", std::to_string(code)});
    ASSERT_NE(child, nullptr);
    auto exit = child->Wait();
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->code, code);
    auto again = child->Wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, code);
  }
}

TEST(WindowsChildProcessTest, PollExitThenKill) {
  auto child = MustStart(kHelper, {"sleep"});
  ASSERT_NE(child, nullptr);
  auto running = child->PollExit();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->Kill().has_value());
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->succeeded());
  auto polled = child->PollExit();
  ASSERT_TRUE(polled.has_value() && polled->has_value());
  EXPECT_EQ((*polled)->code, exit->code);
  EXPECT_TRUE(child->Kill().has_value());  // after it ended: no error
}

TEST(WindowsChildProcessTest, KillEndsGrandchildren) {
  auto child = MustStart(kHelper, {"grandchild"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  const DWORD grandchild = static_cast<DWORD>(std::stoul(ReadLine(*output)));
  ASSERT_TRUE(child->Kill().has_value());
  ASSERT_TRUE(child->Wait().has_value());
  EXPECT_TRUE(ProcessEndsWithin(grandchild, std::chrono::seconds(5)));
}

TEST(WindowsChildProcessTest, DroppingARunningChildEndsItAndItsChildren) {
  auto child = MustStart(kHelper, {"grandchild"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  const DWORD grandchild = static_cast<DWORD>(std::stoul(ReadLine(*output)));
  child.reset();
  EXPECT_TRUE(ProcessEndsWithin(grandchild, std::chrono::seconds(5)));
}

// A program started with CreateProcessW alone, as the service manager
// starts the agent: in no job of the test's, so that nothing but its own
// doing ends its children. Returns its process handle and the read end of
// its standard output.
std::pair<Handle, Handle> StartOutsideAnyJob(const std::string& program,
                                             const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return {};
  Handle reader(read_end);
  Handle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto wide_program = windows::WideFromUtf8(program);
  auto line = windows::BuildCommandLine(program, arguments);
  if (!wide_program.has_value() || !line.has_value()) return {};
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(wide_program->c_str(), line->data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return {};
  }
  ::CloseHandle(info.hThread);
  return {Handle(info.hProcess), std::move(reader)};
}

std::string ReadLineFrom(HANDLE pipe) {
  std::string line;
  char byte = 0;
  DWORD read = 0;
  while (::ReadFile(pipe, &byte, 1, &read, nullptr) && read == 1 && byte != '\n') line += byte;
  return line;
}

// Whether the system still lists process `pid` as the helper (a number
// freed may soon name another process).
bool HelperListed(DWORD pid) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  bool listed = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !listed;
       more = ::Process32NextW(snapshot, &entry)) {
    listed =
        entry.th32ProcessID == pid && _wcsicmp(entry.szExeFile, L"windows_child_helper.exe") == 0;
  }
  ::CloseHandle(snapshot);
  return listed;
}

// Whether a program started under Wine still runs on the build machine
// with `marker` in its command line. A process whose start never completed
// is in no Windows process list there, but its Linux process may remain.
// Wine rewrites a started program's Linux command line to its Windows one,
// which begins with a drive letter; a Linux process that still shows Wine's
// loader never ran an instruction of the program. Wine leaves such a one
// behind, blocked for ever, when a job ends the process before its Linux
// side has reached the Wine server: a race of Wine's own, which Windows,
// ending processes in the kernel, does not have. It is not counted here
// (the caller removes it).
bool HostProgramRuns(const std::string& marker) {
  if (!testing::HostProgramsAvailable()) return false;
  return testing::RunHostProgram("/usr/bin/pgrep", {"-f", "^[A-Za-z]:.*" + marker},
                                 std::chrono::seconds(10)) == 0;
}

// Waits until neither the system nor the build machine has the process.
bool ProcessGoneWithin(DWORD pid, const std::string& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (HelperListed(pid) || HostProgramRuns(marker)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The agent may be killed at any instruction, also between creating a
// child and anything it does with it afterwards: the child must never
// outlive it. The launcher ends itself as soon as its child exists.
TEST(WindowsChildProcessTest, AChildStartedAsTheAgentDiesEndsWithIt) {
  for (int round = 0; round < 5; ++round) {
    // Names this round's child on the build machine's side too.
    const std::string marker =
        "orphan-check-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(round);
    auto [launcher, output] = StartOutsideAnyJob(kDyingLauncher, {kHelper, "sleep", marker});
    ASSERT_TRUE(launcher.valid());
    const std::string line = ReadLineFrom(output.get());
    ASSERT_FALSE(line.empty()) << "the launcher saw no child";
    const DWORD child = static_cast<DWORD>(std::stoul(line));
    ASSERT_EQ(::WaitForSingleObject(launcher.get(), 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(launcher.get(), &code);
    EXPECT_EQ(code, 9u) << "the launcher did not end in the middle of the start";
    if (!ProcessGoneWithin(child, marker, std::chrono::seconds(5))) {
      ADD_FAILURE() << "round " << round << ": the child outlived the launcher ("
                    << (HelperListed(child) ? "listed by the system" : "not listed by the system")
                    << (HostProgramRuns(marker) ? ", running on the build machine)" : ")");
      if (HANDLE left = ::OpenProcess(PROCESS_TERMINATE, FALSE, child); left != nullptr) {
        ::TerminateProcess(left, 1);
        ::CloseHandle(left);
      }
    }
    // Whatever Wine left of the start (see HostProgramRuns).
    if (testing::HostProgramsAvailable()) {
      (void)testing::RunHostProgram("/usr/bin/pkill", {"-KILL", "-f", marker},
                                    std::chrono::seconds(10));
    }
  }
}

TEST(WindowsChildProcessTest, CancelWakesABlockedRead) {
  auto child = MustStart(kHelper, {"sleep"});
  ASSERT_NE(child, nullptr);
  auto output = child->TakeOutput();
  Result<std::size_t> result = std::size_t{0};
  std::thread reader([&] {
    std::uint8_t buffer[16];
    result = output->Read(buffer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  output->Cancel();
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kChildOutputCancelledMessage);
  std::uint8_t buffer[16];
  auto later = output->Read(buffer);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), kChildOutputCancelledMessage);
}

TEST(WindowsChildProcessTest, LargeOutputArrivesWhole) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  const std::string text = OutputOf({"bytes", std::to_string(kSize)});
  ASSERT_EQ(text.size(), kSize);
  for (std::size_t i = 0; i < kSize; i += 4099) {
    ASSERT_EQ(text[i], static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_EQ(text.back(), static_cast<char>('a' + (kSize - 1) % 26));
}

TEST(WindowsChildProcessTest, StartFailuresAreErrors) {
  TempDir dir;
  const std::string text_file = dir.WriteFile("not-a-program.exe", "hello");
  for (const std::string& path :
       {dir.Join("missing.exe"), std::string("relative\\helper.exe"), text_file, dir.Join("")}) {
    auto child = DefaultProcessLauncher().Start(path, ChildCommand{{"args"}, {}});
    EXPECT_FALSE(child.has_value()) << path;
  }
  auto nul =
      DefaultProcessLauncher().Start(kHelper, ChildCommand{{"args", std::string("a\0b", 3)}, {}});
  EXPECT_FALSE(nul.has_value());
}

class WindowsProgramFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_ = dir_.Join("engine.exe");
    std::filesystem::copy_file(std::filesystem::u8path(kHelper), std::filesystem::u8path(copy_));
  }
  TempDir dir_;
  std::string copy_;
};

TEST_F(WindowsProgramFileTest, NobodyCanWriteRenameOrDeleteWhileOpen) {
  auto program = DefaultProcessLauncher().OpenProgram(copy_);
  ASSERT_TRUE(program.has_value()) << program.error();
  const std::wstring wide = std::filesystem::u8path(copy_).wstring();
  const std::wstring moved = std::filesystem::u8path(dir_.Join("moved.exe")).wstring();
  windows::Handle writer(::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer.valid());
  EXPECT_FALSE(::DeleteFileW(wide.c_str()));
  EXPECT_FALSE(::MoveFileExW(wide.c_str(), moved.c_str(), 0));
  // Readers are welcome.
  windows::Handle shared_reader(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(shared_reader.valid());
  shared_reader.reset();

  auto size = (*program)->Size();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::filesystem::file_size(std::filesystem::u8path(copy_)));
  std::uint8_t head[2];
  auto n = (*program)->Read(head);
  ASSERT_TRUE(n.has_value() && *n == 2);
  EXPECT_EQ(head[0], 'M');
  EXPECT_EQ(head[1], 'Z');

  // The open program starts, and stays protected while it runs.
  auto child = DefaultProcessLauncher().StartOpened(**program, ChildCommand{{"args", "a b"}, {}});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto output = (*child)->TakeOutput();
  EXPECT_EQ(ReadAll(*output), ArgsReport({"a b"}));
  EXPECT_FALSE(::DeleteFileW(wide.c_str()));
  ASSERT_TRUE((*child)->Wait().has_value());
  child->reset();
  program->reset();
  EXPECT_TRUE(::DeleteFileW(wide.c_str()));
}

// Sets a protected DACL from SDDL on the file. Under Wine it becomes the
// file's Unix mode: an Everyone entry that may write makes it o+w, which
// reads back as Everyone with every right but WRITE_DAC and WRITE_OWNER;
// other principals do not survive.
void SetDacl(const std::string& path, const wchar_t* sddl) {
  Handle file(::CreateFileW(
      std::filesystem::u8path(path).wstring().c_str(), READ_CONTROL | WRITE_DAC,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  auto applied = windows::ApplyProtectedDacl(file.get(), sddl);
  ASSERT_TRUE(applied.has_value()) << applied.error();
}

TEST_F(WindowsProgramFileTest, OnlyTheSystemAdministratorsAndTheAgentsUserMayChangeIt) {
  // Every DACL keeps full access for the owner (the test's user), so that
  // the test can still remove the file.
  const struct {
    const wchar_t* sddl;
    const char* changer;  // SID; nullptr: accepted
    bool shown_by_wine;   // Wine reads back only what the Unix mode holds
  } cases[] = {
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;0x1200a9;;;WD)", nullptr, true},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;;FA;;;OW)(A;;0x1200a9;;;BU)",
       nullptr, true},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FA;;;WD)", "S-1-1-0", true},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;0x1200a9;;;WD)(A;;FW;;;BU)", "S-1-5-32-545", false},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;0x1200a9;;;WD)(A;;SD;;;AU)", "S-1-5-11", false},
  };
  for (const auto& c : cases) {
    if (!c.shown_by_wine && testing::RunningUnderWine()) continue;
    SetDacl(copy_, c.sddl);
    auto program = DefaultProcessLauncher().OpenProgram(copy_);
    if (c.changer == nullptr) {
      EXPECT_TRUE(program.has_value()) << program.error();
      continue;
    }
    ASSERT_FALSE(program.has_value());
    EXPECT_EQ(program.error(), std::string(kUnsafeProgramPrefix) + copy_ + " can be changed by " +
                                   windows::AccountName(c.changer));
  }
}

// Points the folder link `link` at the folder `target`, replacing what it
// pointed at: a junction on Windows (no privilege needed); under Wine,
// which creates no Windows links but follows Unix ones, a symbolic link made
// by the build machine's ln. False when neither could be made.
bool PointFolderLink(const std::string& link, const std::string& target) {
  if (testing::RunningUnderWine()) {
    return testing::HostProgramsAvailable() &&
           testing::RunHostProgram(
               "/bin/ln", {"-sfn", testing::HostPath(target), testing::HostPath(link)}) == 0;
  }
  const std::wstring wide_link = std::filesystem::u8path(link).wstring();
  ::RemoveDirectoryW(wide_link.c_str());  // a junction goes, its target stays
  if (!::CreateDirectoryW(wide_link.c_str(), nullptr)) return false;
  windows::Handle folder(::CreateFileW(wide_link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!folder.valid()) return false;
  // A mount-point reparse buffer: the NT path of the target, then an empty
  // print name, each NUL-terminated.
  const std::wstring nt_target = L"\\??\\" + std::filesystem::u8path(target).wstring();
  const USHORT target_bytes = static_cast<USHORT>(nt_target.size() * sizeof(wchar_t));
  std::vector<std::uint8_t> buffer(8 + 8 + target_bytes + 2 * sizeof(wchar_t), 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const USHORT data_length = static_cast<USHORT>(buffer.size() - 8);
  const USHORT offsets[4] = {0, target_bytes, static_cast<USHORT>(target_bytes + sizeof(wchar_t)),
                             0};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, &data_length, 2);
  std::memcpy(buffer.data() + 8, offsets, sizeof offsets);
  std::memcpy(buffer.data() + 16, nt_target.data(), target_bytes);
  DWORD returned = 0;
  return ::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                           static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
}

// Removes a folder link, not what it points at, when the test ends: the
// temporary folder's removal would follow it.
class FolderLinkRemover {
 public:
  explicit FolderLinkRemover(std::string link) : link_(std::move(link)) {}
  ~FolderLinkRemover() {
    if (testing::RunningUnderWine()) {
      if (testing::HostProgramsAvailable()) {
        (void)testing::RunHostProgram("/bin/rm", {"-f", testing::HostPath(link_)});
      }
    } else {
      ::RemoveDirectoryW(std::filesystem::u8path(link_).wstring().c_str());
    }
  }

 private:
  std::string link_;
};

TEST_F(WindowsProgramFileTest, AFolderLinkSwappedAfterTheCheckCannotRedirectTheStart) {
  std::filesystem::create_directory(dir_.path() / "approved");
  std::filesystem::create_directory(dir_.path() / "other");
  std::filesystem::copy_file(std::filesystem::u8path(copy_),
                             dir_.path() / "approved" / "engine.exe");
  dir_.WriteFile("other\\engine.exe", "MZ substitute");
  const std::string link = dir_.Join("current");
  FolderLinkRemover remover(link);
  if (!PointFolderLink(link, dir_.Join("approved"))) {
    GTEST_SKIP() << "no folder link could be made here";
  }
  const std::string path = link + "\\engine.exe";
  auto program = DefaultProcessLauncher().OpenProgram(path);
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ((*program)->path(), path);

  ASSERT_TRUE(PointFolderLink(link, dir_.Join("other")));
  ASSERT_EQ(testing::ReadWholeFile(std::filesystem::u8path(path)), "MZ substitute");
  auto child = DefaultProcessLauncher().StartOpened(**program, ChildCommand{{"args", "a b"}, {}});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto output = (*child)->TakeOutput();
  EXPECT_EQ(ReadAll(*output), ArgsReport({"a b"}));
  EXPECT_TRUE((*child)->Wait().has_value());
}

TEST_F(WindowsProgramFileTest, OnlyRegularFilesOpen) {
  for (const std::string& path :
       {dir_.Join(""), dir_.path().u8string().empty() ? std::string() : "NUL",
        dir_.Join("missing.exe")}) {
    auto program = DefaultProcessLauncher().OpenProgram(path);
    EXPECT_FALSE(program.has_value()) << path;
  }
}

// A symbolic link at `link` to `target`: CreateSymbolicLinkW on Windows
// (unprivileged where developer mode allows it); under Wine, which creates
// no Windows links but follows Unix ones, the build machine's ln. False
// when none could be made.
bool MakeSymbolicLink(const std::string& link, const std::string& target, bool folder) {
  if (testing::RunningUnderWine()) {
    return testing::HostProgramsAvailable() &&
           testing::RunHostProgram("/bin/ln",
                                   {"-s", testing::HostPath(target), testing::HostPath(link)}) == 0;
  }
  const DWORD flags =
      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  return ::CreateSymbolicLinkW(std::filesystem::u8path(link).wstring().c_str(),
                               std::filesystem::u8path(target).wstring().c_str(), flags) != 0;
}

// The osquery path check: links are followed, and only a file passes.
TEST_F(WindowsProgramFileTest, IsRegularFileFollowsLinks) {
  std::filesystem::create_directory(dir_.path() / "folder");
  const struct {
    const char* name;
    const char* link_target;  // nullptr: no link, the name itself
    bool folder_link;
    bool regular;
  } cases[] = {
      {"engine.exe", nullptr, false, true},       {"folder", nullptr, false, false},
      {"missing.exe", nullptr, false, false},     {"file-link.exe", "engine.exe", false, true},
      {"folder-link.exe", "folder", true, false}, {"dangling-link.exe", "gone.exe", false, false},
  };
  bool links_made = true;
  for (const auto& c : cases) {
    const std::string path = dir_.Join(c.name);
    if (c.link_target != nullptr &&
        !MakeSymbolicLink(path, dir_.Join(c.link_target), c.folder_link)) {
      links_made = false;
      continue;
    }
    // The temporary folder's removal under Wine neither follows nor
    // removes the links it made.
    std::optional<FolderLinkRemover> remover;
    if (c.link_target != nullptr) remover.emplace(path);
    EXPECT_EQ(DefaultProcessLauncher().IsRegularFile(path), c.regular) << c.name;
  }
  EXPECT_FALSE(DefaultProcessLauncher().IsRegularFile("NUL"));
  EXPECT_FALSE(DefaultProcessLauncher().IsRegularFile("\\\\.\\NUL"));
  if (!links_made) GTEST_SKIP() << "no symbolic link could be made here";
}

}  // namespace
}  // namespace quenlow
