// The store's choice of generation over an in-memory state directory whose
// two generation files (and a leftover temporary) come from the input.
//
// Input: one flag byte (bit 0: state-a.json exists, bit 1: state-b.json
// exists, bit 2: a leftover state-b.json.new / state-a.json.new exists),
// then the file texts separated by "\n--next-file--\n" in the order a, b,
// leftover.
//
// Besides not crashing: the store loads exactly the newest valid supported
// generation (state-b.json on a tie), fails with the right text when there
// is none, and a commit writes the next generation into the other parity's
// file, replaces any leftover, never touches the file it loaded from unless
// that file has the target's name, and reads back as the live state. The
// `status` command shows any state the store loads, as strict JSON.

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/command_context.h"
#include "main/commands.h"
#include "state/agent_state_codec.h"
#include "state/state_directory.h"
#include "state/state_store.h"
#include "support/fuzz_input.h"
#include "support/memory_files.h"
#include "trust/strict_json.h"

namespace {

using quenlow::fuzzing::Require;
using quenlow::fuzzing::SplitParts;

using quenlow::AgentState;
using quenlow::StateStore;

constexpr std::string_view kSeparator = "\n--next-file--\n";
constexpr std::string_view kDirectory = "/state";

// What the store should load from this file, decided here on its own.
std::optional<AgentState> Candidate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto state = quenlow::DecodeAgentState(*text);
  if (!state.has_value() || state->protocol_version != quenlow::kStateProtocolVersion) {
    return std::nullopt;
  }
  return std::move(*state);
}

// `status` over the same directory: it loads what the store loaded and
// prints its nine members.
void CheckStatus(quenlow::fuzzing::MemoryProtectedFiles& files, const AgentState& loaded) {
  quenlow::fuzzing::MemoryEnv env;
  asio::io_context runtime;
  std::ostringstream out;
  std::ostringstream err;
  quenlow::CommandContext context{env, files, runtime, out, err};
  const quenlow::OptionMap options = {{"--state-dir", std::string(kDirectory)}};
  Require(quenlow::StatusCommand(context, options).has_value());
  auto document = quenlow::ParseStrictJson(out.str());
  Require(document.has_value() && document->is_object() && document->size() == 9);
  Require((*document)["asset_id"] == loaded.asset_id);
  Require((*document)["pending_events"] == loaded.pending_events.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::vector<std::string_view> parts =
      SplitParts(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), kSeparator);
  auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  const std::string a_name(quenlow::kStateFileA);
  const std::string b_name(quenlow::kStateFileB);
  quenlow::fuzzing::MemoryProtectedFiles files;
  std::optional<std::string> a_text;
  std::optional<std::string> b_text;
  if (flags & 1) files.Put(a_name, std::string(part(0))), a_text = std::string(part(0));
  if (flags & 2) files.Put(b_name, std::string(part(1))), b_text = std::string(part(1));

  const std::optional<AgentState> a = Candidate(a_text);
  const std::optional<AgentState> b = Candidate(b_text);
  std::optional<AgentState> expected = a;
  if (b && (!expected || b->generation >= expected->generation)) expected = b;

  // The leftover temporary sits where the next commit writes.
  const std::string target = expected && expected->generation % 2 == 0 ? b_name : a_name;
  const std::string leftover = target + std::string(quenlow::kTemporarySuffix);
  if (flags & 4) files.Put(leftover, std::string(part(2)));

  auto store = StateStore::open(files, std::string(kDirectory), /*writer=*/true);
  if (!expected) {
    Require(!store.has_value());
    Require(store.error() == (a_text || b_text ? "no valid supported state generation remains"
                                               : "agent is not enrolled"));
    return 0;
  }
  Require(store.has_value());
  Require(store->state() == *expected);
  CheckStatus(files, *expected);

  const std::uint64_t previous = expected->generation;
  const std::string untouched_name = target == a_name ? b_name : a_name;
  const std::optional<std::string> untouched = files.Get(untouched_name);
  auto committed = store->commit();
  if (previous == UINT64_MAX) {
    Require(!committed.has_value() && committed.error() == "state generation exhausted");
    return 0;
  }
  Require(committed.has_value());
  Require(store->state().generation == previous + 1);
  Require(!files.Get(leftover).has_value());
  Require(files.Get(untouched_name) == untouched);
  const std::optional<std::string> written = files.Get(target);
  const quenlow::Result<quenlow::SecretString> encoded = quenlow::EncodeAgentState(store->state());
  Require(written.has_value() && encoded.has_value() && *written == encoded->view());

  auto reopened = StateStore::open(files, std::string(kDirectory), /*writer=*/false);
  Require(reopened.has_value() && reopened->state() == store->state());
  return 0;
}
