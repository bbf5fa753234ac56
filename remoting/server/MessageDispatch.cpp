/*
 * Turns one received message into a RemotingRequest for the transport, and finished calls back
 * into answers. DispatchMessage guesses the encoding from the first bytes, then treats the decoded
 * value as JSON-RPC, WAMP or a console command. For JSON-RPC the transport's function snapshot is
 * refreshed first, because PrepareCall resolves names in it; a call that fails there keeps its
 * error in its own status, so the rest of a batch goes on. Answers are either built as one value
 * by BuildResponse, or written call by call with WriteItem and joined by BatchAnswerText without
 * building the whole tree.
 */
#include "remoting/server/MessageDispatch.h"

#include "foundation/TextCodec.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackFormat.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/server/Console.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/Wamp.h"

namespace Kest {

namespace {

// A prepared JSON-RPC error object: {"error": {...}, "jsonrpc": "2.0", "id"}.
bool IsJsonRpcErrorObject(const BindingResult& status) {
  // The "jsonrpc" member tells an error made by MakeError from a plain failure, which is a
  // structure with an "error" text.
  return !status.Succeeded() && status.value.IsStructure() && status.value.HasMember("jsonrpc");
}

// A decoded number may be of either kind, so both are tested. The signed one needs a lower bound
// as well: 0 and 8 pass, -1 and 9 do not.
bool IsWampTypeValue(const BindingProperty& value) {
  if (value.GetKind() == BindingPropertyKind::Signed) {
    return value.AsInt64() >= 0 && value.AsInt64() <= 8;
  }
  return value.GetKind() == BindingPropertyKind::Unsigned && value.AsUInt64() <= 8;
}

// The text of a string, or the bytes of a blob; false for other kinds.
bool TextOf(const BindingProperty& value, std::string& text) {
  if (value.IsString()) {
    text = value.AsString();
    return true;
  }
  // MessagePack peers may send text as binary, so a blob's bytes are taken as they stand, without
  // a UTF-8 check.
  if (value.GetKind() == BindingPropertyKind::Blob) {
    const std::vector<uint8_t>* bytes = value.AsBlob();
    text.assign(bytes->begin(), bytes->end());
    return true;
  }
  return false;
}

// A text that is not UTF-8. As a call id, echoed, it would make an answer a
// strict peer refuses whole.
bool IsTextNotUtf8(const BindingProperty& value) {
  return value.IsString() && !IsValidUtf8(value.AsString().data(), value.AsString().size());
}

// Whether a call's id or method is such a text.
bool HasNameNotUtf8(const BindingProperty& call) {
  // A batch element that is not a structure gives false here and is left for PrepareCall to refuse
  // on its own.
  return call.IsStructure() &&
         (IsTextNotUtf8(call.GetMember("id")) || IsTextNotUtf8(call.GetMember("method")));
}

// Whether a call of the message (one call or a batch) has one.
bool HasCallNameNotUtf8(const BindingProperty& value) {
  if (value.IsStructure()) return HasNameNotUtf8(value);
  for (const BindingProperty& call : value.Elements()) {
    if (HasNameNotUtf8(call)) return true;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> RouteArgumentLocations(const RestRoute* route) {
  // A null route gives an empty list, so callers that must tell it from a route without locations
  // pass the route's presence separately.
  std::vector<uint8_t> locations;
  if (route == nullptr) return locations;
  for (ArgumentLocation location : route->Snapshot().argumentLocations) {
    locations.push_back(static_cast<uint8_t>(location));
  }
  return locations;
}

// Brings the transport's copy of the function table up to date. It must run before names are
// looked up in the list; without a server the snapshot stays as it was.
void RefreshFunctionSnapshot(RemotingTransport& transport) {
  RemotingServer* server = transport.Server();
  if (server == nullptr) return;
  FunctionSnapshot& snapshot = transport.Functions();
  FunctionTable copy;
  const uint32_t version = server->GetFunctionsIfChanged(snapshot.version, copy);
  // An equal version means the server's table has not changed, and the existing map and list are
  // kept.
  if (version == snapshot.version) return;
  snapshot.functions = std::move(copy);
  snapshot.list.clear();
  snapshot.list.reserve(snapshot.functions.size());
  for (const auto& [name, function] : snapshot.functions) snapshot.list.push_back(function);
  snapshot.version = version;
}

// The order of the tests matters: calls and a WAMP call id settle the kind at once. A request
// refused before it had either is told by the shape of its error, a collection for WAMP or a
// "jsonrpc" structure. Success is ruled out first, since a plain result may itself be a
// collection.
int32_t AnswerKindOf(const RemotingRequest& request) {
  if (!request.calls.empty()) return kJsonRpcResponseMessage;
  if (!request.wampCallId.empty()) return kWampMessage;
  const BindingResult& status = request.result.status;
  if (!status.Succeeded() && status.value.IsCollection()) return kWampMessage;
  if (IsJsonRpcErrorObject(status)) return kJsonRpcResponseMessage;
  return kPlainResultMessage;
}

// Works on a fresh table from the server, not on the transport's snapshot. The three outputs are
// written on a match alone, so the caller's values survive a miss.
bool MatchMethodPath(RemotingServer& server, std::string_view text, FunctionDescription*& function,
                     RestRoute*& route, PathValues& pathValues) {
  const FunctionTable functions = server.GetFunctions();
  std::vector<FunctionDescription*> list;
  list.reserve(functions.size());
  for (const auto& [name, described] : functions) list.push_back(described);
  RestNameMatch match;
  if (!MatchRestFunctionName(CollectRestRouteSources(server, list), text, match)) return false;
  function = match.function;
  route = match.route;
  pathValues = std::move(match.pathParameters);
  return true;
}

// Leaves a failed status that still has a value: the finished error object. The object is complete
// before status is reset, and success is cleared after the reset. AnswerKindOf and BuildResponse
// rely on this pairing.
void JsonRpcProtocol::MakeError(BindingResult& status, int64_t code, std::string_view message,
                                std::string_view data, const BindingProperty& id) {
  BindingProperty value;
  BindingProperty& error = value["error"];
  error["code"] = code;
  error["message"] = message;
  // "data" is left out, not sent empty, when there is no detail.
  if (!data.empty()) error["data"] = data;
  value["jsonrpc"] = "2.0";
  value["id"].Assign(id);
  status.Reset();
  status.value = std::move(value);
  status.success = false;
}

// Uses an empty id, for requests too malformed for their id to be relied on.
void JsonRpcProtocol::MakeInvalidRequest(BindingResult& status, std::string_view data) {
  MakeError(status, kJsonRpcInvalidRequest, "Invalid Request", data, BindingProperty::EmptyValue());
}

// Checks version, method and id in that order, then finds the function and binds the parameters.
// The first failure is stored in call.status and ends the work; the call stays in its list and is
// answered like the others.
void JsonRpcProtocol::PrepareCall(RpcCall& call, const BindingProperty& value,
                                  const FunctionSnapshot& snapshot, uint32_t connectionId) const {
  std::string text;
  const BindingProperty& version = value.GetMember("jsonrpc");
  if (!TextOf(version, text)) {
    MakeInvalidRequest(call.status, "Invalid 'jsonrpc' property");
    return;
  }
  if (text != "2.0") {
    MakeInvalidRequest(call.status, "Invalid JSON-RPC version");
    return;
  }
  std::string method;
  if (!TextOf(value.GetMember("method"), method)) {
    MakeInvalidRequest(call.status, "Invalid 'method' property");
    return;
  }
  const BindingProperty& id = value.GetMember("id");
  call.id.Assign(id);
  // Numbers and texts pass, and so does an absent id. That makes the call a notification, whose
  // success is not answered.
  switch (id.GetKind()) {
    case BindingPropertyKind::Bool:
    case BindingPropertyKind::Enum:
    case BindingPropertyKind::Collection:
    case BindingPropertyKind::Structure:
      MakeInvalidRequest(call.status, "Invalid 'id' property");
      return;
    default:
      break;
  }
  // Valid text can still make such an id: an escaped lone surrogate.
  if (IsTextNotUtf8(id)) {
    MakeInvalidRequest(call.status, "Invalid 'id' property");
    return;
  }
  call.function = nullptr;
  call.route = nullptr;
  PathValues pathValues;
  // A method with a '/' is first tried as a route path, which may also yield path values. The loop
  // below still runs, and a function with exactly that name takes precedence.
  if (method.find('/') != std::string::npos && server != nullptr) {
    MatchMethodPath(*server, method, call.function, call.route, pathValues);
  }
  for (FunctionDescription* function : snapshot.list) {
    if (function->name == method) {
      call.function = function;
      // The snapshot lists functions alone, so the route has to be asked of the server.
      call.route = server != nullptr ? server->FindRestRoute(function) : nullptr;
      break;
    }
  }
  if (call.function == nullptr) {
    // The id has passed its checks by now and is echoed, so the peer can tell which call was
    // unknown.
    MakeError(call.status, kJsonRpcMethodNotFound, "Method not found",
              "Unknown function: " + QuoteInputText(method), call.id);
    return;
  }
  const BindingProperty& params = value.GetMember("params");
  // Absent parameters are allowed, but a single value such as 5 is refused, as it can be bound
  // neither by name nor by position.
  if (!params.IsEmpty() && !params.IsCollection() && !params.IsStructure()) {
    MakeError(call.status, kJsonRpcInvalidRequest, "Invalid Request", "Invalid 'params' property",
              BindingProperty::EmptyValue());
    return;
  }
  if (params.IsStructure()) {
    BindNamedParams(call.status, call.preparedArguments, call.argumentValues, *call.function,
                    params, call.id, pathValues, connectionId);
  } else {
    // Absent parameters come here too and bind as an empty list, together with path values from
    // the route.
    BindPositionalParams(call.status, call.preparedArguments, call.argumentValues,
                         *call.function, call.route, params, call.id, pathValues, connectionId);
  }
}

void JsonRpcProtocol::BindNamedParams(BindingResult& status, void*& prepared,
                                      std::vector<BindingProperty>& values,
                                      const FunctionDescription& function,
                                      const BindingProperty& params, const BindingProperty& id,
                                      const PathValues& pathValues, uint32_t connectionId) {
  // The returned text is the problem found; an empty one means the values are bound and may be
  // converted.
  const std::string problem = BindNamedValues(values, function, params, pathValues);
  if (!problem.empty()) {
    MakeError(status, kJsonRpcInvalidParams, "Invalid params", problem, id);
    return;
  }
  ConvertArgumentValues(status, prepared, values, function, connectionId);
}

void JsonRpcProtocol::BindPositionalParams(BindingResult& status, void*& prepared,
                                           std::vector<BindingProperty>& values,
                                           const FunctionDescription& function,
                                           const RestRoute* route, const BindingProperty& params,
                                           const BindingProperty& id,
                                           const PathValues& pathValues, uint32_t connectionId) {
  const std::vector<uint8_t> locations = RouteArgumentLocations(route);
  // The route's presence is passed beside its locations, because an empty location list alone does
  // not show whether there is a route.
  const std::string problem = BindPositionalValues(values, function, route != nullptr, locations,
                                                   params.Elements(), pathValues);
  if (!problem.empty()) {
    MakeError(status, kJsonRpcInvalidParams, "Invalid params", problem, id);
    return;
  }
  ConvertArgumentValues(status, prepared, values, function, connectionId);
}

// Builds the answer as one value, in call order. Calls are used up on the way: a successful one
// gives up its result once it is copied into the answer.
void JsonRpcProtocol::BuildResponse(RemotingResult& response, std::vector<RpcCall>& calls) {
  BindingProperty items;
  items.MakeCollection();
  bool lastFailed = false;
  for (RpcCall& call : calls) {
    BindingResult item;
    if (call.status.Succeeded()) {
      // A notification that succeeded adds no item. One that failed still adds its error, with an
      // empty id.
      if (call.id.IsEmpty()) continue;
      // Made in place, and the call's copy let go at once: the answer holds
      // each result once.
      BindingProperty& entry = items.Append();
      entry["result"].Assign(call.status.value);
      entry["jsonrpc"] = "2.0";
      entry["id"].Assign(call.id);
      call.status.value.Discard();
      lastFailed = false;
      continue;
    }
    // A plain failure has a text under "error" and is wrapped as an internal error with that text
    // as data. A prepared JSON-RPC error has a structure there and goes out as it is.
    if (const BindingProperty& error = call.status.value.GetMember("error");
        error.IsString() && !error.AsString().empty()) {
      MakeError(item, kJsonRpcInternalError, "Internal error", error.AsString(), call.id);
    } else {
      item = call.status;
    }
    lastFailed = !item.Succeeded();
    items.Append() = std::move(item.value);
  }
  // A batch of one has batchMember set, so its answer stays a collection of one item and is not
  // unwrapped.
  const bool single = calls.size() == 1 && !calls[0].batchMember;
  // A status set for the request (a rejection) stays.
  const int32_t status = response.http.status;
  // Reset would drop the status kept above, so it is put back right after.
  response.Reset();
  response.http.status = status;
  if (single) {
    // A lone notification leaves no item; the value then stays empty and the answer counts as a
    // success.
    if (items.Size() == 1) response.status.value = std::move(items.Elements()[0]);
    response.status.success = !(items.Size() == 1 && lastFailed);
  } else if (items.Size() > 0) {
    response.status.value = std::move(items);
  }
}

// Writes one call's answer straight to the format, wrapped as a batch of one so that
// BatchAnswerText can strip the frame and join it to others. A successful notification gives an
// empty result. The call is not changed, so it can be measured first and written later.
WrittenResult JsonRpcProtocol::WriteItem(const RpcCall& call, int32_t format, bool consoleFlag,
                                         const BindingRegistry* registry, size_t limit) {
  const BindingResult& status = call.status;
  if (status.Succeeded() && call.id.IsEmpty()) return {};
  BindingResult error;
  const BindingProperty* item = &status.value;
  if (const BindingProperty& message = status.value.GetMember("error");
      !status.Succeeded() && message.IsString() && !message.AsString().empty()) {
    // The wrapped error lives in this method and item points to it, which holds because the walk
    // runs before the method returns.
    MakeError(error, kJsonRpcInternalError, "Internal error", message.AsString(), call.id);
    item = &error.value;
  }
  // The item inside a batch, so that it is indented as the answer indents it.
  // A walk stopped at the limit closes nothing (as BindingProperty::Write).
  auto walk = [&](BindingWriter& writer) {
    writer.BeginCollection(1);
    writer.BeginElement(0);
    if (status.Succeeded()) {
      // BuildResponse's members, in their order.
      writer.BeginStructure(3);
      writer.BeginMember("id");
      call.id.Write(writer);
      writer.EndMember("id");
      writer.BeginMember("jsonrpc");
      writer.WriteString("2.0");
      writer.EndMember("jsonrpc");
      if (writer.Full()) return;
      writer.BeginMember("result");
      status.value.Write(writer);
      if (writer.Full()) return;
      writer.EndMember("result");
      writer.EndStructure();
    } else {
      item->Write(writer);
      if (writer.Full()) return;
    }
    writer.EndElement(0);
    writer.EndCollection();
  };
  return WriteAnswer(walk, format, consoleFlag, registry, limit);
}

// Costs as much as writing the item: it is written in full up to the limit, and just its size is
// kept.
size_t JsonRpcProtocol::MeasureItem(const RpcCall& call, int32_t format, bool consoleFlag,
                                    const BindingRegistry* registry, size_t limit) {
  return MeasuredSize(WriteItem(call, format, consoleFlag, registry, limit), limit);
}

namespace {

// A batch of empty structures ('s') and empty collections ('c'), written in
// format.
std::string WriteMarkers(std::string_view kinds, int32_t format, bool consoleFlag,
                         const BindingRegistry* registry) {
  auto walk = [kinds](BindingWriter& writer) {
    writer.BeginCollection(static_cast<uint32_t>(kinds.size()));
    for (uint32_t i = 0; i < kinds.size(); ++i) {
      writer.BeginElement(i);
      if (kinds[i] == 's') {
        writer.BeginStructure(0);
        writer.EndStructure();
      } else {
        writer.BeginCollection(0);
        writer.EndCollection();
      }
      writer.EndElement(i);
    }
    writer.EndCollection();
  };
  WrittenResult written = WriteAnswer(walk, format, consoleFlag, registry, kMaxAnswerBytes);
  // An answer that is not text gives an empty string, which makes BatchAnswerText's constructor
  // give up joining.
  return written.kind == WrittenResult::kText ? std::move(written.text) : std::string();
}

size_t CommonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Counts from the ends independently of CommonPrefix, so in short texts the two ranges may
// overlap; the constructor cuts the suffix to what the prefix left.
size_t CommonSuffix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// MessagePack's array header for count items, as the writer makes it.
std::vector<uint8_t> ArrayHeaderOf(size_t count) {
  std::vector<uint8_t> header;
  MsgPack::Encoder(header).ArrayHeader(static_cast<uint32_t>(count));
  return header;
}

}  // namespace

// Learns how the format frames a batch, so finished items can be joined as bytes. An early return
// before joins_ is set leaves an object that refuses to join, and the caller has to build the
// answer another way.
BatchAnswerText::BatchAnswerText(int32_t format, bool consoleFlag,
                                 const BindingRegistry* registry, size_t most) {
  if (format == kMessageFormatMsgPack) {
    // An array's header, then its items as they stand.
    binary_ = true;
    joins_ = true;
    // Items arrive written as batches of one, so the head to strip from them is the header of a
    // one-item array.
    const std::vector<uint8_t> one = ArrayHeaderOf(1);
    head_.assign(one.begin(), one.end());
    // The final count is not known yet, so the front keeps room for the largest header this batch
    // may need. Finish writes the real one there.
    frame_ = ArrayHeaderOf(most).size();
    bytes_.resize(frame_);
    return;
  }
  if (format != kMessageFormatJson && format != kMessageFormatYaml) return;
  // The items written alone differ in their first and last bytes, so what
  // the two texts share at their ends is the batch's own.
  const std::string structure = WriteMarkers("s", format, consoleFlag, registry);
  const std::string collection = WriteMarkers("c", format, consoleFlag, registry);
  // With compact JSON the texts are "[{}]" and "[[]]": they share "[" in front and "]" at the end,
  // so before and after are 1, s is "{}" and c is "[]".
  const size_t before = CommonPrefix(structure, collection);
  const size_t after = std::min(CommonSuffix(structure, collection),
                                std::min(structure.size(), collection.size()) - before);
  const std::string s = structure.substr(before, structure.size() - before - after);
  const std::string c = collection.substr(before, collection.size() - before - after);
  const std::string both = WriteMarkers("sc", format, consoleFlag, registry);
  // The size test also keeps the unsigned subtraction for the separator from wrapping. In compact
  // JSON "[{},[]]" has 7 bytes, and 7 - 1 - 2 - 2 - 1 leaves 1, the comma.
  if (s.empty() || c.empty() || both.size() < before + s.size() + c.size() + after) return;
  std::string head = structure.substr(0, before);
  std::string tail = structure.substr(structure.size() - after);
  std::string separator =
      both.substr(before + s.size(), both.size() - before - s.size() - c.size() - after);
  // Checked in both orders: a batch of the format is its items so joined.
  if (both != head + s + separator + c + tail ||
      WriteMarkers("cs", format, consoleFlag, registry) != head + c + separator + s + tail) {
    return;
  }
  joins_ = true;
  head_ = std::move(head);
  tail_ = std::move(tail);
  separator_ = std::move(separator);
  frame_ = head_.size() + tail_.size();
  // The text begins with the head at once; the tail waits for Finish, so items can be appended in
  // between.
  text_ = head_;
}

bool BatchAnswerText::Fits(const WrittenResult& item) const {
  const std::string_view bytes = item.Bytes();
  // The length is tested first so that head and tail cannot match the same bytes of a very short
  // item.
  return bytes.size() >= head_.size() + tail_.size() && bytes.starts_with(head_) &&
         bytes.ends_with(tail_);
}

// The bytes an item adds to the batch: its own without the frame, plus a separator. For compact
// JSON "[{}]" that is 4 - 2 + 1 = 3. The first item is charged a separator it does not get, so a
// sum of costs errs on the high side. An item shorter than the frame counts as 0 instead of
// wrapping.
size_t BatchAnswerText::Cost(const WrittenResult& item) const {
  const size_t size = item.Bytes().size();
  const size_t around = head_.size() + tail_.size();
  return (size > around ? size - around : 0) + separator_.size();
}

size_t BatchAnswerText::Capacity() const {
  if (!joins_) return 0;
  return binary_ ? bytes_.capacity() : text_.capacity();
}

// Takes the total size wanted, not the extra bytes, and does not shrink the buffer.
void BatchAnswerText::Reserve(size_t bytes) {
  if (!joins_ || bytes <= Capacity()) return;
  if (binary_) {
    bytes_.reserve(bytes);
    return;
  }
  // A string's own reserve may round up to twice what it had; a new one
  // takes what it is asked.
  std::string grown;
  grown.reserve(bytes);
  grown += text_;
  text_ = std::move(grown);
}

// Strips the item's own frame and adds what is inside. False means nothing was added, either
// because the format does not join or because the item lacks the expected frame or has nothing in
// it.
bool BatchAnswerText::Append(const WrittenResult& item) {
  const std::string_view bytes = item.Bytes();
  if (!joins_ || !Fits(item) || bytes.size() <= head_.size() + tail_.size()) return false;
  const std::string_view inner =
      bytes.substr(head_.size(), bytes.size() - head_.size() - tail_.size());
  // Grown by doubling when the caller did not make room, always with room
  // for the text's tail: Finish moves the answer on without copying it.
  const size_t need = Size() + (count_ != 0 ? separator_.size() : 0) + inner.size();
  // With a capacity of 1000, a need of 1200 grows it to 2000, while a need of 2500 gets exactly
  // that. Doubling keeps repeated appends from copying the buffer each time.
  if (need > Capacity()) Reserve(std::max(need, 2 * Capacity()));
  if (binary_) {
    bytes_.insert(bytes_.end(), inner.begin(), inner.end());
  } else {
    if (count_ != 0) text_ += separator_;
    text_ += inner;
  }
  ++count_;
  return true;
}

// Completes the batch and gives its buffer away. The head is not put back afterwards, so a further
// batch needs a new object. Without items there is no answer, not an empty collection.
std::optional<WrittenResult> BatchAnswerText::Finish(bool mayTrim) {
  if (!joins_ || count_ == 0) return std::nullopt;
  // An answer in a buffer grown well past it is copied out, so that it
  // holds about its bytes while it is sent.
  const bool trim = mayTrim && Trims();
  WrittenResult answer;
  if (binary_) {
    const std::vector<uint8_t> header = ArrayHeaderOf(count_);
    // The header was sized for the most items; fewer may take fewer bytes.
    const auto start = bytes_.begin() + static_cast<ptrdiff_t>(frame_ - header.size());
    // The header is placed right against the first item and the spare bytes before it are erased.
    // With 3 bytes reserved and 10 items, the header takes 1 byte, start is 2 and the first 2
    // bytes go. The item count must stay within the limit given to the constructor, or the header
    // could outgrow its room.
    std::copy(header.begin(), header.end(), start);
    bytes_.erase(bytes_.begin(), start);
    answer.kind = WrittenResult::kBinary;
    if (trim) {
      answer.binary.assign(bytes_.begin(), bytes_.end());
      // Swapping with an empty vector frees the large buffer now; clear() would keep its capacity.
      std::vector<uint8_t>().swap(bytes_);
    } else {
      answer.binary = std::move(bytes_);
    }
  } else {
    // Closes the batch; until here the text lacks its end and cannot be sent.
    text_ += tail_;
    answer.kind = WrittenResult::kText;
    if (trim) {
      answer.text.reserve(text_.size());
      answer.text += text_;
      std::string().swap(text_);
    } else {
      answer.text = std::move(text_);
    }
  }
  count_ = 0;
  return answer;
}

// Decodes the message, fills a request and gives it to the transport, whose answer is returned.
// Each path hands the request over once, and errors travel inside it as its result.
bool DispatchMessage(RemotingTransport& transport, std::string_view message, uint8_t privilege,
                     const std::vector<std::string>& identities, int32_t responseFormat,
                     bool consoleFlag, RemotingRequestContext* context, uint32_t contextTypeId,
                     uint32_t connectionId) {
  BindingResult decoded;
  int32_t format = kMessageFormatNone;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  // Blanks are skipped just to find the first significant character; the parsers get the whole
  // message. A leading tab or line break is not skipped, so such a text is taken as a console
  // command.
  size_t blanks = 0;
  while (blanks < message.size() && message[blanks] == ' ') ++blanks;
  const std::string_view rest = message.substr(blanks);
  // MessagePack is tested first and on the raw first byte, because its bytes could otherwise be
  // taken for text. When no branch applies, decoded keeps its empty value and the message reaches
  // the console path at the end.
  if (!message.empty() && LooksLikeMessagePack(bytes, message.size())) {
    ParseWholeMessagePack(decoded, bytes, message.size());
    format = kMessageFormatMsgPack;
  } else if (!rest.empty() && (rest[0] == '{' || rest[0] == '[')) {
    decoded = ParseJson(std::string(message));
    format = kMessageFormatJson;
  } else if (rest.starts_with("---")) {
    decoded = ParseYaml(message);
    format = kMessageFormatYaml;
  }

  // The request is filled before the parse result is looked at, so that an error answer also knows
  // its connection and caller.
  auto request = std::make_unique<RemotingRequest>();
  request->connectionId = connectionId;
  request->callerPrivilege = privilege;
  request->callerIdentities = identities;
  request->responseFormat = responseFormat;
  request->consoleFlag = consoleFlag;
  request->context = context;
  request->contextTypeId = contextTypeId;

  if (!decoded.Succeeded()) {
    // There is nothing to run, so the request is completed at once. The answer uses the caller's
    // response format, since the message's own is adopted in later branches.
    request->result = std::move(decoded);
    return transport.CompleteRequest(std::move(request));
  }
  const BindingProperty& value = decoded.value;
  const bool batch = value.IsCollection();
  if (value.IsStructure() || (batch && value.Size() > 0 && value.GetElement(0).IsStructure())) {
    // From here the answer uses the format the message came in. The first element alone made this
    // a JSON-RPC batch; a later one that is not a structure gets its own error.
    request->responseFormat = format;
    RefreshFunctionSnapshot(transport);
    const JsonRpcProtocol protocol{transport.Server()};
    // Raw bytes that are not UTF-8 in an id or a method make the message
    // invalid JSON (RFC 8259 section 8.1) or MessagePack (a str holds
    // UTF-8): a parse error for the whole message, as JSON-RPC answers text
    // it cannot read.
    if (HasCallNameNotUtf8(value) &&
        (format == kMessageFormatMsgPack || !IsValidUtf8(message.data(), message.size()))) {
      // JSON that is valid UTF-8 but escapes a lone surrogate does not come here; PrepareCall then
      // refuses that one call and the others still run.
      JsonRpcProtocol::MakeError(request->result.status, kJsonRpcParseError, "Parse error",
                                 "A text of the message is not UTF-8",
                                 BindingProperty::EmptyValue());
      return transport.SubmitRequest(std::move(request));
    }
    if (batch && value.Size() > kMaxRpcBatchCalls) {
      // Tested before the calls are allocated, so an oversized batch costs no more than its
      // parsing. One error answers the whole batch.
      JsonRpcProtocol::MakeError(request->result.status, kJsonRpcInvalidRequest,
                                 "Invalid Request",
                                 "RPC batch is too large: a batch holds at most 1,000 calls",
                                 BindingProperty::EmptyValue());
      return transport.SubmitRequest(std::move(request));
    }
    if (batch) {
      request->calls.resize(value.Size());
      for (size_t i = 0; i < value.Size(); ++i) {
        // Marks even a batch of one, so BuildResponse answers it with a collection. A call that
        // fails to prepare does not stop the loop.
        request->calls[i].batchMember = true;
        protocol.PrepareCall(request->calls[i], value.GetElement(i), transport.Functions(),
                             connectionId);
      }
    } else {
      request->calls.resize(1);
      protocol.PrepareCall(request->calls[0], value, transport.Functions(), connectionId);
    }
    return transport.SubmitRequest(std::move(request));
  }
  // An empty batch has no first element to judge by, so it is answered before the WAMP test reads
  // element 0.
  if (batch && value.Size() == 0) {
    request->responseFormat = format;
    JsonRpcProtocol::MakeError(request->result.status, kJsonRpcInvalidRequest, "Invalid Request",
                               "RPC batch can't be empty", BindingProperty::EmptyValue());
    return transport.SubmitRequest(std::move(request));
  }
  // A leading number from 0 to 8 marks WAMP, so [2, ...] goes there, while [9] falls through and
  // is read as a console command.
  if (batch && IsWampTypeValue(value.GetElement(0))) {
    request->responseFormat = format;
    return HandleWampMessage(transport, value, std::move(request), format, connectionId);
  }
  RefreshFunctionSnapshot(transport);
  std::string_view text = message;
  // The command ends at the first NUL, so padding after it is not parsed as an argument.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  std::vector<BindingProperty> localValues;
  // With a context the bound values are kept there and outlast this method; without one they last
  // until it returns.
  std::vector<BindingProperty>& values = context != nullptr ? context->arguments : localValues;
  ConsoleProtocol::RunCommand(request->result.status, request->function,
                              request->preparedArguments, values,
                              text, transport.Functions().list, connectionId);
  if (request->function != nullptr && transport.Server() != nullptr) {
    // RunCommand yields a function but no route, so the route is looked up here. A command that
    // named no function is submitted all the same, with its outcome in the result.
    request->route = transport.Server()->FindRestRoute(request->function);
  }
  return transport.SubmitRequest(std::move(request));
}

}  // namespace Kest
