// The crash model itself: what was not synced must be lost by a power cut,
// or the store's crash tests would prove nothing.

#include "support/fault_injecting_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "support/test_support.h"

namespace quenlow::testing {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FaultInjectingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("old", "durable");
    files_.TrackDirectory(dir_.path().string());
    auto opened = files_.ensure_state_directory(dir_.path().string());
    ASSERT_TRUE(opened.has_value());
    directory_ = std::move(opened).value();
  }

  // Writes `content` to a new file `name`, syncing what `sync_file` says.
  void WriteNew(const std::string& name, const std::string& content, bool sync_file) {
    auto file = directory_->open_protected_file(name, ProtectedOpenMode::kCreateNew);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Write(Bytes(content)).has_value());
    if (sync_file) {
      ASSERT_TRUE((*file)->Sync().has_value());
    }
    ASSERT_TRUE((*file)->Close().has_value());
  }

  TempDir dir_;
  FaultInjectingFiles files_{DefaultProtectedFiles()};
  std::unique_ptr<ProtectedDirectory> directory_;
};

TEST_F(FaultInjectingFilesTest, UnsyncedNamesAndDataAreLost) {
  WriteNew("new", "data", /*sync_file=*/true);  // data synced, name not
  files_.CutPower(PowerCutMode::kLoseUnsynced);
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  EXPECT_EQ(ReadWholeFile(dir_.path() / "old"), "durable");

  WriteNew("new", "data", /*sync_file=*/false);  // name synced, data not
  ASSERT_TRUE(directory_->Sync().has_value());
  files_.CutPower(PowerCutMode::kLoseUnsynced);
  EXPECT_EQ(ReadWholeFile(dir_.path() / "new"), "");
}

TEST_F(FaultInjectingFilesTest, UnsyncedRenameIsUndone) {
  WriteNew("old.new", "replacement", /*sync_file=*/true);
  ASSERT_TRUE(directory_->Rename("old.new", "old").has_value());
  EXPECT_EQ(ReadWholeFile(dir_.path() / "old"), "replacement");
  files_.CutPower(PowerCutMode::kLoseUnsynced);
  EXPECT_EQ(ReadWholeFile(dir_.path() / "old"), "durable");

  WriteNew("old.new", "replacement", /*sync_file=*/true);
  ASSERT_TRUE(directory_->Rename("old.new", "old").has_value());
  ASSERT_TRUE(directory_->Sync().has_value());
  files_.CutPower(PowerCutMode::kLoseUnsynced);
  EXPECT_EQ(ReadWholeFile(dir_.path() / "old"), "replacement");
  EXPECT_FALSE(fs::exists(dir_.path() / "old.new"));
}

TEST_F(FaultInjectingFilesTest, TornModeKeepsAPrefixOfUnsyncedData) {
  WriteNew("new", "0123456789", /*sync_file=*/false);
  ASSERT_TRUE(directory_->Sync().has_value());
  files_.CutPower(PowerCutMode::kKeepUnsyncedPrefix, 7);
  std::string content = ReadWholeFile(dir_.path() / "new");
  EXPECT_EQ(std::string("0123456789").substr(0, content.size()), content);
}

TEST_F(FaultInjectingFilesTest, PlansFailTheChosenCall) {
  files_.SetPlan({.op = FileOp::kWrite, .nth = 2, .error_code = ENOSPC, .write_half_first = true});
  auto file = directory_->open_protected_file("f", ProtectedOpenMode::kCreateNew);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE((*file)->Write(Bytes("ab")).has_value());
  auto failed = (*file)->Write(Bytes("cdef"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), OsErrorText(ENOSPC));
  EXPECT_TRUE((*file)->Write(Bytes("!")).has_value());
  file->reset();
  EXPECT_EQ(ReadWholeFile(dir_.path() / "f"), "abcd!");

  files_.SetPlan({.op = std::nullopt, .nth = 1, .error_code = EIO, .every_later_call = true});
  EXPECT_FALSE(directory_->Sync().has_value());
  EXPECT_FALSE(directory_->Remove("f").has_value());
  EXPECT_FALSE(files_.ensure_state_directory(dir_.path().string()).has_value());
  EXPECT_FALSE(files_.CreateDirectories(dir_.Join("sub")).has_value());
  EXPECT_TRUE(fs::exists(dir_.path() / "f"));
  files_.ClearPlan();
  EXPECT_TRUE(directory_->Remove("f").has_value());
}

}  // namespace
}  // namespace quenlow::testing
