// The system-information module: "/kestclient/system-info/v1/basic-info"
// answers a small summary of the machine once the system survey is ready.
// From its start the module checks the survey every half second; once it is
// ready it announces the summary once as a resource update and logs the
// hardware summary block.
//
// Main-thread module: its checks, the announcement and the summary run as
// main-thread jobs.
#pragma once

#include <cstdint>
#include <string>

#include "kClient/core/RemoteAppModule.h"
#include "remoting/server/EndpointRegistration.h"

namespace Kest {
class SysInfo;
}

namespace Kest::Client {

// The operating system part of the summary.
struct BasicOperatingSystemInfo {
  std::string edition;  // the edition, ", " and the architecture
  std::string platform;
  std::string versionMajor;
  std::string versionMinor;
};

class SystemInfoModule final : public RemoteAppModule {
 public:
  struct BasicSystemInfo {
    BasicOperatingSystemInfo operatingSystem;
    uint64_t physicalMemory = 0;  // bytes
    uint32_t physicalProcessorCores = 0;
    uint32_t processorSpeed = 0;  // MHz
  };

  // Over the process's survey.
  explicit SystemInfoModule(IModuleHost& host);
  // Over `survey`, which outlives the module.
  SystemInfoModule(IModuleHost& host, const SysInfo& survey);
  ~SystemInfoModule() override;

  ModuleResult Start() override;
  void RegisterApi(RemotingServer& server) override;

  // The summary; fails with "System information isn't ready yet" before
  // the survey is.
  RemotingTypedResult<BasicSystemInfo> GetBasicInfo() const;

 private:
  void WaitForSystemInfo();
  void CheckSystemInfo();
  void PostResourceUpdate(const std::string& uri, const RemotingTypedResult<BasicSystemInfo>& result);
  void LogHardwareSummary();

  const SysInfo& survey_;  // read by the main-thread jobs
};

}  // namespace Kest::Client

namespace Kest {
template <>
struct StaticTypeId<Client::BasicOperatingSystemInfo> {
  static constexpr uint32_t kId = StaticTypeIds::kBasicOperatingSystemInfo;
};
template <>
struct StaticTypeId<Client::SystemInfoModule::BasicSystemInfo> {
  static constexpr uint32_t kId = StaticTypeIds::kBasicSystemInfo;
};
}  // namespace Kest
