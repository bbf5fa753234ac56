// The host side of the client patcher: the install root, the headers, the
// lock, the window, the published release and the restart. (The patcher
// runs are in ClientPatcherRun.cpp: the patcher's file-system types and the
// host helpers' stream types cannot meet in one file.)
#include "kClient/update/ClientPatcher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "foundation/Process.h"
#include "kClient/process/HostHelpers.h"
#include "kClient/update/PatcherOperationTelemetry.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/update/RepairUI.h"
#include "patcher/ProgressAggregator.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "platform/FileSystem.h"
#include "platform/WindowHelpers.h"
#include "platform/Win32Error.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "net/HttpClient.h"
#include "net/HttpFields.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {

namespace {

// Any entry of this name directly in the working directory makes that directory the install root.
constexpr const char* kConfigEntry = "Config";
constexpr const char* kLegacyReleaseFolder = "KUPS";
// Counts the steps from a deploy folder up to the root: /r/KUPS/a/b/c/d/e becomes /r after six
// parents. A change in the depth of the release layout has to be matched here.
constexpr int kInstallRootLevels = 6;
// Also bounds how long a cancellation can go unnoticed while the release request is pending.
constexpr auto kResponseWaitStep = std::chrono::milliseconds(100);

// Read from the steady clock, so a change of the system time cannot distort the differences
// between start, download end and finish. The values have no meaning as calendar times.
int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The status is fetched but not inspected, so a file and a directory count alike.
bool HasEntry(const std::string& path) {
  Platform::FileStatus status;
  return Platform::GetFileSystem().LinkStatus(path.c_str(), &status);
}

// The 16 bytes of 32 hex digits; false for any other text.
bool DecodeHeaderKey(const std::string& hex, std::array<unsigned char, 16>& key) {
  if (hex.size() != key.size() * 2) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

// Standard base64 with padding and nothing else in it.
bool IsStrictBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places: in "QQ==" the signs at 2 and 3 pass, while
      // in "Q===" the one at 1 fails because 1 + 2 < 4.
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    // A character after padding ends the check, which rejects "QQ=A".
    if (padding != 0) return false;
    const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!valid) return false;
  }
  return true;
}

bool AesCtrDecrypt(const std::array<unsigned char, 16>& key, const std::string& in,
                   std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  const std::array<unsigned char, 16> iv{};
  // Counter mode yields exactly as many bytes as it reads, so the output is sized once, before
  // OpenSSL writes into it.
  out.assign(in.size(), '\0');
  int written = 0;
  int final = 0;
  // The chain stops at the first failing step, so a context that could not be allocated is never
  // passed to OpenSSL.
  const bool ok =
      cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_ctr(), nullptr, key.data(),
                                   iv.data()) == 1 &&
      EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) == 1 &&
      EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &final) == 1;
  // The error queue is emptied so that a later OpenSSL call on this thread does not report this
  // failure as its own, and partly decrypted text is wiped before the string is dropped.
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

}  // namespace

MaybeType<Failure, std::string> DetermineInstallRoot(const std::string& workingDirectory) {
  const std::string directory = Path::MakeAbsolute(workingDirectory);
  // This test comes first, so a directory with the entry is its own root even when it also lies
  // below a release folder.
  if (!directory.empty() && HasEntry(Path::Join(directory, kConfigEntry))) return directory;
  std::string root = directory;
  for (int i = 0; i < kInstallRootLevels; ++i) root = Path::GetParent(root);
  std::string releases = Path::Join(root, kLegacyReleaseFolder);
  // The match must end at a component border. With releases "/r/KUPS", the path
  // "/r/KUPS/a/b/c/d/e" has '/' at index 7 and passes, whereas "/r/KUPS2/a/b/c/d/e" has '2' there
  // and fails.
  if (!directory.empty() && directory.size() > releases.size() + 1 &&
      directory.compare(0, releases.size(), releases) == 0 && directory[releases.size()] == '/') {
    return root;
  }
  return Failure("Cannot determine install root from {path}", workingDirectory);
}

MaybeType<Failure, HttpClient::HeaderList> DecryptPatcherHeaders(const BindingProperty& headers,
                                                                 const std::string& hexKey) {
  HttpClient::HeaderList list;
  const BindingMembers* members = headers.Members();
  // Without entries the key is never looked at, so a missing or malformed key is no failure when
  // there is nothing to decrypt.
  if (members == nullptr || members->empty()) return list;
  std::array<unsigned char, 16> key{};
  // This first decoding only validates the key, so that a bad one fails the whole call instead of
  // skipping every header in turn. The bytes are wiped at once and decoded again for each entry.
  if (!DecodeHeaderKey(hexKey, key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return Failure("Invalid patcher header key");
  }
  OPENSSL_cleanse(key.data(), key.size());
  for (const auto& [nameEntry, value] : *members) {
    const std::string name(BindingStringLess::View(nameEntry));
    std::string plain;
    bool usable = false;
    if (value.IsString() && IsStrictBase64(value.AsString())) {
      std::string cipherText = Base64Decode(value.AsString());
      // The key lives only for this entry.
      DecodeHeaderKey(hexKey, key);
      usable = AesCtrDecrypt(key, cipherText, plain);
      OPENSSL_cleanse(key.data(), key.size());
      OPENSSL_cleanse(cipherText.data(), cipherText.size());
      // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
      // view would end before it. A CR or LF inside a value would break the header line it is sent
      // in.
      usable = usable && plain.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    }
    if (!usable || name.empty()) {
      // The text may have decrypted and then been refused for its content or for an empty name, so
      // it is wiped here as well.
      OPENSSL_cleanse(plain.data(), plain.size());
      LogPrintf(kLogWarn, kLogNet, "Skipping patcher header '%s': its value does not decode",
                name.c_str());
      continue;
    }
    list.emplace_back(name, std::move(plain));
  }
  return list;
}

ClientPatcher::ClientPatcher(FileSystem& fileSystem, const ClientPatcherContext& context)
    : fileSystem_(fileSystem),
      settings_(*context.settings),
      telemetry_(context.telemetry),
      headless_(context.headless),
      applicationName_(context.applicationName),
      workingDirectory_(Path::Normalise(context.workingDirectory)),
      localSettingsPath_(context.localSettingsPath) {
  // The restart, the process lock and the log all use arguments_, so the dropped options reach
  // none of them. The prefixes include the '=', hence a plain "--repair" is kept.
  for (const std::string& argument : context.arguments) {
    if (argument.starts_with("--self-update-url=") || argument.starts_with("--repair=")) continue;
    arguments_.push_back(argument);
  }
  auto root = DetermineInstallRoot(workingDirectory_);
  if (root.IsFailure()) {
    // A missing root does not stop construction: the failure is kept and RunOperation returns it.
    // Exactly one of installRoot_ and installRootFailure_ is set here.
    installRootFailure_ = root.GetFailure();
  } else {
    installRoot_ = root.GetValue();
  }
}

// Defined here because the header only declares ProgressState, and the unique_ptr needs the
// complete type to delete it.
ClientPatcher::~ClientPatcher() = default;

const BindingProperty& ClientPatcher::PatcherSettings() const {
  return settings_.SystemSettings().GetMember("patcher");
}

// Returns a copy made under the lock, since patcher threads may replace the record while the
// caller is still reading.
std::optional<ProgressState> ClientPatcher::LatestProgress() {
  std::lock_guard<std::mutex> hold(progressMutex_);
  if (!latestProgress_) return std::nullopt;
  return *latestProgress_;
}

int64_t ClientPatcher::DownloadFinishedAt() {
  std::lock_guard<std::mutex> hold(progressMutex_);
  return downloadFinishedAt_;
}

Failure ClientPatcher::UpdateAndRestart(const std::string& url, bool repair) {
  Failure result = RunOperation(kPatcherOperationClient, url, repair);
  // A failed operation leaves the bundles alone and starts nothing. After a success the process
  // lock is already released, so the new process does not find it held by this operation.
  if (result.HasMessage()) return result;
  DeleteUpdateBundles();
  return Restart();
}

std::string ClientPatcher::RestartExecutable() const {
  return PatcherSettings().GetMember("self_update").GetMember("executables").GetMember("exe").ToString();
}

// Accepts "client" but not "bin/client", "..", or a name with an embedded NUL, which would cut the
// path short in a C call.
bool ClientPatcher::IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

Failure ClientPatcher::Restart() {
  std::string joined;
  // Only the logged line is redacted; the new process gets the unchanged arguments_.
  for (const std::string& argument : RedactArguments(arguments_)) {
    if (!joined.empty()) joined += ' ';
    joined += argument;
  }
  LogPrintf(kLogOkay, kLogGen, "Restarting updated client with arguments: %s", joined.c_str());

  const std::string exe = RestartExecutable();
  // A bare file name only: the setting must not reach outside the root.
  if (!IsBareFileName(exe)) {
    Failure failure("Not a file name: '{exe}'", exe);
    failure.PrependContext("Error launching updated client");
    return failure;
  }
  // Dereferences installRoot_, so a root must have been found; UpdateAndRestart ensures this
  // because RunOperation fails without one. The new process starts in the original working
  // directory, not in the root.
  SpawnResult spawned = SpawnProcess(Path::Join(*installRoot_, exe), workingDirectory_, arguments_);
  if (spawned.IsFailure()) {
    Failure failure = spawned.GetFailure();
    failure.PrependContext("Error launching updated client");
    return failure;
  }
  return Failure();
}

std::vector<X509*> ClientPatcher::TrustedCertificates() { return LoadTrustedCaCertificates(); }

Failure ClientPatcher::RunOperation(int32_t kind, const std::string& url, bool repair) {
  // A missing root or a held lock returns before any work, and neither case sends a telemetry
  // record.
  if (!installRoot_) return installRootFailure_;
  std::unique_ptr<ProcessSingleton> lock =
      MakeProcessSingleton(*installRoot_, applicationName_, 0, "", false, false, arguments_);
  if (lock == nullptr) return Failure("Another process is running");

  const int64_t startedAt = SteadyNanoseconds();
  Failure result = RunOperationWithUi(kind, url, repair);
  // Runs while the lock is still held and may turn a success into a failure, so it precedes the
  // record, which then reports the final outcome and a finish time that includes the replacing.
  result = FinishReplacements(std::move(result));
  if (telemetry_ != nullptr) {
    PatcherOperation operation;
    operation.kind = kind;
    operation.repair = repair;
    operation.manifestUrl = url;
    const std::string patchline = PatcherSettings().GetMember("patchline").ToString();
    const std::string locale = settings_.GetLocale();
    operation.patchline = patchline;
    operation.locale = locale;
    operation.startedAt = startedAt;
    operation.finishedAt = SteadyNanoseconds();
    operation.downloadFinishedAt = DownloadFinishedAt();
    operation.progress = LatestProgress();
    SendPatcherOperationTelemetry(*telemetry_, operation, result);
  }
  lock.reset();
  return result;
}

Failure ClientPatcher::RunOperationWithUi(int32_t kind, const std::string& url, bool repair) {
  // Headless work runs on the calling thread with an empty sink and no token, so SelfUpdate has to
  // cope with both and cannot be cancelled this way.
  if (headless_) return SelfUpdate(kind, url, repair, {}, nullptr);

  return RepairUI::RunWithWindow(
      RepairUI::GetRepairWindow(settings_.GetLocale()),
      [&](const ClientPatcherProgressSink& sink, CancellationToken* token) {
        return SelfUpdate(kind, url, repair, sink, token);
      });
}

void ClientPatcher::OnProgress(const ProgressState& state, const ClientPatcherProgressSink& sink) {
  RepairUI::RepairProgress progress;
  {
    std::lock_guard<std::mutex> hold(progressMutex_);
    if (latestProgress_) {
      *latestProgress_ = state;
    } else {
      latestProgress_ = std::make_unique<ProgressState>(state);
    }
    // The time is stamped once, on the first stage 2 record whose downloaded bytes reach the
    // total. With nothing to download, 0 >= 0 holds on the first such record.
    if (state.stage == 2 && downloadFinishedAt_ == 0 &&
        state.downloadedBytesDone >= state.downloadedBytesTotal) {
      downloadFinishedAt_ = SteadyNanoseconds();
    }
  }
  // Stage 2 adds three kinds of work into one bar: 30 of 50 existing, 10 of 40 written and 20 of
  // 60 downloaded bytes show as 60 of 150. Stage 3 has a single count, and other stages send the
  // default record.
  if (state.stage == 2) {
    progress.done = state.existingBytesDone + state.writtenBytesDone + state.downloadedBytesDone;
    progress.total =
        state.existingBytesTotal + state.writtenBytesTotal + state.downloadedBytesTotal;
    progress.stage = "update";
  } else if (state.stage == 3) {
    progress.done = state.chunkedBytes;
    progress.total = state.chunkedBytesTotal;
  }
  // Called after the lock is released, so a slow sink does not block readers and one that asks for
  // LatestProgress does not deadlock. The sink must hold a function, as calling an empty one
  // throws.
  sink(progress);
}

MaybeType<Failure, std::string> ClientPatcher::FetchPublishedRelease(
    int32_t kind, const std::vector<X509*>& certificates, const HttpClient::HeaderList& headers,
    CancellationToken* token) {
  const BindingProperty& patcherSettings = PatcherSettings();
  const std::string infoUrl = patcherSettings.GetMember("channel").ToString() + "/" +
                              patcherSettings.GetMember("patchline").ToString() + ".json";

  HttpClient::Options clientOptions;
  clientOptions.defaultAccept = "application/json";
  clientOptions.maxHostConnections = 2;
  clientOptions.extraCaCertificates = certificates;
  HttpClient client(clientOptions);

  HttpClient::Request request;
  request.method = "GET";
  request.url = infoUrl;
  request.headers = headers;
  // Shared with the data callback, so both stay alive if it still runs after a cancellation has
  // made this function return.
  auto body = std::make_shared<std::string>();
  auto tooLarge = std::make_shared<std::atomic<bool>>(false);
  request.onData = [body, tooLarge](const char* data, size_t size, bool&) {
    // Tested before appending, so the body never grows past the limit: 1,048,000 bytes held plus a
    // piece of 1,000 exceeds 1,048,576 and is refused, while exactly the limit is accepted.
    if (body->size() + size > kMaxPublishedReleaseBytes) {
      tooLarge->store(true);
      return false;
    }
    body->append(data, size);
    return true;
  };
  HttpClient::SendResult sent = client.Send(std::move(request));
  // Waits in short steps because the future cannot also wait for the token. With a null token the
  // loop ends only when the response is ready.
  while (sent.response.wait_for(kResponseWaitStep) != std::future_status::ready) {
    if (token != nullptr && token->IsCancelled()) {
      client.Cancel(sent.requestId);
      return Failure(FailureCode::Cancelled, "Cancelled");
    }
  }
  HttpClient::Response response = sent.response.get();
  if (!response.ok) {
    Failure failure;
    // Asked first, because a transfer stopped by the callback would otherwise be reported as a
    // general transfer error. After that, a curl code of 0 means the transfer itself worked and
    // the HTTP status is the reason.
    if (tooLarge->load()) {
      failure = Failure("Published release information exceeds {limit} bytes",
                        static_cast<uint64_t>(kMaxPublishedReleaseBytes));
    } else if (response.curlCode != 0) {
      failure = Failure("HTTP request failed with error code {code}: {error}", response.curlCode,
                        response.error);
    } else {
      failure = Failure("HTTP request failed with response code {status}", response.status);
    }
    failure.PrependContext("Error downloading published release information");
    return failure;
  }

  BindingResult parsed = ParseJson(*body, kMaxPublishedReleaseTreeBytes);
  if (!parsed.Succeeded()) {
    return Failure("Error deserializing published release information: {error}",
                   parsed.GetErrorMessage());
  }
  // Any kind other than the game reads the client's entry.
  const bool game = kind == kPatcherOperationGame;
  const char* member = game ? "game_patch_url" : "client_patch_url";
  const BindingProperty& published = parsed.value.GetMember(member);
  std::string manifestUrl = published.IsString() ? published.AsString() : std::string();
  // The override is read only after the download and parsing have succeeded, so it replaces the
  // published URL but does not spare the request. An empty or non-string override is ignored.
  const BindingProperty& local = settings_.Root().GetMember("patcher").GetMember(member);
  if (local.IsString() && !local.AsString().empty()) {
    manifestUrl = local.AsString();
    LogPrintf(kLogOkay, kLogGen, "Overriding latest published %s release with %s",
              game ? "game" : "client", manifestUrl.c_str());
  }
  // Checked after the override, so a local URL is enough even when the published information lacks
  // the entry or holds something other than a string.
  if (manifestUrl.empty()) {
    return Failure("No published release information found in {url}", infoUrl);
  }
  return manifestUrl;
}

}  // namespace Kest::Client
