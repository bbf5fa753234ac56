/*
 * Sets up event delivery once at construction, then supplies the values that travel with the
 * events. An event goes from the common context through the sink into the collector; each is built
 * on the next, so construction starts at the collector and destruction at the context. Common data
 * comes from the constructor, the install settings and callers, and only the callers' share is
 * bounded here. The sampler has its own mutex because reporting and restarting must happen as one
 * step.
 */
#include "services/TelemetrySender.h"

#include <openssl/x509.h>

#include <random>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "platform/ComputerName.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "services/OsVersion.h"
#include "services/PerformanceSampler.h"
#include "services/TelemetryRootCertificate.h"

namespace Kest {
namespace {

// Each pair holds the member name under the settings' "build" and the common data key its value is
// sent as.
constexpr const char* kBuildIdKeys[][2] = {
    {"code-build-id", "code_build_id"},
    {"content-build-id", "content_build_id"},
    {"game-data-build-id", "game_data_build_id"},
};

}  // namespace

TelemetrySenderOptions::TelemetrySenderOptions() {
  const auto root = DefaultTelemetryRootCertificate();
  rootCertificateDer.assign(root.begin(), root.end());
}

bool TelemetrySenderOptions::ReadRootCertificateFile(const std::string& path) {
  // Drops the default root set by the constructor too, so a failed read does not fall back to it.
  rootCertificateDer.clear();
  const X509Ptr certificate = ReadPemCertificate(path);
  // With a null output i2d_X509 only returns the encoded length, which sizes the buffer for the
  // second call.
  const int length = certificate != nullptr ? i2d_X509(certificate.get(), nullptr) : 0;
  if (length <= 0) return false;
  rootCertificateDer.resize(static_cast<size_t>(length));
  // i2d_X509 advances the pointer it is given past the bytes written, hence a separate variable.
  unsigned char* out = rootCertificateDer.data();
  i2d_X509(certificate.get(), &out);
  return true;
}

void TelemetrySender::CertificateFree::operator()(X509* certificate) const {
  X509_free(certificate);
}

std::string CreateInstallationId() {
  std::random_device device;
  const uint32_t value = device();
  // Splitting by shifts, lowest byte first, makes the text independent of the machine's byte
  // order: 0x04030201 gives the bytes 1, 2, 3, 4 and "AQIDBA==".
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Base64Encode(bytes, sizeof bytes);
}

TelemetrySender::TelemetrySender(const std::string& applicationName,
                                 const std::string& applicationVersion,
                                 const std::string& machineId, const std::string& eventTypePrefix,
                                 const std::string& endpointUrl, int64_t applicationStartTime,
                                 TelemetrySenderOptions options)
    : eventTypePrefix_(eventTypePrefix), applicationStartTime_(applicationStartTime) {
  config_.asynchronous = true;
  if (!Platform::GetComputerName(&config_.hostName)) {
    LogPrintf(kLogError, kLogDbg, "'GetComputerName' failed");
  }
  config_.applicationName = applicationName;
  config_.maxBatchSize = 300;
  config_.maxDelaySeconds = 5;
  config_.connectTimeoutMs = 30000;
  config_.requestTimeoutMs = 5000;

  HttpEventSenderOptions httpOptions;
  httpOptions.url = endpointUrl;
  httpOptions.verifyPeer = true;
  if (!options.rootCertificateDer.empty()) {
    rootCertificate_.reset(ReadDerCertificate(options.rootCertificateDer.data(),
                                              options.rootCertificateDer.size()));
    // The list only borrows the pointer; rootCertificate_ stays the owner. A certificate that
    // cannot be read is left out and construction goes on.
    if (rootCertificate_) httpOptions.caCertificates.push_back(rootCertificate_.get());
  }

  collector_ = std::make_unique<EventCollector>(config_, nullptr);
  // A sender passed in the options replaces the HTTP one entirely, so the URL and certificates
  // above then go unused.
  const bool started = options.eventSender ? collector_->Start(std::move(options.eventSender))
                                           : collector_->StartWithHttpSender(httpOptions);
  // After a failed start the sink gets a null collector, but common_ still exists, so the other
  // methods can use it unchecked.
  if (!started) collector_.reset();
  sink_ = std::make_unique<TelvarEventSink>(collector_.get());
  common_ = std::make_unique<TelemetryEventContext>(*sink_, eventTypePrefix, "common");

  std::string platform, version, servicePack, edition;
  GetOsPlatformName(&platform, &version, &servicePack, &edition);
  common_->Set("os_platform", platform);
  common_->Set("os_version_major", version);
  // The service pack text is what goes out as the minor version.
  common_->Set("os_version_minor", servicePack);
  common_->Set("os_edition", edition);
  common_->Set("application_name", applicationName);
  common_->Set("application_version", applicationVersion);
  common_->Set("machine_id", machineId);

  sampler_ = options.sampler ? std::move(options.sampler)
                             : CreatePerformanceSampler();
  // Opens the window that the first event with performance figures will report.
  sampler_->Restart(0, 0);
}

// Users go before what they use: the context before its sink, the sink before the collector. The
// root certificate is a member and is freed only after this body.
TelemetrySender::~TelemetrySender() {
  sampler_.reset();
  common_.reset();
  sink_.reset();
  collector_.reset();
}

Failure TelemetrySender::SetCommonData(const std::string& key, const std::string& value) {
  // The bounds are inclusive: a key of 128 bytes passes, one of 129 is refused. Both sizes are
  // checked before the context is touched.
  if (key.size() > kMaxCommonDataKeyBytes) {
    return Failure(413,
                   "The key takes {bytes} bytes, more than the {limit} a common data key may hold",
                   key.size(), kMaxCommonDataKeyBytes);
  }
  if (value.size() > kMaxCommonDataValueBytes) {
    return Failure(
        413, "The value takes {bytes} bytes, more than the {limit} a common data value may hold",
        value.size(), kMaxCommonDataValueBytes);
  }
  if (!common_->SetIfRoom(key, value, kMaxCommonDataKeys)) {
    return Failure(413,
                   "The common data holds the {limit} keys callers may add: a new key is refused, "
                   "a key already set may be replaced",
                   kMaxCommonDataKeys);
  }
  return Failure();
}

void TelemetrySender::SendEvent(const std::string& eventType, const TelemetryEventData& eventData) {
  common_->SendEvent(eventType, eventData);
}

void TelemetrySender::SendEventWithPerfInfo(const std::string& eventType,
                                            const TelemetryEventData& eventData) {
  MetricTextMap figures;
  {
    // One lock spans both calls, so two concurrent events cannot report the same window. It is
    // released before sending.
    std::lock_guard<std::mutex> lock(samplerMutex_);
    sampler_->Report(figures, false);
    sampler_->Restart(0, 0);
  }
  TelemetryEventData combined = eventData;
  // emplace leaves a present key alone, so a figure whose name the event already uses is dropped.
  for (auto& [key, value] : figures) combined.emplace(key, std::move(value));
  common_->SendEvent(eventType, combined);
}

void TelemetrySender::AddInstallationData(IInstallSettings& settings) {
  common_->SetProvider("region", [&settings] { return settings.GetRegion(); });
  common_->SetProvider("locale", [&settings] { return settings.GetLocale(); });

  BindingProperty telemetry;
  telemetry.Assign(settings.Root()["telemetry"]);
  // The id is made only when absent and then saved, so later runs find it and keep it.
  if (!telemetry.HasMember("installation_id")) {
    telemetry["installation_id"] = CreateInstallationId();
    telemetry["fresh_installation"] = true;
    // The edits were made on the local value, so it is assigned back before Save.
    settings.Root()["telemetry"].Assign(telemetry);
    settings.Save();
  }
  common_->Set("installation_id", telemetry.GetMember("installation_id").ToString());

  const BindingProperty& system = settings.SystemSettings();
  if (system.HasMember("build")) {
    const BindingProperty& build = system.GetMember("build");
    for (const auto& [member, key] : kBuildIdKeys) {
      // A build id missing from the settings sets no key, not an empty one.
      if (build.HasMember(member)) common_->Set(key, build.GetMember(member).ToString());
    }
  }
}

}  // namespace Kest
