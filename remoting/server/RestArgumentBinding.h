// Binding the parts of an HTTP request (path parameters, query parameters,
// header fields, form and multipart bodies) to a REST function's arguments:
// names are checked against the declaration and the route's locations,
// dotted names address places inside an argument, and structured values are
// decoded by content type.
//
// Server thread; touches only the request's values and the function's
// read-only declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/server/ArgumentBinding.h"

namespace Kest {

struct FunctionDescription;
struct RestRoute;

// Argument location codes of a route.
inline constexpr uint8_t kLocationAny = 0;
inline constexpr uint8_t kLocationQuery = 1;
inline constexpr uint8_t kLocationPath = 2;
inline constexpr uint8_t kLocationForm = 3;
inline constexpr uint8_t kLocationHeader = 4;
inline constexpr uint8_t kLocationBody = 5;

// Largest collection index a dotted name may address; a higher one is out of
// range, so one request cannot grow a collection to gigabytes.
inline constexpr uint64_t kMaxDottedIndex = 65535;
// Elements that dotted names of one request may add in total.
inline constexpr size_t kDottedGrowthBudget = size_t{1} << 20;

// Named values in arrival order; a later value for a name wins.
using RestValueList = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string value;
  // Empty when the part has none.
  std::string contentType;
};

// The per-call lookup of argument names, with the route's locations and what
// dotted names may still add.
struct RestArgumentIndex {
  RestArgumentIndex(const FunctionDescription& function, const RestRoute* route);
  std::unordered_map<std::string, size_t> byName;
  bool hasRoute = false;
  std::vector<uint8_t> locations;
  size_t growthBudget = kDottedGrowthBudget;
};

// Binds header values (location 4), then path values (2), then query values
// (1); values keeps its size when it already has one entry per argument.
void BindRestArguments(BindingResult& status, std::vector<BindingProperty>& values,
                       const FunctionDescription& function, const RestRoute* route,
                       const RestValueList& query, const PathValues& pathValues,
                       const RestValueList& headerValues);

void BindRestValue(BindingResult& status, std::vector<BindingProperty>& values,
                   RestArgumentIndex& index, const FunctionDescription& function,
                   std::string_view name, std::string_view text, std::string_view contentType,
                   uint8_t location);

// Descends the dotted path (the name after its first '.') from target.
void AssignArgumentPath(BindingResult& status, BindingProperty& target,
                        std::string_view functionName, std::string_view path,
                        std::string_view text, std::string_view contentType,
                        size_t& growthBudget);

void DeserializeArgumentValue(BindingResult& status, BindingProperty& target,
                              std::string_view functionName, std::string_view parameterName,
                              std::string_view text, std::string_view contentType, bool sniff);

void BindMultipartForm(BindingResult& status, std::vector<BindingProperty>& values,
                       const FunctionDescription& function, const RestRoute* route,
                       std::string_view contentTypeField, std::string_view body,
                       const PathValues& pathValues, const RestValueList& headerValues);

void ParseMultipartForm(BindingResult& status, std::vector<MultipartPart>& parts,
                        std::string_view delimiter, std::string_view body);

// After leading blanks, '{' or '['.
bool LooksLikeJsonText(std::string_view text);
// After leading blanks, "---".
bool LooksLikeYamlText(std::string_view text);

}  // namespace Kest
