// The legacy patcher's test servers (tests/patchserver.py) as background
// peers: nginx over a tree, or the raw server that answers with exact bytes.
// Both stop when destroyed; every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "services/tests/HttpClientPeers.h"
#include "tests/NginxAccessLog.h"

namespace Kest::KUPS::Testing {

inline std::string PatchServerScript() {
  return std::string(KEST_SOURCE_DIR) + "/KUPS/tests/patchserver.py";
}

// The bytes of a file ("" when it cannot be read).
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback port on which nothing listens.
inline int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// `bytes` as one gzip member, as a server answers with "Content-Encoding: gzip".
inline std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Writes a file below `root` (parents made), readable by nginx's workers.
inline void PutServedFile(const std::string& root, const std::string& relative,
                          const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path path = fs::path(root) / relative;
  fs::create_directories(path.parent_path());
  for (fs::path folder = path.parent_path(); folder.string().size() >= root.size();
       folder = folder.parent_path()) {
    ::chmod(folder.c_str(), 0755);
    if (folder == folder.parent_path()) break;
  }
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0644);
}

// nginx (tests/scripts/nginx_cdn.py options).
class NginxPatchServer {
 public:
  explicit NginxPatchServer(const std::vector<std::string>& options = {})
      : peer_(Arguments(folder_.Path(), options)) {
    port_ = std::atoi(peer_.WaitForLine("PORT ", 20000).c_str());
    root_ = peer_.WaitForLine("ROOT ", 0);
    accessLog_ = peer_.WaitForLine("ACCESS_LOG ", 0);
    caFile_ = peer_.WaitForLine("CA ", 0);
  }

  int Port() const { return port_; }
  std::string Host(const std::string& name = "127.0.0.1") const {
    return name + ":" + std::to_string(port_);
  }
  const std::string& Root() const { return root_; }
  const std::string& CaFile() const { return caFile_; }
  const std::string& AccessLog() const { return accessLog_; }
  void Put(const std::string& relative, const std::string& bytes) const {
    PutServedFile(root_, relative, bytes);
  }
  // The request URIs of the access log, once `done` holds for them or after
  // `timeoutMs` (tests/NginxAccessLog.h).
  std::vector<std::string> RequestsWhen(
      const std::function<bool(const std::vector<std::string>&)>& done, int timeoutMs = 2000) const {
    std::vector<std::string> uris;
    Kest::Testing::WaitForAccessLog(
        accessLog_,
        [&](const std::vector<Kest::Testing::AccessLine>& lines) {
          uris.clear();
          for (const auto& line : lines) uris.push_back(line.uri);
          return done(uris);
        },
        timeoutMs);
    return uris;
  }
  // The request URIs, once there are at least `count` or after `timeoutMs`.
  std::vector<std::string> Requests(size_t count = 0, int timeoutMs = 2000) const {
    return RequestsWhen([count](const auto& uris) { return uris.size() >= count; }, timeoutMs);
  }
  // The request URIs once none came for `quietMs`: what a step's answers
  // logged.
  std::vector<std::string> SettledRequests(int quietMs = 200) const {
    std::vector<std::string> uris;
    for (const auto& line : Kest::Testing::WaitForQuietAccessLog(accessLog_, quietMs)) uris.push_back(line.uri);
    return uris;
  }
  // How many requests asked for `uri`, once at least `atLeast` did or after
  // `timeoutMs`.
  size_t Requested(const std::string& uri, size_t atLeast, int timeoutMs = 2000) const {
    const auto count = [&](const std::vector<std::string>& uris) {
      return static_cast<size_t>(std::count(uris.begin(), uris.end(), uri));
    };
    return count(RequestsWhen([&](const auto& uris) { return count(uris) >= atLeast; }, timeoutMs));
  }

 private:
  static std::vector<std::string> Arguments(const std::string& work,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/usr/bin/python3", PatchServerScript(), "nginx", "--work",
                                     work};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  Kest::Testing::ScratchFolder folder_;
  Kest::Testing::BackgroundPeer peer_;
  int port_ = 0;
  std::string root_;
  std::string accessLog_;
  std::string caFile_;
};

// The raw server: Answer(), Stall(), StallOnce(), Endless() and Trickle() name the
// exact bytes of a path.
class RawPatchServer {
 public:
  RawPatchServer()
      : peer_({"/usr/bin/python3", PatchServerScript(), "raw", "--dir", folder_.Path()}) {
    port_ = std::atoi(peer_.WaitForLine("PORT ", 20000).c_str());
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Answer(const std::string& path, const std::string& bytes) const {
    PutServedFile(folder_.Path(), path.substr(1) + ".response", bytes);
  }
  void Stall(const std::string& path, const std::string& bytes) const {
    PutServedFile(folder_.Path(), path.substr(1) + ".stall", bytes);
  }
  // Like Stall, for the first request of the path only; later ones get its
  // Answer.
  void StallOnce(const std::string& path, const std::string& bytes) const {
    PutServedFile(folder_.Path(), path.substr(1) + ".stallonce", bytes);
  }
  // `bytes`, then zeros until the client goes.
  void Endless(const std::string& path, const std::string& bytes) const {
    PutServedFile(folder_.Path(), path.substr(1) + ".endless", bytes);
  }
  // `bytes`, then "xx" once a second until the client goes.
  void Trickle(const std::string& path, const std::string& bytes) const {
    PutServedFile(folder_.Path(), path.substr(1) + ".trickle", bytes);
  }
  // Requests seen ("GET /a"), after waiting up to `timeoutMs` for `count`.
  std::vector<std::string> Requests(size_t count = 0, int timeoutMs = 0) {
    peer_.WaitFor([&](const std::vector<std::string>& lines) { return lines.size() > count; },
                  timeoutMs);
    std::vector<std::string> requests;
    for (const std::string& line : peer_.Lines())
      if (line.rfind("REQUEST ", 0) == 0) requests.push_back(line.substr(8));
    return requests;
  }

 private:
  Kest::Testing::ScratchFolder folder_;
  Kest::Testing::BackgroundPeer peer_;
  int port_ = 0;
};

}  // namespace Kest::KUPS::Testing
