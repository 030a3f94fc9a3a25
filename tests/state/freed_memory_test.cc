// Watches the heap while secret-bearing documents are read and while the
// agent enrols and syncs: every block given back through operator delete
// during a watch, and with glibc also every block given back through free
// or moved by realloc (what libcurl and OpenSSL use), is searched for pieces
// of marker secrets before it returns to the allocator, and the bytes in use
// are counted. This binary replaces the global operator new and delete and
// the C library's free and realloc, so it holds nothing but these tests.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dev_control_plane.h"
#include "platform/fixed_system_info.h"
#include "platform/protected_files.h"
#include "state/agent_state_codec.h"
#include "state/local_action_log.h"
#include "state/sample_state.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/test_support.h"
#include "transport/curl_runtime.h"
#include "transport/sync_exchange.h"
#include "trust/canonical_json.h"

// The C heap is watched through glibc's own entry points; a sanitizer's
// run-time library owns malloc and free itself.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define QUENLOW_WATCH_C_HEAP 1
#include <malloc.h>
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* pointer);
#else
#define QUENLOW_WATCH_C_HEAP 0
#endif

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

#if QUENLOW_WATCH_C_HEAP
// The same for a block of the C heap, whose usable size glibc knows.
void ReleaseCBlock(void* pointer) noexcept {
  const std::size_t size = malloc_usable_size(pointer);
  HeapWatch& watch = Watch();
  if (watch.watching) {
    watch.watching = false;
    Scan(static_cast<char*>(pointer), size);
    watch.watching = true;
  }
  volatile char* bytes = static_cast<char*>(pointer);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
  __libc_free(pointer);
}
#endif

// OpenSSL takes its allocation functions only before its first allocation:
// before any test runs, as the agent does first thing in main.
const bool kLibraryMemoryWiped = quenlow::WipeLibraryMemoryOnFree();

}  // namespace

#if QUENLOW_WATCH_C_HEAP
extern "C" void free(void* pointer) {
  if (pointer != nullptr) ReleaseCBlock(pointer);
}

// Moves every block, so that the old one passes through the watch like a
// freed one (glibc's own realloc would free it out of sight).
extern "C" void* realloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return __libc_malloc(size);
  if (size == 0) {
    ReleaseCBlock(pointer);
    return nullptr;
  }
  void* fresh = __libc_malloc(size);
  if (fresh == nullptr) return nullptr;
  const std::size_t old_size = malloc_usable_size(pointer);
  std::memcpy(fresh, pointer, old_size < size ? old_size : size);
  ReleaseCBlock(pointer);
  return fresh;
}
#endif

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
// How many freed blocks held one of `pieces` while `work` ran.
template <typename Work>
std::size_t LeaksOfPiecesDuring(const std::vector<std::string>& pieces, Work work) {
  HeapWatch& watch = Watch();
  watch.pieces = &pieces;
  watch.leaks = 0;
  watch.first_leak.clear();
  watch.watching = true;
  work();
  watch.watching = false;
  return watch.leaks;
}

template <typename Work>
std::size_t LeaksDuring(const Secrets& secrets, Work work) {
  return LeaksOfPiecesDuring(secrets.pieces, work);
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

// Pieces of a text secret as the Secrets above make them. Only the C-heap
// watch uses these, which glibc builds without the sanitizers have.
[[maybe_unused]] void AddPieces(std::string_view secret, std::vector<std::string>& pieces) {
  for (std::size_t at = 0; at + 12 <= secret.size(); at += 6) {
    const std::string_view piece = secret.substr(at, 12);
    if (piece.find_first_of("-\n ") == std::string_view::npos) pieces.emplace_back(piece);
  }
}

// Pieces of a P-256 key in every form a library holds it in: its private
// scalar, raw and reversed (12 bytes every 4), and the characters of its PEM
// that encode only scalar bytes. The PKCS#8 frame around the scalar is the
// same for every key and is left out.
[[maybe_unused]] void AddKeyPieces(const SecretString& pem, std::vector<std::string>& pieces) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  BIGNUM* number = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &number), 1);
  std::string scalar(32, '\0');
  ASSERT_EQ(BN_bn2binpad(number, reinterpret_cast<unsigned char*>(scalar.data()), 32), 32);
  BN_clear_free(number);
  unsigned char* der = nullptr;
  const int der_size = i2d_PrivateKey(key, &der);
  ASSERT_GT(der_size, 0);
  const std::string der_text(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_size));
  EVP_PKEY_free(key);

  std::string reversed(scalar.rbegin(), scalar.rend());
  for (const std::string* raw : {&scalar, &reversed}) {
    for (std::size_t at = 0; at + 12 <= raw->size(); at += 4) pieces.push_back(raw->substr(at, 12));
  }
  // Base64 characters [first, last) of the body encode scalar bytes only.
  const std::size_t start = der_text.find(scalar);
  ASSERT_NE(start, std::string::npos);
  const std::size_t first = (start + 2) / 3 * 4, last = (start + 32) / 3 * 4;
  std::vector<std::string> lines;
  std::string_view rest = pem.view();
  for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;
       rest.remove_prefix(end + 1)) {
    if (!rest.starts_with("-----")) lines.emplace_back(rest.substr(0, end));
  }
  std::size_t offset = 0;  // of the line in the body without line breaks
  for (const std::string& line : lines) {
    for (std::size_t at = 0; at + 12 <= line.size(); at += 6) {
      if (offset + at >= first && offset + at + 12 <= last) pieces.push_back(line.substr(at, 12));
    }
    offset += line.size();
  }
}

TEST(FreedMemoryTest, TheTlsLibrariesWipeWhatTheyFree) {
  ASSERT_TRUE(kLibraryMemoryWiped) << "OpenSSL allocated before its functions were set";
  ASSERT_TRUE(EnsureCurlInitialised());
  CRYPTO_malloc_fn openssl_malloc = nullptr;
  CRYPTO_realloc_fn openssl_realloc = nullptr;
  CRYPTO_free_fn openssl_free = nullptr;
  CRYPTO_get_mem_functions(&openssl_malloc, &openssl_realloc, &openssl_free);
  EXPECT_NE(openssl_free, &CRYPTO_free);
#if QUENLOW_WATCH_C_HEAP
  const Secrets secrets;
  // The watch sees a block of the C heap that was not wiped; OpenSSL's
  // blocks come back wiped, also the old block of a reallocation.
  void* (*volatile c_malloc)(std::size_t) = std::malloc;
  void (*volatile c_free)(void*) = std::free;
  EXPECT_EQ(LeaksDuring(secrets,
                        [&] {
                          char* block = static_cast<char*>(c_malloc(secrets.token.size()));
                          std::memcpy(block, secrets.token.data(), secrets.token.size());
                          c_free(block);
                        }),
            1u);
  EXPECT_EQ(LeaksDuring(secrets,
                        [&] {
                          char* block = static_cast<char*>(OPENSSL_malloc(secrets.token.size()));
                          std::memcpy(block, secrets.token.data(), secrets.token.size());
                          block = static_cast<char*>(OPENSSL_realloc(block, 4096));
                          OPENSSL_free(block);
                        }),
            0u);
#endif
}

// The agent's own work with the token and its keys: enrolling (libcurl's
// request with the token, OpenSSL's key generation, certificate request
// and handshakes), then a sync over mutual TLS with the enrolled key
// (OpenSSL decodes it and signs the handshake with it).
TEST(FreedMemoryTest, EnrollingAndSyncingLeaveNoTokenOrKeyInFreedMemory) {
#if !QUENLOW_WATCH_C_HEAP
  GTEST_SKIP() << "the C heap is watched with glibc only, and not under a sanitizer";
#else
  if (!testing::SystemPythonHasCryptography()) {
    GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
  }
  testing::TempDir dir;
  auto plane =
      testing::DevControlPlane::Start({"--sync-scenario", dir.WriteFile("scenario.json", "{}")});
  if (plane == nullptr) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  EnrollmentInputs inputs = plane->EnrollmentInputsFor(dir.Join("state"));
  std::vector<std::string> token_pieces;
  AddPieces(inputs.token.view(), token_pieces);
  ASSERT_FALSE(token_pieces.empty());

  auto figures = std::make_shared<FixedSystemFigures>();
  figures->host_name = "host-1.example";
  LocalActionLogSink log(DefaultProtectedFiles());
  EnrollmentDependencies deps{DefaultEnv(), DefaultProtectedFiles(),
                              [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                              log};
  EXPECT_EQ(LeaksOfPiecesDuring(token_pieces,
                                [&] {
                                  Result<EnrollmentOutcome> enrolled =
                                      Enroll(std::move(inputs), deps);
                                  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
                                }),
            0u)
      << "the token in a " << Watch().first_leak;

  auto store = StateStore::open(DefaultProtectedFiles(), dir.Join("state"), false);
  ASSERT_TRUE(store.has_value()) << store.error();
  const AgentState& state = store->state();
  std::vector<std::string> key_pieces = token_pieces;
  ASSERT_NO_FATAL_FAILURE(AddKeyPieces(state.client_private_key_pem, key_pieces));
  EXPECT_EQ(LeaksOfPiecesDuring(key_pieces,
                                [&] {
                                  auto client = ControlPlaneClient::FromState(state);
                                  ASSERT_TRUE(client.has_value()) << client.error();
                                  SyncBody body;
                                  body.asset_id = state.asset_id;
                                  body.sent_at_unix_ms = 1700000005000;
                                  body.heartbeat =
                                      Heartbeat{3600,       1250, 75, 50000000, 4000000000,
                                                8000000000, 1,    2,  336,      3};
                                  auto reply = ExchangeSync(*client, body);
                                  ASSERT_TRUE(reply.has_value()) << reply.error();
                                }),
            0u)
      << "the mTLS key or the token in a " << Watch().first_leak;
#endif
}

}  // namespace
}  // namespace quenlow
