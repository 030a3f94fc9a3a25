// The local action log under a state directory with a non-ASCII name, on
// every system: its folders and files keep their real names (on Windows a
// narrow path would turn them into mojibake).

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path_names.h"
#include "platform/protected_files.h"
#include "state/local_action_log.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::PathFromUtf8;
using testing::ReadWholeFile;
using testing::TempDir;

TEST(LocalActionLogNamesTest, NonAsciiFoldersAndTheDerivedNamesKeepTheirNames) {
  TempDir dir;
  const std::string state =
      JoinPathName(dir.Join("Zust\xc3\xa4nde"), "\xe7\x8a\xb6\xe6\x80\x81-\xf0\x9f\x94\x92");
  const std::string log = ActionLogPath(state);
  EXPECT_EQ(SplitPathName(log).parent, state);
  EXPECT_EQ(SplitPathName(log).name, "quenlow.log");

  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log,
                                     {.action = "runtime.started",
                                      .asset_id = "A1",
                                      .outcome = "running",
                                      .at_unix_ms = 5,
                                      .job_id = std::nullopt,
                                      .verb = std::nullopt,
                                      .reason = std::nullopt})
                  .has_value());

  const fs::path folder =
      dir.path() / fs::path(u8"Zust\u00e4nde") / fs::path(u8"\u72b6\u6001-\U0001F512");
  EXPECT_EQ(ReadWholeFile(folder / "quenlow.log"),
            "at_unix_ms=5 action=runtime.started asset_id=A1 job_id=- verb=- outcome=running "
            "reason=-\n");
  EXPECT_TRUE(fs::exists(folder / "quenlow.log.lock"));
  EXPECT_TRUE(fs::exists(PathFromUtf8(log)));
}

}  // namespace
}  // namespace quenlow
