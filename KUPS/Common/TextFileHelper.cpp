/*
 * Reads and writes manifests one line at a time over a C stream, turning lines into strings,
 * numbers or versions. Reading goes through ReadLine, which alone knows about line ends and room;
 * number and version reads add ReadShortLine, which makes the end of the file a failure. Writing
 * goes through WriteLine, which adds the line end. A reader calls OpenManifest first and hands its
 * running result to CloseManifest last.
 */
#include "KUPS/Common/TextFileHelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/Version.h"

namespace Kest::KUPS::Common::TextFileHelper {
namespace {

constexpr const char* kReadString = "Kest::KUPS::Common::TextFileHelper::ReadString";
constexpr const char* kReadUint32 = "Kest::KUPS::Common::TextFileHelper::ReadUint32";
constexpr const char* kReadVersion = "Kest::KUPS::Common::TextFileHelper::ReadVersion";
constexpr const char* kReadKupsVersion = "Kest::KUPS::Common::TextFileHelper::ReadKupsVersion";
constexpr const char* kWriteString = "Kest::KUPS::Common::TextFileHelper::WriteString";
constexpr const char* kWriteUint32 = "Kest::KUPS::Common::TextFileHelper::WriteUint32";
constexpr const char* kWriteVersion = "Kest::KUPS::Common::TextFileHelper::WriteVersion";
constexpr const char* kLineEnd = "\r\n";

// The failure of a read that got nothing: the last error's result, or
// E_FAIL when that is no failure.
HRESULT NothingRead(const char* function) {
  // The last error is fetched before the next log call, which might disturb it. At a plain end of
  // file there may be no error at all, hence the fallback to kEFail.
  const HRESULT result = Log::Internal::LogGetLastError(function);
  LogPrintf(kLogError, Log::FailureCategories(), "%s: fgets failed", function);
  return result < 0 ? result : kEFail;
}

// Reads a number or version line: false (logged) when nothing was read.
bool ReadShortLine(FILE* file, const char* function, std::string& line, HRESULT& failure) {
  bool atEnd = false;
  line.clear();
  // A missing line is an error here, whereas ReadString lets the end of the file pass as success.
  // An empty line gets through and is left for the conversion to judge.
  if (ReadLine(file, &line, kNumberRoom, &atEnd) < 0 || atEnd) {
    failure = NothingRead(function);
    return false;
  }
  return true;
}

HRESULT ReadVersionAs(FILE* file, uint32_t* version, const char* function) {
  std::string line;
  HRESULT failure = kEFail;
  if (!ReadShortLine(file, function, line, failure)) return failure;
  if (!StringToVersion(line.c_str(), version)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to convert version string \"%s\".",
              function, line.c_str());
    return kEFail;
  }
  return kSOk;
}

HRESULT WriteLine(FILE* file, const std::string& text, const char* function) {
  std::string line = text;
  line += kLineEnd;
  if (std::fputs(line.c_str(), file) >= 0) return kSOk;
  const HRESULT result = Log::Internal::LogGetLastError(function);
  LogPrintf(kLogError, Log::FailureCategories(), "%s: fputs failed", function);
  return result < 0 ? result : kEFail;
}

}  // namespace

HRESULT ReadLine(FILE* file, std::string* text, unsigned size, bool* atEnd) {
  *atEnd = false;
  // One character of the room is set aside for the NUL, as with fgets: a size of 256 gives lines
  // of up to 255 characters.
  const size_t room = size > 0 ? size - 1 : 0;
  std::string line;
  int c = EOF;
  bool any = false;
  while (line.size() < room) {
    c = getc_unlocked(file);
    if (c == EOF) break;
    // Set for a bare line end too, so an empty line is told apart from the end of the file.
    any = true;
    if (c == '\n') break;
    // Whether a CR belongs to the line end shows only in the byte after it. That byte is pushed
    // back when it is not LF, and the CR is kept as an ordinary character.
    if (c == '\r') {
      const int next = getc_unlocked(file);
      if (next == '\n') {
        c = '\n';
        break;
      }
      if (next != EOF) ungetc(next, file);
    }
    line.push_back(static_cast<char>(c));
  }
  // With a size of 4, "abc" CR LF fills the room before its line end is seen. Without this step
  // the next call would start at that line end and report an empty line that is not in the file.
  // For "abcd" the 'd' is pushed back and begins the next line.
  if (line.size() == room && c != '\n' && c != EOF) {
    // A full line: its own line end belongs to it.
    const int next = getc_unlocked(file);
    if (next == '\r') {
      const int after = getc_unlocked(file);
      if (after != '\n' && after != EOF) ungetc(after, file);
    } else if (next != '\n' && next != EOF) {
      ungetc(next, file);
    }
  }
  // Nothing was read, so this is either a stream error or the end of the file. A last line without
  // a line end has set `any` and is returned as a normal line.
  if (!any) {
    if (std::ferror(file)) {
      Log::Internal::LogFileError(kReadString, file);
      LogPrintf(kLogError, Log::FailureCategories(), "%s: fgets failed", kReadString);
      return kEFail;
    }
    *atEnd = true;
    return kSOk;
  }
  // The whole line has been taken from the stream by now, so what follows a NUL is dropped and
  // does not turn up in the next line.
  const size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  *text = std::move(line);
  return kSOk;
}

HRESULT ReadString(FILE* file, std::string* text, unsigned size) {
  bool atEnd = false;
  return ReadLine(file, text, size, &atEnd);
}

bool ConvertUint32(const char* text, uint32_t* value) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not reset it on success, so a stale ERANGE would look
  // like an overflow below.
  errno = 0;
  const unsigned long long converted = std::strtoull(text, &end, 0);
  // No digits were found, as in an empty line; *value is left as it was.
  if (end == text) return false;
  // A 32-bit strtoul: the magnitude saturates at 0xFFFFFFFF, a minus sign
  // negates the value taken as unsigned.
  const char* first = text + std::strspn(text, " \t\n\v\f\r");
  const bool negative = *first == '-';
  // strtoull has already applied the minus sign in 64 bits. Negating again recovers the magnitude:
  // "-2" comes back as 2, fits, and is stored as 0xFFFFFFFE, while "-5000000000" is too large and
  // saturates.
  const unsigned long long magnitude = negative ? 0ull - converted : converted;
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
    *value = 0xFFFFFFFFu;
  } else {
    *value = static_cast<uint32_t>(negative ? 0ull - magnitude : magnitude);
  }
  return true;
}

HRESULT ReadUint32(FILE* file, uint32_t* value) {
  std::string line;
  HRESULT failure = kEFail;
  if (!ReadShortLine(file, kReadUint32, line, failure)) return failure;
  if (!ConvertUint32(line.c_str(), value)) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Could not convert string to number",
              kReadUint32);
    return kEFail;
  }
  return kSOk;
}

HRESULT ReadVersion(FILE* file, uint32_t* version) {
  return ReadVersionAs(file, version, kReadVersion);
}

HRESULT ReadKupsVersion(FILE* file, uint32_t* version) {
  return ReadVersionAs(file, version, kReadKupsVersion);
}

FILE* OpenManifest(const char* function, const std::string& path, HRESULT& result) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: (\"%s\")", function, path.c_str());
  FILE* file = nullptr;
  Reader::kups_fopen_s(&file, path.c_str(), "rt");
  if (file == nullptr) {
    result = Log::Internal::LogGetLastError(function);
    // The caller is promised a failure with a null file, even when the last error reads as
    // success.
    if (result >= 0) result = kEFail;
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to open \"%s\".", function,
              path.c_str());
  }
  return file;
}

HRESULT CloseManifest(FILE* file, const char* function, HRESULT result) {
  // fclose flushes buffered output, so a failed write may surface only here. An earlier failure in
  // `result` takes precedence over the closing one.
  if (std::fclose(file) != 0) {
    const HRESULT closing = Log::Internal::LogGetLastError(function);
    if (result >= 0 && closing < 0) return closing;
  }
  return result;
}

HRESULT WriteString(FILE* file, const std::string& text) {
  return WriteLine(file, text, kWriteString);
}

HRESULT WriteUint32(FILE* file, uint32_t value) {
  return WriteLine(file, std::to_string(value), kWriteUint32);
}

HRESULT WriteVersion(FILE* file, uint32_t version) {
  const std::string text = VersionToString(version);
  const HRESULT result = WriteLine(file, text, kWriteVersion);
  // WriteLine has logged the failed write already; this second message adds the version text.
  if (result < 0) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failure while writing version string \"%s\"",
              kWriteVersion, text.c_str());
  }
  return result;
}

}  // namespace Kest::KUPS::Common::TextFileHelper
