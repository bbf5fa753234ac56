// The patch and download steps over nginx: patches made at test time
// (xdelta3, the JojoDiff test encoder, zlib) by kupsbuild.py.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Common/ZLibHelper.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/tests/ArchiveCheck.h"
#include "KUPS/tests/DeltaPatch.h"
#include "KUPS/tests/KupsBuild.h"
#include "KUPS/tests/PatchServer.h"
#include "foundation/TelemetryEventContext.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/FilesTestSupport.h"
#include "foundation/tests/RecordingTelemetrySink.h"
#include "platform/FileSystem.h"
#include "platform/Win32Error.h"

namespace Kest::KUPS::Patching::UpdateAndInstallShared {
namespace {

namespace fs = std::filesystem;
using Common::ErrorPtr;
using Common::ReleaseManifest;
using Common::ReleaseManifestEntry;
using Flags = Common::ReleaseManifestFlags;
using PatchFlags = Common::PatchEntryFlags;
using Testing::NginxPatchServer;
using TestSupport::CountLogged;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSource = 0x01000001;  // 1.0.0.1, installed
constexpr uint32_t kTarget = 0x01000002;  // 1.0.0.2
constexpr const char* kServerBase = "/remote";

// Where a row's source file lies in the installed release.
enum class Place { Deploy, Managed, Archived, ArchivedZlib };

// One file of the target release and how the patch manifest makes it.
struct Row {
  // Identifies the row in both manifests and in targetBodies_, so it must be unique in a list.
  // Prepare puts it unescaped into JSON, so it must not contain a quote or a backslash.
  std::string path;
  std::string source;  // contents in the installed release (unused for a new file)
  std::string target;
  // Without the Vcdiff bit the row is a JojoDiff patch, so 0 means a plain JojoDiff one.
  uint32_t patchFlags = PatchFlags::Vcdiff;
  Place from = Place::Deploy;
  uint32_t targetFlags = 0;  // release-manifest flags of the target entry
  // Handed to kupsbuild.py with the row; a value such as corrupt spoils the patch, while the
  // release-manifest entry still describes the right target.
  std::string damage = "none";
};

// Every message of an error chain, outermost first.
std::string ChainText(const IError& error) {
  // The messages are joined by line breaks, so a test can search for the text of a cause at any
  // depth. Searching Message() alone checks the outermost error.
  std::string text = error.Message();
  for (const IError* cause = error.Cause(); cause != nullptr; cause = cause->Cause())
    text.append("\n").append(cause->Message());
  return text;
}

// The most threads named "ThreadPool" seen in this process while it ran.
class PoolThreadSampler {
 public:
  PoolThreadSampler()
      : thread_([this] {
          while (!stop_) {
            // A pool that starts and ends between two samples goes unseen, so the result is a
            // lower bound on the true peak. Only this thread writes most_, which is why a plain
            // compare and store is enough.
            const int count = Count();
            if (count > most_) most_ = count;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PoolThreadSampler() { Stop(); }
  // Can be called more than once: a test calls it for the result and the destructor calls it
  // again, when joinable() is false and the join is skipped.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }
  static int Count() {
    int count = 0;
    // Linux lists each thread of the process here, with its name in comm. A thread that ends
    // between the listing and the open leaves the name empty and adds nothing.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "comm");
      std::string name;
      std::getline(in, name);
      count += name == "ThreadPool";
    }
    return count;
  }
  // True once no such thread is listed. A joined thread may still be listed
  // for a moment while the kernel ends it: the wait is short, far below the
  // work any worker here is held for.
  static bool AllGone() {
    // At most 200 waits of 1 ms, so roughly 0.2 s, against the 1.5 s for which SlowSourceReads
    // holds a worker: one that is still held does not pass as gone.
    for (int i = 0; i < 200 && Count() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Count() == 0;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  // Declared last because members are initialised in this order: the lambda reads stop_ and most_
  // as soon as the thread starts.
  std::thread thread_;
};

// The state and name of each of this process's children ("ps --ppid").
std::vector<std::string> ChildNames() {
  std::vector<std::string> names;
  // Zombies are listed too, so a child that was killed but not waited for still shows up.
  const std::string command = "ps --ppid " + std::to_string(::getpid()) + " -o stat=,comm=";
  FILE* ps = ::popen(command.c_str(), "r");
  if (ps == nullptr) return names;
  char line[256];
  while (std::fgets(line, sizeof line, ps) != nullptr) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (name != "ps" && name != "sh") names.push_back(name);
  }
  ::pclose(ps);
  return names;
}

// Holds the first read of one file's stdio stream for `holdMs`.
class SlowSourceReads : public Platform::FileSystem {
 public:
  // Installs itself as the process-wide file system, so that files opened on the step's worker
  // threads go through it. The destructor puts the previous one back, so nested replacements must
  // end in reverse order.
  SlowSourceReads(std::string path, int holdMs) : path_(std::move(path)), holdMs_(holdMs) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~SlowSourceReads() override { Platform::SetFileSystem(previous_); }
  FILE* OpenStdio(const char* path, const char* mode) override {
    FILE* real = FileSystem::OpenStdio(path, mode);
    // Paths are compared as text, so path_ must be spelled just as the step opens it. Other files
    // get their ordinary stream.
    if (real == nullptr || path_ != path) return real;
    // The returned stream runs on the callbacks below, wrapped around the real one. They are C
    // function pointers, so the lambdas can capture nothing and get their state through the
    // cookie.
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
      auto* self = static_cast<Stream*>(cookie);
      // exchange returns the old value, so a single read sleeps even if the file is opened several
      // times. The flag is set before the sleep: Entered() turns true while the read is still
      // held, which is the moment to cancel.
      if (!self->owner->entered_.exchange(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(self->owner->holdMs_));
      return static_cast<ssize_t>(std::fread(buffer, 1, size, self->real));
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
      auto* self = static_cast<Stream*>(cookie);
      // The caller expects the new absolute position back in offset, so it is taken from the real
      // stream after the seek.
      if (fseeko(self->real, *offset, whence) != 0) return -1;
      *offset = ftello(self->real);
      return 0;
    };
    io.close = [](void* cookie) -> int {
      auto* self = static_cast<Stream*>(cookie);
      const int closed = std::fclose(self->real);
      // The stream owns its cookie, so closing it is what frees the Stream object made in
      // OpenStdio.
      delete self;
      return closed;
    };
    return fopencookie(new Stream{real, this}, mode, io);
  }
  bool Entered() const { return entered_; }

 private:
  struct Stream {
    FILE* real;
    // Not owned: the SlowSourceReads object must outlive each stream it wrapped, since a read
    // touches entered_ and may touch holdMs_.
    SlowSourceReads* owner;
  };
  std::string path_;
  int holdMs_;
  std::atomic<bool> entered_{false};
  Platform::FileSystem* previous_ = nullptr;
};

// Cancels the run once `ready` holds, from another thread.
std::thread CancelWhen(CancellationToken& token, std::function<bool()> ready) {
  // The token is held by reference and ready runs on the new thread, so what they refer to must
  // live until the join. The caller has to join the returned thread; destroying it while joinable
  // would end the program.
  return std::thread([&token, ready = std::move(ready)] {
    // After 20 s the token is cancelled even if ready never held, so that a step still running is
    // ended instead of hanging the test.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!ready() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.Cancel();
  });
}

// A test calls Prepare to build both releases and fill work_, then Patch, which runs work_ and
// queues in downloads_ the files it could not patch, then Download, which fetches those whole.
// ExpectEveryFileRight then compares loose files with targetBodies_ and archived ones with the
// manifest's MD5. Tests of the download step alone skip Patch and fill downloads_ from work_.
class PatchStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Common::HTTPConnection::GlobalInit(); }
  static void TearDownTestSuite() { Common::HTTPConnection::GlobalCleanup(); }
  // The hooks give the JojoDiff tool to run and the bound of the pool's join in milliseconds. Some
  // tests replace them midway; TearDown resets them, so that no setting reaches the next test.
  void SetUp() override { SetPatchStepTestHooks({KEST_JPATCH, 5000}); }
  void TearDown() override { SetPatchStepTestHooks({}); }

  std::string ProjectFolder() const { return root_ + "/projects/app/"; }
  std::string LocalPath(const ReleaseManifestEntry& entry, uint32_t release) const {
    return root_ + Common::ConstructLocalFilePath("app", release, entry);
  }

  // The installed source release, the served target release (whole files
  // and ".compressed" copies), the patches and the patch manifest; then the
  // patch work of every row, in manifest order.
  void Prepare(const std::vector<Row>& rows) {
    // Each call starts a new server with its own tree and access log. The entries and work items
    // are appended, however, so a test that calls Prepare twice must empty source_, target_ and
    // work_ in between.
    nginx_ = std::make_unique<NginxPatchServer>();
    auto made = CreateHttpConnection(nginx_->Host(), kServerBase, nullptr, nullptr);
    ASSERT_FALSE(made.failure);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));

    source_.mName = target_.mName = "app";
    source_.mVersion = kSource;
    target_.mVersion = kTarget;
    std::string files = "[";
    std::string patches = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const std::string src = dir_.Write("bodies/" + std::to_string(i) + ".src", row.source);
      const std::string dst = dir_.Write("bodies/" + std::to_string(i) + ".dst", row.target);
      targetBodies_[row.path] = row.target;
      if ((row.patchFlags & PatchFlags::NewFile) == 0) PlaceSource(row, src);
      ReleaseManifestEntry entry;
      entry.path = row.path;
      entry.version = kTarget;
      entry.flags = row.targetFlags;
      // Size and MD5 describe the plain contents, also when the flags say the file is compressed
      // on the server or in the archive. The checks in ExpectEveryFileRight depend on that.
      entry.size = static_cast<uint32_t>(row.target.size());
      EXPECT_EQ(Common::MD5Helper::ComputeMD5(dst.c_str(), entry.md5, nullptr), nullptr);
      target_.mEntries.push_back(entry);
      const std::string comma = i == 0 ? "" : ",";
      files += comma + "{\"path\": \"" + row.path + "\", \"file\": \"" + dst + "\"}";
      // The patch is made from the same two bodies that are installed and listed, so an undamaged
      // patch must yield exactly the listed MD5.
      patches += comma + "{\"path\": \"" + row.path + "\", \"source_file\": \"" + src +
                 "\", \"target_file\": \"" + dst +
                 "\", \"flags\": " + std::to_string(row.patchFlags) + ", \"damage\": \"" +
                 row.damage + "\"}";
    }
    ASSERT_EQ(files_.Flush(), nullptr);
    // Discovery has looked into the target's archives before any step runs.
    ASSERT_NE(files_.GetManager(kTarget), nullptr);
    ASSERT_EQ(source_.SortEntries(nullptr), nullptr);
    ASSERT_EQ(target_.SortEntries(nullptr), nullptr);
    const std::string served = nginx_->Root();
    const std::string treeSpec = dir_.Write("server.json",
                                            "{\"base\": \"remote\", \"project\": \"app\", "
                                            "\"releases\": {\"1.0.0.2\": {\"files\": " +
                                                files + "]}}}");
    ASSERT_TRUE(TestSupport::RunKupsBuild("server '" + served + "' '" + treeSpec + "'"));
    ASSERT_TRUE(TestSupport::BuildPatches(dir_.path(), served,
                                          "{\"base\": \"remote\", \"project\": \"app\", "
                                          "\"source\": \"1.0.0.1\", \"destination\": \"1.0.0.2\", "
                                          "\"rows\": " +
                                              patches + "]}"));
    // Only the patch tree and the whole files are served.
    fs::remove(served + "/remote/projects/app/releases/1.0.0.2/releasemanifest");
    // nginx's workers may run as another user. The capital X adds the execute bit to folders,
    // which could not be entered without it, but not to plain files.
    ASSERT_EQ(system(("chmod -R a+rX '" + served + "'").c_str()), 0);
    // Read straight from disk, so loading the patch manifest leaves no line in the access log that
    // the tests inspect.
    ASSERT_EQ(patch_.Load(served + "/remote/projects/app/releases/1.0.0.2/patchmanifests/"
                                   "1.0.0.1.patchmanifest"),
              kSOk);

    // Work items hold pointers into target_, patch_ and source_, so they are collected only once
    // all three are loaded and sorted. Adding or sorting entries after this could leave a pointer
    // dangling or on the wrong file. Changing a field in place, as two tests do with a patch size,
    // is fine and is seen by the step.
    for (const ReleaseManifestEntry& entry : target_.mEntries) {
      const Common::PatchManifestEntry* row = nullptr;
      for (const auto& candidate : patch_.mRows)
        if (candidate.name == entry.path) row = &candidate;
      ASSERT_NE(row, nullptr) << entry.path;
      const ReleaseManifestEntry* source = nullptr;
      for (const auto& candidate : source_.mEntries)
        if (candidate.path == entry.path) source = &candidate;
      const bool isNew = (row->flags & PatchFlags::NewFile) != 0;
      const std::string local = LocalPath(entry, kTarget);
      // The target's folder is made here, so a row such as sub/l_archived.bin does not depend on
      // the step to make it.
      fs::create_directories(fs::path(local).parent_path());
      work_.push_back(PatchWork{row, isNew ? nullptr : source, &entry, local, isNew});
    }
  }

  // body names the numbered file that holds the same bytes as row.source: archives are filled from
  // that file, loose places from the string.
  void PlaceSource(const Row& row, const std::string& body) {
    ReleaseManifestEntry entry;
    entry.path = row.path;
    entry.version = kSource;
    entry.size = static_cast<uint32_t>(row.source.size());
    EXPECT_EQ(Common::MD5Helper::ComputeMD5(body.c_str(), entry.md5, nullptr), nullptr);
    switch (row.from) {
      case Place::Deploy:
        dir_.Write("KUPS/projects/app/releases/1.0.0.1/deploy/" + row.path, row.source);
        break;
      case Place::Managed:
        entry.flags = Flags::Managed;
        dir_.Write("KUPS/projects/app/managedfiles/1.0.0.1/" + row.path, row.source);
        break;
      case Place::Archived:
        entry.flags = Flags::Archived;
        EXPECT_GE(files_.AddFile(kSource, row.path.c_str(), body.c_str()), 0);
        break;
      case Place::ArchivedZlib: {
        // The archive gets the deflated file, while size and MD5 above stay those of the plain
        // one, so a reader has to inflate before it can compare.
        entry.flags = Flags::Archived | Flags::Compressed | Flags::CompressedInArchive;
        const std::string packed = body + ".z";
        EXPECT_GE(Common::ZLibHelper::CompressFile(body.c_str(), packed.c_str()), 0);
        EXPECT_GE(files_.AddFile(kSource, row.path.c_str(), packed.c_str()), 0);
        break;
      }
    }
    source_.mEntries.push_back(entry);
  }

  // work_ is the input and downloads_ the output: a file that cannot be patched is queued there
  // and the step still succeeds. An error is returned for what ends the whole step, such as a
  // cancellation or a patch the server does not deliver.
  ErrorPtr Patch(TelemetryEventContext* stats = nullptr) {
    return PatchFilesStep(work_, downloads_, scope_, patch_, *server_, progress_, stats, tmp_,
                          files_);
  }
  ErrorPtr Download() {
    return DownloadFilesStep(downloads_, tmp_, files_, target_, *server_, progress_);
  }

  // Every file of the target release holds its contents: loose at its path,
  // or in the archives (stored compressed when listed so) with no loose copy.
  void ExpectEveryFileRight() {
    for (const ReleaseManifestEntry& entry : target_.mEntries) {
      SCOPED_TRACE(entry.path);
      const std::string local = LocalPath(entry, kTarget);
      if ((entry.flags & Flags::Archived) == 0) {
        // Needed beside the contents check, because reading follows links: a link to a file with
        // the right bytes would otherwise pass.
        EXPECT_FALSE(fs::is_symlink(local));
        EXPECT_EQ(TestSupport::Slurp(local), targetBodies_[entry.path]);
        continue;
      }
      std::string data;
      uint32_t offset = 0;
      uint32_t size = 0;
      // An archived file is a stretch of a larger file: data gets the path of that file, offset
      // and size the range to check.
      ASSERT_TRUE(files_.FindFile(kTarget, entry.path.c_str(), &data, &offset, &size));
      bool correct = false;
      // The manifest's MD5 is that of the plain contents, so a range stored compressed must go
      // through the check made for compressed data.
      if ((entry.flags & Flags::CompressedInArchive) != 0) {
        EXPECT_EQ(
            Common::ZLibHelper::IsCompressedFileMD5Correct(
                data.c_str(), entry.md5, correct, static_cast<int32_t>(offset), size, nullptr),
            nullptr);
      } else {
        EXPECT_EQ(Common::MD5Helper::IsFileMD5Correct(data.c_str(), entry.md5, correct,
                                                      static_cast<int32_t>(offset), size, nullptr),
                  nullptr);
      }
      EXPECT_TRUE(correct);
      EXPECT_FALSE(fs::exists(local)) << "the loose copy stays";
    }
  }
  // The request URIs that name a patch, a new file or a whole file, once
  // there are `atLeast` or after `timeoutMs` (a check that something was not
  // fetched waits that long for a late line).
  std::vector<std::string> FileRequests(size_t atLeast, int timeoutMs = 2000) const {
    // The packagemanifest is requested even when there is nothing to patch, as
    // UnchangedFilesOnlyFetchNoPatch shows, so counting it would blur what was fetched for the
    // files themselves.
    const auto isFile = [](const Kest::Testing::AccessLine& line) {
      return line.uri.find("packagemanifest") == std::string::npos;
    };
    std::vector<std::string> found;
    for (const auto& line : Kest::Testing::WaitForAccessLog(
             nginx_->AccessLog(),
             [&](const auto& lines) {
               return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), isFile)) >= atLeast;
             },
             timeoutMs)) {
      if (isFile(line)) found.push_back(line.uri);
    }
    return found;
  }
  std::vector<std::string> FallbackPaths() const {
    std::vector<std::string> paths;
    for (const DownloadWork& work : downloads_) paths.push_back(work.mEntry->path);
    return paths;
  }

  // fewest and most bound the peak of pool threads seen during the step. Fifty rows give the
  // sampler a longer step to watch; with very few, a short-lived worker could fall between two
  // samples.
  void ExpectPatchedOnWorkers(uint32_t patchFlags, int fewest, int most) {
    // A failed ASSERT inside Prepare returns from Prepare alone, so this wrapper is needed to stop
    // the caller as well. The sampler starts afterwards, so threads used in the preparation are
    // not counted.
    ASSERT_NO_FATAL_FAILURE(Prepare(NumberedRows(50, patchFlags)));
    PoolThreadSampler sampler;
    ASSERT_EQ(Patch(), nullptr);
    const int seen = sampler.Stop();
    EXPECT_GE(seen, fewest);
    EXPECT_LE(seen, most);
    EXPECT_TRUE(downloads_.empty());
    ExpectEveryFileRight();
    EXPECT_TRUE(PoolThreadSampler::AllGone());
  }

  // Cancels the step while its one worker reads the first source (held for
  // 1.5 s); the pool's bounded join is `joinMs`. No worker outlives the
  // step; a join past its bound is logged and sent as one event.
  void ExpectCancelledDuringVcdiff(uint32_t joinMs, int events) {
    ASSERT_NO_FATAL_FAILURE(Prepare(NumberedRows(4, PatchFlags::Vcdiff)));
    SetPatchStepTestHooks({KEST_JPATCH, joinMs});
    TelemetryTesting::RecordingSink sink;
    TelemetryEventContext stats(sink, "", "");
    ErrorPtr error;
    {
      // f100.bin is row 0 of NumberedRows. Its path is spelled as the step opens it, since
      // SlowSourceReads looks for an exact match.
      SlowSourceReads slow(root_ + "/projects/app/releases/1.0.0.1/deploy/f100.bin", 1500);
      std::thread canceller = CancelWhen(token_, [&] { return slow.Entered(); });
      error = Patch(&stats);
      // Joined inside the block, because its ready function uses slow, which is destroyed at the
      // closing brace.
      canceller.join();
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
    // This has to hold for the 50 ms bound too: the worker is held for 1500 ms, so a step that
    // returned right after the timed-out join would still have it listed.
    EXPECT_TRUE(PoolThreadSampler::AllGone()) << "a worker outlived the step";
    std::lock_guard hold(sink.mutex);
    ASSERT_EQ(static_cast<int>(sink.events.size()), events);
    EXPECT_EQ(CountLogged(log_, "The thread pool did not shut down in time, result:timed-out"),
              events);
    if (events == 1) {
      EXPECT_EQ(sink.events[0].first, "internal_error");
      EXPECT_EQ(sink.events[0].second.at("location"), "PatchFilesStep Join on cancel");
      EXPECT_EQ(sink.events[0].second.at("data"), "timed-out");
    }
  }

  // Cancels the step once a tool started, with `rows` files to patch: the
  // tools are killed and reaped, and the step is cancelled however many of
  // its items were left when the cancellation came.
  void ExpectJojoDiffCancelled(size_t rows) {
    ASSERT_NO_FATAL_FAILURE(Prepare(NumberedRows(rows, 0)));
    const std::string pidFile = dir_ / "tool.pid";
    // The script appends its process id and then execs sleep, which keeps that id, so the file
    // names the very process that must be killed. Appending lets several tools share the file.
    const std::string tool =
        dir_.Write("slow_jpatch.sh", "#!/bin/sh\necho $$ >> '" + pidFile + "'\nexec sleep 30\n");
    fs::permissions(tool, fs::perms::owner_all);
    SetPatchStepTestHooks({tool, 5000});
    const auto start = Clock::now();
    // The file appears when the first tool writes to it, so the cancellation comes after a tool
    // has started, not before the pool has begun.
    std::thread canceller = CancelWhen(token_, [&] { return fs::exists(pidFile); });
    const ErrorPtr error = Patch();
    canceller.join();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ToCode(PatchResult::Cancelled));
    // Well below the 30 s that the tool would sleep, so a step that waits for the tool to end by
    // itself fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(PoolThreadSampler::AllGone());
    for (const std::string& child : ChildNames()) {
      EXPECT_EQ(child.find("sleep"), std::string::npos) << child;
      EXPECT_EQ(child.find("slow_jpatch"), std::string::npos) << child;
    }
    std::ifstream pids(pidFile);
    // Signal 0 sends nothing and just tests whether the process exists. A killed child that was
    // not waited for still exists as a zombie, so this covers the reaping too.
    for (pid_t pid; pids >> pid;) EXPECT_NE(::kill(pid, 0), 0) << "tool " << pid << " still runs";
  }

  // Row i has a source of 2048 + 37 * i bytes. Its target overwrites 16 bytes at 100 + i with 16
  // others and appends a tail. So row 0 is f100.bin, 2048 bytes with a target of 2054, and row 49
  // is f149.bin with a source of 3861. Counting from 100 keeps three digits for up to 900 rows, so
  // sorting by name keeps the row order and work_[i] is row i.
  static std::vector<Row> NumberedRows(size_t count, uint32_t patchFlags) {
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i) {
      std::string source = TestSupport::PatternBytes(2048 + 37 * i, static_cast<uint32_t>(i));
      std::string target = source;
      target.replace(100 + i, 16, "changed in 1.0.2");
      target.append("tail ").append(std::to_string(i));
      rows.push_back(Row{std::string("f").append(std::to_string(100 + i)).append(".bin"), source,
                         target, patchFlags});
    }
    return rows;
  }

  LogEverything levels_;
  Kest::TestSupport::TempDir dir_;
  CapturedLog log_;
  // Built from dir_ and used by scope_, tmp_ and files_, so these members must keep their order.
  // The same goes for token_, which has to come before progress_ and tmp_.
  std::string root_ = dir_.MakeDir("KUPS");
  ProjectScope scope_{root_, "app"};
  CancellationToken token_;
  AutoUpdateProgress progress_{nullptr, 1000, &token_};
  Common::TmpFs tmp_{root_, "work", &token_};
  ManagedFs files_{root_, "app", nullptr};
  std::unique_ptr<NginxPatchServer> nginx_;
  // Declared after nginx_, so at the end of a test the connection is destroyed while its server
  // still runs.
  std::unique_ptr<RemoteFileServerHTTP> server_;
  ReleaseManifest source_;
  ReleaseManifest target_;
  Common::PatchManifest patch_;
  std::map<std::string, std::string> targetBodies_;
  std::vector<PatchWork> work_;
  // The items point to entries of target_, so none may be used after target_ is reset.
  std::vector<DownloadWork> downloads_;
};

// --- decoders and their pools ---

// The first row's patch kind picks the decoder: VCDIFF on one worker,
// JojoDiff on 2 to 16.
TEST_F(PatchStepsTest, VcdiffPatchesRunOnOneWorker) {
  ASSERT_NO_FATAL_FAILURE(ExpectPatchedOnWorkers(PatchFlags::Vcdiff, 1, 1));
}

TEST_F(PatchStepsTest, JojoDiffPatchesRunOnTwoToSixteenWorkers) {
  ASSERT_NO_FATAL_FAILURE(ExpectPatchedOnWorkers(0, 2, 16));
}

// --- every kind of row ---

TEST_F(PatchStepsTest, EveryKindOfRowEndsRight) {
  const std::string a = TestSupport::PatternBytes(3000, 1);
  const std::string b = TestSupport::PatternBytes(2500, 2);
  // Drops 200 bytes of a and puts 10 in their place: 3000 - 200 + 10 = 2810 bytes. What follows
  // the edit moves, so a patch has to copy it from a different offset.
  const std::string changed = a.substr(0, 1000) + "new middle" + a.substr(1200);
  constexpr uint32_t kZ = PatchFlags::Vcdiff | PatchFlags::Compressed;
  constexpr uint32_t kStoredZ = Flags::Archived | Flags::Compressed | Flags::CompressedInArchive;
  ASSERT_NO_FATAL_FAILURE(Prepare({
      // The first row is VCDIFF: the whole list is.
      {"a_deploy.bin", a, changed},
      {"b_managed.bin", a, changed, PatchFlags::Vcdiff, Place::Managed},
      {"c_archived.bin", a, changed, PatchFlags::Vcdiff, Place::Archived},
      {"d_zlib.bin", a, changed, PatchFlags::Vcdiff, Place::ArchivedZlib},
      {"e_compressed_patch.bin", a, changed, kZ},
      {"f_new.bin", "", b, PatchFlags::Vcdiff | PatchFlags::NewFile},
      {"g_new_compressed.bin", "", b, kZ | PatchFlags::NewFile},
      {"h_unchanged.bin", b, b, PatchFlags::Vcdiff | PatchFlags::Unchanged},
      {"i_unchanged_archived.bin", b, b, PatchFlags::Vcdiff | PatchFlags::Unchanged,
       Place::Archived},
      // Stored compressed in the archive: deflated, added, loose copy gone.
      {"j_stored_compressed.bin", a, changed, PatchFlags::Vcdiff, Place::Deploy, kStoredZ},
      {"k_archived_target.bin", a, changed, PatchFlags::Vcdiff, Place::Managed, Flags::Archived},
      // An archived source in a folder cannot be extracted (no folders are
      // made): the file is downloaded whole.
      {"sub/l_archived.bin", a, changed, PatchFlags::Vcdiff, Place::Archived},
  }));
  // Succeeds although one row cannot be patched: that row is queued in downloads_, which the next
  // check lists.
  ASSERT_EQ(Patch(), nullptr);
  EXPECT_EQ(FallbackPaths(), std::vector<std::string>{"sub/l_archived.bin"});
  EXPECT_EQ(CountLogged(log_, "Failed to extract the source file to create the patch"), 1);
  EXPECT_EQ(CountLogged(log_, "Failed to patch. Downloading \"" + root_ +
                                  "/projects/app/releases/1.0.0.2/deploy/sub/l_archived.bin\" "
                                  "directly."),
            1);
  // Unchanged rows fetch nothing; extracted sources are deleted.
  for (const std::string& uri : FileRequests(SIZE_MAX, 300))
    EXPECT_EQ(uri.find("unchanged"), std::string::npos);
  EXPECT_FALSE(fs::exists(ProjectFolder() + "filearchives/1.0.0.1/c_archived.bin"));
  EXPECT_FALSE(fs::exists(ProjectFolder() + "filearchives/1.0.0.1/d_zlib.bin"));
  // Needed before the final check: sub/l_archived.bin has no contents in the target release until
  // this step fetches it.
  ASSERT_EQ(Download(), nullptr);
  ExpectEveryFileRight();
  EXPECT_TRUE(fs::is_empty(tmp_.GetFolder()));
}

TEST_F(PatchStepsTest, UnchangedFilesOnlyFetchNoPatch) {
  std::vector<Row> rows = NumberedRows(3, PatchFlags::Vcdiff | PatchFlags::Unchanged);
  // NumberedRows makes each target differ from its source, so they are set equal again, as the
  // Unchanged flag promises.
  for (Row& row : rows) row.target = row.source;
  rows[1].from = Place::Managed;
  ASSERT_NO_FATAL_FAILURE(Prepare(rows));
  ASSERT_EQ(Patch(), nullptr);
  EXPECT_TRUE(downloads_.empty());
  ExpectEveryFileRight();
  // The patch packages' manifest is asked for; nothing else.
  const std::vector<std::string> requests = nginx_->Requests(2, 300);
  ASSERT_FALSE(requests.empty());
  for (const std::string& uri : requests) {
    EXPECT_EQ(uri,
              "/remote/projects/app/releases/1.0.0.2/packages/patches/1.0.0.1/"
              "packagemanifest");
  }
}

// --- bad input: each file ends right through the whole download ---

TEST_F(PatchStepsTest, BadPatchesFallBackToWholeDownloads) {
  const std::string a = TestSupport::PatternBytes(4000, 7);
  const std::string changed = "head " + a.substr(500);
  constexpr uint32_t kV = PatchFlags::Vcdiff;
  // good.bin is the control: the damage to its neighbours must not spoil it. notzlib.bin is
  // flagged compressed but gets random bytes, so it fails in decompression, before any decoder
  // sees it.
  ASSERT_NO_FATAL_FAILURE(Prepare({
      {"good.bin", a, changed},
      {"corrupt.bin", a, changed, kV, Place::Deploy, 0, "corrupt"},
      {"empty.bin", a, changed, kV, Place::Deploy, 0, "empty"},
      {"truncated.bin", a, changed, kV, Place::Deploy, 0, "truncated"},
      {"random.bin", a, changed, kV, Place::Deploy, 0, "random"},
      {"notzlib.bin", a, changed, kV | PatchFlags::Compressed, Place::Deploy, 0, "random"},
      {"storedz.bin", a, changed, kV, Place::Deploy,
       Flags::Archived | Flags::Compressed | Flags::CompressedInArchive, "corrupt"},
      {"sourcegone.bin", a, changed},
  }));
  // Removed after the build, so the patch and both manifests are right and just the installed file
  // is gone.
  fs::remove(root_ + "/projects/app/releases/1.0.0.1/deploy/sourcegone.bin");
  ASSERT_EQ(Patch(), nullptr);
  std::vector<std::string> fallbacks = FallbackPaths();
  std::sort(fallbacks.begin(), fallbacks.end());
  EXPECT_EQ(fallbacks,
            (std::vector<std::string>{"corrupt.bin", "empty.bin", "notzlib.bin", "random.bin",
                                      "sourcegone.bin", "storedz.bin", "truncated.bin"}));
  // Of the 8 rows all but good.bin fail, and each is logged once: 8 - 1 = 7.
  EXPECT_EQ(CountLogged(log_, "Failed to patch. Downloading"), 7);
  EXPECT_GE(CountLogged(log_, "Failed to decompress patch file for"), 1);
  ASSERT_EQ(Download(), nullptr);
  ExpectEveryFileRight();
}

TEST_F(PatchStepsTest, LinksInTheTreeNeverLeadOutside) {
  const std::string a = TestSupport::PatternBytes(3000, 3);
  const std::string changed = a + "more";
  ASSERT_NO_FATAL_FAILURE(
      Prepare({{"source_link.bin", a, changed}, {"target_link.bin", a, changed}}));
  // Lies in dir_ but outside root_, so a step that followed one of the links would read or change
  // it.
  const std::string outside = dir_.Write("outside/secret", "outside bytes");
  const std::string sourceLink = root_ + "/projects/app/releases/1.0.0.1/deploy/source_link.bin";
  // Swapped after Prepare, so the manifest still lists the MD5 of the real source while the link
  // leads to other bytes.
  fs::remove(sourceLink);
  fs::create_symlink(outside, sourceLink);
  const std::string targetLink = root_ + "/projects/app/releases/1.0.0.2/deploy/target_link.bin";
  // Planted where the finished file belongs: writing through it would overwrite the outside file.
  fs::create_symlink(outside, targetLink);
  ASSERT_EQ(Patch(), nullptr);
  EXPECT_EQ(downloads_.size(), 2u);
  EXPECT_EQ(TestSupport::Slurp(outside), "outside bytes");
  ASSERT_EQ(Download(), nullptr);
  // Checked a second time because the download step places its file at the same path where the
  // link was planted.
  EXPECT_EQ(TestSupport::Slurp(outside), "outside bytes");
  ExpectEveryFileRight();
}

// --- downloads ---

TEST_F(PatchStepsTest, DownloadsPlaceEveryStorageKind) {
  const std::string body = TestSupport::PatternBytes(5000, 9);
  std::vector<Row> rows = {
      {"plain.bin", body, body + "1"},
      {"server_compressed.bin", body, body + "2", 0, Place::Deploy, Flags::Compressed},
      {"managed.bin", body, body + "3", 0, Place::Deploy, Flags::Managed},
      // Compressed on the server, stored plain in the archive: inflated into a
      // temporary file that must last until the archive write.
      {"archived_inflated.bin", body, body + "4", 0, Place::Deploy,
       Flags::Archived | Flags::Compressed},
      {"archived_stored_z.bin", body, body + "5", 0, Place::Deploy,
       Flags::Archived | Flags::Compressed | Flags::CompressedInArchive},
      {"archived_plain.bin", body, body + "6", 0, Place::Deploy, Flags::Archived},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare(rows));
  // The patch step is skipped and each target is queued whole, so the patch flags play no part and
  // the flags of the target entry decide how the file is fetched and stored.
  for (const PatchWork& work : work_) downloads_.push_back({work.mTargetEntry, work.mLocalPath});
  ASSERT_EQ(Download(), nullptr);
  ExpectEveryFileRight();
  EXPECT_TRUE(fs::is_empty(tmp_.GetFolder()));
  // The three archived files share one flush instead of causing one each.
  EXPECT_EQ(CountLogged(log_, "ManagedFileHelper::Flush: Completed timing"), 1);
  int compressedNames = 0;
  for (const std::string& uri : FileRequests(downloads_.size()))
    compressedNames += uri.ends_with(".compressed");
  // Three entries carry Flags::Compressed: server_compressed.bin, archived_inflated.bin and
  // archived_stored_z.bin.
  EXPECT_EQ(compressedNames, 3);
}

TEST_F(PatchStepsTest, EmptyDownloadListMakesNoRequest) {
  ASSERT_NO_FATAL_FAILURE(Prepare({}));
  ASSERT_EQ(Download(), nullptr);
  // Waits the full 300 ms for a request that must not come; with an empty list not even the
  // packagemanifest is asked for.
  EXPECT_TRUE(nginx_->Requests(1, 300).empty());
  EXPECT_EQ(CountLogged(log_, "DownloadManager::DownloadThread: ()"), 0);
}

TEST_F(PatchStepsTest, InvalidDownloadFailsTheStep) {
  const std::string body = TestSupport::PatternBytes(1000, 4);
  ASSERT_NO_FATAL_FAILURE(Prepare({{"bad.bin", body, body + "x"}, {"later.bin", body, body}}));
  // Swapped in after the manifest was made. The 26 bytes served are fewer than the listed 1001, so
  // the upper limit on output plays no part in the refusal.
  nginx_->Put("remote/projects/app/releases/1.0.0.2/files/bad.bin", "not what the manifest says");
  for (const PatchWork& work : work_) downloads_.push_back({work.mTargetEntry, work.mLocalPath});
  const ErrorPtr error = Download();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(
      ChainText(*error).find("Found invalid file after download: '" + work_[0].mLocalPath + "'"),
      std::string::npos);
  EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
  EXPECT_FALSE(fs::exists(work_[0].mLocalPath));
}

// Fails renames and copies to one path.
class FailingPlacement : public Platform::FileSystem {
 public:
  explicit FailingPlacement(std::string path) : path_(std::move(path)) {
    previous_ = Platform::SetFileSystem(this);
  }
  ~FailingPlacement() override { Platform::SetFileSystem(previous_); }
  // Both ways of placing a file have to fail: after a failed rename the step tries a copy, and a
  // copy that worked would hide the failure.
  bool Rename(const char* from, const char* to, bool replace) override {
    if (path_ == to) return Fail();
    return FileSystem::Rename(from, to, replace);
  }
  bool CopyFile(const char* from, const char* to, bool failIfExists) override {
    if (path_ == to) return Fail();
    return FileSystem::CopyFile(from, to, failIfExists);
  }

 private:
  static bool Fail() {
    // The refusal is reported through errno and through the Platform error alike, so code that
    // reads either one sees it.
    errno = EACCES;
    Platform::SetLastError(Platform::kErrorAccessDenied, EACCES);
    return false;
  }
  std::string path_;
  Platform::FileSystem* previous_ = nullptr;
};

TEST_F(PatchStepsTest, MoveAndCopyFailureEndsTheDownloads) {
  const std::string body = TestSupport::PatternBytes(1000, 5);
  ASSERT_NO_FATAL_FAILURE(Prepare(
      {{"a.bin", body, body + "a"}, {"b.bin", body, body + "b"}, {"c.bin", body, body + "c"}}));
  for (const PatchWork& work : work_) downloads_.push_back({work.mTargetEntry, work.mLocalPath});
  ErrorPtr error;
  {
    FailingPlacement failing(work_[1].mLocalPath);
    error = Download();
  }
  ASSERT_NE(error, nullptr);
  EXPECT_NE(ChainText(*error).find("and also failed to copy it, marking download step as failed"),
            std::string::npos);
  EXPECT_NE(error->Message().find("File callback failed for '"), std::string::npos);
  // The files are handled in list order: a.bin was placed before the failure and stays, b.bin
  // could not be placed, and c.bin is not placed after it.
  EXPECT_EQ(TestSupport::Slurp(work_[0].mLocalPath), body + "a");
  EXPECT_FALSE(fs::exists(work_[1].mLocalPath));
  EXPECT_FALSE(fs::exists(work_[2].mLocalPath));
}

// A patch the server does not deliver ends the step with the manager's
// error; nothing after it is fetched.
TEST_F(PatchStepsTest, PatchServerFailureFailsTheStep) {
  struct Case {
    const char* name;
    const char* answer;  // for the second patch; null: not on the server
  };
  const Case cases[] = {{"missing", nullptr},
                        {"server error",
                         "HTTP/1.1 500 Internal Server Error\r\n"
                         "Content-Length: 0\r\n\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prepare appends, so the second round has to start from empty lists. work_ goes together with
    // the manifests, since its pointers lead into them.
    work_.clear();
    source_ = target_ = ReleaseManifest();
    patch_ = Common::PatchManifest();
    // Files left from the previous round could otherwise stand in for ones this round should make,
    // or break the check that f102.bin is absent.
    fs::remove_all(root_ + "/projects");
    ASSERT_NO_FATAL_FAILURE(Prepare(NumberedRows(3, PatchFlags::Vcdiff)));
    // The raw server answers each patch with nginx's bytes, the second with
    // the case's answer.
    Testing::RawPatchServer raw;
    const std::string patches = "/remote/projects/app/releases/1.0.0.2/patches/1.0.0.1/";
    for (const char* name : {"f100.bin", "f101.bin", "f102.bin"}) {
      // The real patches are read from nginx's folder, so f100.bin and f102.bin are valid and the
      // failure can be pinned on f101.bin.
      const std::string bytes = TestSupport::Slurp(nginx_->Root() + patches + name);
      if (std::string(name) != "f101.bin") {
        raw.Answer(patches + name, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
      } else if (c.answer != nullptr) {
        raw.Answer(patches + name, c.answer);
      }
    }
    auto made = CreateHttpConnection(raw.Host(), kServerBase, nullptr, nullptr);
    ASSERT_FALSE(made.failure);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
    const auto start = Clock::now();
    const ErrorPtr error = Patch();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    ASSERT_NE(error, nullptr);
    // The outermost message speaks of the download manager; the name of the patch that failed is
    // found further down the chain.
    EXPECT_NE(error->Message().find("Error while consuming download manager"), std::string::npos);
    EXPECT_NE(
        ChainText(*error).find("Failed to download individual file, \"" + patches + "f101.bin\"."),
        std::string::npos);
    EXPECT_TRUE(PoolThreadSampler::AllGone());
    // work_ follows the sorted paths, so index 2 is f102.bin, the file after the failed one.
    EXPECT_FALSE(fs::exists(work_[2].mLocalPath));
  }
}

// A patch made with a secondary compressor is refused once, by name, with
// what to do instead; the file is fetched whole.
TEST_F(PatchStepsTest, SecondaryCompressionIsNamedOncePerPatch) {
  const std::string a = TestSupport::PatternBytes(4000, 5);
  const std::string changed = "head " + a.substr(500);
  ASSERT_NO_FATAL_FAILURE(Prepare({{"lzma.bin", a, changed}, {"plain.bin", a, changed}}));
  const std::string patches = "/remote/projects/app/releases/1.0.0.2/patches/1.0.0.1/";
  const std::string from = dir_.Write("lzma.from", a);
  const std::string to = dir_.Write("lzma.to", changed);
  const std::string made = dir_ / "lzma.vcdiff";
  // Without -S none xdelta3 applies its default secondary compressor, which is lzma here, as the
  // expected log text shows.
  ASSERT_EQ(TestSupport::RunTool({"/usr/bin/xdelta3", "-e", "-f", "-s", from, to, made}), 0);
  // substr(1) drops the leading slash: PutServedFile joins the path to the root, and an absolute
  // path would replace the root instead of extending it.
  nginx_->Put(patches.substr(1) + "lzma.bin", TestSupport::ReadBytes(made));
  // The listed size has to follow the swapped patch. The work items point at these rows, so the
  // step sees the new value.
  for (auto& row : patch_.mRows)
    if (row.name == "lzma.bin") row.size = static_cast<uint32_t>(fs::file_size(made));
  ASSERT_EQ(Patch(), nullptr);
  EXPECT_EQ(FallbackPaths(), std::vector<std::string>{"lzma.bin"});
  // substr(7) drops /remote, the server base, because the message names the patch from /projects
  // on.
  EXPECT_EQ(CountLogged(log_, "Failed to apply patch \"" + patches.substr(7) +
                                  "lzma.bin\": VCDIFF patch uses secondary compressor lzma (id 2), "
                                  "which is not supported: make patches with xdelta3 -S none"),
            1);
  EXPECT_EQ(CountLogged(log_, "secondary compressor"), 1);
  ASSERT_EQ(Download(), nullptr);
  ExpectEveryFileRight();
}

// --- bounded output ---

// A download or patch that makes more than the listed size ends in the
// failure path, and nothing writes more than the listed size plus one
// buffer (the file size limit would fail such a write as a full disk).
TEST_F(PatchStepsTest, OutputStopsAtTheListedSize) {
  const std::string source = TestSupport::PatternBytes(24, 11);
  const std::string target = "the 24 bytes of 1.0.0.2!";
  const std::string file = "/remote/projects/app/releases/1.0.0.2/files/small.bin";
  const std::string patchPath = "/remote/projects/app/releases/1.0.0.2/patches/1.0.0.1/small.bin";
  // 64 windows of one 16 MiB RUN each: 1 GiB from 1,029 bytes.
  std::string manyWindows("\xD6\xC3\xC4\x00\x00", 5);
  // Both literals are given their length because they contain NUL bytes, at which a plain literal
  // would stop. The total is 5 + 64 * 16 = 1029 bytes.
  for (int i = 0; i < 64; ++i)
    manyWindows += std::string("\x00\x0E\x88\x80\x80\x00\x00\x01\x05\x00\x41\x00\x88\x80\x80\x00", 16);
  struct Case {
    const char* name;
    std::function<void(Testing::RawPatchServer&)> serve;
    bool patch;  // the patch step, else the download step
  };
  const Case cases[] = {
      {"gzip answer",
       [&](Testing::RawPatchServer& raw) {
         // 64 << 20 is 64 MiB of zeros, which gzip shrinks to a small fraction. Content-Length
         // truthfully gives the compressed size, so the overrun shows up only when the inflated
         // bytes are counted.
         const std::string gz = Testing::Gzip(std::string(64 << 20, '\0'));
         raw.Answer(file, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                              std::to_string(gz.size()) + "\r\n\r\n" + gz);
       },
       false},
      {"endless answer",
       [&](Testing::RawPatchServer& raw) { raw.Endless(file, "HTTP/1.1 200 OK\r\n\r\n"); },
       false},
      {"many-window VCDIFF",
       [&](Testing::RawPatchServer& raw) {
         raw.Answer(patchPath, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(manyWindows.size()) + "\r\n\r\n" +
                                   manyWindows);
         // The listed patch size is made to match what is served, so the patch download passes and
         // the limit is met in the decoder. This needs the row to exist, which is why serve runs
         // after Prepare.
         patch_.mRows[0].size = static_cast<uint32_t>(manyWindows.size());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_.clear();
    // Each case leaves an item here that points into target_, so the list is emptied before
    // target_ is reset.
    downloads_.clear();
    source_ = target_ = ReleaseManifest();
    patch_ = Common::PatchManifest();
    fs::remove_all(root_ + "/projects");
    ASSERT_NO_FATAL_FAILURE(Prepare({{"small.bin", source, target}}));
    Testing::RawPatchServer raw;
    c.serve(raw);
    auto made = CreateHttpConnection(raw.Host(), kServerBase, nullptr, nullptr);
    ASSERT_FALSE(made.failure);
    server_ = std::make_unique<RemoteFileServerHTTP>(std::move(made.connection));
    const char* refused = "target passes its expected size of 24 bytes";
    // The log runs on through all the cases, so the later check is for one message more than there
    // were before this step.
    const int refusedBefore = CountLogged(log_, refused);
    // The file size limit covers the step alone. It is 24 + 65536 = 65560 bytes, so a file may
    // grow to the listed size plus one 64 KiB buffer and no further.
    ErrorPtr error;
    {
      ::Kest::TestSupport::FileSizeLimit limit(target.size() + 65536);
      if (c.patch) {
        error = Patch();
      } else {
        downloads_.push_back({work_[0].mTargetEntry, work_[0].mLocalPath});
        error = Download();
      }
    }
    // A patch that overruns still has the whole download to fall back on, so its step succeeds and
    // queues the file. A whole download has no such way out, so there the step itself fails.
    if (c.patch) {
      ASSERT_EQ(error, nullptr) << ChainText(*error);
      EXPECT_EQ(FallbackPaths(), std::vector<std::string>{"small.bin"});
      EXPECT_EQ(CountLogged(log_, refused), refusedBefore + 1);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_NE(ChainText(*error).find("The answer for '" + file + "' passes its expected 24 bytes"),
                std::string::npos)
          << ChainText(*error);
      EXPECT_EQ(error->code, ToCode(PatchResult::Failed));
      EXPECT_FALSE(fs::exists(work_[0].mLocalPath));
    }
  }
}

// --- cancellation ---

// Cancels the step while its one worker reads the first source (held for
// 1.5 s); the pool's bounded join is `joinMs`.
TEST_F(PatchStepsTest, CancelDuringVcdiffDecodeWaitsForTheWorker) {
  // The read is held for 1500 ms, less than the 5000 ms bound, so the join ends in time and no
  // event is sent.
  ExpectCancelledDuringVcdiff(5000, 0);
}

// With a bound of 50 ms the join times out while the read is held for 1500 ms, which gives one
// event; the step still waits for the worker before it returns.
TEST_F(PatchStepsTest, JoinPastItsBoundOnCancelIsReported) { ExpectCancelledDuringVcdiff(50, 1); }

// Two or more workers share the three rows, so several tools may be running at once, and each
// recorded process id is checked.
TEST_F(PatchStepsTest, CancelDuringJojoDiffKillsTheTool) { ExpectJojoDiffCancelled(3); }

// The item whose tool is killed is the step's last: its failure is the
// cancellation's, not a patch to fetch whole instead.
TEST_F(PatchStepsTest, CancelDuringTheLastJojoDiffCancelsTheStep) { ExpectJojoDiffCancelled(1); }

}  // namespace
}  // namespace Kest::KUPS::Patching::UpdateAndInstallShared
