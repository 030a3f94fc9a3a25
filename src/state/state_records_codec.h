#pragma once

// JSON layout of the nested state records: compact, members in declared
// order. Readers take the parsed value and move its strings out; `where`
// names the value's place in the document for error texts.

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_writer.h"
#include "base/result.h"
#include "state/state_records.h"
#include "trust/json_shape.h"

namespace quenlow {

// The shapes in which the strict reader builds these records: their own
// members only, so that unknown members are skipped without being built.
const JsonShape& OutboundEventShape();
const JsonShape& JobLedgerEntryShape();
const JsonShape& PendingRenewalShape();

void WriteOutboundEvent(const OutboundEvent& event, JsonWriter& out);
Result<OutboundEvent> ReadOutboundEvent(nlohmann::json& value, std::string where);

void WriteJobReport(const JobReport& report, JsonWriter& out);
Result<JobReport> ReadJobReport(nlohmann::json& value, std::string where);

// The report as a generic value (members in ascending name order), the form
// it takes as the body of a "job_result" event.
nlohmann::json JobReportAsJsonValue(const JobReport& report);

void WriteJobLedgerEntry(const JobLedgerEntry& entry, JsonWriter& out);
Result<JobLedgerEntry> ReadJobLedgerEntry(nlohmann::json& value, std::string where);

void WriteRenewalBody(const RenewalBody& body, JsonWriter& out);
Result<RenewalBody> ReadRenewalBody(nlohmann::json& value, std::string where);

void WriteRenewalRequest(const RenewalRequest& request, JsonWriter& out);
Result<RenewalRequest> ReadRenewalRequest(nlohmann::json& value, std::string where);

void WritePendingRenewal(const PendingRenewal& renewal, JsonWriter& out);
Result<PendingRenewal> ReadPendingRenewal(nlohmann::json& value, std::string where);

}  // namespace quenlow
