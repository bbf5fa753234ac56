// A `FileSystem` held in memory, for tests and fuzz targets of the patcher.
// It follows the interface's contracts (normalised paths, missing-entry
// rules, listing order: each directory's entries by name, the most recently
// found subdirectory first) and can fail chosen calls by operation, path and
// call count (disk full, access denied, not found) or delay them. Failures
// read like the Linux file system's: "Error code N: text".
//
// Thread-safe: one mutex guards the tree; hooks and delays run outside it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/Path.h"
#include "platform/Clock.h"

namespace Kest::PatcherTesting {

// The operations, for fault rules, delays and call counts.
enum class FsOp {
  // Matches every operation in a fault rule, and serves as the key for the total call count and
  // for a delay common to all calls. No operation reports itself as Any.
  Any,
  OpenForRead,
  OpenForWrite,
  CreateForWrite,
  // Also runs CreateDirectories, so one call counts under both operations and a fault rule for
  // either can fail it.
  CreateTemporaryFile,
  ReadAt,
  WriteAt,
  FlushFile,
  SyncFileSystem,
  GetFileSize,
  SetFileSize,
  GetModificationTime,
  SetExecutable,
  RemoveFile,
  RemoveEmptyDirectory,
  Exists,
  CreateDirectories,
  ListFiles,
  GetEntry,
  CreateSymlink,
  GetDriveMediaType,
  Move,
  Copy,
  CopyRange,
};

// Each value is turned into a failure code, an error number and a text by OsFailure.
enum class FsFault { DiskFull, AccessDenied, NotFound };

// Fails the matching calls: those of `op` (Any: every operation) on `path`
// (empty: any path; handle operations match the path they were opened
// with), after `skip` matching calls have passed, `count` times (-1: for
// ever).
struct FaultRule {
  FsOp op = FsOp::Any;
  // InjectFault normalises this, so "r/b.txt" and "/r/b.txt" name the same entry.
  std::string path;
  // With skip 2 and count 1, the first two matching calls pass, the third fails and later ones
  // pass again.
  int skip = 0;
  // Any negative value never runs out; 0 makes a rule that never fires.
  int count = -1;
  FsFault fault = FsFault::DiskFull;
};

// Operations that take a path share one sequence: normalise the path with Key, run BeforeCall,
// take the lock, ask TakeFault, then do the work. BeforeCall locks the mutex itself and the mutex
// is not recursive, so it must run before the operation takes the lock. Handle operations go
// through BeginHandleCall instead. Links are entries of their own and are not followed by any
// operation.
class MemoryFileSystem : public FileSystem {
 public:
  // File time of new and changed entries (2020-01-01 by default).
  static constexpr uint64_t kDefaultTime = Platform::kFileTimeOfUnixEpoch + 15778368000000000ull;

  // The root has to exist from the start, because creating an entry through the interface requires
  // its parent to be a directory.
  MemoryFileSystem() { nodes_["/"] = std::make_shared<Node>(Node{true}); }

  // --- Test set-up and inspection -------------------------------------

  void InjectFault(FaultRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rule.path = rule.path.empty() ? std::string() : Key(rule.path);
    // Rules are tried in the order they were added, each with its own counter starting at zero.
    rules_.push_back(Rule{std::move(rule), 0});
  }
  void ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
  }
  // Sleeps this long before each call of `op` (Any: every call).
  void SetDelay(FsOp op, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces an earlier delay for the same key. A delay for Any and one for a specific operation
    // add up.
    delays_[op] = delay;
  }
  // Called before each operation, outside the lock, with the operation and
  // its path (a handle's path for handle operations).
  void SetCallHook(std::function<void(FsOp, const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the previous hook; an empty function turns it off. The hook may call back into this
    // object, as the lock is not held while it runs.
    hook_ = std::move(hook);
  }
  void SetTime(uint64_t fileTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies to later changes only; existing entries keep the time they have.
    now_ = fileTime;
  }
  void SetDriveMediaType(DriveMediaType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    mediaType_ = type;
  }
  // Calls of `op` so far (Any: of every operation).
  int CallCount(FsOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls that end in an injected fault are included, because counting happens before the rules
    // are checked. Calls on an unknown handle are not.
    const auto found = calls_.find(op);
    return found == calls_.end() ? 0 : found->second;
  }
  size_t OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts opened handles that have not been closed, so a test can compare it with 0 to find a
    // leak.
    return handles_.size();
  }

  // Creates a file (and its directories) holding `content`.
  void AddFile(const std::string& path, const std::string& content, bool executable = false) {
    // The set-up and inspection methods bypass fault rules, hooks, delays and call counts, so
    // preparing a tree does not use up a rule.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = Key(path);
    MakeDirectoriesLocked(Path::GetParent(key));
    auto node = std::make_shared<Node>();
    node->data.assign(content.begin(), content.end());
    node->executable = executable;
    node->time = now_;
    // Puts a new node in place of an existing one. Handles opened earlier keep the old node and
    // its bytes.
    nodes_[key] = std::move(node);
  }
  void AddDirectory(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    MakeDirectoriesLocked(Key(path));
  }
  // The file's bytes; nullopt when there is no file at the path.
  std::optional<std::string> ReadFile(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = nodes_.find(Key(path));
    // A link yields nullopt as well, since its target is not followed.
    if (found == nodes_.end() || found->second->directory || found->second->IsLink()) return {};
    return std::string(found->second->data.begin(), found->second->data.end());
  }
  bool Contains(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // True for directories and links too, unlike ReadFile.
    return nodes_.count(Key(path)) != 0;
  }

  // --- FileSystem ---------------------------------------------------------

  MaybeType<Failure, FileHandle> OpenForRead(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::OpenForRead, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::OpenForRead, key)) return std::move(*fault);
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) return MissingFailure(key);
    if (found->second->directory) return OsFailure(FsFault::AccessDenied);
    // The handle shares the node with the tree, so later writes through other handles are visible
    // to it.
    return NewHandle(key, found->second);
  }

  MaybeType<Failure, FileHandle> OpenForWrite(const std::string& path) override {
    // Existing content is kept; only CreateForWrite empties the file.
    return OpenWritable(FsOp::OpenForWrite, path, false);
  }

  MaybeType<Failure, FileHandle> CreateForWrite(const std::string& path) override {
    return OpenWritable(FsOp::CreateForWrite, path, true);
  }

  MaybeType<Failure, TemporaryFile> CreateTemporaryFile(const std::string& directory) override {
    std::string key = directory.empty() ? std::string("/tmp") : Key(directory);
    BeforeCall(FsOp::CreateTemporaryFile, key);
    // Must run before the lock is taken, because CreateDirectories locks the same mutex. It also
    // applies its own hook, count and fault rules.
    auto created = CreateDirectories(key);
    if (created.IsFailure()) {
      return std::move(
          created.GetFailure().PrependContext("Error creating directory for temporary file"));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::CreateTemporaryFile, key)) return std::move(*fault);
    std::string path;
    // Skips names already in the tree. The name is chosen and inserted under one lock, so two
    // threads cannot get the same file.
    do {
      path = Path::Join(key, "tmp" + std::to_string(++temporaryCounter_) + ".tmp");
    } while (nodes_.count(path) != 0);
    auto node = std::make_shared<Node>();
    node->time = now_;
    nodes_[path] = node;
    return TemporaryFile{NewHandle(path, node), path};
  }

  MaybeType<Failure, void> ReadAt(FileHandle handle, uint64_t offset, void* buffer,
                                  uint32_t size) override {
    std::shared_ptr<Node> node;
    if (auto failure = BeginHandleCall(FsOp::ReadAt, handle, node)) {
      return std::move(failure->AddContext("Error reading {size} bytes at offset {offset}",
                                           uint64_t{size}, offset));
    }
    // Returns before the buffer is touched, so an empty read may pass null. The handle and the
    // fault rules have been checked by then.
    if (size == 0) return kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    // The comparison keeps the unsigned subtraction from wrapping when the offset lies past the
    // end. With 8 bytes, offset 6 and size 4, 2 bytes are available.
    const uint64_t available = offset < node->data.size() ? node->data.size() - offset : 0;
    const uint64_t copied = std::min<uint64_t>(available, size);
    if (copied > 0) std::memcpy(buffer, node->data.data() + offset, copied);
    // A short read is a failure, but the bytes that were available are already in the buffer.
    if (copied < size) {
      return Failure(FailureCode::CorruptData, "Could only read {actual} out of {expected} bytes",
                     copied, uint64_t{size});
    }
    return kSuccess;
  }

  MaybeType<Failure, void> WriteAt(FileHandle handle, uint64_t offset, const void* buffer,
                                   uint32_t size) override {
    std::shared_ptr<Node> node;
    if (auto failure = BeginHandleCall(FsOp::WriteAt, handle, node)) {
      return std::move(failure->AddContext("Error writing {size} bytes at offset {offset}",
                                           uint64_t{size}, offset));
    }
    if (size == 0) return kSuccess;
    std::lock_guard<std::mutex> lock(mutex_);
    // Grows the file up to the end of the write and fills any gap with zeros; a write inside the
    // file leaves the size alone.
    if (node->data.size() < offset + size) node->data.resize(offset + size);
    std::memcpy(node->data.data() + offset, buffer, size);
    node->time = now_;
    return kSuccess;
  }

  MaybeType<Failure, void> FlushFile(FileHandle handle) override {
    std::shared_ptr<Node> node;
    // There is nothing to flush in memory, so the call only checks the handle and gives fault
    // rules a chance to fire.
    if (auto failure = BeginHandleCall(FsOp::FlushFile, handle, node)) return std::move(*failure);
    return kSuccess;
  }

  MaybeType<Failure, void> SyncFileSystem(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::SyncFileSystem, key);
    std::lock_guard<std::mutex> lock(mutex_);
    // The path only selects fault rules; it need not exist.
    if (auto fault = TakeFault(FsOp::SyncFileSystem, key)) return std::move(*fault);
    return kSuccess;
  }

  void CloseFile(FileHandle handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown handle is ignored. Closing has no FsOp value, so it is neither counted, delayed
    // nor open to faults. If the file was removed meanwhile, dropping the last reference frees its
    // bytes.
    handles_.erase(handle);
  }

  MaybeType<Failure, uint64_t> GetFileSize(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::GetFileSize, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::GetFileSize, key)) return std::move(*fault);
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) return MissingFailure(key);
    // Directories hold no data and therefore report 0, as links do.
    return static_cast<uint64_t>(found->second->IsLink() ? 0 : found->second->data.size());
  }

  MaybeType<Failure, void> SetFileSize(FileHandle handle, uint64_t size) override {
    std::shared_ptr<Node> node;
    if (auto failure = BeginHandleCall(FsOp::SetFileSize, handle, node)) return std::move(*failure);
    std::lock_guard<std::mutex> lock(mutex_);
    // Cuts the file off or extends it with zeros.
    node->data.resize(size);
    node->time = now_;
    return kSuccess;
  }

  MaybeType<Failure, uint64_t> GetModificationTime(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::GetModificationTime, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::GetModificationTime, key)) return std::move(*fault);
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) return MissingFailure(key);
    return found->second->time;
  }

  MaybeType<Failure, void> SetExecutable(FileHandle handle, bool executable) override {
    std::shared_ptr<Node> node;
    if (auto failure = BeginHandleCall(FsOp::SetExecutable, handle, node)) {
      return std::move(*failure);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Changes only the flag; the modification time stays as it was.
    node->executable = executable;
    return kSuccess;
  }

  MaybeType<Failure, void> RemoveFile(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::RemoveFile, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::RemoveFile, key)) return std::move(*fault);
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) return RemovedMissingLocked(key);
    if (found->second->directory) return OsFailure(FsFault::AccessDenied);
    // Only the path disappears. Open handles share ownership of the node and can still read and
    // write it. A link is removed itself, not its target.
    nodes_.erase(found);
    return kSuccess;
  }

  MaybeType<Failure, void> RemoveEmptyDirectory(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::RemoveEmptyDirectory, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::RemoveEmptyDirectory, key)) return std::move(*fault);
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) return RemovedMissingLocked(key);
    if (!found->second->directory) {
      return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{267},
                     "Not a directory");
    }
    // Links and subdirectories count as content just as files do.
    if (!ChildrenLocked(key).empty()) {
      return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{145},
                     "Directory not empty");
    }
    // Removing an empty root reports success but leaves it in place, since parent checks for
    // top-level entries depend on it.
    if (key != "/") nodes_.erase(found);
    return kSuccess;
  }

  MaybeType<Failure, bool> Exists(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::Exists, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::Exists, key)) return std::move(*fault);
    // A missing parent gives false, not a failure. Directories and links count as existing.
    return nodes_.count(key) != 0;
  }

  MaybeType<Failure, void> CreateDirectories(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::CreateDirectories, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::CreateDirectories, key)) return std::move(*fault);
    // A file in the way fails the first directory below it.
    for (std::string prefix = key; !prefix.empty(); prefix = Path::GetParent(prefix)) {
      // Checks the ancestors before anything is created, so a call that fails here leaves the tree
      // unchanged.
      const auto found = nodes_.find(prefix);
      if (found != nodes_.end() && !found->second->directory && prefix != key) {
        return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{267},
                       "Not a directory");
      }
      // Ends the walk at a root without relying on what GetParent returns for one.
      if (Path::IsRoot(prefix)) break;
    }
    MakeDirectoriesLocked(key);
    return kSuccess;
  }

  MaybeType<Failure, std::vector<DirectoryEntry>> ListFiles(const std::string& directory,
                                                            bool includeDirectories, bool recursive,
                                                            CancellationToken* token) override {
    const std::string root = Key(directory);
    BeforeCall(FsOp::ListFiles, root);
    // Held for the whole walk, so the listing shows one consistent state of the tree. The hook and
    // the call count see only the root of the listing.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DirectoryEntry> result;
    // Directories still to visit. Taking from the back gives the order: for /r with a and c, c is
    // listed before a.
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string current = std::move(stack.back());
      stack.pop_back();
      // Rules are asked once per visited directory, so a rule on a subdirectory can fail a
      // recursive listing midway, and skip counts directories rather than calls. A failure
      // discards the entries gathered so far.
      std::optional<Failure> fault = TakeFault(FsOp::ListFiles, current);
      // A file or link as the directory is reported as missing too.
      if (!fault && !IsDirectoryLocked(current)) fault = MissingFailure(current);
      if (fault) {
        return std::move(
            fault->AddContext("Error listing files in directory {directory}", current));
      }
      for (const std::string& child : ChildrenLocked(current)) {
        // Checked for each child, so an empty directory lists successfully even with a cancelled
        // token.
        if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
        DirectoryEntry entry = EntryLocked(child);
        entry.path = Relative(root, child);
        // Links land here because they are not directories, so the walk cannot loop through them.
        if (!entry.isDirectory) {
          result.push_back(std::move(entry));
          continue;
        }
        // Independent of includeDirectories: files in subdirectories are found even when the
        // directories themselves are left out.
        if (recursive) stack.push_back(child);
        if (includeDirectories) result.push_back(std::move(entry));
      }
    }
    return result;
  }

  MaybeType<Failure, DirectoryEntry> GetEntry(const std::string& path) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::GetEntry, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::GetEntry, key)) return std::move(*fault);
    if (nodes_.count(key) == 0) return MissingFailure(key);
    // The entry carries the full normalised path here, whereas ListFiles replaces it with one
    // relative to the listed directory.
    return EntryLocked(key);
  }

  MaybeType<Failure, void> CreateSymlink(const std::string& path,
                                         const std::string& target) override {
    const std::string key = Key(path);
    BeforeCall(FsOp::CreateSymlink, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::CreateSymlink, key)) return std::move(*fault);
    if (!IsDirectoryLocked(Path::GetParent(key))) return MissingFailure(key);
    // An existing entry of any kind is kept; creating a link does not replace it.
    if (nodes_.count(key) != 0) {
      return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{183},
                     "File exists");
    }
    auto node = std::make_shared<Node>();
    // Stored exactly as given, without normalising it or checking that it exists.
    node->target = target;
    nodes_[key] = std::move(node);
    return kSuccess;
  }

  MaybeType<Failure, DriveMediaType> GetDriveMediaType(const std::string& path) override {
    // Uses Normalise and not Key, since Key would make a relative path absolute and the check
    // below could not reject it.
    const std::string key = Path::Normalise(path);
    BeforeCall(FsOp::GetDriveMediaType, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::GetDriveMediaType, key)) return std::move(*fault);
    // Absolute means a leading slash or a colon as the second character. The length test comes
    // first so that key[1] is not read from a shorter string.
    if (key.empty() || (key[0] != '/' && (key.size() < 2 || key[1] != ':'))) {
      return Failure("Path must be absolute");
    }
    return mediaType_;
  }

  MaybeType<Failure, void> Move(const std::string& from, const std::string& to) override {
    const std::string source = Key(from);
    const std::string target = Key(to);
    // Hook and fault rules see the destination, not the source.
    BeforeCall(FsOp::Move, target);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::Move, target)) return std::move(*fault);
    const auto found = nodes_.find(source);
    if (found == nodes_.end() || !IsDirectoryLocked(Path::GetParent(target))) {
      // Also used when the source is missing; the error number then still depends on the
      // destination's parent.
      return MissingFailure(target);
    }
    const auto existing = nodes_.find(target);
    // An existing file at the destination is replaced, an existing directory is not.
    if (existing != nodes_.end() && existing->second->directory) {
      return OsFailure(FsFault::AccessDenied);
    }
    // Keys are gathered first, because changing the map while iterating over it could skip entries
    // or visit renamed ones.
    std::vector<std::string> moved{source};
    if (found->second->directory) {
      // The slash test keeps siblings out: moving /r/a takes /r/a/x but not /r/ab.
      for (const auto& [key, node] : nodes_) {
        if (key.size() > source.size() && key.compare(0, source.size(), source) == 0 &&
            key[source.size()] == '/') {
          moved.push_back(key);
        }
      }
    }
    for (const std::string& key : moved) {
      auto node = nodes_[key];
      nodes_.erase(key);
      // Swaps the leading part of the key: from /r/a to /r/moved, /r/a/deep/y keeps "/deep/y" and
      // becomes /r/moved/deep/y. The node itself is reused, so open handles stay attached and
      // times do not change.
      nodes_[target + key.substr(source.size())] = std::move(node);
    }
    return kSuccess;
  }

  MaybeType<Failure, void> Copy(const std::string& from, const std::string& to) override {
    const std::string source = Key(from);
    const std::string target = Key(to);
    BeforeCall(FsOp::Copy, target);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::Copy, target)) return std::move(*fault);
    const auto found = nodes_.find(source);
    if (found == nodes_.end() || found->second->directory ||
        !IsDirectoryLocked(Path::GetParent(target))) {
      return MissingFailure(target);
    }
    // Copies the bytes, the executable flag and a link's target into a separate node, so later
    // writes to one file do not show in the other.
    auto copy = std::make_shared<Node>(*found->second);
    copy->time = now_;
    nodes_[target] = std::move(copy);
    return kSuccess;
  }

  // Faults match the destination's path.
  MaybeType<Failure, void> CopyRange(FileHandle from, uint64_t fromOffset, FileHandle to,
                                     uint64_t toOffset, uint64_t size) override {
    std::shared_ptr<Node> source;
    std::shared_ptr<Node> target;
    std::string path;
    {
      // Both handles are resolved in one locked step, then the lock is released because BeforeCall
      // needs it. The shared pointers keep the nodes alive even if the hook closes a handle.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto in = handles_.find(from);
      const auto out = handles_.find(to);
      if (in == handles_.end() || out == handles_.end()) {
        return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{6},
                       "Bad file descriptor");
      }
      source = in->second.node;
      target = out->second.node;
      path = out->second.path;
    }
    BeforeCall(FsOp::CopyRange, path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(FsOp::CopyRange, path)) {
      return std::move(fault->AddContext("Error copying {size} bytes at offset {offset}", size,
                                         fromOffset));
    }
    if (size == 0) return kSuccess;
    const uint64_t available = fromOffset < source->data.size() ? source->data.size() - fromOffset : 0;
    // Unlike ReadAt, a short source copies nothing. This is tested before the target grows, which
    // matters when both handles refer to the same file.
    if (available < size) {
      return Failure(FailureCode::CorruptData, "Could only read {actual} out of {expected} bytes",
                     available, size);
    }
    // Growing may move the bytes in memory, so it has to happen before the pointers below are
    // taken; source and target may be one node.
    if (target->data.size() < toOffset + size) target->data.resize(toOffset + size);
    // memmove, because the two ranges can overlap within a single file.
    std::memmove(target->data.data() + toOffset, source->data.data() + fromOffset, size);
    target->time = now_;
    return kSuccess;
  }

 private:
  // One entry of the tree. It does not know its own path; the map key is the only place that holds
  // it, which is why Move can reuse nodes.
  struct Node {
    bool directory = false;
    std::vector<uint8_t> data{};
    uint64_t time = kDefaultTime;
    bool executable = false;
    std::string target{};  // a symbolic link's target
    // A non-empty target is what makes a node a link; there is no separate flag.
    bool IsLink() const { return !target.empty(); }
  };
  struct Rule {
    FaultRule rule;
    int seen = 0;  // matching calls so far
  };
  struct OpenFile {
    // The path at the time of opening. Move does not update it, so fault rules keep matching the
    // handle under its old path.
    std::string path;
    std::shared_ptr<Node> node;  // stays valid after the path is removed
  };

  // Relative paths are kept below "/", so every key is absolute and normal.
  static std::string Key(const std::string& path) {
    const std::string normal = Path::Normalise(path);
    // An empty result stands for the root, so a key is never empty and callers may use back() on
    // it.
    if (normal.empty()) return "/";
    // Paths with a colon in second place, such as "C:/x", already count as absolute and get no
    // leading slash.
    if (normal[0] == '/' || (normal.size() >= 2 && normal[1] == ':')) return normal;
    return "/" + normal;
  }

  static std::string Relative(const std::string& root, const std::string& path) {
    // Also drops the separator after the root unless the root ends in one: "/r" and "/r/a/x" give
    // "a/x", "/" and "/a" give "a". The minimum keeps substr from throwing when both paths are
    // equal.
    const size_t cut = std::min(path.size(), root.size() + (root.back() == '/' ? 0 : 1));
    return path.substr(cut);
  }

  static Failure OsFailure(FsFault fault) {
    switch (fault) {
      case FsFault::DiskFull:
        return Failure(FailureCode::NotEnoughDiskSpace, "Error code {errorCode}: {message}",
                       int32_t{112}, "No space left on device");
      case FsFault::AccessDenied:
        return Failure(FailureCode::AccessDenied, "Error code {errorCode}: {message}", int32_t{5},
                       "Permission denied");
      // Leaves the switch for the return below, which also gives the function a result after the
      // last case.
      case FsFault::NotFound:
        break;
    }
    return Failure(FailureCode::FileNotFound, "Error code {errorCode}: {message}", int32_t{2},
                   "No such file or directory");
  }

  // Not found: error 2 when the parent exists, else 3.
  Failure MissingFailure(const std::string& key) const {
    // For /nowhere the parent is the root, giving 2; for /r/none/x with /r/none missing it gives
    // 3. The failure code is the same for both. The caller must hold the lock.
    const int32_t error = IsDirectoryLocked(Path::GetParent(key)) ? 2 : 3;
    return Failure(FailureCode::FileNotFound, "Error code {errorCode}: {message}", error,
                   "No such file or directory");
  }

  // A missing entry counts as removed while its parent exists.
  MaybeType<Failure, void> RemovedMissingLocked(const std::string& key) const {
    // With /r present, removing the missing /r/none succeeds, while removing /r/none/x fails.
    if (IsDirectoryLocked(Path::GetParent(key))) return kSuccess;
    return MissingFailure(key);
  }

  bool IsDirectoryLocked(const std::string& key) const {
    // The suffix Locked means that the caller already holds the mutex; taking it again here would
    // deadlock. A link to a directory is not a directory.
    const auto found = nodes_.find(key);
    return found != nodes_.end() && found->second->directory;
  }

  void MakeDirectoriesLocked(const std::string& key) {
    if (key.empty()) return;
    std::vector<std::string> missing;
    // Climbs from the path until an existing entry of any kind or a root is reached, collecting
    // the deepest directory first.
    for (std::string prefix = key; nodes_.count(prefix) == 0; prefix = Path::GetParent(prefix)) {
      missing.push_back(prefix);
      if (Path::IsRoot(prefix)) break;
    }
    // Runs backwards so that parents are inserted before their children.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto node = std::make_shared<Node>();
      node->directory = true;
      node->time = now_;
      nodes_[*it] = std::move(node);
    }
  }

  // The direct children of a directory, in name order.
  std::vector<std::string> ChildrenLocked(const std::string& directory) const {
    // The closing slash keeps /r/ab from being taken for a child of /r/a.
    const std::string prefix = directory.back() == '/' ? directory : directory + "/";
    std::vector<std::string> children;
    // The map is sorted, so all keys with this prefix are adjacent and start at the lower bound.
    // The loop still passes over deeper descendants.
    for (auto it = nodes_.lower_bound(prefix);
         it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // The size test excludes the root from its own children, and a further slash marks a
      // grandchild, such as /r/a/x below /r.
      if (it->first.size() > prefix.size() &&
          it->first.find('/', prefix.size()) == std::string::npos) {
        children.push_back(it->first);
      }
    }
    return children;
  }

  DirectoryEntry EntryLocked(const std::string& key) const {
    // Throws if the key is absent, so callers make sure of it first.
    const Node& node = *nodes_.at(key);
    DirectoryEntry entry;
    entry.path = key;
    entry.isDirectory = node.directory;
    if (node.IsLink()) {
      entry.symlinkTarget = node.target;
      // Returns early so that size, time and executable flag keep the defaults of DirectoryEntry.
      return entry;
    }
    entry.size = node.directory ? 0 : node.data.size();
    entry.modificationTime = node.time;
    entry.isExecutable = node.executable;
    return entry;
  }

  FileHandle NewHandle(const std::string& key, std::shared_ptr<Node> node) {
    // Numbers only go up, so a closed handle's number is not given to another file. Opening a path
    // twice gives two handles on one node. The caller holds the lock.
    const FileHandle handle = nextHandle_++;
    handles_[handle] = OpenFile{key, std::move(node)};
    return handle;
  }

  MaybeType<Failure, FileHandle> OpenWritable(FsOp op, const std::string& path, bool truncate) {
    const std::string key = Key(path);
    BeforeCall(op, key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto fault = TakeFault(op, key)) return std::move(*fault);
    auto found = nodes_.find(key);
    if (found == nodes_.end()) {
      // Missing parent directories are not created here, in contrast to AddFile.
      if (!IsDirectoryLocked(Path::GetParent(key))) return MissingFailure(key);
      auto node = std::make_shared<Node>();
      node->time = now_;
      found = nodes_.emplace(key, std::move(node)).first;
    } else if (found->second->directory) {
      return OsFailure(FsFault::AccessDenied);
    } else if (truncate) {
      // Empties the node in place instead of replacing it, so handles already open see the
      // truncation and the executable flag survives.
      found->second->data.clear();
      found->second->time = now_;
    }
    return NewHandle(key, found->second);
  }

  // Runs the hook and delay of a handle operation, then checks the handle
  // and the fault rules; a failure, or the handle's node in `node`.
  std::optional<Failure> BeginHandleCall(FsOp op, FileHandle handle, std::shared_ptr<Node>& node) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = handles_.find(handle);
      if (found == handles_.end()) {
        // Returned before BeforeCall, so a bad handle triggers no hook, delay or count and uses up
        // no fault rule.
        return Failure(FailureCode::Unspecified, "Error code {errorCode}: {message}", int32_t{6},
                       "Bad file descriptor");
      }
      path = found->second.path;
      node = found->second.node;
    }
    // The lock is released by now, as BeforeCall takes it. If the hook closes the handle, the
    // operation still completes on the node fetched above.
    BeforeCall(op, path);
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is dropped again on return, so callers lock once more before they touch the node.
    return TakeFault(op, path);
  }

  void BeforeCall(FsOp op, const std::string& path) {
    std::function<void(FsOp, const std::string&)> hook;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_[op];
      ++calls_[FsOp::Any];
      // Works on a copy, so another thread or the hook itself may replace the hook while it runs.
      hook = hook_;
      // Adds both delays: 5 ms for Any and 20 ms for Exists make 25 ms before an Exists call.
      for (FsOp key : {FsOp::Any, op}) {
        const auto found = delays_.find(key);
        if (found != delays_.end()) delay += found->second;
      }
    }
    // Runs before the fault rules are consulted, so a hook can inject a fault that hits the very
    // call it was told about.
    if (hook) hook(op, path);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  std::optional<Failure> TakeFault(FsOp op, const std::string& path) {
    // The caller holds the lock, which also protects the counters changed here.
    for (Rule& rule : rules_) {
      if (rule.rule.op != FsOp::Any && rule.rule.op != op) continue;
      if (!rule.rule.path.empty() && rule.rule.path != path) continue;
      // Each matching call advances the counter, including calls that are skipped or come after
      // the rule has run out. The index starts at 0, so skip 2 and count 1 fail index 2 only.
      const int index = rule.seen++;
      if (index < rule.rule.skip) continue;
      if (rule.rule.count >= 0 && index >= rule.rule.skip + rule.rule.count) continue;
      // The first rule that fires decides, and later rules do not count this call.
      return OsFailure(rule.rule.fault);
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;                            // guards everything below
  // Must stay an ordered map: ChildrenLocked relies on sorted keys, both to find a subtree and to
  // return names in order.
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by absolute normal path
  std::map<FileHandle, OpenFile> handles_;
  FileHandle nextHandle_ = 3;
  // Not reset when files are removed, so a temporary name is not handed out twice.
  uint64_t temporaryCounter_ = 0;
  uint64_t now_ = kDefaultTime;
  DriveMediaType mediaType_ = DriveMediaType::Unspecified;
  std::vector<Rule> rules_;
  std::map<FsOp, std::chrono::milliseconds> delays_;
  std::map<FsOp, int> calls_;
  std::function<void(FsOp, const std::string&)> hook_;
};

}  // namespace Kest::PatcherTesting
