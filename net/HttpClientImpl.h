// The worker side of HttpClient: transfer and command records, the
// implementation object and the test seam. Only HttpClient*.cpp and the
// client's tests include this.
//
// Threads: the worker alone touches the multi handle, the easy handles,
// activeTransfers and pendingTransfers, calls request callbacks and fulfils
// promises (after an early worker end, callers complete their own commands).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "foundation/Thread.h"
#include "net/HttpClient.h"

namespace Kest {

namespace HttpClientInternal {

// The effective limit of running transfers.
inline constexpr uint32_t kMaxActiveTransfers = 63;
// The worker's wait for network activity, in milliseconds: never below the
// floor, and libcurl's suggestion counts up to the cap.
inline constexpr long kMinWaitFloorMs = 10;
inline constexpr long kWaitCapMs = 100;
// An announced Content-Length reserves at most this much of the body ahead
// of the data; a larger body still grows as it arrives.
inline constexpr curl_off_t kMaxBodyReservation = 64 * 1024 * 1024;
// libcurl's error buffer size (CURL_ERROR_SIZE).
inline constexpr size_t kErrorBufferSize = 256;

inline constexpr const char* kCancelledText = "Cancelled";

// The header callback every transfer gives libcurl (`user` is its
// ActiveTransfer), for driving it without a transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);

}  // namespace HttpClientInternal

// One submitted transfer. Moves only.
struct HttpClient::Transfer {
  uint64_t id = 0;
  HttpClient::Request request;
  std::promise<HttpClient::Response> responsePromise;
  // Set only by Get.
  std::optional<std::promise<HttpClient::BodyResult>> bodyPromise;
  bool paused = false;

  Transfer() = default;
  Transfer(Transfer&&) = default;
  Transfer& operator=(Transfer&&) = default;
};

// The worker's record of a running transfer; its address is libcurl's user
// pointer for every callback, so it never moves while the handle lives.
struct HttpClient::ActiveTransfer {
  Transfer transfer;
  HttpClient::Response response;
  HttpClient::Impl* owner = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // The list without the request's own headers, given to libcurl once a
  // redirect leaves the origin of the request's URL; null until then.
  curl_slist* foreignHeaderList = nullptr;
  FILE* uploadFile = nullptr;
  FILE* downloadFile = nullptr;
  // False while the handle is kept out of the multi handle: a paused
  // transfer that has no connection yet (libcurl cannot pause it there).
  bool inMulti = false;
  // The next header line is a response's status line.
  bool atStatusLine = true;
  // The status of the response whose headers arrive.
  int32_t currentStatus = 0;
  bool locationSeen = false;  // that response's first Location was checked
  // Body bytes taken into the response or the download file.
  uint64_t bodyBytes = 0;
  // Why the client itself ended the transfer; replaces libcurl's error text.
  std::string failure;
  char errorBuffer[HttpClientInternal::kErrorBufferSize] = {};
};

enum class HttpClient::CommandKind : int { Start = 1, Pause = 2, Resume = 3, Cancel = 4 };

struct HttpClient::Command {
  CommandKind kind = CommandKind::Start;
  std::optional<std::promise<void>> cancelDone;  // Cancel only
  Transfer transfer;  // Start: the whole transfer; else only its id
};

struct HttpClient::Impl {
  explicit Impl(const Options& options);

  // Callers.
  SendResult QueueStart(Transfer&& transfer);
  void Enqueue(Command&& command);
  void WakeWorker();
  // Answers a command the worker will never run: a Start as cancelled, a
  // Cancel as done.
  void AnswerUnprocessed(Command& command);

  // Worker.
  void RunWorker();
  void RenewWakeSocket();
  void ProcessCommands();
  void RunCommand(Command& command);
  void PauseTransfer(uint64_t id);
  void ResumeTransfer(uint64_t id);
  void CancelTransfer(uint64_t id);
  void StartNextPending();
  void ShutdownWorker();
  // Transfer set-up: null when the transfer failed during set-up (it has
  // then been completed and removed).
  ActiveTransfer* StartTransfer(Transfer&& transfer);
  bool OpenFiles(ActiveTransfer& active);
  void SetOptions(ActiveTransfer& active);
  void SetBodies(ActiveTransfer& active);
  void BuildHeaderList(ActiveTransfer& active);
  // The header list of a request: its protocol headers, its own headers
  // when withOwnHeaders is set, then the client's Accept, Expect and
  // User-Agent where the request names none.
  curl_slist* MakeHeaderList(const Request& request, bool withOwnHeaders) const;
  // Completion.
  void DrainCompleted();
  void FillResponse(ActiveTransfer& active, CURLcode result);
  void FinishTransfer(ActiveTransfer& active);
  // Hands the response to the futures or onComplete. Static: after an early
  // worker end callers complete their own commands with it.
  static void CompleteTransfer(Transfer& transfer, Response& response);
  static Response CancelledResponse();
  uint32_t ActiveLimit() const;

  const Options options;
  std::unique_ptr<Thread> worker;
  CURLM* multi = nullptr;              // worker only
  curl_slist* resolveList = nullptr;   // built by the constructor, read-only after

  std::unordered_map<uint64_t, ActiveTransfer> activeTransfers;  // worker only
  std::map<uint64_t, Transfer> pendingTransfers;                // worker only
  bool shuttingDown = false;                                     // worker only

  std::atomic<uint64_t> nextRequestId{1};  // fetch-and-add: unique, increasing ids
  std::atomic<bool> stopRequested{false};  // set by the destructor, read by the worker

  std::mutex queueMutex;                  // guards commandQueue and workerEnded
  std::deque<Command> commandQueue;
  bool workerEnded = false;  // the worker is gone: callers complete commands themselves

  // Wake-up: a caller sets wakePending and wakes libcurl's poll through the
  // multi handle's own wake-up, the one libcurl call other threads may make.
  std::mutex wakeMutex;       // guards wakePending and wakeHandle
  bool wakePending = false;
  CURLM* wakeHandle = nullptr;  // the multi handle while it may be woken

  // Test seam: the worker's next multi call counts as failed.
  std::atomic<bool> failNextMultiCall{false};
};

}  // namespace Kest
