/*
 * Turns the installed rows and a manifest into an update plan by simulating the update file by
 * file. The target files are collected first, because the installed rows are sorted into sources
 * and deletions by looking them up; planning each target then needs both. A shared map of chunk
 * locations starts with what the kept files hold and changes with every closed slice, so files
 * must be planned in the order in which they will be written. A chunk with no location left is
 * downloaded or taken from the chunk cache.
 */
#include <algorithm>
#include <map>
#include <unordered_set>

#include "patcher/base/FailureCode.h"
#include "patcher/install/UpdatePlan.h"

namespace Kest {

// Unknown names and ids outside 1 to 64 add nothing; the range check also keeps the shift within
// the 64 bits. Tag id 3 sets bit 2, which is the value 4.
uint64_t ManifestTagMask(const Manifest& manifest, const std::set<std::string>& tags) {
  uint64_t mask = 0;
  for (const std::string& name : tags) {
    const ManifestTag* tag = manifest.FindTag(name);
    if (tag != nullptr && tag->id() >= 1 && tag->id() <= 64) mask |= uint64_t{1} << (tag->id() - 1);
  }
  return mask;
}

// With mask 1, a file tagged 3 is selected through the shared bit, but not if it asks for exact
// tags. An exact file without tags is selected only by an empty mask.
bool IsManifestFileSelected(const ManifestFile& file, uint64_t mask) {
  if (file.tags_exact() != 0) return file.tags() == mask;
  return file.tags() == 0 || (file.tags() & mask) != 0;
}

namespace {

struct SourceChunk {
  uint64_t offset = 0;
  uint64_t chunkId = 0;
  uint32_t size = 0;
};

struct SourceFile {
  uint64_t size = 0;
  bool executable = false;
  std::string symlink;
  std::vector<SourceChunk> chunks;  // ascending offset
  // The largest chunk row of the file; it limits how far back a search for overlapping chunks has
  // to go.
  uint32_t maxChunkSize = 0;
};

struct TargetFile {
  uint64_t pathId = 0;
  const ManifestFile* file = nullptr;
};

// A chunk the target file needs at `offset` where the installed file does not have it.
struct ChangedChunk {
  const Manifest::ChunkEntry* chunk = nullptr;
  uint64_t offset = 0;
};

// Makes one plan per object: Run moves the plan out and the lookup tables are not reset. The
// options, database and manifest are held by reference and must outlive the call.
class UpdatePlanner {
 public:
  UpdatePlanner(PatchDatabase& database, const Manifest& manifest, const PlannerOptions& options)
      : options_(options), database_(database), manifest_(manifest), locations_(8) {
    locations_.max_load_factor(1.0f);
  }

  MaybeType<Failure, std::unique_ptr<UpdatePlan>> Run() {
    plan_ = std::make_unique<UpdatePlan>();
    const uint64_t mask = ManifestTagMask(manifest_, options_.tags);
    if (auto r = FindTargetFiles(mask); r.IsFailure()) {
      return std::move(r.GetFailure().PrependContext("Error finding target files"));
    }
    if (auto r = FindSourceFiles(); r.IsFailure()) {
      return std::move(r.GetFailure().PrependContext("Error finding source files"));
    }
    for (const TargetFile& target : targetOrder_) {
      if (auto r = PlanFile(target); r.IsFailure()) return std::move(r.GetFailure());
    }
    // Downloads and reuse entries need no check, as they are only added while a file plan is being
    // filled. A null plan tells the caller there is nothing to do.
    if (plan_->filesToDelete.empty() && plan_->directoriesToDelete.empty() && plan_->filePlans.empty()) {
      return std::unique_ptr<UpdatePlan>();
    }
    return std::move(plan_);
  }

 private:
  MaybeType<Failure, void> FindTargetFiles(uint64_t mask) {
    for (const ManifestFile* file : manifest_.Files()) {
      if (!IsManifestFileSelected(*file, mask)) continue;
      std::string path = manifest_.GetFilePath(file->id());
      const uint64_t pathId = PathId(path);
      // Only selected files are compared, so a manifest may list one path several times under tags
      // that are not installed together.
      if (!targets_.emplace(pathId, file).second) {
        return Failure("Target file {#fileId@hex} conflicts with another file for path {#path}", file->id(),
                       path);
      }
      // Climbs to the root, whose id is 0. A directory already in the set ends the climb, because
      // its parents were handled when it was added.
      for (uint64_t dir = file->directory_id(); dir != 0;) {
        if (!targetDirectories_.insert(PathId(manifest_.GetDirectoryPath(dir))).second) break;
        const ManifestDirectory* entry = manifest_.FindDirectory(dir);
        if (entry == nullptr) break;
        dir = entry->parent_id();
      }
      targetOrder_.push_back({pathId, file});
    }
    // Stable, so files of the same stage keep their manifest order.
    std::stable_sort(targetOrder_.begin(), targetOrder_.end(), [](const TargetFile& a, const TargetFile& b) {
      return a.file->stage() < b.file->stage();
    });
    return kSuccess;
  }

  static std::string_view Symlink(const ManifestFile& file) {
    return file.symlink() != nullptr ? file.symlink()->string_view() : std::string_view();
  }

  MaybeType<Failure, void> FindSourceFiles() {
    std::set<std::string> pathsToDelete;
    auto files = database_.SelectFiles([&](const PatchDatabase::FileRow& row) -> MaybeType<Failure, void> {
      if (!IsTrustedFileRow(row)) return kSuccess;
      trustedRows_.insert(row.pathId);
      auto target = targets_.find(row.pathId);
      // An installed file serves as a source only if the target is of the same kind, link or
      // regular. Otherwise its path is listed for deletion and the target is planned as if nothing
      // were installed. A link that merely points elsewhere stays a source, and PlanFile notices
      // the change.
      if (target != targets_.end() && row.symlink.empty() == Symlink(*target->second).empty()) {
        SourceFile& source = sources_[row.pathId];
        source.size = row.size;
        source.executable = (row.permissions & 1) != 0;
        source.symlink = row.symlink;
      } else {
        pathsToDelete.insert(row.path);
      }
      return kSuccess;
    });
    if (files.IsFailure()) return std::move(files.GetFailure().PrependContext("Error enumerating files"));

    uint64_t lastPathId = 0;
    bool lastTrusted = false;
    SourceFile* lastSource = nullptr;
    auto chunks = database_.SelectAllChunks([&](const PatchDatabase::ChunkRow& row) -> MaybeType<Failure, void> {
      // Looks the file up once per run of rows with the same path id. `noSource_` marks a file
      // that was looked up and is no source, while null means that no row has been seen yet.
      if (lastSource == nullptr || row.pathId != lastPathId) {
        lastPathId = row.pathId;
        lastTrusted = trustedRows_.count(row.pathId) != 0;
        auto it = sources_.find(row.pathId);
        lastSource = it != sources_.end() ? &it->second : nullptr;
        if (lastSource == nullptr) lastSource = &noSource_;
      }
      if (!lastTrusted) return kSuccess;
      // Chunks of files due for deletion count as installed but get no location. AddSliceChunk
      // therefore never copies from such a file, yet does not download the chunk either.
      installed_.insert(row.chunkId);
      if (lastSource != &noSource_) {
        // Appended as the rows arrive, so the ascending offsets that the binary searches need come
        // from the order in which the database delivers them.
        lastSource->chunks.push_back({row.offset, row.chunkId, row.size});
        lastSource->maxChunkSize = std::max(lastSource->maxChunkSize, row.size);
        locations_.emplace(row.chunkId, ChunkLocation{row.pathId, row.offset});
      }
      return kSuccess;
    });
    if (chunks.IsFailure()) return std::move(chunks.GetFailure().PrependContext("Error enumerating chunks"));

    std::set<std::string> directories;
    for (const std::string& path : pathsToDelete) {
      plan_->filesToDelete.push_back(PathId(path));
      // Collects the parents of a deleted file up to the first directory the release still uses.
      // Deleting `a/b/c.txt` while `a` is still a target directory lists only `a/b`.
      for (size_t slash = path.rfind('/'); slash != std::string::npos && slash != 0;
           slash = path.rfind('/', slash - 1)) {
        std::string parent = path.substr(0, slash);
        if (targetDirectories_.count(PathId(parent)) != 0) break;
        directories.insert(std::move(parent));
      }
    }
    plan_->directoriesToDelete.assign(directories.rbegin(), directories.rend());
    return kSuccess;
  }

  MaybeType<Failure, void> PlanFile(const TargetFile& target) {
    auto sourceIt = sources_.find(target.pathId);
    SourceFile* source = sourceIt != sources_.end() ? &sourceIt->second : nullptr;
    const ManifestFile& file = *target.file;
    std::vector<ChangedChunk> changed;
    if (auto r = FindChangedChunks(file, source, changed); r.IsFailure()) return r;
    // Past this check a file plan may still have no slices, for example when only the executable
    // bit differs or the file just gets shorter.
    if (changed.empty() && source != nullptr && source->size == file.size() &&
        source->executable == (file.executable() != 0) && source->symlink == Symlink(file)) {
      return kSuccess;
    }
    const uint32_t filePlanIndex = static_cast<uint32_t>(plan_->filePlans.size());
    plan_->filePlans.push_back({target.pathId, target.file, {}});
    std::vector<Slice>& slices = plan_->filePlans.back().slices;
    size_t first = 0;
    uint64_t end = 0;
    for (size_t i = 0; i < changed.size(); ++i) {
      const uint32_t size = changed[i].chunk->chunk->uncompressed_size();
      // A gap or the size limit starts a new slice. With 1 MiB chunks and a 64 MiB limit, 64
      // adjoining chunks share a slice and the 65th opens the next. Because of `i > first`, a
      // single chunk above the limit still gets a slice of its own.
      if (i > first && (changed[i].offset != end || end - changed[first].offset + size > options_.maxSliceSize)) {
        CloseSlice(target.pathId, source, filePlanIndex, slices, changed, first, i);
        first = i;
      }
      if (i == first) end = changed[i].offset;
      end += size;
    }
    if (first < changed.size()) CloseSlice(target.pathId, source, filePlanIndex, slices, changed, first, changed.size());
    // Comes after the slices, so they can still copy from the tail that is about to be cut off.
    // Later files must not, which is why its locations go here.
    if (source != nullptr && source->size > file.size()) RemoveSourceLocations(target.pathId, *source, file.size(), UINT64_MAX);
    return kSuccess;
  }

  // Compares by position: a chunk is unchanged only if the installed file has the same id at the
  // same offset. Data inserted near the start thus marks everything after it as changed, and
  // AddSliceChunk then finds the shifted chunks as copies. A file without a chunk list has no
  // changed chunks.
  MaybeType<Failure, void> FindChangedChunks(const ManifestFile& file, const SourceFile* source,
                                             std::vector<ChangedChunk>& changed) const {
    uint64_t offset = 0;
    if (file.chunk_ids() == nullptr) return kSuccess;
    for (uint64_t id : *file.chunk_ids()) {
      const Manifest::ChunkEntry* chunk = manifest_.FindChunk(id);
      if (chunk == nullptr) {
        return Failure(FailureCode::CorruptData, "Unknown chunk {#chunkId@hex} in file {#fileId@hex}", id,
                       file.id());
      }
      bool unchanged = false;
      if (source != nullptr) {
        auto it = std::lower_bound(source->chunks.begin(), source->chunks.end(), offset,
                                   [](const SourceChunk& c, uint64_t o) { return c.offset < o; });
        // Several rows can share an offset; one with the right id is enough.
        for (; it != source->chunks.end() && it->offset == offset && !unchanged; ++it) {
          unchanged = it->chunkId == id;
        }
      }
      if (!unchanged) changed.push_back({chunk, offset});
      offset += chunk->chunk->uncompressed_size();
    }
    return kSuccess;
  }

  // The order matters. Sources are picked while the old content still counts, so a slice may read
  // from the range it rewrites. Then the overwritten locations go, and only then are the new ones
  // added, for later slices and files to copy from; added earlier, a slice could name itself as a
  // source.
  void CloseSlice(uint64_t pathId, const SourceFile* source, uint32_t filePlanIndex, std::vector<Slice>& slices,
                  const std::vector<ChangedChunk>& changed, size_t first, size_t last) {
    const UpdatePlan::SliceRef ref{filePlanIndex, static_cast<uint32_t>(slices.size())};
    Slice& slice = slices.emplace_back();
    slice.start = changed[first].offset;
    for (size_t i = first; i < last; ++i) {
      const Manifest::ChunkEntry* chunk = changed[i].chunk;
      slice.size += chunk->chunk->uncompressed_size();
      AddSliceChunk(pathId, slice, ref, chunk);
    }
    if (source != nullptr) RemoveSourceLocations(pathId, *source, slice.start, slice.start + slice.size);
    for (size_t i = first; i < last; ++i) {
      locations_.emplace(changed[i].chunk->id, ChunkLocation{pathId, changed[i].offset});
    }
  }

  void AddSliceChunk(uint64_t pathId, Slice& slice, UpdatePlan::SliceRef ref, const Manifest::ChunkEntry* chunk) {
    SliceChunk& entry = slice.chunks.emplace_back(SliceChunk{chunk, -1});
    const uint64_t id = chunk->id;
    // Once marked for reuse, a chunk comes from the cache for the rest of the plan, even if it
    // also has a location on disk.
    if (plan_->IsReused(id)) return;
    auto [begin, end] = locations_.equal_range(id);
    if (begin == end) {
      // No location is left. If the chunk was never installed and is not yet scheduled, it is
      // downloaded. If it was, its copy is overwritten, cut off or in a deleted file, or its
      // download is already planned, so it has to be kept in the cache. A new chunk used three
      // times in one slice is downloaded for the first use, marked for reuse at the second and
      // caught by the check above at the third.
      if (installed_.count(id) == 0 && scheduled_.count(id) == 0) {
        scheduled_.emplace(id, ref);
        plan_->downloads.push_back(id);
      } else {
        plan_->reuse.emplace(id, ref);
      }
      return;
    }
    // Prefers a copy in the file being written, then the lowest path id, then the lowest offset,
    // so the choice does not depend on hash order. For path id 7 with copies at (3, 0), (7, 4096)
    // and (7, 0), the last one wins.
    auto rank = [pathId](const ChunkLocation& l) { return std::make_pair(l.pathId == pathId ? 0 : l.pathId, l.offset); };
    const ChunkLocation* best = &begin->second;
    for (auto it = std::next(begin); it != end; ++it) {
      if (rank(it->second) < rank(*best)) best = &it->second;
    }
    entry.source = static_cast<int32_t>(slice.sources.size());
    slice.sources.push_back(*best);
  }

  // Drops the locations of the source file's chunks that overlap [start,
  // end): that data is overwritten or cut off.
  void RemoveSourceLocations(uint64_t pathId, const SourceFile& source, uint64_t start, uint64_t end) {
    auto it = std::lower_bound(source.chunks.begin(), source.chunks.end(), start,
                               [](const SourceChunk& c, uint64_t o) { return c.offset < o; });
    // Rows may overlap: earlier chunks can reach into the range.
    auto back = it;
    while (back != source.chunks.begin() && std::prev(back)->offset + source.maxChunkSize > start) --back;
    // The walk back may take in chunks that end before the range, so each end is checked. With
    // `start` 1000 and a largest chunk of 100, it begins above offset 900: a chunk at 950 of size
    // 20 stays, one of size 80 is dropped.
    for (; back != source.chunks.end() && back->offset < end; ++back) {
      if (back->offset + back->size > start) RemoveChunkLocation(back->chunkId, {pathId, back->offset});
    }
  }

  // Removes just this copy; others of the same chunk remain usable. Finding nothing is normal, as
  // a chunk that reaches into two slices is dropped with the first and asked for again with the
  // second.
  void RemoveChunkLocation(uint64_t chunkId, const ChunkLocation& location) {
    auto [begin, end] = locations_.equal_range(chunkId);
    for (auto it = begin; it != end; ++it) {
      if (it->second == location) {
        locations_.erase(it);
        return;
      }
    }
  }

  const PlannerOptions& options_;
  PatchDatabase& database_;
  const Manifest& manifest_;
  std::unique_ptr<UpdatePlan> plan_;
  std::unordered_map<uint64_t, const ManifestFile*> targets_;
  std::vector<TargetFile> targetOrder_;
  std::unordered_set<uint64_t> targetDirectories_;
  std::unordered_set<uint64_t> trustedRows_;
  std::unordered_map<uint64_t, SourceFile> sources_;
  SourceFile noSource_;
  std::unordered_multimap<uint64_t, ChunkLocation> locations_;
  // Unlike `locations_`, this never shrinks during planning, which is how a chunk that lost its
  // last location is told from one that was never there.
  std::unordered_set<uint64_t> installed_;
  std::unordered_map<uint64_t, UpdatePlan::SliceRef> scheduled_;
};

}  // namespace

MaybeType<Failure, std::unique_ptr<UpdatePlan>> CreateUpdatePlan(PatchDatabase& database, const Manifest& manifest,
                                                                const PlannerOptions& options) {
  // The plan points into the manifest for its files and chunks, so the manifest must outlive it.
  return UpdatePlanner(database, manifest, options).Run();
}

}  // namespace Kest
