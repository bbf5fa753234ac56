// Small operations of the host that several parts of it share: keeping login
// secrets out of logs and out of the UX's command line, byte-size texts,
// option removal, the start-up working directory, the certificate
// authorities the host's outgoing TLS trusts, content types by file
// extension, a file served as a response body, and opening a URL in the
// user's browser.
//
// All but ContentTypeForExtension/ContentTypeForPath (any thread) and
// FileResponseStream (one reader thread) are called on the main thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Stream.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest::Client {

// Login values that never reach a log or the UX, in the order they are
// tested. An argument beginning with one of them is sensitive.
inline constexpr std::string_view kSensitiveArgumentPrefixes[] = {
    "--login.appId",       "--login.userId",      "--login.gameSignature", "--login.sessionKey",
    "--login.accountType", "--sorvik-plus-token", "--landing-token",
};

bool IsSensitiveArgument(std::string_view argument);

// The argument as it may be logged: the first sensitive prefix it begins
// with followed by "=<redacted>"; otherwise the argument with the value of
// any other secret option ("--remoting-auth-token") redacted.
std::string RedactArgument(std::string_view argument);
// RedactArgument of every element, order kept.
std::vector<std::string> RedactArguments(std::span<const std::string> arguments);
// The list without its sensitive elements, order kept.
std::vector<std::string> FilterSensitiveArguments(std::span<const std::string> arguments);

// "1023 B", "1.000 KiB", "1.500 MiB", ... up to TiB, three decimals.
std::string FormatByteSize(uint64_t bytes);

// Removes every argument that begins with `name` ("--" is put before a name
// without it). A prefix test: "--release" also removes
// "--release-that-triggered-restore".
void RemoveOption(std::vector<std::string>& arguments, std::string_view name);

// Moves to the executable's folder when `currentDirectory` holds no file
// named like the executable (fatal "ALE-243C0ACD" when that folder is
// unknown, "ALE-243C0ACE" when the move fails), then to the folder of a
// "--working-directory=" option (a failure is logged and start-up goes on).
void ApplyWorkingDirectory(const std::string& currentDirectory,
                           std::span<const std::string> arguments);

// The certificate authorities the host's outgoing TLS trusts, owned by the
// caller (release with FreeX509). With a certificate file set, every
// certificate of that PEM file (none when it cannot be read); otherwise the
// built-in authorities the system's certificate bundle still carries, found
// by subject name and organisation, in the built-in order.
std::vector<X509*> LoadTrustedCaCertificates();
// The PEM file LoadTrustedCaCertificates reads instead of the built-in list
// (a setting); empty goes back to the built-in list.
void SetTrustedCaCertificateFile(std::string path);

// The content type of a path's last extension, or of an extension (any
// case); "application/octet-stream" for any other. The texts are static.
std::string_view ContentTypeForPath(std::string_view path);
std::string_view ContentTypeForExtension(std::string_view extension);

// A file served as a response body. The size is taken once at creation.
class FileResponseStream final : public BodyStream {
 public:
  // Null when the file cannot be opened for reading.
  static std::unique_ptr<FileResponseStream> FromPath(const std::string& path);
  // Null for a null or closed stream.
  static std::unique_ptr<FileResponseStream> FromStream(std::unique_ptr<Stream> stream);

  // Reads up to `length` bytes; a short read before the end of the stream is
  // a read error (false). `more` tells whether the stream has further bytes.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override;
  uint64_t Size() override { return size_; }

 private:
  FileResponseStream(std::unique_ptr<Stream> stream, uint64_t size)
      : stream_(std::move(stream)), size_(size) {}

  std::unique_ptr<Stream> stream_;  // owned, never null
  uint64_t size_;                   // bytes, at creation
};

// Opens `url` in the user's browser (the opener of platform/BrowserOpener.h,
// with the URL as its one argument). False, with an ERROR line, for an empty
// URL, a URL holding a single or double quote, or an opener that could not
// be started.
bool LoadURLInBrowser(std::string_view url);

}  // namespace Kest::Client
