/*
 * Gives the telemetry tests a local HTTPS peer. The certificates are made once by running openssl;
 * each sink then starts a Python script with the server certificate, learns the port from the
 * script's output, and reads received POSTs back from a temporary file whose path the script was
 * given. Each step needs the one before it, and a failure on the way leaves the port at 0, so
 * callers check Running() before they use Url().
 */
#include "services/tests/TelemetrySink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"

extern char** environ;

namespace Kest::TelemetryTesting {
namespace {

// The pointers refer to the strings in args, which must stay alive and unchanged until the spawn
// call returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ties the certificates to a temporary folder that is removed with the object. The folder name is
// stored before the first command runs, so a failed set-up is cleaned up too, with ok left false.
class PkiFolder {
 public:
  PkiFolder() {
    char pattern[] = "/tmp/kest-telemetry-pki-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    pki_.folder = pattern;
    const std::string f = pki_.folder + "/";
    // Clients compare the address they connect to with the certificate's alternative names, so the
    // IP used by Url() has to be listed. The signing step reads it from this file.
    std::ofstream(f + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    const std::string openssl = "/usr/bin/openssl";
    // The order matters: the CA is made first, then the server key and request, then the CA signs
    // the request, and last the CA certificate is converted to DER for the sender options.
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", f + "ca.key", "-out", f + "ca.crt", "-days", "2", "-subj",
         "/CN=Telemetry Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", f + "server.key", "-out", f + "server.csr", "-subj", "/CN=127.0.0.1"},
        {openssl, "x509", "-req", "-in", f + "server.csr", "-CA", f + "ca.crt", "-CAkey",
         f + "ca.key", "-CAcreateserial", "-out", f + "server.crt", "-days", "2", "-extfile",
         f + "server.ext"},
        {openssl, "x509", "-in", f + "ca.crt", "-outform", "DER", "-out", f + "ca.der"},
    };
    for (const auto& step : steps) {
      if (RunQuietly(step) != 0) return;
    }
    pki_.caCertificate = f + "ca.crt";
    pki_.serverCertificate = f + "server.crt";
    pki_.serverKey = f + "server.key";
    const std::string der = ReadFile(f + "ca.der");
    pki_.caDer.assign(der.begin(), der.end());
    pki_.ok = !pki_.caDer.empty();
  }
  ~PkiFolder() {
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!pki_.folder.empty()) std::filesystem::remove_all(pki_.folder, ec);
  }
  const TestPki& Get() const { return pki_; }

 private:
  TestPki pki_;
};

}  // namespace

int RunQuietly(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = Argv(args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status, so it yields -1 and counts as a failure for
  // callers that compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const TestPki& SharedTestPki() {
  // Built on the first call and destroyed at program exit. A failed set-up is kept as well: later
  // calls return the same result with ok false and do not try again.
  static PkiFolder folder;
  return folder.Get();
}

HttpsSink::HttpsSink(const std::string& status) {
  const TestPki& pki = SharedTestPki();
  if (!pki.ok) return;
  char pattern[] = "/tmp/kest-telemetry-sink-XXXXXX";
  const int recordsFd = ::mkstemp(pattern);
  if (recordsFd < 0) return;
  ::close(recordsFd);
  records_ = pattern;

  int out[2];
  // Close-on-exec keeps both original pipe ends out of the script; the copy made on descriptor 1
  // does not inherit the flag and stays open. Once the parent closes its own write end, a script
  // that dies shows up as end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::vector<std::string> args = {
      "/usr/bin/python3", std::string(KEST_SOURCE_DIR) + "/services/tests/data/telemetry_sink.py",
      pki.serverCertificate, pki.serverKey, records_, status};
  auto argv = Argv(args);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    // Keeps the destructor from signalling a process that was never started.
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The script's first line carries the port. Polling in slices of 200 ms lets the 10 second limit
  // take effect even when nothing is printed.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // For "34567\n" this gives 34567; empty or non-numeric output gives 0, which Running() reports
  // as not running. The destructor still ends the child in that case.
  port_ = std::atoi(line.c_str());
}

// The script is killed and reaped before its file is unlinked, so it leaves no zombie behind.
HttpsSink::~HttpsSink() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!records_.empty()) ::unlink(records_.c_str());
}

std::string HttpsSink::Url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/messages";
}

std::vector<BindingProperty> HttpsSink::Records() const {
  std::vector<BindingProperty> out;
  std::istringstream lines(ReadFile(records_));
  std::string line;
  while (std::getline(lines, line)) {
    BindingResult parsed = ParseJson(line);
    // A line that does not parse, such as one still being written, is skipped. Nothing is lost,
    // since the next call reads the whole file again.
    if (parsed.Succeeded()) out.push_back(parsed.value);
  }
  return out;
}

std::vector<BindingProperty> HttpsSink::WaitForRecords(size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto records = Records();
    // The records are read before the clock is checked, so a timeout of 0 still gets one look. The
    // result can hold fewer or more than count.
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace Kest::TelemetryTesting
