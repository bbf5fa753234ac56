/*
 * Exercises the performance endpoints through the functions registered on server_, from their
 * descriptions to their answers. SetUp resets the core API and performance modules and then starts
 * the performance module, which registers its endpoints on server_; TearDown makes the core module
 * let go of that server. Tests either look up a function description by method and path, or send a
 * Call and read the error text and the body of its Answer.
 */
#include "kClient/api/PerformanceModule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kClient/api/CoreApiModule.h"
#include "kClient/tests/InProcessEndpoints.h"
#include "services/PerformanceEndpoints.h"

namespace Kest::Client {
namespace {

// Call takes the method as one of these plain integers, whereas Function takes an HttpMethod.
constexpr int32_t kGet = 2;
constexpr int32_t kPost = 6;

// The module started on a never-started server, as in a fresh process (the
// survey and the sampling stay process-wide); calls go through the
// in-process path.
class PerformanceModuleTest : public InProcessEndpoints {
 protected:
  // Both resets come before the start, so that what an earlier test started is not mistaken for a
  // start on this test's server_.
  void SetUp() override {
    InProcessEndpoints::SetUp();
    ResetCoreApiModuleForTesting();
    ResetPerformanceModuleForTesting();
    StartPerformanceModule(&server_);
  }
  // As the host goes: the core module forgets the server before it is gone.
  void TearDown() override { ForgetCoreApiRegistry(server_); }

  // Makes the lookup key from method and path in the form registration uses. Callers must check
  // the result for null before reading it.
  FunctionDescription* Function(HttpMethod method, const char* path) {
    return server_.FindFunction(MakeRestFunctionName(method, path));
  }
};

TEST_F(PerformanceModuleTest, RegistersTheEndpointsWithTheirTexts) {
  struct Row {
    HttpMethod method;
    const char* path;
    const char* description;
    const char* tag;  // empty: none
    std::vector<std::pair<std::string, std::string>> arguments;
  };
  // Paths are given as templates, with {processId} left in braces, because the lookup goes by
  // registered name and not by the path of a request.
  const Row rows[] = {
      {HttpMethod::Get, "/performance/v1/memory", "Returns process memory status", "", {}},
      {HttpMethod::Get,
       "/performance/v1/system-info",
       "Returns hardware and software specs for the machine the client is running on.",
       "",
       {{"full", "Returns all available system information"}}},
      {HttpMethod::Post,
       "/performance/v1/process/{processId}",
       "Registers the process and includes it with the performance information.",
       "performance",
       {{"processId", "Id of the process to track performance information."}}},
      {HttpMethod::Get, "/performance/v1/report",
       "Returns the various performance information for the cef processes", "performance", {}},
      {HttpMethod::Post,
       "/performance/v1/report/restart",
       "Restarts the CPU timing information and returns the results from PerfReportProcesses",
       "performance",
       {{"sampleLength", "Time in seconds for each CPU timing sample."},
        {"sampleCount", "Number of samples to record."}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    FunctionDescription* function = Function(row.method, row.path);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->description, row.description);
    if (*row.tag == '\0') {
      EXPECT_TRUE(function->tags.empty());
    } else {
      EXPECT_EQ(function->tags, std::vector<std::string>{row.tag});
    }
    // Sizes are asserted first since the loop indexes both lists; the order of the arguments
    // counts too.
    ASSERT_EQ(function->arguments.size(), row.arguments.size());
    for (size_t i = 0; i < row.arguments.size(); ++i) {
      EXPECT_EQ(function->arguments[i].name, row.arguments[i].first);
      EXPECT_EQ(function->arguments[i].description, row.arguments[i].second);
    }
  }
  // The start also set up the core API module.
  EXPECT_TRUE(CoreApiModule::Get().IsInitialized());
}

TEST_F(PerformanceModuleTest, ReportsThisProcessAsPrimaryAndOthersAsSecondary) {
  Answer memory = Call(kGet, "/performance/v1/memory");
  ASSERT_EQ(memory.error, "");
  EXPECT_GT(memory.body.GetMember("WorkingSetSize").AsUInt64(), 0u);
  // Member names are matched letter for letter, this spelling included.
  EXPECT_TRUE(memory.body.HasMember("CaclulatedTotalCommit"));

  // Registering the same id again must succeed as well; the size check on the report shows that it
  // adds no second entry.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Call(kPost, "/performance/v1/process/0").error, "");
  Answer report = Call(kGet, "/performance/v1/report");
  ASSERT_EQ(report.error, "");
  ASSERT_TRUE(report.body.IsCollection());
  ASSERT_EQ(report.body.Size(), 2u);  // 0 once, then this process
  const BindingProperty& zero = report.body.GetElement(0);
  EXPECT_EQ(zero.GetMember("ProcessId").AsUInt64(), 0u);
  EXPECT_EQ(zero.GetMember("ProcessType").AsString(), "Secondary");
  // The totals belong to the primary entry alone, so a secondary one must lack the member rather
  // than carry a zero.
  EXPECT_FALSE(zero.HasMember("CaclulatedTotalFree"));
  const BindingProperty& self = report.body.GetElement(1);
  // This test never registered its own id, yet the report lists this process, after the registered
  // one.
  EXPECT_EQ(self.GetMember("ProcessId").AsUInt64(), uint64_t(getpid()));
  EXPECT_EQ(self.GetMember("ProcessType").AsString(), "Primary");
  EXPECT_TRUE(self.HasMember("CaclulatedTotalFree"));
}

TEST_F(PerformanceModuleTest, RejectsBadArgumentsBeforeAndInTheHandlers) {
  // A process id has to fit an unsigned 32-bit number: -1 is below the range, abc is no number,
  // and 4294967296 is 2^32, one past the largest value.
  for (const char* path : {"/performance/v1/process/-1", "/performance/v1/process/abc",
                           "/performance/v1/process/4294967296"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(Call(kPost, path).error, "");
  }
  // The argument is held to a signed 32-bit range: 2147483648 is 2^31, one past the largest value.
  for (const char* path :
       {"/performance/v1/system-info?full=abc", "/performance/v1/system-info?full=2147483648"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(Call(kGet, path).error, "");
  }
  // The numbers lie just outside the accepted ranges. In the last row sampleCount is valid, so the
  // message has to come from the check on sampleLength.
  const std::pair<const char*, const char*> refused[] = {
      {"?sampleCount=-1", "Invalid sampleCount -1: expected 1 to 3600"},
      {"?sampleCount=3601", "Invalid sampleCount 3601: expected 1 to 3600"},
      {"?sampleLength=86401&sampleCount=5", "Invalid sampleLength 86401: expected 1 to 86400"},
  };
  for (const auto& [query, error] : refused) {
    SCOPED_TRACE(query);
    Answer answer = Call(kPost, std::string("/performance/v1/report/restart") + query);
    EXPECT_NE(answer.error + Json(answer.body), "");
    // The refusal may arrive as the error or inside the body, so the two are joined and searched
    // as one text.
    EXPECT_NE((answer.error + Json(answer.body)).find(error), std::string::npos)
        << answer.error << Json(answer.body);
  }
  // A later restart still works and answers the report from before it.
  Answer restarted = Call(kPost, "/performance/v1/report/restart?sampleLength=1&sampleCount=5");
  ASSERT_EQ(restarted.error, "");
  ASSERT_TRUE(restarted.body.IsCollection());
  // Only a lower bound, because this test does not fix how many processes are listed.
  EXPECT_GE(restarted.body.Size(), 1u);
}

TEST_F(PerformanceModuleTest, SummaryDocumentHasTheEightMembers) {
  // Leaving the argument out and passing full=0 must give the same short document.
  for (const char* path : {"/performance/v1/system-info", "/performance/v1/system-info?full=0"}) {
    SCOPED_TRACE(path);
    Answer info = Call(kGet, path);
    ASSERT_EQ(info.error, "");
    ASSERT_NE(info.body.Members(), nullptr);
    // The exact count and the name checks work together: eight members with these eight names
    // leave no room for another.
    EXPECT_EQ(info.body.Members()->size(), 8u);
    for (const char* name : {"CPUName", "GPUName", "OSVersion", "PhysicalMemory", "CoreCount",
                             "CPUProcessorSpeed", "GPUMemory", "GPUDriver"})
      EXPECT_TRUE(info.body.HasMember(name)) << name;
  }
}

}  // namespace
}  // namespace Kest::Client
