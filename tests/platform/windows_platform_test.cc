// The Windows platform layer against the real system (run under Wine on
// the build machine). Checks that Wine cannot show are detected and skipped
// with the reason printed; real Windows runs them.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/idna.h"
#include "platform/path_names.h"
#include "platform/protected_files.h"
#include "platform/system_info.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "platform/windows/wide_text.h"
#include "support/host_process.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::PathFromUtf8;
using testing::RunningUnderWine;
using testing::TempDir;

#define SKIP_UNDER_WINE(reason)                                       \
  do {                                                                \
    if (RunningUnderWine()) GTEST_SKIP() << "under Wine: " << reason; \
  } while (false)

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string ReadAll(ProtectedFile& file) {
  std::string text;
  std::uint8_t buffer[256];
  for (;;) {
    Result<std::size_t> n = file.Read(buffer);
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n.has_value() || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

std::unique_ptr<ProtectedDirectory> OpenStateDirectory(const std::string& path) {
  Result<std::unique_ptr<ProtectedDirectory>> directory =
      DefaultProtectedFiles().ensure_state_directory(path);
  EXPECT_TRUE(directory.has_value()) << directory.error();
  return directory.has_value() ? std::move(directory).value() : nullptr;
}

TEST(WindowsText, InvalidInputIsRefusedBothWays) {
  EXPECT_EQ(*windows::WideFromUtf8("Zust\xc3\xa4nde \xf0\x9f\x94\x92"),
            std::wstring(L"Zust\u00e4nde \U0001F512"));
  EXPECT_EQ(*windows::Utf8FromWide(L"Zust\u00e4nde"), "Zust\xc3\xa4nde");
  for (const char* invalid : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "a\xff"}) {
    EXPECT_FALSE(windows::WideFromUtf8(invalid).has_value()) << invalid;
  }
  const wchar_t lone_surrogate[] = {L'a', 0xD800, L'b', 0};
  EXPECT_FALSE(windows::Utf8FromWide(lone_surrogate).has_value());
}

TEST(WindowsEnv, ErrorTextEndsWithTheCodeAndNoLineBreak) {
  const std::string text = OsErrorText(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.substr(0, text.size() - 13).back(), '.');
}

TEST(WindowsEnv, ReadsNonAsciiPathsAndTellsRegularFiles) {
  TempDir dir;
  const std::string path = dir.WriteFile("eingabe-\xc3\xa4\xe2\x82\xac.txt", "token");
  Result<std::unique_ptr<ReadableFile>> file = DefaultEnv().OpenForRead(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(*(*file)->IsRegularFile());
  EXPECT_EQ(*(*file)->Size(), 5u);

  Result<std::unique_ptr<ReadableFile>> missing = DefaultEnv().OpenForRead(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
  EXPECT_FALSE(DefaultEnv().OpenForRead("bad\xff").has_value());
}

TEST(WindowsEnv, WallClockIsNearTheSystemClock) {
  const UnixMillis now = DefaultEnv().WallClockUnixMillis();
  const auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(now - system), 5000);
}

TEST(WindowsPathNames, JoinAndSplitKeepUtf8) {
  EXPECT_EQ(JoinPathName("C:\\Zust\xc3\xa4nde", "quenlow.log"), "C:\\Zust\xc3\xa4nde\\quenlow.log");
  const PathSplit split = SplitPathName("C:\\Zust\xc3\xa4nde\\quenlow.log");
  EXPECT_EQ(split.parent, "C:\\Zust\xc3\xa4nde");
  EXPECT_EQ(split.name, "quenlow.log");
}

TEST(WindowsProtectedFiles, CreatesNonAsciiFoldersUnderTheirRealNames) {
  TempDir dir;
  const std::string state = dir.Join("Zust\xc3\xa4nde\\\xe7\x8a\xb6\xe6\x80\x81");
  ASSERT_TRUE(DefaultProtectedFiles().CreateDirectories(state).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / L"Zust\u00e4nde" / L"\u72b6\u6001"));
  // Existing folders are fine, a second time too.
  ASSERT_TRUE(DefaultProtectedFiles().CreateDirectories(state).has_value());
  ASSERT_NE(OpenStateDirectory(state + "\\"), nullptr);
}

TEST(WindowsProtectedFiles, CreatingBelowAFileFails) {
  TempDir dir;
  dir.WriteFile("file", "x");
  EXPECT_FALSE(DefaultProtectedFiles().CreateDirectories(dir.Join("file\\below")).has_value());
}

TEST(WindowsProtectedFiles, DirectoryChecks) {
  TempDir dir;
  Result<std::unique_ptr<ProtectedDirectory>> missing =
      DefaultProtectedFiles().ensure_state_directory(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();

  const std::string file = dir.WriteFile("plain", "x");
  Result<std::unique_ptr<ProtectedDirectory>> not_directory =
      DefaultProtectedFiles().ensure_state_directory(file);
  ASSERT_FALSE(not_directory.has_value());
  EXPECT_EQ(not_directory.error(), kNotLocalDirectoryMessage);
}

TEST(WindowsProtectedFiles, WriteSyncRenameReadRemove) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  {
    auto file = directory->open_protected_file("state-a.json.new", ProtectedOpenMode::kCreateNew);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE((*file)->Write(Bytes("generation 1")).has_value());
    ASSERT_TRUE((*file)->Sync().has_value());
    ASSERT_TRUE((*file)->Close().has_value());
    EXPECT_FALSE((*file)->Close().has_value());
  }
  // A second create of the same name is refused.
  EXPECT_FALSE(directory->open_protected_file("state-a.json.new", ProtectedOpenMode::kCreateNew)
                   .has_value());
  dir.WriteFile("state-a.json", "old");
  ASSERT_TRUE(directory->Rename("state-a.json.new", "state-a.json").has_value());
  ASSERT_TRUE(directory->Sync().has_value());
  EXPECT_FALSE(*directory->EntryExists("state-a.json.new"));
  EXPECT_TRUE(*directory->EntryExists("state-a.json"));
  EXPECT_TRUE(directory->Exists("state-a.json"));

  auto read = directory->open_protected_file("state-a.json", ProtectedOpenMode::kRead);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(ReadAll(**read), "generation 1");
  EXPECT_EQ(*(*read)->Size(), 12u);
  read->reset();

  ASSERT_TRUE(directory->Remove("state-a.json").has_value());
  EXPECT_FALSE(*directory->EntryExists("state-a.json"));
  auto absent = directory->open_protected_file_if_present("state-a.json");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_EQ(*absent, nullptr);
  EXPECT_FALSE(
      directory->open_protected_file("state-a.json", ProtectedOpenMode::kRead).has_value());
}

TEST(WindowsProtectedFiles, ReaderSeesAReplacementWhileItHasTheOldFileOpen) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  dir.WriteFile("state-b.json", "old");
  auto reader = directory->open_protected_file("state-b.json", ProtectedOpenMode::kRead);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  dir.WriteFile("state-b.json.new", "new");
  // `status` keeps its handle while `run` replaces the file.
  Status renamed = directory->Rename("state-b.json.new", "state-b.json");
  if (!renamed.has_value() && RunningUnderWine()) {
    GTEST_SKIP() << "under Wine: no POSIX-semantics rename, so an open file cannot be replaced ("
                 << renamed.error() << ")";
  }
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ(ReadAll(**reader), "old");
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / "state-b.json"), "new");
}

TEST(WindowsProtectedFiles, AppendModeWritesAtTheEnd) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  for (const char* line : {"one\n", "two\n"}) {
    auto log = directory->open_protected_file("quenlow.log", ProtectedOpenMode::kAppend);
    ASSERT_TRUE(log.has_value()) << log.error();
    ASSERT_TRUE((*log)->Write(Bytes(line)).has_value());
  }
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / "quenlow.log"), "one\ntwo\n");
}

TEST(WindowsProtectedFiles, NamesArePlainComponents) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  for (const char* name : {"", ".", "..", "a\\b", "a/b", "C:x", "file:stream"}) {
    EXPECT_FALSE(directory->open_protected_file(name, ProtectedOpenMode::kLock).has_value())
        << name;
    EXPECT_FALSE(directory->EntryExists(name).has_value()) << name;
    EXPECT_FALSE(directory->Rename(name, "x").has_value()) << name;
  }
}

TEST(WindowsProtectedFiles, HardLinkedOrFolderEntriesAreRefusedUntouched) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  dir.WriteFile("outside", "precious");
  ASSERT_TRUE(::CreateHardLinkW((dir.path() / "state-a.json").c_str(),
                                (dir.path() / "outside").c_str(), nullptr));
  for (ProtectedOpenMode mode :
       {ProtectedOpenMode::kRead, ProtectedOpenMode::kAppend, ProtectedOpenMode::kLock}) {
    auto file = directory->open_protected_file("state-a.json", mode);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), kNotSingleLinkFileMessage);
  }
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / "outside"), "precious");

  fs::create_directory(dir.path() / "state-b.json");
  auto folder = directory->open_protected_file("state-b.json", ProtectedOpenMode::kLock);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), kNotSingleLinkFileMessage);
  EXPECT_TRUE(*directory->EntryExists("state-b.json"));
}

TEST(WindowsProtectedFiles, SymbolicLinksAreNotFollowed) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  dir.WriteFile("target", "precious");
  if (!::CreateSymbolicLinkW((dir.path() / "state-a.json").c_str(), (dir.path() / "target").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !fs::is_symlink(dir.path() / "state-a.json")) {
    GTEST_SKIP() << "this system created no symbolic link (Wine creates none; Windows needs "
                    "developer mode or the privilege)";
  }
  auto file = directory->open_protected_file("state-a.json", ProtectedOpenMode::kAppend);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), kNotSingleLinkFileMessage);
  EXPECT_TRUE(*directory->EntryExists("state-a.json"));
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / "target"), "precious");
}

TEST(WindowsProtectedFiles, WriterLockExcludesASecondHolder) {
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  auto first = directory->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE((*first)->Lock(LockWait::kFailImmediately).has_value());

  auto second = directory->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(second.has_value()) << second.error();
  Status refused = (*second)->Lock(LockWait::kFailImmediately);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().ends_with("(os error 33)")) << refused.error();

  ASSERT_TRUE((*first)->Close().has_value());
  EXPECT_TRUE((*second)->Lock(LockWait::kWait).has_value());
}

TEST(WindowsProtectedFiles, FilesGetTheProtectedDaclAtCreation) {
  SKIP_UNDER_WINE("reading a DACL back shows only the Unix permission bits");
  TempDir dir;
  auto directory = OpenStateDirectory(dir.path().string());
  ASSERT_NE(directory, nullptr);
  auto file = directory->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(file.has_value()) << file.error();
  file->reset();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW((dir.path() / "state.lock").c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                    &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 3);
  ::LocalFree(descriptor);
}

TEST(WindowsSystemInfo, ReportsTheMachine) {
  std::unique_ptr<SystemInfo> info = NewSystemInfo();
  const MemoryFigures memory = info->RefreshMemory();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
  EXPECT_GE(info->LogicalCpuCount(), 1u);
  EXPECT_EQ(info->RefreshCpuUsage(), 0.0f);  // the first call has no interval
  ::Sleep(50);
  const float cpu = info->RefreshCpuUsage();
  EXPECT_GE(cpu, 0.0f);
  EXPECT_LE(cpu, 100.0f);
  const std::optional<ProcessFigures> process = info->RefreshOwnProcess();
  ASSERT_TRUE(process.has_value());
  EXPECT_GT(process->resident_bytes, 0u);
  EXPECT_GT(info->MillisSinceBoot(), 0u);
  const std::optional<std::string> host = info->HostName();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  const std::optional<std::uint32_t> cores = info->PhysicalCoreCount();
  ASSERT_TRUE(cores.has_value());
  EXPECT_LE(*cores, info->LogicalCpuCount());

  bool system_drive_listed = false;
  for (const Volume& volume : info->ListVolumes()) {
    for (const std::string& mount : volume.mount_paths) {
      if (mount == "C:\\") {
        system_drive_listed = true;
        EXPECT_EQ(volume.type, DriveType::kFixed);
        EXPECT_GT(volume.total_bytes, 0u);
        EXPECT_LE(volume.free_bytes, volume.total_bytes);
      }
    }
  }
  EXPECT_TRUE(system_drive_listed);
}

TEST(WindowsSystemInfo, VersionFactsFromTheRegistry) {
  const OsFacts facts = NewSystemInfo()->OsVersionFacts();
  EXPECT_EQ(facts.family, OsFamily::kWindows);
  ASSERT_TRUE(facts.kernel_version.has_value());
  EXPECT_FALSE(facts.kernel_version->empty());
  if (!facts.major_version.has_value()) {
    ASSERT_TRUE(RunningUnderWine()) << "CurrentMajorVersionNumber is missing";
    GTEST_SKIP() << "under Wine: the prefix reports a Windows before 10 (winecfg /v win10)";
  }
  EXPECT_GE(*facts.major_version, 10u);
}

TEST(WindowsIdna, AsciiFormsOfInternationalNames) {
  Result<std::string> mapped = DomainNameToAscii(
      "b\xc3\xbc"
      "cher.example");
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  EXPECT_EQ(*mapped, "xn--bcher-kva.example");
  Result<std::string> upper = DomainNameToAscii(
      "B\xc3\x9c"
      "CHER.example");
  ASSERT_TRUE(upper.has_value()) << upper.error();
  EXPECT_EQ(*upper, "xn--bcher-kva.example");
}

TEST(WindowsCommandLine, ArgumentsComeFromTheUnicodeCommandLine) {
  // The test binary's own command line: the arguments after the program
  // name, whatever argv says.
  Result<std::vector<std::string>> arguments = CommandLineArguments(0, nullptr);
  ASSERT_TRUE(arguments.has_value()) << arguments.error();
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(arguments->size(), static_cast<std::size_t>(count - 1));
  ::LocalFree(wide);
}

// The protection helper run with `mode`: its exit code and what it printed.
struct HelperOutcome {
  DWORD exit_code = 0;
  std::string output;
};

std::optional<HelperOutcome> RunProtectionHelper(const std::string& mode) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring command = L"\"" + *windows::WideFromUtf8(QUENLOW_PROTECTION_HELPER) + L"\" " +
                         *windows::WideFromUtf8(mode);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process = {};
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return std::nullopt;
  }
  // Output is read as it comes, never waited for: a debugger started for a
  // crash could hold the pipe open. The wait is bounded: a crash handed to a
  // debugger or to an error-report dialog would keep the process alive.
  HelperOutcome outcome;
  auto drain = [&] {
    DWORD available = 0;
    char buffer[256];
    DWORD got = 0;
    while (
        ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
        ::ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof(buffer)), &got, nullptr) &&
        got > 0) {
      outcome.output.append(buffer, got);
    }
  };
  DWORD waited = WAIT_TIMEOUT;
  for (int i = 0; i < 600 && waited == WAIT_TIMEOUT; ++i) {
    waited = ::WaitForSingleObject(process.hProcess, 50);
    drain();
  }
  drain();
  ::CloseHandle(read_end);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::GetExitCodeProcess(process.hProcess, &outcome.exit_code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return std::nullopt;
  return outcome;
}

// A protected process that crashes ends at once with the exception's code:
// no debugger, no dialog and no error report of its memory.
TEST(WindowsProcessProtection, ACrashEndsTheProcessWithItsCodeAndNothingElse) {
  std::optional<HelperOutcome> outcome = RunProtectionHelper("crash");
  ASSERT_TRUE(outcome.has_value()) << "the crashing helper did not end within 30 s";
  EXPECT_EQ(outcome->exit_code, 0xE0514C57u);
  // Wine's debugger, started for an unhandled exception, would have written
  // the registers and the stack here.
  EXPECT_EQ(outcome->output, "");
}

TEST(WindowsProcessProtection, MitigationPoliciesAreInForce) {
  std::optional<HelperOutcome> outcome = RunProtectionHelper("policies");
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->exit_code, 0u) << outcome->output;
  // Wine accepts the policies but keeps and reports none of them.
  SKIP_UNDER_WINE("mitigation policies are not kept (" + outcome->output + ")");
  // Flags: prohibit dynamic code; disable extension points; no remote and no
  // low-label images, System32 first; bottom-up and forced relocation.
  EXPECT_EQ(outcome->output, "dynamic_code=1 extension_points=1 image_load=7 aslr=3\n");
}

// The owner of the open file as SID text ("" when it cannot be read).
std::string OwnerSid(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  LPWSTR text = nullptr;
  std::string sid;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    sid = windows::Utf8ForDisplay(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sid;
}

// What the process creates passes the owner check, whichever owner the
// system's policy gave it (its user, or the Administrators group for an
// elevated administrator or LocalSystem). A file given to another owner is
// refused; setting an owner other than oneself takes SeRestorePrivilege, and
// Wine keeps no owner but the user's: those cases skip where the owner does
// not change.
TEST(WindowsSecurity, OnlyTrustedOwnersPass) {
  TempDir dir;
  const std::wstring path = PathFromUtf8(dir.Join("owned")).wstring();
  windows::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL | WRITE_OWNER,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file.valid());
  auto created = windows::OwnedByTrustedPrincipal(file.get());
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_TRUE(*created) << "created by this process, owned by " << OwnerSid(file.get());

  int set = 0;
  for (const wchar_t* other : {L"S-1-5-32-545", L"S-1-1-0"}) {  // Users, Everyone
    PSID sid = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(other, &sid));
    (void)::SetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr,
                            nullptr, nullptr);
    ::LocalFree(sid);
    if (OwnerSid(file.get()) != windows::Utf8ForDisplay(other)) continue;
    ++set;
    auto owned = windows::OwnedByTrustedPrincipal(file.get());
    ASSERT_TRUE(owned.has_value()) << owned.error();
    EXPECT_FALSE(*owned) << windows::Utf8ForDisplay(other);
  }
  if (set == 0) GTEST_SKIP() << "no other owner could be set here";
}

// A library another user planted beside the program is never loaded: the
// process set-up limits run-time loading to System32
// (SetDefaultDllDirectories with LOAD_LIBRARY_SEARCH_SYSTEM32; LoadLibraryW
// then searches only there). Without it the same library loads.
TEST(WindowsProcessProtection, LibrariesBesideTheProgramAreNotLoaded) {
  const struct {
    const char* mode;
    const char* outcome;
  } cases[] = {{"library-unprepared", "loaded"}, {"library", "refused"}};
  for (const auto& c : cases) {
    std::optional<HelperOutcome> outcome = RunProtectionHelper(c.mode);
    ASSERT_TRUE(outcome.has_value()) << c.mode;
    EXPECT_EQ(outcome->exit_code, 0u) << c.mode;
    EXPECT_EQ(outcome->output, c.outcome) << c.mode;
  }
}

}  // namespace
}  // namespace quenlow
