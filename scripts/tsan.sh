#!/usr/bin/env bash
# Builds the tests of subscriptions, built-in functions, event delivery,
# accepted digests, asynchronous operations, the HTTP client, the services, the job
# scheduler and the patch log sink
# with ThreadSanitizer in build/tsan and runs them; any race report fails the
# run. Not part of CI: scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-packages.sh scripts/packages.txt
tests=(
  services/services_HttpClient_test
  services/services_HttpClientTls_test
  remoting/server/remoting_server_ServerEvents_test
  remoting/server/remoting_server_Builtins_test
  remoting/server/remoting_server_MessageDispatch_test
  remoting/server/remoting_server_RequestProcessing_test
  remoting/server/remoting_server_SocketLoop_test
  remoting/server/remoting_server_AcceptedDigests_test
  remoting/binding/remoting_binding_Registry_test
  tests/integration_WampSubscription_test
  tests/integration_AsyncOperation_test
  tests/integration_TestHost_test
  tests/integration_WampConsoleEndToEnd_test
  services/services_EventCollector_test
  services/services_TelemetryEventContext_test
  services/services_TelemetrySender_test
  services/services_Tracing_test
  tests/integration_SecurityEndToEnd_test
  kClient/kClient_AppScheduler_test
  kClient/kClient_SplashScreen_test
  kClient/kClient_RepairUI_test
  foundation/foundation_Thread_test
  services/services_SchedulerTraceWriter_test
  services/services_MetricsSystem_test
  services/services_PerformanceSampler_test
  kClient/kClient_RemoteAppModule_test
  kClient/kClient_RemotingRequestJobs_test
  kClient/kClient_Application_test
  patcher/base/patcher_base_EventRouter_test
)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEST_TSAN=ON >/dev/null
cmake --build build/tsan -j4 --target "${tests[@]##*/}" remoting-testhost
# The test host inherits these: a race in it makes its exit status non-zero,
# which the integration tests check.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# ThreadSanitizer of GCC 12 cannot map its shadow with the kernel's full
# address randomisation.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
failed=0
for t in "${tests[@]}"; do
  echo "== $t"
  if ! "${run[@]}" "build/tsan/$t" --gtest_brief=1; then
    echo "FAILED: $t"
    failed=1
  fi
done
exit $failed
