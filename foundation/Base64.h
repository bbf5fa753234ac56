// Transport encodings of text and bytes: base64 (standard, and the unpadded
// URL-safe form) and URL percent-encoding. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kest {

// The standard base64 alphabet.
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with "=" padding and no line breaks; empty input gives an
// empty text.
std::string Base64Encode(const void* bytes, size_t length);
std::string Base64Encode(std::string_view bytes);
std::string Base64Encode(const std::vector<uint8_t>& bytes);

// Base64Encode, then the trailing "=" removed, "+" turned into "-" and "/"
// into "_" (URL-safe, unpadded).
std::string Base64EncodeUnpadded(const void* bytes, size_t length);

// Standard base64 decoding. Decoding stops at the first "=" or at the first
// character that is not a letter, a digit, "+" or "/" (so whitespace and line
// breaks end it); the bytes before it are the result. A final group of k
// characters yields k - 1 bytes.
std::string Base64Decode(std::string_view text);
std::vector<uint8_t> Base64DecodeBytes(const std::vector<uint8_t>& text);
std::vector<uint8_t> Base64DecodeToBytes(std::string_view text);

// Percent-encoding: A-Z, a-z, 0-9, "-", ".", "_" and "~" are kept; "/" is
// kept, or written "%2F" when `encodeSlash` is set; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string UrlEncode(std::string_view text, bool encodeSlash);

}  // namespace Kest
