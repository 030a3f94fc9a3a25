// Watches the heap while secret-bearing documents are read: every block
// given back through operator delete during a watch is searched for pieces
// of marker secrets before it returns to the allocator, and the bytes in use
// are counted. This binary replaces the global operator new and delete, so
// it holds nothing but these tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/protected_files.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/test_support.h"
#include "trust/canonical_json.h"

namespace {

// Each block carries its size in front, so that every kind of delete knows
// how much to search.
constexpr std::size_t kHeader = 16;

struct HeapWatch {
  // Pieces of the marker secrets; a freed block holding any of them leaked.
  const std::vector<std::string>* pieces = nullptr;
  bool watching = false;
  std::size_t leaks = 0;
  std::string first_leak;
  // Bytes handed out and not yet given back, and their peak since Reset.
  std::size_t in_use = 0;
  std::size_t peak = 0;
};

HeapWatch& Watch() {
  static HeapWatch watch;
  return watch;
}

// No allocation happens in here: the scan runs inside operator delete.
void Scan(const char* data, std::size_t size) {
  HeapWatch& watch = Watch();
  const std::string_view block(data, size);
  for (const std::string& piece : *watch.pieces) {
    if (block.find(piece) == std::string_view::npos) continue;
    if (watch.leaks++ == 0) watch.first_leak = "block of " + std::to_string(size) + " bytes";
    return;
  }
}

void* Allocate(std::size_t size) {
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof(size));
  HeapWatch& watch = Watch();
  watch.in_use += size;
  if (watch.in_use > watch.peak) watch.peak = watch.in_use;
  return base + kHeader;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* base = static_cast<char*>(pointer) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof(size));
  HeapWatch& watch = Watch();
  watch.in_use -= size;
  if (watch.watching) {
    watch.watching = false;  // the scan's own string must not be scanned
    Scan(static_cast<char*>(pointer), size);
    watch.watching = true;
  }
  // Zero every block on its way out, watched or not: a block the allocator
  // hands out again must not bring along what the tests' own set-up left in
  // it and pass it off as a leak of the code under watch.
  volatile char* bytes = static_cast<char*>(pointer);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

namespace quenlow {
namespace {

using testing::FullState;

std::string RandomHex(std::size_t length) {
  static std::mt19937_64 random(20240611);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back("0123456789abcdef"[random() % 16]);
  return text;
}

// A PEM-like secret of `lines` lines of 64 random characters.
std::string SecretPem(std::size_t lines) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < lines; ++i) pem += RandomHex(64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

// Every secret of the tests, and the pieces a leak would show: 12 bytes
// every 6, so any 18 secret bytes in a row hold one.
struct Secrets {
  std::string signing_key = RandomHex(64);
  std::string private_key = SecretPem(26);
  std::string renewal_key = SecretPem(26);
  std::string token = RandomHex(48);
  std::vector<std::string> pieces;

  Secrets() {
    for (const std::string* secret : {&signing_key, &private_key, &renewal_key, &token}) {
      for (std::size_t at = 0; at + 12 <= secret->size(); at += 6) {
        const std::string piece = secret->substr(at, 12);
        // Skip the PEM frame and line breaks: only key material counts.
        if (piece.find_first_of("-\n ") == std::string::npos) pieces.push_back(piece);
      }
    }
  }

  AgentState State() const {
    AgentState state = FullState();
    state.agent_signing_key_hex = SecretString(signing_key);
    state.client_private_key_pem = SecretString(private_key);
    state.pending_renewal->client_private_key_pem = SecretString(renewal_key);
    return state;
  }
};

// Runs `work` with the watch on and returns how many freed blocks held a
// piece of a secret.
template <typename Work>
std::size_t LeaksDuring(const Secrets& secrets, Work work) {
  HeapWatch& watch = Watch();
  watch.pieces = &secrets.pieces;
  watch.leaks = 0;
  watch.first_leak.clear();
  watch.watching = true;
  work();
  watch.watching = false;
  return watch.leaks;
}

// The watch itself must see a leak: a plain string that held a secret.
TEST(FreedMemoryTest, TheWatchSeesAnUnwipedSecret) {
  const Secrets secrets;
  EXPECT_EQ(LeaksDuring(secrets, [&] { std::string copy = secrets.private_key; }), 1u);
  EXPECT_EQ(LeaksDuring(secrets, [&] { SecretString copy(secrets.private_key); }), 0u);
}

TEST(FreedMemoryTest, ReadingAStateLeavesNoSecretInFreedMemory) {
  const Secrets secrets;
  const SecretString text = EncodeAgentState(secrets.State()).value();
  const std::string_view document = text.view();
  struct Case {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"whole state", std::string(document), true},
      {"cut short after the secrets", std::string(document.substr(0, document.size() - 2)), false},
      {"refused member after the secrets",
       std::string(document).replace(document.find("\"next_event_sequence\":3"), 23,
                                     "\"next_event_sequence\":-3"),
       false},
      {"refused event after the secrets",
       std::string(document).replace(document.find("\"kind\":\"finding\""), 16,
                                     "\"kind\":\"unheard\""),
       false},
  };
  for (const Case& c : cases) {
    bool loaded = false;
    const std::size_t leaks = LeaksDuring(secrets, [&] {
      Result<AgentState> state = DecodeAgentState(c.text);
      loaded = state.has_value();
    });
    EXPECT_EQ(loaded, c.loads) << c.what;
    EXPECT_EQ(leaks, 0u) << c.what << ": " << Watch().first_leak;
  }
}

// `status` and `run` load through the store: file read, decode, choice.
TEST(FreedMemoryTest, LoadingAndCommittingThroughTheStoreLeavesNoSecret) {
  const Secrets secrets;
  testing::TempDir dir;
  testing::WriteStateFile(dir.path(), "state-b.json", secrets.State());
  ProtectedFiles& files = DefaultProtectedFiles();
  const std::size_t leaks = LeaksDuring(secrets, [&] {
    auto reader = StateStore::open(files, dir.path().string(), false);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto writer = StateStore::open(files, dir.path().string(), true);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    Status committed = writer->transact([](AgentState& state) {
      ++state.next_event_sequence;
      return Ok();
    });
    ASSERT_TRUE(committed.has_value()) << committed.error();
  });
  EXPECT_EQ(leaks, 0u) << Watch().first_leak;
}

// Enrollment reads its canonical body back to check it; the body holds the
// token.
TEST(FreedMemoryTest, TheCanonicalReadBackLeavesNoSecret) {
  const Secrets secrets;
  nlohmann::json body = {
      {"enrollment_token", secrets.token}, {"mtls_csr_pem", "csr"}, {"protocol_version", 1}};
  const std::size_t leaks = LeaksDuring(secrets, [&] {
    auto canonical = CanonicalJson::SignedBody(body);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
  });
  EXPECT_EQ(leaks, 0u) << Watch().first_leak;
  WipeString(body["enrollment_token"].get_ref<std::string&>());
}

// The reader skips unknown members without building them: reading a state
// padded with many small objects needs little beyond the text itself.
TEST(FreedMemoryTest, UnknownMembersAreSkippedWithoutBeingBuilt) {
  std::string padding = R"({"padding":[)";
  for (int i = 0; i < 40000; ++i) padding += std::string(i ? "," : "") + R"({"a":1,"b":[2,"c"]})";
  padding += "],";
  std::string text(EncodeAgentState(FullState())->view());
  text.replace(0, 1, padding);
  HeapWatch& watch = Watch();
  const std::size_t before = watch.in_use;
  watch.peak = before;
  Result<AgentState> state = DecodeAgentState(text);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, FullState());
  // A tree of these objects takes more than 20 times the text.
  EXPECT_LT(watch.peak - before, text.size())
      << "peak " << watch.peak - before << " for " << text.size() << " bytes of text";
}

}  // namespace
}  // namespace quenlow
