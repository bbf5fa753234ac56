/*
 * Collects independent helpers for start-up, logging, outgoing TLS and serving files. The argument
 * functions share one prefix table: one path masks a matching argument for logs, the other drops
 * it from the list. Certificate loading depends on a mutex-guarded file path, the one piece of
 * mutable state kept here, so the path has to be set before the load it should affect. The content
 * type functions and the response stream hold no shared state; a path lookup narrows to its
 * extension and then searches a sorted table.
 */
#include "kClient/process/HostHelpers.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "foundation/CommandLineOptions.h"
#include "foundation/Crypto.h"
#include "foundation/FatalReport.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "platform/BrowserOpener.h"
#include "platform/FileSystem.h"
#include "platform/RootCertificates.h"

namespace Kest::Client {
namespace {

// The "=" belongs to the suffix because the sensitive prefixes are listed without one.
constexpr std::string_view kRedactedSuffix = "=<redacted>";
constexpr std::string_view kWorkingDirectoryOption = "--working-directory";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct ContentTypeEntry {
  std::string_view extension;
  std::string_view contentType;
};

// Sorted by extension in byte order, for the binary search.
constexpr ContentTypeEntry kContentTypes[] = {
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"map", "application/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ogg", "audio/ogg"},
    {"otf", "font/opentype"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"ttf", "application/x-font-ttf"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "application/x-font-woff"},
};
// The lookup is a binary search, so an entry added out of order would make some extensions
// unfindable. This turns such a mistake into a build error.
static_assert(std::is_sorted(std::begin(kContentTypes), std::end(kContentTypes),
                             [](const ContentTypeEntry& a, const ContentTypeEntry& b) {
                               return a.extension < b.extension;
                             }));

// The longest extension in the table; longer ones cannot match.
constexpr size_t kLongestExtension = 4;

// The built-in authorities that the system's certificate bundle still
// carries, by subject common name and organisation, in the built-in order.
// The others of the built-in list are named in the README.
struct TrustedAuthority {
  const char* commonName;
  const char* organisation;
};
constexpr TrustedAuthority kTrustedAuthorities[] = {
    {"DigiCert High Assurance EV Root CA", "DigiCert Inc"},
    {"DigiCert Global Root CA", "DigiCert Inc"},
    {"COMODO RSA Certification Authority", "COMODO CA Limited"},
    {"GlobalSign Root CA", "GlobalSign nv-sa"},
};

std::mutex caFileMutex;  // guards caFile
std::string caFile;

// Compares only the first subject entry of the given kind. The text is converted to UTF-8 first,
// so the encoding stored in the certificate does not matter. OpenSSL allocates the converted
// buffer, which is why it is released after the comparison; a negative length means the conversion
// failed and the entry counts as no match.
bool SubjectEntryIs(X509* certificate, int nid, const char* expected) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (index < 0) return false;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return false;
  bool same = std::string_view(reinterpret_cast<char*>(text), static_cast<size_t>(length)) == expected;
  OPENSSL_free(text);
  return same;
}

bool ChangeDirectory(const std::string& path) {
  return Platform::GetFileSystem().SetCurrentDirectory(path.c_str());
}

}  // namespace

bool IsSensitiveArgument(std::string_view argument) {
  return std::any_of(std::begin(kSensitiveArgumentPrefixes), std::end(kSensitiveArgumentPrefixes),
                     [argument](std::string_view prefix) { return argument.starts_with(prefix); });
}

std::string RedactArgument(std::string_view argument) {
  // Repeats the test of IsSensitiveArgument because the matching prefix itself is needed for the
  // output. Everything after the prefix is dropped: "--login.userId=abc" becomes
  // "--login.userId=<redacted>".
  for (std::string_view prefix : kSensitiveArgumentPrefixes) {
    if (argument.starts_with(prefix)) {
      std::string out(prefix);
      out += kRedactedSuffix;
      return out;
    }
  }
  return RedactOptionForLog(argument);
}

std::vector<std::string> RedactArguments(std::span<const std::string> arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const std::string& argument : arguments) out.push_back(RedactArgument(argument));
  return out;
}

std::vector<std::string> FilterSensitiveArguments(std::span<const std::string> arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    if (!IsSensitiveArgument(argument)) out.push_back(argument);
  }
  return out;
}

std::string FormatByteSize(uint64_t bytes) {
  struct Unit {
    uint64_t size;
    const char* format;
  };
  static constexpr Unit kUnits[] = {
      {1ull << 40, "%.3f TiB"},
      {1ull << 30, "%.3f GiB"},
      {1ull << 20, "%.3f MiB"},
      {1ull << 10, "%.3f KiB"},
  };
  char buffer[64];
  for (const Unit& unit : kUnits) {
    // Units run from largest to smallest, so the first one that fits is the right one: 1536 is
    // below the MiB size, reaches 1024, and prints as "1.500 KiB". Values under 1024, zero
    // included, fall through to the plain byte form.
    if (bytes >= unit.size) {
      std::snprintf(buffer, sizeof buffer, unit.format,
                    static_cast<double>(bytes) / static_cast<double>(unit.size));
      return buffer;
    }
  }
  std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  return buffer;
}

void RemoveOption(std::vector<std::string>& arguments, std::string_view name) {
  // The name is normalised once, before the scan, so callers may pass it with or without the
  // leading dashes.
  std::string prefix = NormalizeOptionName(name);
  std::erase_if(arguments, [&prefix](const std::string& argument) {
    return std::string_view(argument).starts_with(prefix);
  });
}

void ApplyWorkingDirectory(const std::string& currentDirectory,
                           std::span<const std::string> arguments) {
  std::string executable;
  // An unknown path is treated as empty, which leaves both the file name and the directory empty
  // and leads to the first fatal report below.
  if (!Platform::GetFileSystem().GetExecutablePath(&executable)) executable.clear();
  // The executable's path is absolute; no length limit applies to it here.
  size_t slash = executable.rfind('/');
  std::string fileName = slash == std::string::npos ? std::string() : executable.substr(slash + 1);
  // For "/opt/app/host" the name is "host" and the directory "/opt/app". A program directly under
  // the root needs its own case, since the text before its slash is empty and would pass for an
  // unknown directory.
  std::string directory = slash == std::string::npos ? std::string()
                          : slash == 0                ? std::string("/")
                                                      : executable.substr(0, slash);
  std::string inCurrent = currentDirectory + "/" + fileName;
  if (fileName.empty() || !FileExists(inCurrent.c_str())) {
    if (directory.empty()) FatalAssertionFailure("ALE-243C0ACD");
    if (!ChangeDirectory(directory)) FatalAssertionFailure("ALE-243C0ACE");
    LogPrintf(kLogOkay, kLogGen, "Changing the working directory to '%s'", directory.c_str());
  }
  // Handled after the move to the program's folder, so the option has the last word, and a failed
  // change leaves the process where the first step put it.
  std::optional<std::string> requested = GetOptionValue(kWorkingDirectoryOption, arguments);
  if (requested) {
    LogPrintf(kLogOkay, kLogGen, "%s detected. Setting working directory to '%s'",
              std::string(kWorkingDirectoryOption).c_str(), requested->c_str());
    // No log file is open yet: the DBG category puts the line on standard error.
    if (!ChangeDirectory(*requested)) {
      LogPrintf(kLogError, kLogDbg, "Failed to set working directory to '%s'", requested->c_str());
      // Where the run goes on: step 1 left it in the program's folder, or in
      // a folder holding a file of the program's name.
      std::string current;
      // Asks the system for the folder rather than assuming one, because the first step may have
      // made no move at all.
      if (Platform::GetFileSystem().GetCurrentDirectory(&current)) {
        LogPrintf(kLogWarn, kLogDbg, "The host goes on in %s'%s'",
                  current == directory ? "its program's folder " : "the folder ", current.c_str());
      }
    }
  }
}

void SetTrustedCaCertificateFile(std::string path) {
  std::lock_guard<std::mutex> lock(caFileMutex);
  caFile = std::move(path);
}

std::vector<X509*> LoadTrustedCaCertificates() {
  std::string file;
  {
    // Copies the path out so that the lock is not held while the file is read and parsed.
    std::lock_guard<std::mutex> lock(caFileMutex);
    file = caFile;
  }
  std::vector<X509*> out;
  // A configured file replaces the built-in list completely. Even when it cannot be read there is
  // no fallback to the system bundle.
  if (!file.empty()) {
    if (!ReadPemCertificateFile(file, out)) {
      LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read trusted certificates from '%s'.",
                file.c_str());
    }
    return out;
  }
  std::vector<X509*> system;
  std::string bundle = Platform::RootCertificateBundlePath();
  if (!ReadPemCertificateFile(bundle, system)) {
    LogPrintf(kLogError, kLogDbg | kLogNet, "Unable to read trusted certificates from '%s'.",
              bundle.c_str());
  }
  // The outer loop runs over the table, so the result follows the table's order, not the bundle's.
  // For each authority the first matching certificate is taken; one that is absent is logged and
  // skipped, so the result may be shorter than the table, or empty.
  for (const TrustedAuthority& authority : kTrustedAuthorities) {
    auto found = std::find_if(system.begin(), system.end(), [&authority](X509* certificate) {
      return certificate != nullptr &&
             SubjectEntryIs(certificate, NID_commonName, authority.commonName) &&
             SubjectEntryIs(certificate, NID_organizationName, authority.organisation);
    });
    if (found == system.end()) {
      LogPrintf(kLogWarn, kLogDbg | kLogNet,
                "Trusted certificate authority '%s' is not in the system's certificate bundle.",
                authority.commonName);
      continue;
    }
    // Ownership passes to the caller here. Clearing the slot keeps the clean-up loop below from
    // freeing a certificate that was handed out, and the null test in the search skips the slot
    // for later authorities.
    out.push_back(*found);
    *found = nullptr;
  }
  for (X509* certificate : system) FreeX509(certificate);
  return out;
}

std::string_view ContentTypeForExtension(std::string_view extension) {
  // This also bounds the copy into the fixed buffer below, so kLongestExtension has to grow if a
  // longer extension joins the table.
  if (extension.size() > kLongestExtension) return kOctetStream;
  char lower[kLongestExtension];
  for (size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, extension.size());
  // Finds the first entry not less than the key, which need not be equal: "jpe" lands on "jpeg".
  // The equality test that follows rejects such a neighbour.
  auto it = std::lower_bound(std::begin(kContentTypes), std::end(kContentTypes), key,
                             [](const ContentTypeEntry& entry, std::string_view value) {
                               return entry.extension < value;
                             });
  if (it == std::end(kContentTypes) || it->extension != key) return kOctetStream;
  return it->contentType;
}

std::string_view ContentTypeForPath(std::string_view path) {
  size_t dot = path.rfind('.');
  // Covers a path without a dot and one ending in a dot. Only the last dot counts, so "a.tar.gz"
  // is looked up as "gz", which is not in the table.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return kOctetStream;
  return ContentTypeForExtension(path.substr(dot + 1));
}

std::unique_ptr<FileResponseStream> FileResponseStream::FromPath(const std::string& path) {
  std::unique_ptr<FileStream> file = FileStream::Open(path.c_str(), "rb");
  if (!file) return nullptr;
  return FromStream(std::move(file));
}

std::unique_ptr<FileResponseStream> FileResponseStream::FromStream(std::unique_ptr<Stream> stream) {
  // Both factories end here, which upholds the rule that stream_ is an open, non-null stream when
  // the object is created.
  if (!stream || !stream->IsOpen()) return nullptr;
  int64_t size = stream->GetSize();
  // A zero or negative size is reported as 0, so a negative result never wraps into a huge
  // unsigned length.
  uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
  return std::unique_ptr<FileResponseStream>(new FileResponseStream(std::move(stream), bytes));
}

// On entry length is the buffer's capacity; on success it becomes the number of bytes delivered.
// After a failure neither length nor more has been changed. A call may succeed with length 0 and
// more false, when the end is noticed only after the last bytes were delivered.
bool FileResponseStream::Read(uint8_t* buffer, uint32_t& length, bool& more) {
  size_t got = stream_->Read(buffer, 1, length);
  bool atEnd = stream_->Eof();
  if (got < length && !atEnd) return false;
  length = static_cast<uint32_t>(got);
  more = !atEnd;
  return true;
}

bool LoadURLInBrowser(std::string_view url) {
  if (url.empty()) {
    LogPrintf(kLogError, kLogDbg, "LoadURLInBrowser: URL is empty");
    return false;
  }
  std::string text(url);
  // The quote test comes before the opener is called, so a refused URL is only logged and no
  // process is started for it.
  if (url.find_first_of("'\"") != std::string_view::npos) {
    LogPrintf(kLogError, kLogDbg, "LoadURLInBrowser: URL contains a single or double quote: %s",
              text.c_str());
    return false;
  }
  int result = Platform::OpenUrlInBrowser(url);
  // Follows the ShellExecute convention, in which results up to 32 are errors: 32 fails, 33
  // succeeds. Success means the opener started, not that a page was shown.
  if (result <= 32) {
    LogPrintf(kLogError, kLogDbg, "LoadURLInBrowser: ShellExecute() returned %d for URL: %s",
              result, text.c_str());
    return false;
  }
  return true;
}

}  // namespace Kest::Client
