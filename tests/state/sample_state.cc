#include "state/sample_state.h"

#include <cstdio>
#include <string>

#include "base/json_writer.h"
#include "recognizer/recognizer_codec.h"
#include "state/agent_state_codec.h"

namespace quenlow::testing {

AgentState EnrolledState() {
  AgentState state;
  state.server_url = "https://control.example.test";
  state.asset_id = "asset-1";
  state.tenant_id = "tenant-1";
  state.allowed_verbs = {"inventory.collect", "metrics.collect"};
  state.server_job_key_hex = std::string(64, 'a');
  state.agent_signing_key_hex = SecretString(std::string(64, '1'));
  state.client_certificate_chain_pem =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  state.client_private_key_pem =
      SecretString("-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n");
  return state;
}

AgentState FullState() {
  AgentState state = EnrolledState();
  state.generation = 41;
  state.custom_ca_pem = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  state.group_id = "group \"east\"\t\x01 caf\xC3\xA9";
  state.max_seen_unix_ms = 1'700'000'000'123;
  state.next_event_sequence = 3;

  state.pending_events.push_back(
      {"asset-1:0000000000000000", 1'700'000'000'000, EventKind::kFinding,
       nlohmann::json{{"signal", "cpu"}, {"value", 97.25}, {"bucket", 3}, {"deviation", 5.3}}});
  JobReport event_report{
      "job-9", JobStatus::kSucceeded, std::nullopt, nlohmann::json{{"ok", true}}, false, true};
  state.pending_events.push_back({"asset-1:0000000000000001", -5, EventKind::kJobResult,
                                  nlohmann::json{{"job_id", "job-9"}, {"status", "succeeded"}}});
  state.pending_events.push_back({"asset-1:0000000000000002", 0, EventKind::kAgentNotice,
                                  nlohmann::json::array({nullptr, -1, 0.1, "x"})});

  state.job_ledger["job-1"] = {std::string(128, 'b'), 1'700'000'100'000,
                               JobStarted{1'700'000'000'500}};
  state.job_ledger["job-0"] = {
      std::string(128, 'c'), -1,
      JobFinished{
          JobReport{"job-0", JobStatus::kRefused, "verb_not_allowed", std::nullopt, true, false}}};
  state.job_ledger["job-9"] = {std::string(128, 'd'), 1'700'000'200'000, JobFinished{event_report}};

  for (const char* name : {"cpu", "memory_pct"}) {
    SignalTracker tracker;
    tracker.name = name;
    tracker.buckets[2] = {21, 12.4, 0.75};
    tracker.buckets[11] = {1, 99.5, 0};
    state.recognizer.signals[name] = tracker;
  }

  PendingRenewal renewal;
  renewal.request.body = {
      1,
      "asset-1",
      "tenant-1",
      std::string(64, 'e'),
      "-----BEGIN CERTIFICATE REQUEST-----\nCSR\n-----END CERTIFICATE REQUEST-----\n",
      std::string(32, 'f')};
  renewal.request.agent_signature_hex = std::string(128, '9');
  renewal.client_private_key_pem =
      SecretString("-----BEGIN PRIVATE KEY-----\nNEW\n-----END PRIVATE KEY-----\n");
  state.pending_renewal = renewal;
  return state;
}

namespace {

OutboundEvent FillerEvent(std::uint64_t sequence, const std::string& filler) {
  char id[64];
  std::snprintf(id, sizeof(id), "asset-1:%016llu", static_cast<unsigned long long>(sequence));
  return {id, 1'700'000'000'000 + static_cast<std::int64_t>(sequence), EventKind::kFinding,
          nlohmann::json{{"reason", filler}, {"value", 0.5 + static_cast<double>(sequence)}}};
}

SignalTracker FilledTracker(std::size_t index) {
  SignalTracker tracker;
  tracker.name = "signal_" + std::to_string(index);
  for (std::size_t b = 0; b < tracker.buckets.size(); ++b) {
    tracker.buckets[b] = {static_cast<std::uint32_t>(20 + b),
                          12.345678 + static_cast<double>(index),
                          0.1 * static_cast<double>(b + 1) / 3.0};
  }
  return tracker;
}

std::size_t RecognizerSize(const Recognizer& recognizer) {
  JsonWriter out;
  WriteRecognizer(recognizer, out);
  return out.text().size();
}

}  // namespace

AgentState StateOfSize(std::size_t bytes) {
  AgentState state = EnrolledState();
  std::size_t size = EncodeAgentState(state)->size();

  // Up to 256 events of about 16 KiB, the most the spool holds.
  const std::string filler(16'000, 'x');
  const std::size_t event_size = [&] {
    AgentState one = EnrolledState();
    one.pending_events.push_back(FillerEvent(0, filler));
    return EncodeAgentState(one)->size() - size + 1;
  }();
  while (state.pending_events.size() < 256 && size + event_size + 100 < bytes) {
    state.pending_events.push_back(FillerEvent(state.pending_events.size(), filler));
    size += event_size;
  }
  state.next_event_sequence = state.pending_events.size();

  // The rest: learned signals.
  const std::size_t empty_recognizer = RecognizerSize(Recognizer());
  for (std::size_t i = 0;; ++i) {
    Recognizer one;
    SignalTracker tracker = FilledTracker(i);
    one.signals[tracker.name] = tracker;
    const std::size_t tracker_size = RecognizerSize(one) - empty_recognizer + 1;
    if (size + tracker_size + 100 >= bytes) break;
    state.recognizer.signals[tracker.name] = tracker;
    size += tracker_size;
  }

  // Top up with one padding event to land just below the target.
  size = EncodeAgentState(state)->size();
  if (size + 100 < bytes) {
    state.pending_events.push_back({"asset-1:pad", 0, EventKind::kAgentNotice,
                                    nlohmann::json(std::string(bytes - size - 100, 'p'))});
  }
  return state;
}

}  // namespace quenlow::testing
