/*
 * Turns the bytes of one connection into requests and framed answers. OnData cuts complete lines
 * for HandleLine, which answers at once through Frame, hands the text to DispatchMessage or
 * submits a request. Submitted requests end in CompleteRequest, and bodies reach Frame through
 * SendText and SendBytes. Frame only appends to pending_, which OnData empties into its output, so
 * that buffer joins all paths. The factory at the end recognises such connections by their first
 * bytes.
 */
#include "remoting/server/TestTransport.h"

#include <charconv>
#include <cstring>

#include "remoting/binding/JsonReader.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

namespace {

// Cuts at the first blank only, so the second part keeps its own blanks: "CALL Add [1, 2]" gives
// "CALL" and "Add [1, 2]", and a second split leaves the JSON whole. Both parts are views into
// text.
std::pair<std::string_view, std::string_view> SplitWord(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

// std::from_chars leaves value alone when no number starts the text or the number overflows, so
// fallback survives; "12x" gives 12.
int32_t ParseNumber(std::string_view text, int32_t fallback) {
  int32_t value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

void TestTransport::OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                           std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
                           const uint8_t* bytes, size_t count) {
  if (count > 0 && IsReading()) {
    // A delivery may end in the middle of a line. After "CAL" searched_ is 3, so when "L f\n"
    // follows, the search starts at index 3 and finds the line end at 6.
    input_.append(reinterpret_cast<const char*>(bytes), count);
    size_t start = 0;
    size_t end;
    bool tooLong = false;
    // The bytes before searched_ hold no line end: the search resumes there.
    while (IsReading() && (end = input_.find('\n', start + searched_)) != std::string::npos) {
      if (end - start > kMaxTestLineBytes) {
        tooLong = true;
        break;
      }
      std::string_view line(input_.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      searched_ = 0;
      HandleLine(line);
    }
    input_.erase(0, start);
    // Without a further line end, the whole remainder counts as searched. An unfinished line over
    // the limit is caught just below, not only a finished one.
    searched_ = input_.size();
    if (tooLong || searched_ > kMaxTestLineBytes) {
      input_.clear();
      searched_ = 0;
      StopReading();
    }
  }
  // Runs for a count of 0 as well, so answers and events framed between two calls go out without
  // new input.
  output.insert(output.end(), pending_.begin(), pending_.end());
  pending_.clear();
  while (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
    newRequests.push_back(std::move(request));
  }
}

// Commands match exactly, case included. AUTH answers, refusals and unknown events are framed
// directly and do not raise answers_; CALL, NOROUTE and unknown commands become requests.
void TestTransport::HandleLine(std::string_view line) {
  const auto [command, rest] = SplitWord(line);
  RemotingResult error;
  if (command.empty() || command == "TEST") return;
  if (command == "FORMAT") {
    format_ = ParseNumber(rest, format_);
    return;
  }
  if (command == "AUTH") {
    // Credentials are checked through the derived password, as HTTP does.
    const auto [user, password] = SplitWord(rest);
    const std::string derived = server_->HashPassword(user, password);
    RemotingResult answer;
    // The result replaces loggedIn_, so a failed AUTH after a good one takes the login away again.
    loggedIn_ = Authenticate(user, derived, nullptr);
    // A login that passed holds the connection's slot, as an admitted call does.
    if (loggedIn_) NoteRequestAdmitted();
    if (!loggedIn_) {
      answer.SetError("Invalid username or password");
      answer.http.status = 401;
    }
    Frame(answer, answer.Succeeded() ? "authenticated" : answer.status.GetErrorMessage());
    return;
  }
  if (command == "QUIT") {
    StopReading();
    return;
  }
  if ((command == "SUB" || command == "UNSUB" || command == "MSG") && !Admitted()) {
    error.SetError(std::string(kLoginRequiredMessage));
    error.http.status = 401;
    Frame(error, error.status.GetErrorMessage());
    return;
  }
  if (command == "SUB" || command == "UNSUB") {
    NoteRequestAdmitted();
    const auto [name, mode] = SplitWord(rest);
    const EventDescription* event = server_->FindEvent(name);
    if (event == nullptr) {
      error.SetError("Unknown event: " + std::string(name));
      error.http.status = 404;
      Frame(error, error.status.GetErrorMessage());
    } else if (command == "SUB") {
      // A missing mode reads as 0. Format 0 makes SendQueuedEvent use format_ as it stands when
      // the event goes out, so a later FORMAT also affects this subscription.
      Subscribe(*event, {ParseNumber(mode, 0), 0});
    } else {
      Unsubscribe(*event);
    }
    return;
  }
  // Held by raw pointer, since CompleteRequest gives the context back through ReleaseContext once
  // the request that carries it is answered.
  auto* context = new RemotingRequestContext();
  InitRequestContext(*context);
  if (command == "MSG") {
    DispatchMessage(*this, rest, callerPrivilege_, callerIdentities_, format_, false, context,
                    StaticTypeIds::kRemotingRequestContext, connectionId_);
    return;
  }
  auto request = std::make_unique<RemotingRequest>();
  context->target = std::string(rest.substr(0, rest.find(' ')));
  request->context = context;
  request->contextTypeId = StaticTypeIds::kRemotingRequestContext;
  request->connectionId = connectionId_;
  request->responseFormat = format_;
  request->callerPrivilege = callerPrivilege_;
  request->callerIdentities = callerIdentities_;
  if (command == "NOROUTE") {
    SubmitRequest(std::move(request));
    return;
  }
  if (command != "CALL") {
    // The failure is stored in the request and submitted, so a bad command, like the lookup and
    // argument failures below, takes the normal path to its answer.
    request->result.SetError("Unknown command: " + std::string(command));
    request->result.http.status = 400;
    SubmitRequest(std::move(request));
    return;
  }
  const auto [name, json] = SplitWord(rest);
  FunctionDescription* function = server_->FindFunction(name);
  if (function == nullptr || function->binding == nullptr) {
    request->result.SetError("Unknown function: " + std::string(name));
    request->result.http.status = 404;
    SubmitRequest(std::move(request));
    return;
  }
  request->function = function;
  request->route = server_->FindRestRoute(function);
  if (!json.empty()) {
    BindingResult parsed = ParseJson(std::string(json));
    if (!parsed.Succeeded()) {
      request->result.status = std::move(parsed);
      request->result.http.status = 400;
      SubmitRequest(std::move(request));
      return;
    }
    for (const BindingProperty& element : parsed.value.Elements()) {
      context->arguments.push_back(element);
    }
  }
  // Pointers are taken in a second pass: adding to context->arguments can move its elements, which
  // would leave earlier pointers dangling.
  std::vector<const BindingProperty*> values;
  for (const BindingProperty& value : context->arguments) values.push_back(&value);
  request->preparedArguments =
      function->binding->ConvertArguments(request->result.status, values, 0);
  if (!request->result.Succeeded()) request->result.http.status = 400;
  SubmitRequest(std::move(request));
}

bool TestTransport::Admitted() const {
  if (loggedIn_) return true;
  // In-process tests may run a server that admits everybody.
  return server_ != nullptr && server_->AuthSettings() == nullptr &&
         server_->AdmitWithoutSettings();
}

bool TestTransport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  // The context stays with the request while it is answered: its server
  // actions run then.
  RemotingRequestContext* context = request->context;
  // The base call consumes the request, so the context pointer had to be read before it. Releasing
  // the context earlier would take it away while the answer still uses it.
  const bool sent = RemotingTransport::CompleteRequest(std::move(request));
  ++answers_;
  if (context != nullptr) ReleaseContext(context);
  return sent;
}

void TestTransport::SendQueuedEvent(const FiredEvent& event) {
  if (event.subscriber != 0 && event.subscriber != connectionId_) return;
  SubscriptionOptions options;
  auto found = subscriptions_.find(event.event->name);
  if (found != subscriptions_.end()) options = found->second;
  RemotingRequestContext context;
  InitRequestContext(context);
  // Frame reads this flag, so it is set only while SendEvent runs; left on, later answers would be
  // marked EVENT.
  sendingEvent_ = true;
  SendEvent(event, options.deliveryMode, options.format != 0 ? options.format : format_, false,
            &context);
  sendingEvent_ = false;
}

void TestTransport::Subscribe(const EventDescription& event, const SubscriptionOptions& options) {
  subscriptions_[event.name] = options;
  RemotingTransport::Subscribe(event, options);
}

void TestTransport::Unsubscribe(const EventDescription& event) {
  subscriptions_.erase(event.name);
  RemotingTransport::Unsubscribe(event);
}

bool TestTransport::SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                              RemotingRequestContext* context) {
  Frame(result, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return true;
}

bool TestTransport::SendText(RemotingResult& result, std::string_view text,
                             RemotingRequestContext* context) {
  Frame(result, text);
  return true;
}

// The length counts the body's bytes without the closing "\n", so a reader can take bodies that
// hold line ends. A 404 failure with the body "abc" becomes "RESULT error 404 3\nabc\n".
void TestTransport::Frame(const RemotingResult& result, std::string_view body) {
  pending_ += sendingEvent_ ? "EVENT " : "RESULT ";
  pending_ += result.Succeeded() ? "ok " : "error ";
  pending_ += std::to_string(result.http.status) + " " + std::to_string(body.size()) + "\n";
  pending_.append(body);
  pending_ += "\n";
}

bool TestTransportFactory::Probe(const uint8_t* bytes, size_t count) {
  return count >= magic_.size() && std::memcmp(bytes, magic_.data(), magic_.size()) == 0;
}

// With the magic "TEST", the bytes "TE" fail Probe but pass here, and "GE" fails both. Zero bytes
// pass, since nothing contradicts the magic yet. From four bytes on, Probe alone decides.
bool TestTransportFactory::MayMatchLater(const uint8_t* bytes, size_t count) {
  return count < magic_.size() && std::memcmp(bytes, magic_.data(), count) == 0;
}

std::unique_ptr<RemotingTransport> TestTransportFactory::Create(uint32_t transportId,
                                                                uint32_t connectionId,
                                                                std::string_view peer,
                                                                RemotingTransport* outer,
                                                                RemotingServer& server) {
  auto transport = std::make_unique<TestTransport>();
  transport->Setup(true, names_.empty() ? "TEST" : names_.front(), transportId, connectionId,
                   peer, outer, &server);
  ++created_;
  return transport;
}

}  // namespace Kest
