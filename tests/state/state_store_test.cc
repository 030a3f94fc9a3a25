#include "state/state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/json_limits.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_directory.h"
#include "state/state_store_fixture.h"
#include "state/state_test_util.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::AtGeneration;
using testing::EnrolledState;
using testing::EnrollmentStore;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::FullState;
using testing::OpenDirectory;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteStateFile;

TEST_F(StateStoreTest, EmptyDirectoryIsNotEnrolled) {
  for (bool writer : {false, true}) {
    auto store = Open(writer);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), "agent is not enrolled");
  }
  // The failed writer released its lock.
  auto lock = acquire_writer_lock(*Directory());
  EXPECT_TRUE(lock.has_value());
}

TEST_F(StateStoreTest, OnlyStateBLoadsAndTheNextCommitGoesToStateA) {
  AgentState state = AtGeneration(FullState(), 1);
  WriteStateFile(dir_.path(), "state-b.json", state);
  StateStore store = OpenWriter();
  EXPECT_EQ(store.state(), state);

  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(store.state().generation, 2u);
  EXPECT_EQ(ReadWholeFile(PathOf("state-a.json")), EncodeAgentState(store.state())->view());
  EXPECT_EQ(ReadWholeFile(PathOf("state-b.json")), EncodeAgentState(state)->view());
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
  EXPECT_EQ(LoadedGeneration(), 2u);
}

TEST_F(StateStoreTest, TruncatedNewestFileFallsBackAndIsReplacedNext) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 5));
  std::string six(EncodeAgentState(AtGeneration(EnrolledState(), 6))->view());
  dir_.WriteFile("state-a.json", six.substr(0, six.size() / 2));

  StateStore store = OpenWriter();
  EXPECT_EQ(store.state().generation, 5u);
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(ReadWholeFile(PathOf("state-a.json")), EncodeAgentState(store.state())->view());
  EXPECT_EQ(LoadedGeneration(), 6u);
}

TEST_F(StateStoreTest, EqualGenerationsPreferStateB) {
  AgentState a = AtGeneration(EnrolledState(), 4);
  AgentState b = a;
  b.asset_id = "from-b";
  WriteStateFile(dir_.path(), "state-a.json", a);
  WriteStateFile(dir_.path(), "state-b.json", b);
  auto store = Open(false);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->state().asset_id, "from-b");
}

TEST_F(StateStoreTest, GreatestGenerationWinsWhicheverFileHoldsIt) {
  WriteStateFile(dir_.path(), "state-a.json", AtGeneration(EnrolledState(), 10));
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 9));
  EXPECT_EQ(LoadedGeneration(), 10u);
  // Unsigned comparison: the largest generation is not negative.
  WriteStateFile(dir_.path(), "state-b.json",
                 AtGeneration(EnrolledState(), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(LoadedGeneration(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(StateStoreTest, UnsupportedProtocolLeavesNoValidGeneration) {
  AgentState state = AtGeneration(EnrolledState(), 3);
  state.protocol_version = 2;
  WriteStateFile(dir_.path(), "state-b.json", state);
  std::string before = ReadWholeFile(PathOf("state-b.json"));
  for (bool writer : {false, true}) {
    auto store = Open(writer);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), "no valid supported state generation remains");
  }
  EXPECT_EQ(ReadWholeFile(PathOf("state-b.json")), before);
  EXPECT_TRUE(acquire_writer_lock(*Directory()).has_value());
}

TEST_F(StateStoreTest, ReadLimitIsExactlyTwelveMebibytes) {
  AgentState state = AtGeneration(EnrolledState(), 1);
  std::string text(EncodeAgentState(state)->view());
  // Trailing whitespace is part of a valid document.
  text.resize(kStateFileLimit, ' ');
  dir_.WriteFile("state-b.json", text);
  EXPECT_EQ(LoadedGeneration(), 1u);

  text.push_back(' ');
  dir_.WriteFile("state-b.json", text);
  auto store = Open(false);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "no valid supported state generation remains");
}

TEST_F(StateStoreTest, WriteLimitFailsTheCommitAndClosesTheWriter) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore store = OpenWriter();
  const AgentState before = store.state();
  const std::string padding(kStateFileLimit, 'p');
  auto status = store.transact([&](AgentState& state) {
    state.pending_events.push_back({"e", 0, EventKind::kAgentNotice, padding});
    return Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "state exceeds the safety limit");
  EXPECT_TRUE(store.fail_closed());
  EXPECT_EQ(store.state(), before);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
}

// Nested arrays `depth` levels deep.
nlohmann::json NestedArrays(std::size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// The backstop behind every producer's own checks: a generation the decoder
// would refuse is never written, so the one on disk stays the newest.
TEST_F(StateStoreTest, ACommitNeverWritesAGenerationThatCannotBeLoaded) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  struct Case {
    const char* what;
    void (*spoil)(AgentState&);
    const char* error;
  } cases[] = {
      {"body beyond the reader's depth",
       [](AgentState& state) {
         state.pending_events.push_back(
             {"e", 0, EventKind::kAgentNotice,
              NestedArrays(kMaxJsonDepth - kEventBodyEnclosingDepth + 1)});
       },
       "state would not read back: nesting deeper than 512 levels"},
      {"text that is not UTF-8",
       [](AgentState& state) {
         state.job_ledger["j"] = {"s", 1,
                                  JobFinished{JobReport{"j", JobStatus::kSucceeded, std::nullopt,
                                                        nlohmann::json("\xC3("), false, false}}};
       },
       "state would not read back: a string is not valid UTF-8"},
      {"recognizer number that is not finite",
       [](AgentState& state) {
         SignalTracker tracker;
         tracker.name = "cpu";
         tracker.buckets[3].centre = std::numeric_limits<double>::quiet_NaN();
         state.recognizer.signals["cpu"] = tracker;
       },
       "state would not read back: a number that must be finite is not"},
  };
  for (const auto& c : cases) {
    StateStore store = OpenWriter();
    const AgentState before = store.state();
    auto status = store.transact([&](AgentState& state) {
      c.spoil(state);
      return Ok();
    });
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_TRUE(store.fail_closed()) << c.what;
    EXPECT_EQ(store.state(), before) << c.what;
    EXPECT_FALSE(fs::exists(PathOf("state-a.json"))) << c.what;
    EXPECT_EQ(LoadedGeneration(), 1u) << c.what;
  }
}

// A float beyond 64-bit integers used to be written as bare digits, which
// the reader refuses: after two commits neither generation loaded.
TEST_F(StateStoreTest, FloatsSurviveCommitAfterCommit) {
  StateStore store = EnrollmentStore(files_, dir_.path().string(), EnrolledState());
  ASSERT_TRUE(store.commit().has_value());
  const double large = 1.5 * 0x1p64;
  for (int i = 0; i < 3; ++i) {
    auto status = store.transact([&](AgentState& state) {
      state.pending_events.push_back(
          {"e" + std::to_string(i), 0, EventKind::kFinding, nlohmann::json{{"v", large}}});
      return Ok();
    });
    ASSERT_TRUE(status.has_value()) << status.error();
  }
  auto reader = Open(false);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->state().generation, 4u);
  ASSERT_EQ(reader->state().pending_events.size(), 3u);
  const nlohmann::json& value = reader->state().pending_events[0].body["v"];
  EXPECT_TRUE(value.is_number_float());
  EXPECT_EQ(value.get<double>(), large);
}

TEST_F(StateStoreTest, SecondWriterIsRefusedWhileReadersStillLoad) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore writer = OpenWriter();
  auto second = Open(true);
  ASSERT_FALSE(second.has_value());
#if defined(_WIN32)
  // LockFileEx refuses with ERROR_LOCK_VIOLATION; the system words the cause.
  EXPECT_TRUE(second.error().starts_with("another Quenlow state writer is already running: "))
      << second.error();
  EXPECT_TRUE(second.error().ends_with(" (os error 33)")) << second.error();
#else
  EXPECT_EQ(second.error(),
            "another Quenlow state writer is already running: Resource temporarily unavailable "
            "(os error 11)");
#endif
  EXPECT_EQ(LoadedGeneration(), 1u);
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(LoadedGeneration(), 2u);
}

TEST_F(StateStoreTest, ReaderNeverCommits) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  auto reader = Open(false);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->commit().has_value());
  EXPECT_FALSE(reader->transact([](AgentState&) { return Ok(); }).has_value());
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_FALSE(fs::exists(PathOf("state.lock")));
}

TEST_F(StateStoreTest, EnrollmentStoreWritesTheFirstGenerationToStateB) {
  auto lock = acquire_writer_lock(*Directory());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(ensure_no_state(*Directory()).has_value());
  StateStore store = EnrollmentStore(files_, dir(), EnrolledState());
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(store.state().generation, 1u);
  EXPECT_TRUE(fs::exists(PathOf("state-b.json")));
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_EQ(LoadedGeneration(), 1u);
  auto again = ensure_no_state(*Directory());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "agent state already exists; explicit re-enrollment is required");
}

TEST_F(StateStoreTest, CommitsAlternateBetweenTheTwoFiles) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore store = OpenWriter();
  for (std::uint64_t generation = 2; generation <= 7; ++generation) {
    ASSERT_TRUE(store
                    .transact([&](AgentState& state) {
                      state.next_event_sequence = generation * 10;
                      return Ok();
                    })
                    .has_value());
    const char* newest = generation % 2 == 0 ? "state-a.json" : "state-b.json";
    const char* older = generation % 2 == 0 ? "state-b.json" : "state-a.json";
    auto newest_state = DecodeAgentState(ReadWholeFile(PathOf(newest)));
    auto older_state = DecodeAgentState(ReadWholeFile(PathOf(older)));
    ASSERT_TRUE(newest_state.has_value());
    ASSERT_TRUE(older_state.has_value());
    EXPECT_EQ(newest_state->generation, generation);
    EXPECT_EQ(newest_state->next_event_sequence, generation * 10);
    EXPECT_EQ(older_state->generation, generation - 1);
  }
}

// Commits share one buffer, sized from the generation before: whether the
// state shrinks far below it or grows past it, each file holds exactly the
// encoding of its state.
TEST_F(StateStoreTest, EachGenerationIsExactlyItsEncodingAsTheStateShrinksAndGrows) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(testing::StateOfSize(1 << 20), 1));
  StateStore store = OpenWriter();
  const std::string large(3 << 20, 'g');
  const std::vector<StateStore::Change> changes = {
      [](AgentState& state) {
        state.next_event_sequence += 1;
        return Ok();
      },
      [](AgentState& state) {
        state.pending_events.clear();
        state.recognizer.signals.clear();
        return Ok();
      },
      [&](AgentState& state) {
        state.pending_events.push_back({"big", 0, EventKind::kAgentNotice, large});
        return Ok();
      },
      [](AgentState& state) {
        state.pending_events.front().body = "small again";
        return Ok();
      },
      [](AgentState& state) {
        state.client_private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\nK\n");
        return Ok();
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ASSERT_TRUE(store.transact(changes[i]).has_value()) << i;
    const char* newest = store.state().generation % 2 == 0 ? "state-a.json" : "state-b.json";
    EXPECT_EQ(ReadWholeFile(PathOf(newest)), EncodeAgentState(store.state())->view()) << i;
    EXPECT_EQ(LoadedGeneration(), store.state().generation) << i;
  }
}

TEST_F(StateStoreTest, FailedChangeRestoresTheSnapshotWithoutClosing) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(FullState(), 1));
  StateStore store = OpenWriter();
  const AgentState before = store.state();
  auto status = store.transact([](AgentState& state) {
    state.pending_events.clear();
    state.job_ledger.clear();
    state.pending_renewal.reset();
    return Status(Err("spool is full"));
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "spool is full");
  EXPECT_FALSE(store.fail_closed());
  EXPECT_EQ(store.state(), before);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_TRUE(store.transact([](AgentState&) { return Ok(); }).has_value());
}

TEST_F(StateStoreTest, ExhaustedGenerationCannotCommit) {
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), last));
  StateStore store = OpenWriter();
  auto direct = store.commit();
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "state generation exhausted");
  EXPECT_EQ(store.state().generation, last);
  EXPECT_FALSE(store.fail_closed());

  auto status = store.transact([](AgentState& state) {
    state.next_event_sequence = 1;
    return Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "state generation exhausted");
  EXPECT_TRUE(store.fail_closed());
  EXPECT_EQ(store.state().next_event_sequence, 0u);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
}

TEST_F(StateStoreTest, LeftoverTemporaryIsHarmlessAndReplaced) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  dir_.WriteFile("state-a.json.new", "{garbage that is longer than nothing");
  EXPECT_EQ(LoadedGeneration(), 1u);
  StateStore store = OpenWriter();
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(LoadedGeneration(), 2u);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
}

TEST(StateDirectoryTest, EnsureNoStateLooksAtEntriesWithoutFollowingLinks) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir);
    bool state_exists;
  } cases[] = {
    {"empty", [](const fs::path&) {}, false},
    {"only_temporary", [](const fs::path& d) { std::ofstream(d / "state-b.json.new"); }, false},
    {"lock_and_log",
     [](const fs::path& d) {
       std::ofstream(d / "state.lock");
       std::ofstream(d / "quenlow.log");
     },
     false},
    {"state_b_file", [](const fs::path& d) { std::ofstream(d / "state-b.json"); }, true},
    {"state_a_directory", [](const fs::path& d) { fs::create_directory(d / "state-a.json"); },
     true},
#if !defined(_WIN32)
    {"state_a_dangling_link",
     [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "state-a.json"); }, true},
#endif
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    auto status =
        ensure_no_state(*OpenDirectory(DefaultProtectedFiles(), testing::Utf8FromPath(dir.path())));
    EXPECT_EQ(status.has_value(), !c.state_exists) << c.name;
    if (!status.has_value()) {
      EXPECT_EQ(status.error(), "agent state already exists; explicit re-enrollment is required");
    }
  }
}

TEST(StateDirectoryTest, WriterLockIsAnEmptyFileThatStays) {
  TempDir dir;
  auto directory = OpenDirectory(DefaultProtectedFiles(), testing::Utf8FromPath(dir.path()));
  {
    auto lock = acquire_writer_lock(*directory);
    ASSERT_TRUE(lock.has_value());
    auto second = acquire_writer_lock(*directory);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().rfind("another Quenlow state writer is already running: ", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "state.lock"));
  EXPECT_EQ(fs::file_size(dir.path() / "state.lock"), 0u);
  EXPECT_TRUE(acquire_writer_lock(*directory).has_value());
}

}  // namespace
}  // namespace quenlow
