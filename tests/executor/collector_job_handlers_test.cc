// Signed jobs through the pipeline to the collector's handlers and back as
// queued reports.

#include "executor/collector_job_handlers.h"

#include <gtest/gtest.h>

#include <memory>

#include "executor/job_test_support.h"
#include "platform/fixed_system_info.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;
using testing::PipelineHarness;
using testing::Sign;
using testing::ValidJob;

// Connects the real pipeline and handlers to fixed figures. Members are initialized in the order
// of their declaration, so figures_ must stay ahead of collector_, and both collector_ and
// defender_ ahead of handlers_, which is built from them.
class CollectorJobHandlersTest : public ::testing::Test {
 protected:
  CollectorJobHandlersTest()
      : figures_(std::make_shared<FixedSystemFigures>()),
        collector_(std::make_unique<FixedSystemInfo>(figures_)),
        defender_(DefenderProbeDependencies{
            .launcher = DefaultProcessLauncher(),
            .wall_clock = [] { return testing::kJobTime; },
            .system_directory = [] { return std::optional<std::string>(); },
        }),
        handlers_(
            JobHandlerSources{.collector = collector_, .osquery = nullptr, .defender = defender_}) {
    // The figures are shared with the collector, so values set after its construction still show
    // up in its samples.
    figures_->memory = {.total_bytes = 4096, .available_bytes = 1024};
  }

  // Builds a pipeline for each call; what must last between calls lives in the harness. Without a
  // report it returns an empty one, so the caller's checks fail instead of reading an empty
  // optional.
  JobReport Process(const SignedJob& job) {
    JobPipeline pipeline({
        .store = harness_.store(),
        .log = harness_.log,
        .log_path = harness_.dir.Join("quenlow.log"),
        .context = harness_.context,
        .handlers = handlers_,
        .wall_clock = [] { return testing::kJobTime; },
        .warn = [](std::string_view) {},
    });
    auto outcome = pipeline.Process(job);
    EXPECT_TRUE(outcome.has_value() && outcome->queued);
    return outcome.has_value() && outcome->report ? *outcome->report : JobReport{};
  }

  PipelineHarness harness_;
  std::shared_ptr<FixedSystemFigures> figures_;
  Collector collector_;
  DefenderProbe defender_;
  CollectorJobHandlers handlers_;
};

TEST_F(CollectorJobHandlersTest, MetricsReportSucceedsWithAFreshSample) {
  const JobReport report = Process(ValidJob("metrics"));
  EXPECT_EQ(report.status, JobStatus::kSucceeded);
  ASSERT_TRUE(report.result.has_value());
  // Used memory is derived, total less available: 4096 - 1024 = 3072.
  EXPECT_EQ((*report.result)["memory_used_bytes"], 3072);
  EXPECT_EQ(report.result->size(), 8u);
  ASSERT_EQ(harness_.QueuedReports().size(), 1u);
  EXPECT_EQ(harness_.QueuedReports()[0]["result"], *report.result);
}

TEST_F(CollectorJobHandlersTest, HandlerReasonsBecomeFailedReports) {
  SignedJob with_member = ValidJob("with-member");
  // ValidJob returns a signed job, so each edit is followed by a new signature; otherwise the job
  // could be refused before it reaches the handler whose reason is under test.
  with_member.payload = Json{{"verbose", true}};
  Sign(with_member);
  SignedJob services = ValidJob("services");
  services.verb = "service.status";
  Sign(services);

  JobReport report = Process(with_member);
  EXPECT_EQ(report.status, JobStatus::kFailed);
  EXPECT_EQ(report.reason, "invalid_payload");
  report = Process(services);
  EXPECT_EQ(report.status, JobStatus::kFailed);
  // The fixture passes a null osquery source. The reason must reach both the report and the
  // closing log line unchanged.
  EXPECT_EQ(report.reason, "collector_not_configured");
  EXPECT_EQ(harness_.log.Lines().back(),
            testing::JobLine(testing::kJobTime, "job.finished", "services", "service.status",
                             "failed", "collector_not_configured"));
}

}  // namespace
}  // namespace quenlow
