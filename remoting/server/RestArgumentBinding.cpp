/*
 * Turns the text of a REST request (headers, path, query or multipart form) into one
 * BindingProperty per function argument. The two request-level functions size and preset the
 * values, then feed name and text pairs to BindRestValue, which finds the argument by the part
 * before the first dot and checks its location. A plain name is decoded by content type, by
 * sniffing or as text; a dotted name first walks into a nested value. One RestArgumentIndex serves
 * a whole request, and its growth budget is shared by the dotted names. The first error in status
 * ends the binding and can leave values partly filled.
 */
#include "remoting/server/RestArgumentBinding.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "foundation/TextCodec.h"
#include "net/HttpFields.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/binding/YamlReader.h"

namespace Kest {

namespace {

// Skips the space character alone; a tab or line break stays, so text that starts with one is not
// sniffed as JSON or YAML.
std::string_view SkipSpaces(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::string Quoted(std::string_view a) { return std::string("'").append(a).append("'"); }

bool IsComplexKind(BindingTypeKind kind) {
  return kind == BindingTypeKind::Object || kind == BindingTypeKind::Vector ||
         kind == BindingTypeKind::Struct;
}

// Every required bool argument that is still empty becomes false.
void PrepareValues(std::vector<BindingProperty>& values, const FunctionDescription& function) {
  if (values.size() != function.arguments.size()) values.resize(function.arguments.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const ArgumentDescription& argument = function.arguments[i];
    // An optional bool stays empty, so its absence can still be told from false.
    if (ArgumentKind(argument) == BindingTypeKind::Bool && !argument.optional &&
        values[i].IsEmpty()) {
      values[i] = false;
    }
  }
}

void BindList(BindingResult& status, std::vector<BindingProperty>& values, RestArgumentIndex& index,
              const FunctionDescription& function, const RestValueList& list, uint8_t location) {
  for (const auto& [name, text] : list) {
    // Checked before each pair, so the first error is kept and a list handed over after a failure
    // binds nothing.
    if (!status.Succeeded()) return;
    BindRestValue(status, values, index, function, name, text, {}, location);
  }
}

void BindPathValues(BindingResult& status, std::vector<BindingProperty>& values,
                    RestArgumentIndex& index, const FunctionDescription& function,
                    const PathValues& pathValues) {
  for (const auto& [name, text] : pathValues) {
    if (!status.Succeeded()) return;
    BindRestValue(status, values, index, function, name, text, {}, kLocationPath);
  }
}

}  // namespace

// Recognizes objects and arrays only. A scalar such as 5 is not taken for JSON.
bool LooksLikeJsonText(std::string_view text) {
  text = SkipSpaces(text);
  return !text.empty() && (text[0] == '{' || text[0] == '[');
}

bool LooksLikeYamlText(std::string_view text) { return SkipSpaces(text).starts_with("---"); }

RestArgumentIndex::RestArgumentIndex(const FunctionDescription& function, const RestRoute* route)
    : hasRoute(route != nullptr), locations(RouteArgumentLocations(route)) {
  for (size_t i = 0; i < function.arguments.size(); ++i) {
    byName.emplace(function.arguments[i].name, i);
  }
}

// Decodes text into target. A content type is matched by its beginning, ignoring case, so
// "application/json; charset=utf-8" counts as JSON. Sniffing needs both the flag and an empty
// content type, and tries MessagePack, JSON, then YAML. When decoding fails, target keeps its
// earlier value and status gets the error.
void DeserializeArgumentValue(BindingResult& status, BindingProperty& target,
                              std::string_view functionName, std::string_view parameterName,
                              std::string_view text, std::string_view contentType, bool sniff) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const bool sniffing = sniff && contentType.empty();
  BindingResult decoded;
  const char* formatName = nullptr;
  if (StartsWithIgnoringCase(contentType, "application/x-msgpack") ||
      (sniffing && LooksLikeMessagePack(bytes, text.size()))) {
    ParseWholeMessagePack(decoded, bytes, text.size());
    formatName = "MessagePack";
  } else if (StartsWithIgnoringCase(contentType, "application/json") ||
             (sniffing && LooksLikeJsonText(text))) {
    decoded = ParseJson(std::string(text));
    formatName = "JSON";
  } else if (StartsWithIgnoringCase(contentType, "text/x-yaml") ||
             (sniffing && LooksLikeYamlText(text))) {
    decoded = ParseYaml(text);
    formatName = "YAML";
  } else if (StartsWithIgnoringCase(contentType, "application/octet-stream")) {
    target.SetBlob(std::vector<uint8_t>(bytes, bytes + text.size()));
    return;
  } else {
    // Every byte, so a NUL in it stays and checks of the value see it.
    target.SetText(text);
    return;
  }
  if (!decoded.Succeeded()) {
    status.SetError("Couldn't deserialize " + std::string(formatName) + " value for parameter " +
                    Quoted(QuoteInputText(parameterName)) + " of " + Quoted(functionName) + ": " +
                    decoded.GetErrorMessage());
    return;
  }
  target.Assign(decoded.value);
}

// Walks path, the name without its argument head, one segment per round and creates levels as it
// goes. For "items.2.id" the path is "2.id": element 2 of a collection, then key "id" of a
// structure. A failure at a later segment leaves the levels already made.
void AssignArgumentPath(BindingResult& status, BindingProperty& target,
                        std::string_view functionName, std::string_view path,
                        std::string_view text, std::string_view contentType,
                        size_t& growthBudget) {
  BindingProperty* node = &target;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    // A leading digit makes the segment an index. The test also keeps signs and leading blanks,
    // which strtoull would accept, away from it. An empty segment, as in "a..b", is an ordinary
    // key.
    if (!segment.empty() && segment[0] >= '0' && segment[0] <= '9') {
      const std::string digits(segment);
      char* stop = nullptr;
      errno = 0;
      // Base 0 honors prefixes, so "0x10" is element 16. The stop check below then refuses
      // leftovers such as "3x".
      const unsigned long long index = std::strtoull(digits.c_str(), &stop, 0);
      if (stop != digits.c_str() + digits.size()) {
        status.SetError("Index " + QuoteInputText(digits) + " is in an incorrect format");
        return;
      }
      const size_t size = node->IsCollection() ? node->Size() : 0;
      // Growth counts the elements this index would add: index 5 in a collection of 2 costs 4, an
      // index that exists costs nothing. A node that is no collection counts as size 0, because it
      // is replaced below.
      const size_t growth = index >= size ? static_cast<size_t>(index) + 1 - size : 0;
      // All limits are tested before the node is touched. ERANGE has to be checked as well, since
      // strtoull reports overflow through errno.
      if (errno == ERANGE || index > kMaxDottedIndex || growth > growthBudget) {
        status.SetError("Index " + QuoteInputText(digits) + " is out of range");
        return;
      }
      growthBudget -= growth;
      // A value of another kind is discarded here, so "a=1" followed by "a.0=2" loses the 1. An
      // existing collection is kept, which lets several dotted names fill one argument.
      if (!node->IsCollection()) {
        node->Reset();
        node->MakeCollection();
      }
      node = &(*node)[static_cast<size_t>(index)];
    } else {
      if (!node->IsStructure()) {
        node->Reset();
        node->MakeStructure();
      }
      node = &(*node)[std::string(segment)];
    }
    if (dot == std::string_view::npos) {
      // Sniffing is off for nested values: without a content type, text such as {"x":1} stays text
      // here.
      DeserializeArgumentValue(status, *node, functionName, segment, text, contentType, false);
      return;
    }
    path = path.substr(dot + 1);
  }
}

// Binds one name and text pair. The depth, name and location checks come before any value is
// changed, so a refused pair leaves values as they were.
void BindRestValue(BindingResult& status, std::vector<BindingProperty>& values,
                   RestArgumentIndex& index, const FunctionDescription& function,
                   std::string_view name, std::string_view text, std::string_view contentType,
                   uint8_t location) {
  const size_t dot = name.find('.');
  const std::string head(name.substr(0, dot));
  // Each dot opens one level of the argument's value, as nesting does in
  // the readers.
  if (static_cast<size_t>(std::count(name.begin(), name.end(), '.')) >= kMaxReaderDepth) {
    status.SetError("Argument " + Quoted(QuoteInputText(head)) + " for " + Quoted(function.name) +
                    ": nesting is deeper than " + std::to_string(kMaxReaderDepth) + " levels.");
    return;
  }
  const auto found = index.byName.find(head);
  // An unknown name is an error rather than ignored, so one extra query parameter fails the
  // binding.
  if (found == index.byName.end()) {
    status.SetError(UnknownArgumentText(head, function.name));
    return;
  }
  const size_t i = found->second;
  if (index.hasRoute) {
    // Arguments beyond the end of the location list may come from anywhere. A declared location
    // must equal the actual one, and without a route there is no check at all.
    const uint8_t declared = i < index.locations.size() ? index.locations[i] : kLocationAny;
    if (declared != kLocationAny && declared != location) {
      status.SetError("Argument " + Quoted(head) + " for " + Quoted(function.name) +
                      " was specified in an invalid location.");
      return;
    }
  }
  // Must precede the reference below, because a resize can move the elements.
  if (i >= values.size()) values.resize(function.arguments.size());
  BindingProperty& target = values[i];
  // Dotted names leave before the empty-text cases, so "a.b=" without a content type stores empty
  // text.
  if (dot != std::string_view::npos) {
    AssignArgumentPath(status, target, function.name, name.substr(dot + 1), text, contentType,
                       index.growthBudget);
    return;
  }
  const BindingTypeKind kind = ArgumentKind(function.arguments[i]);
  if (!text.empty()) {
    // Sniffing is limited to objects, structs and vectors; a value for another kind that merely
    // starts with '{' stays text.
    DeserializeArgumentValue(status, target, function.name, head, text, contentType,
                             IsComplexKind(kind));
    return;
  }
  // Empty text has a meaning for some kinds: a bare "verbose" sets a bool to true, overriding the
  // preset false, and structured kinds become empty containers.
  switch (kind) {
    case BindingTypeKind::Bool:
      target = true;
      break;
    case BindingTypeKind::Object:
    case BindingTypeKind::Struct:
      target.Reset();
      target.MakeStructure();
      break;
    case BindingTypeKind::Vector:
      target.Reset();
      target.MakeCollection();
      break;
    default:
      status.SetError("Expected value for argument " + Quoted(head) + ".");
      break;
  }
}

// Headers, path and query are bound in that order into the same values, so where locations allow
// an argument from several sources, the later one is applied on top.
void BindRestArguments(BindingResult& status, std::vector<BindingProperty>& values,
                       const FunctionDescription& function, const RestRoute* route,
                       const RestValueList& query, const PathValues& pathValues,
                       const RestValueList& headerValues) {
  PrepareValues(values, function);
  RestArgumentIndex index(function, route);
  BindList(status, values, index, function, headerValues, kLocationHeader);
  BindPathValues(status, values, index, function, pathValues);
  BindList(status, values, index, function, query, kLocationQuery);
}

// Splits body into parts. The delimiter already includes its leading "--". With delimiter "--X",
// the body "--X--" yields no parts and no error.
void ParseMultipartForm(BindingResult& status, std::vector<MultipartPart>& parts,
                        std::string_view delimiter, std::string_view body) {
  const std::string close = std::string(delimiter) + "--";
  // The last closing delimiter counts, and the loop stops there, so text behind it adds no part.
  const size_t end = body.rfind(close);
  if (end == std::string_view::npos) {
    status.SetError("Invalid multipart form data. End boundary not found.");
    return;
  }
  // One line break style is chosen for the whole body, from its second to last byte.
  const std::string_view lineBreak =
      body.size() >= 2 && body[body.size() - 2] == '\r' ? "\r\n" : "\n";
  const std::string blankLine = std::string(lineBreak) + std::string(lineBreak);
  size_t pos = 0;
  while (pos < end) {
    // At the top of each round pos is taken as the start of a delimiter: byte 0 first, later the
    // one that ended the previous value.
    pos += delimiter.size() + lineBreak.size();
    // The header search stops at the first NUL, so headers cannot contain one while values can.
    // The bounds test below matters because substr throws when pos is past the end.
    const size_t nul = body.find('\0', std::min(pos, body.size()));
    const std::string_view searchable =
        pos < body.size() ? body.substr(pos, (nul == std::string_view::npos ? body.size() : nul) - pos)
                          : std::string_view();
    const size_t headerEnd = searchable.find(blankLine);
    if (headerEnd == std::string_view::npos) {
      status.SetError("Invalid multipart form data. End of part headers not found.");
      return;
    }
    const std::string_view block = searchable.substr(0, headerEnd);
    std::vector<std::string_view> lines;
    for (size_t from = 0; from < block.size();) {
      const size_t next = block.find(lineBreak, from);
      const size_t stop = next == std::string_view::npos ? block.size() : next;
      lines.push_back(block.substr(from, stop - from));
      from = stop == block.size() ? stop : stop + lineBreak.size();
    }
    HttpFieldMap fields;
    if (!ParseHeaderLines(fields, lines, 0)) {
      status.SetError("Invalid multipart form data. Malformed part headers found.");
      return;
    }
    const auto disposition = fields.find("content-disposition");
    if (disposition == fields.end()) {
      status.SetError("Invalid multipart form data. Content-Disposition header not found.");
      return;
    }
    std::vector<HeaderValueItem> items;
    ParseHeaderValueList(items, disposition->second);
    const std::string* name = nullptr;
    if (!items.empty() && items[0].value == "form-data") {
      const auto found = items[0].parameters.find("name");
      // The first and last characters, the quotes, are cut off below, so more than two are needed
      // to leave a name: "id" with its quotes has 4 and yields 2.
      if (found != items[0].parameters.end() && found->second.size() > 2) name = &found->second;
    }
    if (name == nullptr) {
      status.SetError("Invalid Content-Disposition header: " + QuoteInputText(disposition->second));
      return;
    }
    // headerEnd is relative to pos. For "--X\nA\n\nhi\n--X--\n" pos is 4 and headerEnd 1, so the
    // value starts at 4 + 1 + 2 = 7.
    const size_t valueStart = pos + headerEnd + blankLine.size();
    const size_t next = body.find(delimiter, valueStart);
    if (next == std::string_view::npos) {
      status.SetError("Invalid multipart form data. End of part value not found.");
      return;
    }
    // The line break before the delimiter is not part of the value: in the example next is 10, so
    // the value is bytes 7 and 8, "hi". When the delimiter follows too closely, the value is
    // empty; subtracting regardless would put its end before its start and wrap the length.
    const size_t valueEnd =
        next >= valueStart + lineBreak.size() ? next - lineBreak.size() : valueStart;
    MultipartPart part;
    part.name = name->substr(1, name->size() - 2);
    part.value = body.substr(valueStart, valueEnd - valueStart);
    if (const auto type = fields.find("content-type"); type != fields.end()) {
      part.contentType = type->second;
    }
    parts.push_back(std::move(part));
    pos = next;
  }
}

// Binds headers, path values and then form parts; the query is not an input here.
void BindMultipartForm(BindingResult& status, std::vector<BindingProperty>& values,
                       const FunctionDescription& function, const RestRoute* route,
                       std::string_view contentTypeField, std::string_view body,
                       const PathValues& pathValues, const RestValueList& headerValues) {
  PrepareValues(values, function);
  RestArgumentIndex index(function, route);
  std::vector<HeaderValueItem> items;
  ParseHeaderValueList(items, contentTypeField);
  const std::string* boundary = nullptr;
  if (!items.empty() && items[0].value == "multipart/form-data") {
    const auto found = items[0].parameters.find("boundary");
    if (found != items[0].parameters.end() && !found->second.empty()) boundary = &found->second;
  }
  if (boundary == nullptr) {
    status.SetError("Invalid Content-Type header: " + QuoteInputText(contentTypeField));
    return;
  }
  std::vector<MultipartPart> parts;
  ParseMultipartForm(status, parts, "--" + *boundary, body);
  // The whole form is parsed before anything is bound, so a malformed body leaves just the presets
  // of PrepareValues.
  if (!status.Succeeded()) return;
  BindList(status, values, index, function, headerValues, kLocationHeader);
  BindPathValues(status, values, index, function, pathValues);
  for (const MultipartPart& part : parts) {
    if (!status.Succeeded()) return;
    // Each part brings its own content type; a part without one is sniffed if its argument is of a
    // structured kind.
    BindRestValue(status, values, index, function, part.name, part.value, part.contentType,
                  kLocationForm);
  }
}

}  // namespace Kest
