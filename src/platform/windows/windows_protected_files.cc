// Protected files on Windows. The state directory is opened once, as itself
// (a reparse point is opened, never followed), checked and protected; every
// file is then opened, renamed and deleted relative to that handle through
// the native file calls, so a directory swapped for a junction after the
// check cannot redirect anything. New directories and files get their
// protected DACL when they are created, never afterwards.

#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/protected_files.h"
#include "platform/windows/handle.h"
#include "platform/windows/path_text.h"
#include "platform/windows/security.h"
#include "platform/windows/wide_text.h"

namespace quenlow {
namespace {

using windows::Handle;
using windows::LastOsError;
using windows::OsError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error NtError(NTSTATUS status) { return OsError(::RtlNtStatusToDosError(status)); }

// Information classes and flags of the native calls that the SDK headers
// of this compiler do not all name.
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// A file system or system version without the extended call.
bool IsUnsupported(NTSTATUS status) {
  return status == static_cast<NTSTATUS>(0xC0000002L) ||  // STATUS_NOT_IMPLEMENTED
         status == static_cast<NTSTATUS>(0xC0000003L) ||  // STATUS_INVALID_INFO_CLASS
         status == static_cast<NTSTATUS>(0xC000000DL) ||  // STATUS_INVALID_PARAMETER
         status == static_cast<NTSTATUS>(0xC00000BBL);    // STATUS_NOT_SUPPORTED
}

// FILE_RENAME_INFORMATION; the extended class reads the first member as a
// ULONG of flags, the classic one as a BOOLEAN.
struct RenameInformation {
  ULONG flags;
  HANDLE root_directory;
  ULONG name_bytes;
  WCHAR name[1];
};

// Renames the open file to `name` in `directory`.
NTSTATUS RenameByHandleIn(HANDLE file, HANDLE directory, const std::wstring& name,
                          FILE_INFORMATION_CLASS kind, ULONG flags) {
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(offsetof(RenameInformation, name) + name_bytes +
                                   sizeof(wchar_t));
  auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
  rename->flags = flags;
  rename->root_directory = directory;
  rename->name_bytes = static_cast<ULONG>(name_bytes);
  std::memcpy(rename->name, name.data(), name_bytes);
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(file, &io, rename, static_cast<ULONG>(buffer.size()), kind);
}

bool IsNotFound(NTSTATUS status) {
  return status == static_cast<NTSTATUS>(0xC0000034L) ||  // STATUS_OBJECT_NAME_NOT_FOUND
         status == static_cast<NTSTATUS>(0xC000003AL);    // STATUS_OBJECT_PATH_NOT_FOUND
}

// A name names one entry of the directory, never a path, a stream or a
// device.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Opens `name` relative to `directory` with the native call, which takes a
// root directory handle. Returns the status; `handle` is set on success.
NTSTATUS OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access,
                      ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR descriptor,
                      Handle& handle) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  // OBJ_CASE_INSENSITIVE: names compare as the Win32 layer compares them.
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, directory,
                             descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE raw = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&raw, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                     kShareAll, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status >= 0) handle = Handle(raw);
  return status;
}

Result<std::wstring> WideName(std::string_view name) {
  if (!IsPlainName(name)) return OsError(ERROR_INVALID_NAME);
  return windows::WidePath(name);
}

class WindowsProtectedFile final : public ProtectedFile {
 public:
  explicit WindowsProtectedFile(Handle handle) : handle_(std::move(handle)) {}

  Result<std::uint64_t> Size() override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_.get(), &size)) return LastOsError();
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    return windows::ReadSome(handle_.get(), buffer);
  }

  Status Write(std::span<const std::uint8_t> bytes) override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    return windows::WriteAll(handle_.get(), bytes);
  }

  Status Sync() override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(handle_.get())) return LastOsError();
    return Ok();
  }

  Status Lock(LockWait wait) override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
    if (wait == LockWait::kFailImmediately) flags |= LOCKFILE_FAIL_IMMEDIATELY;
    OVERLAPPED whole_file{};
    // The handle is synchronous, so a waiting lock returns once it is held.
    if (!::LockFileEx(handle_.get(), flags, 0, MAXDWORD, MAXDWORD, &whole_file)) {
      return LastOsError();
    }
    return Ok();
  }

  Status Close() override {
    if (!handle_.valid()) return OsError(ERROR_INVALID_HANDLE);
    if (!::CloseHandle(handle_.release())) return LastOsError();
    return Ok();
  }

 private:
  Handle handle_;
};

class WindowsProtectedDirectory final : public ProtectedDirectory {
 public:
  WindowsProtectedDirectory(Handle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file(std::string_view name,
                                                             ProtectedOpenMode mode) override {
    return Open(name, mode, /*missing_is_error=*/true);
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      std::string_view name) override {
    return Open(name, ProtectedOpenMode::kRead, /*missing_is_error=*/false);
  }

  Result<bool> EntryExists(std::string_view name) override {
    ASSIGN_OR_RETURN(std::wstring wide, WideName(name));
    Handle entry;
    const NTSTATUS status = OpenRelative(handle_.get(), wide, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                         FILE_OPEN_REPARSE_POINT, nullptr, entry);
    if (status >= 0) return true;
    if (IsNotFound(status)) return false;
    return NtError(status);
  }

  bool Exists(std::string_view name) override {
    Result<std::wstring> wide = WideName(name);
    if (!wide.has_value()) return false;
    Handle entry;
    return OpenRelative(handle_.get(), *wide, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, nullptr, entry) >=
           0;
  }

  Status Rename(std::string_view from, std::string_view to) override {
    ASSIGN_OR_RETURN(std::wstring wide_from, WideName(from));
    ASSIGN_OR_RETURN(std::wstring wide_to, WideName(to));
    // The entry itself is moved (a reparse point is not followed), through a
    // write-through handle so that the change of names is on disk when the
    // call returns.
    Handle source;
    NTSTATUS status = OpenRelative(handle_.get(), wide_from, DELETE, FILE_OPEN,
                                   FILE_OPEN_REPARSE_POINT | FILE_WRITE_THROUGH, nullptr, source);
    if (status < 0) return NtError(status);
    // POSIX semantics replace a target that a reader (`status`) holds open;
    // the classic rename refuses that, so it is only the fallback for file
    // systems without them.
    status = RenameByHandleIn(source.get(), handle_.get(), wide_to, kRenameInformationEx,
                              kRenameReplaceIfExists | kRenamePosixSemantics);
    if (IsUnsupported(status)) {
      status = RenameByHandleIn(source.get(), handle_.get(), wide_to, FileRenameInformation, TRUE);
    }
    if (status < 0) return NtError(status);
    return Ok();
  }

  Status Remove(std::string_view name) override {
    ASSIGN_OR_RETURN(std::wstring wide, WideName(name));
    Handle entry;
    NTSTATUS status =
        OpenRelative(handle_.get(), wide, DELETE, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, nullptr, entry);
    if (status < 0) return NtError(status);
    // POSIX semantics free the name at once, even while another process
    // still has the file open, so it can be created again right away.
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
    IO_STATUS_BLOCK io{};
    status =
        ::NtSetInformationFile(entry.get(), &io, &flags, sizeof(flags), kDispositionInformationEx);
    if (IsUnsupported(status)) {
      BOOLEAN delete_file = TRUE;
      status = ::NtSetInformationFile(entry.get(), &io, &delete_file, sizeof(delete_file),
                                      kDispositionInformation);
    }
    if (status < 0) return NtError(status);
    return Ok();
  }

  Status Sync() override {
    // Flushing a directory handle (opened with write access) writes its
    // entries and the file system's log of them.
    if (!::FlushFileBuffers(handle_.get())) return LastOsError();
    return Ok();
  }

 private:
  std::string PathOf(std::string_view name) const { return windows::JoinPath(path_, name); }

  Result<std::unique_ptr<ProtectedFile>> Open(std::string_view name, ProtectedOpenMode mode,
                                              bool missing_is_error) {
    ASSIGN_OR_RETURN(std::wstring wide, WideName(name));
    // WRITE_DAC and READ_CONTROL in every mode: the owner is checked and the
    // DACL applied through this very handle. Append mode writes without
    // FILE_WRITE_DATA, so every write goes to the end of the file.
    ACCESS_MASK access = FILE_GENERIC_READ | WRITE_DAC | READ_CONTROL;
    ULONG disposition = FILE_OPEN;
    switch (mode) {
      case ProtectedOpenMode::kRead:
        break;
      case ProtectedOpenMode::kCreateNew:
        access |= FILE_GENERIC_WRITE;
        disposition = FILE_CREATE;  // also refuses an existing reparse point
        break;
      case ProtectedOpenMode::kLock:
        access |= FILE_GENERIC_WRITE;
        disposition = FILE_OPEN_IF;
        break;
      case ProtectedOpenMode::kAppend:
        access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
        disposition = FILE_OPEN_IF;
        break;
    }
    ASSIGN_OR_RETURN(windows::SecurityDescriptor descriptor,
                     windows::SecurityDescriptor::FromSddl(windows::kFileSddl));
    Handle handle;
    const NTSTATUS status =
        OpenRelative(handle_.get(), wide, access, disposition,
                     FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, descriptor.get(), handle);
    if (status < 0) {
      if (IsNotFound(status) && !missing_is_error) return std::unique_ptr<ProtectedFile>();
      // A directory under the name is no single-link regular file either.
      if (status == static_cast<NTSTATUS>(0xC00000BAL)) {  // STATUS_FILE_IS_A_DIRECTORY
        return Err(std::string(kNotSingleLinkFileMessage));
      }
      return NtError(status);
    }
    RETURN_IF_ERROR(CheckAndProtect(handle.get(), name));
    return std::unique_ptr<ProtectedFile>(new WindowsProtectedFile(std::move(handle)));
  }

  // The type, link and owner checks come before anything changes the file.
  Status CheckAndProtect(HANDLE handle, std::string_view name) const {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) return LastOsError();
    constexpr DWORD kNotRegular =
        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    if ((info.dwFileAttributes & kNotRegular) != 0 || info.nNumberOfLinks != 1 ||
        ::GetFileType(handle) != FILE_TYPE_DISK) {
      return Err(std::string(kNotSingleLinkFileMessage));
    }
    ASSIGN_OR_RETURN(bool owned, windows::OwnedByTrustedPrincipal(handle));
    if (!owned) return Err(FileNotOwnedMessage(PathOf(name)));
    return windows::ApplyProtectedDacl(handle, windows::kFileSddl);
  }

  Handle handle_;
  std::string path_;
};

class WindowsProtectedFiles final : public ProtectedFiles {
 public:
  // Missing folders are created with the protected directory DACL from the
  // start: a folder created with the inherited DACL (of C:\ProgramData, say)
  // and restricted afterwards would let another user plant files in it in
  // between. Folders that exist are left as they are.
  Status CreateDirectories(const std::string& path) override {
    ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(path));
    ASSIGN_OR_RETURN(windows::SecurityDescriptor descriptor,
                     windows::SecurityDescriptor::FromSddl(windows::kDirectorySddl));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    for (const std::wstring& folder : windows::FoldersDownTo(wide)) {
      if (::CreateDirectoryW(folder.c_str(), &attributes)) continue;
      const DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        // Existing folders are fine; a drive root or a share refuses
        // creation with access denied, so that is only an error when the
        // name is not a folder.
        const DWORD attributes_now = ::GetFileAttributesW(folder.c_str());
        if (attributes_now != INVALID_FILE_ATTRIBUTES &&
            (attributes_now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          continue;
        }
        return OsError(code == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : code);
      }
      return OsError(code);
    }
    return Ok();
  }

  Result<std::unique_ptr<ProtectedDirectory>> ensure_state_directory(
      const std::string& path) override {
    const std::string normalised = windows::WithoutTrailingSeparators(path);
    ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(normalised));
    // Backup semantics open a directory; the reparse flag opens a junction
    // or link itself. Write access lets Sync flush the directory.
    Handle handle(::CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return LastOsError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle.get(), &info)) return LastOsError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
      return Err(std::string(kNotLocalDirectoryMessage));
    }
    // The owner is checked before the DACL changes: an administrator could
    // otherwise take over another user's folder.
    ASSIGN_OR_RETURN(bool owned, windows::OwnedByTrustedPrincipal(handle.get()));
    if (!owned) return Err(DirectoryNotOwnedMessage(normalised));
    RETURN_IF_ERROR(windows::ApplyProtectedDacl(handle.get(), windows::kDirectorySddl));
    return std::unique_ptr<ProtectedDirectory>(
        new WindowsProtectedDirectory(std::move(handle), normalised));
  }
};

}  // namespace

ProtectedFiles& DefaultProtectedFiles() {
  static WindowsProtectedFiles* files =
      new WindowsProtectedFiles();  // never destroyed: used until exit
  return *files;
}

}  // namespace quenlow
