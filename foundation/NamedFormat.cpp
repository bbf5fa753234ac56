/*
 * Turns a brace template into a positional template and a map of named, typed values in a single
 * walk. The scanner has two modes: outside braces it copies text and printf specifications, inside
 * them it collects characters into one shared NamedFieldState. When a field is complete, the state
 * goes to RenderNamedField, which writes both outputs, and is then reset for the next one. The
 * field number runs on across both kinds of placeholder. The positional text is itself a template,
 * so its percent signs must stay meaningful to a later formatting pass.
 */
#include "foundation/NamedFormat.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/Format.h"

namespace Kest {
namespace {

using StructuredLogging::Field;

// KindSuffix produces only some of these; the others, such as _time and _ip, are here so that a
// name already ending in one keeps it.
constexpr std::array<std::string_view, 7> kKnownSuffixes = {"_bool", "_int",  "_long", "_float",
                                                            "_str",  "_time", "_ip"};

bool HasKnownSuffix(const std::string& name) {
  // Only the part from the last underscore counts: "retry_count_int" gives "_int" and matches,
  // "my_int_x" gives "_x" and does not.
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return false;
  const std::string_view tail = std::string_view(name).substr(underscore);
  for (std::string_view suffix : kKnownSuffixes) {
    if (tail == suffix) return true;
  }
  return false;
}

const char* KindSuffix(int32_t kind) {
  switch (kind) {
    case StructuredLogging::kFieldBool: return "_bool";
    case StructuredLogging::kFieldSigned:
    case StructuredLogging::kFieldUnsigned: return "_int";
    case StructuredLogging::kFieldDouble: return "_float";
    case StructuredLogging::kFieldText: return "_str";
    default: return "";
  }
}

bool IsEmptyValue(const Field& field) {
  switch (field.kind) {
    case StructuredLogging::kFieldBool: return !field.AsBool();
    case StructuredLogging::kFieldSigned:
    case StructuredLogging::kFieldUnsigned: return field.scalar == 0;
    case StructuredLogging::kFieldDouble: return field.AsDouble() == 0.0;
    case StructuredLogging::kFieldText: return field.text.empty();
    default: return true;
  }
}

std::string TextOf(const Field& field) {
  char buffer[512];
  switch (field.kind) {
    case StructuredLogging::kFieldBool: return field.AsBool() ? "true" : "false";
    case StructuredLogging::kFieldSigned:
      std::snprintf(buffer, sizeof buffer, "%" PRId64, field.AsSigned());
      return buffer;
    case StructuredLogging::kFieldUnsigned:
      std::snprintf(buffer, sizeof buffer, "%" PRIu64, field.AsUnsigned());
      return buffer;
    case StructuredLogging::kFieldDouble: {
      // "%f" of a large double can be long; size the text to it.
      const int n = std::snprintf(buffer, sizeof buffer, "%f", field.AsDouble());
      if (n >= 0 && static_cast<size_t>(n) >= sizeof buffer) {
        // The string holds n characters and snprintf puts its NUL on the string's own terminator,
        // hence the size() + 1.
        std::string text(static_cast<size_t>(n), '\0');
        std::snprintf(text.data(), text.size() + 1, "%f", field.AsDouble());
        return text;
      }
      return buffer;
    }
    case StructuredLogging::kFieldText: return field.text;
    default: return {};
  }
}

void TrimTrailingWhitespace(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
    text.pop_back();
  }
}

}  // namespace

void RenderNamedField(const NamedFieldState& state, const Field* values, size_t fieldNumber,
                      std::string& positional, StructuredLogging::PropertyMap& properties) {
  // A copy, because a rendering changes the kind and text that are filed while the caller's values
  // must stay as they are.
  Field field = values[fieldNumber - 1];
  std::string specification = state.specification;
  bool hasSpecification = state.hasSpecification;

  // Renderings come before the suffix and the emptiness test, so both see the converted field:
  // with "@str" a typed integer gets "_str", and the number 0 becomes the text "0", which is not
  // empty.
  if (state.hasRendering && state.rendering == "str") {
    field = Field::Text(TextOf(field));
  } else if (state.hasRendering && state.rendering == "hex") {
    if (field.kind == StructuredLogging::kFieldSigned ||
        field.kind == StructuredLogging::kFieldUnsigned) {
      uint64_t bits = field.AsUnsigned();
      field.text.assign(16, '0');
      // Digits are filled from the right, lowest four bits first, so 255 gives fourteen zeros and
      // then "FF".
      for (size_t i = 16; i-- > 0; bits >>= 4) field.text[i] = "0123456789ABCDEF"[bits & 0xF];
    }
    field.kind = StructuredLogging::kFieldText;
    field.scalar = 0;
    // Replaces a specification given in the template, so that the printed number has the same
    // sixteen digits as the filed text.
    specification = "016llX";
    hasSpecification = true;
  }

  std::string name = state.name;
  if (state.typed && !HasKnownSuffix(name)) name += KindSuffix(field.kind);

  // The alternative stands in for the whole field: the early return means that nothing is filed
  // under its name, and the text is printed even when the field is hidden.
  if (state.hasAlternative && IsEmptyValue(field)) {
    positional += state.alternative;
    return;
  }
  if (!name.empty()) properties.insert_or_assign(std::move(name), std::move(field));

  // A hidden field has been filed by now and prints nothing; "done {!id}" leaves "done" without
  // the blank.
  if (state.hidden) {
    TrimTrailingWhitespace(positional);
  } else if (state.printfPlaceholder) {
    // The text already begins with its own '%' and may name its argument, so it goes out
    // unchanged.
    positional += state.specification;
  } else {
    positional += '%';
    positional += std::to_string(fieldNumber);
    // Field 2 becomes "%2" without a specification and "%2$04d" with "04d".
    if (hasSpecification) {
      positional += '$';
      positional += specification;
    }
  }
}

void FormatNamedFields(const char* pattern, const Field* values, size_t count,
                       std::string& positional, StructuredLogging::PropertyMap& properties) {
  if (pattern == nullptr) return;
  properties.reserve(properties.size() + count);
  const std::string_view text(pattern);
  positional.reserve(positional.size() + text.size() + 8 * count);
  size_t fieldNumber = 1;
  NamedFieldState state;
  bool inside = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inside) {
      if (c == '{') {
        if (i + 1 < text.size() && text[i + 1] == '{') {
          positional += '{';
          i += 2;
          continue;
        }
        inside = true;
        // '#' has this meaning only directly after the opening brace; further on it is an ordinary
        // character of the text being collected.
        if (i + 1 < text.size() && text[i + 1] == '#') {
          state.typed = true;
          ++i;
        }
        ++i;
      } else if (c == '}') {
        positional += '}';
        // A lone closing brace prints the same as a doubled one; only the distance moved differs.
        i += (i + 1 < text.size() && text[i + 1] == '}') ? 2 : 1;
      } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
        // Stays doubled because the output is parsed again as a template, where a single '%' would
        // start a specification.
        positional += "%%";
        i += 2;
      } else if (c == '%') {
        // A printf specification outside braces; its implicit argument is the
        // current field.
        const size_t start = i;
        size_t pos = i + 1;
        // The parser gets a copy of the counter, so a specification that is dropped leaves
        // fieldNumber unchanged.
        size_t nextImplicit = fieldNumber;
        PositionalSpec spec;
        if (!ParsePositionalSpec(text, pos, count, nextImplicit, kFormatBufferSize, spec)) {
          // Moves on by at least one character even if the parser did not advance, otherwise the
          // loop would never end.
          i = pos > i ? pos : i + 1;  // unusable: dropped
          continue;
        }
        i = pos;
        if (spec.argument >= 1 && spec.argument <= count) {
          state.specification.assign(text.substr(start, pos - start));
          state.printfPlaceholder = true;
          RenderNamedField(state, values, spec.argument, positional, properties);
        }
        // Counting goes on from the argument just used, even one out of range: after argument 3
        // the next placeholder is field 4.
        fieldNumber = spec.argument + 1;
        state.Reset();
      } else {
        // A run of plain text up to the next brace or '%'.
        size_t end = text.find_first_of("{}%", i + 1);
        if (end == std::string_view::npos) end = text.size();
        positional.append(text.substr(i, end - i));
        i = end;
      }
      continue;
    }

    // Inside a placeholder.
    ++i;
    // Markers only set flags; the flags then choose where text goes, with specification before
    // rendering before alternative before name. Parts must therefore be written in the order '?',
    // '@', ':', since in "{id@hex?none}" the rendering would become "hexnone".
    switch (c) {
      case '!': state.hidden = true; break;
      case ':': state.hasSpecification = true; break;
      case '?': state.hasAlternative = true; break;
      case '@': state.hasRendering = true; break;
      case '{': break;
      case '}':
        // A placeholder beyond the values is skipped but still counted, so the numbering keeps to
        // the template.
        if (fieldNumber <= count) RenderNamedField(state, values, fieldNumber, positional, properties);
        ++fieldNumber;
        state.Reset();
        inside = false;
        break;
      default: {
        char literal = c;
        if (c == '\\') {
          if (i >= text.size()) return;  // a backslash at the end ends the walk
          // The escaped character bypasses the switch, so "\}" or "\:" can be part of a name or
          // text.
          literal = text[i++];
        }
        if (state.hasSpecification) {
          // ":%04d" and ":04d" both store "04d", because the renderer writes the '%' and the
          // number itself.
          if (literal != '%') state.specification += literal;
        } else if (state.hasRendering) {
          state.rendering += literal;
        } else if (state.hasAlternative) {
          state.alternative += literal;
        } else {
          state.name += literal;
        }
        break;
      }
    }
  }
}

}  // namespace Kest
