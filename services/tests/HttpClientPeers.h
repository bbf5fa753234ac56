// Peers of the HTTP client's tests: a background process whose standard
// output lines are collected (and whose standard input takes commands), the
// recording HTTP stub on top of it, and a scratch folder. Every wait is
// bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <strings.h>

extern char** environ;

namespace Kest::Testing {

inline std::string ScriptPath(const char* name) {
  return std::string(KEST_SOURCE_DIR) + "/services/tests/" + name;
}

// A child process in its own process group; killed with its group at the end.
class BackgroundPeer {
 public:
  explicit BackgroundPeer(std::vector<std::string> args, const std::string& directory = "") {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { ReadLines(); });
  }

  ~BackgroundPeer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (input_ >= 0) ::close(input_);
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) ::close(output_);
  }

  BackgroundPeer(const BackgroundPeer&) = delete;
  BackgroundPeer& operator=(const BackgroundPeer&) = delete;

  void Tell(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(input_, text.data(), text.size());
  }

  // Waits up to timeoutMs until `done` holds for the lines read so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done(lines_); });
  }

  // The rest of the first line starting with `prefix`; empty after the time-out.
  std::string WaitForLine(const std::string& prefix, int timeoutMs) {
    std::string found;
    WaitFor(
        [&](const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            if (line.rfind(prefix, 0) == 0) {
              found = line.substr(prefix.size());
              return true;
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void ReadLines() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// One request as the stub recorded it.
struct StubRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t bodyLength = 0;
  std::string body;  // its first 64 bytes

  // The value of the first header of that name (any case); "<none>" without.
  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "<none>";
  }
  int HeaderCount(const std::string& name) const {
    int count = 0;
    for (const auto& entry : headers) count += strcasecmp(entry.first.c_str(), name.c_str()) == 0;
    return count;
  }
};

// The recording HTTP/1.1 stub (http_stub.py).
class HttpStub {
 public:
  // `extra`: "--bind" and a loopback address to listen on; "--tls", a
  // certificate chain file and a key file for HTTPS.
  explicit HttpStub(const std::vector<std::string>& extra = {}) : peer_(Command(extra)) {
    for (size_t i = 0; i < extra.size(); ++i) {
      if (extra[i] == "--bind" && i + 1 < extra.size()) host_ = extra[i + 1];
      if (extra[i] == "--tls") scheme_ = "https";
    }
    port_ = std::atoi(peer_.WaitForLine("PORT ", 10000).c_str());
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port_) + path;
  }
  void Release() { peer_.Tell("release"); }

  // Waits up to timeoutMs for at least `count` requests; returns those seen.
  std::vector<StubRequest> WaitForRequests(size_t count, int timeoutMs) {
    peer_.WaitFor([&](const std::vector<std::string>& lines) { return Count(lines) >= count; },
                  timeoutMs);
    return Requests();
  }

  std::vector<StubRequest> Requests() { return ParseRequests(peer_.Lines()); }

  // The "REQ <json>" lines of a recording stub as requests.
  static std::vector<StubRequest> ParseRequests(const std::vector<std::string>& lines) {
    std::vector<StubRequest> requests;
    for (const std::string& line : lines) {
      if (line.rfind("REQ ", 0) != 0) continue;
      rapidjson::Document document;
      document.Parse(line.c_str() + 4);
      if (document.HasParseError()) continue;
      StubRequest request;
      request.method = document["method"].GetString();
      request.path = document["path"].GetString();
      for (const auto& header : document["headers"].GetArray()) {
        request.headers.emplace_back(header[0].GetString(), header[1].GetString());
      }
      request.bodyLength = document["bodyLength"].GetUint64();
      request.body = document["body"].GetString();
      requests.push_back(std::move(request));
    }
    return requests;
  }
  static size_t Count(const std::vector<std::string>& lines) {
    size_t count = 0;
    for (const auto& line : lines) count += line.rfind("REQ ", 0) == 0;
    return count;
  }

 private:
  static std::vector<std::string> Command(const std::vector<std::string>& extra) {
    std::vector<std::string> command = {"/usr/bin/python3", ScriptPath("http_stub.py")};
    command.insert(command.end(), extra.begin(), extra.end());
    return command;
  }

  BackgroundPeer peer_;
  std::string scheme_ = "http";
  std::string host_ = "127.0.0.1";
  int port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens.
inline int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A fresh folder, removed with its contents at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/kest-httpclient-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace Kest::Testing
