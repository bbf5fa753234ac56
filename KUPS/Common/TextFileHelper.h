// Line reading and writing shared by the legacy text manifests, over an open
// C stream. Lines end with LF; a CR right before the LF belongs to the line
// end and takes no room. A line longer than the room is split, the rest
// reading as the next line. Lines are written with CR LF, as the text-mode
// files they stand in for. One thread per stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "KUPS/Common/Result.h"

namespace Kest::KUPS::Common::TextFileHelper {

// Room of the text lines and of the number and version lines, with the NUL.
inline constexpr unsigned kTextRoom = 1024;
inline constexpr unsigned kNumberRoom = 256;

// One line of at most size - 1 characters, without its line end, cut at a
// NUL. At the end of the file nothing is read and `text` keeps what it held
// (0); E_FAIL (logged) when the stream reports an error.
HRESULT ReadString(FILE* file, std::string* text, unsigned size);

// As ReadString; *atEnd tells whether the end of the file came first.
HRESULT ReadLine(FILE* file, std::string* text, unsigned size, bool* atEnd);

// strtoul in base 0 of a text, as 32 bits ("0x10" is 16, "010" 8, "-1"
// 0xFFFFFFFF, too large a value 0xFFFFFFFF); false when no character converts.
bool ConvertUint32(const char* text, uint32_t* value);

// One line of at most 255 characters as strtoul in base 0 converts it
// ("0x10" is 16, "010" 8, "-1" 0xFFFFFFFF). E_FAIL (logged) at the end of the
// file, on a stream error, or when no character converts.
HRESULT ReadUint32(FILE* file, uint32_t* value);

// One line of at most 255 characters as a dotted version; E_FAIL (logged)
// when nothing can be read or it is no version.
HRESULT ReadVersion(FILE* file, uint32_t* version);
HRESULT ReadKupsVersion(FILE* file, uint32_t* version);

// The text, decimal digits or dotted version, and CR LF; the result of the
// write (logged when it fails).
HRESULT WriteString(FILE* file, const std::string& text);
HRESULT WriteUint32(FILE* file, uint32_t value);
HRESULT WriteVersion(FILE* file, uint32_t version);

// Logs "<function>: ("<path>")" at OKAY and opens the manifest for reading
// with kups_fopen_s; null (logged, "Failed to open") with the last error's
// result, or E_FAIL, in `result`.
FILE* OpenManifest(const char* function, const std::string& path, HRESULT& result);

// Closes the stream; a failed close is logged and, when `result` is no
// failure, becomes the result.
HRESULT CloseManifest(FILE* file, const char* function, HRESULT result);

}  // namespace Kest::KUPS::Common::TextFileHelper
