/*
 * Collects named pieces of source files and writes them as a new archive: an index file and a
 * ".dat" data file beside it. Add only records where the bytes are; sources are first opened by
 * Write. WriteFiles then walks the entries once, copying their data and noting each one's new
 * offset, and writes the index tables from those notes at the end. Errors inside travel as
 * exceptions that Write turns into a failure result, while cancellation travels through a flag.
 */
#include "KUPS/FileSystem/ArchiveFileBuilder.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include "KUPS/Common/LogError.h"
#include "KUPS/FileSystem/ArchiveFormat.h"
#include "KUPS/FileSystem/FileSysHelper.h"
#include "foundation/NameHash.h"

namespace Kest::KUPS::FileSystem::Impl {
namespace {

constexpr const char* kAdd = "Kest::KUPS::FileSystem::Impl::ArchiveFileBuilder::Add";
constexpr const char* kWrite = "Kest::KUPS::FileSystem::Impl::ArchiveFileBuilder::Write";
// Offsets and sizes of the format are 32-bit.
constexpr uint64_t kMaxDataSize = 0xFFFFFFFFull;

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  // Shifting gives the low byte first on any host: 0x118 is stored as 18 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

struct Record {
  uint32_t hash;
  uint32_t offset;
  uint32_t size;
  uint32_t stringIndex;
  // Points at a key of the builder's map, which does not change during a write, so sorting records
  // copies no strings.
  const std::string* name;
};

// The index after the header: the entries sorted by (hash, name), then the
// string table, one string per entry in name order.
std::vector<uint8_t> BuildTables(std::vector<Record>& records,
                                 const std::vector<const std::string*>& names) {
  // Only the records are reordered. Their stringIndex still counts in name order, which is what
  // links an entry to its string after the sort.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return CompareArchiveKey(a.hash, *a.name, b.hash, *b.name) < 0;
  });
  std::vector<uint8_t> out;
  uint64_t textSize = 0;
  for (const std::string* name : names) textSize += name->size() + 1;
  // The table starts with its total size and the string count (8 bytes), then an offset and a
  // length for each string (8 bytes). For "a.txt" and "bc" the head is 24, the text 6 + 3 = 9 with
  // terminators, the total 33, and the strings start at 24 and 30.
  const uint32_t tableHead = 8 + 8 * static_cast<uint32_t>(names.size());
  out.reserve(records.size() * kArchiveEntrySize + tableHead + textSize);
  for (const Record& record : records) {
    AppendLe32(out, record.hash);
    AppendLe32(out, record.offset);
    AppendLe32(out, record.size);
    AppendLe32(out, record.stringIndex);
  }
  AppendLe32(out, static_cast<uint32_t>(tableHead + textSize));
  AppendLe32(out, static_cast<uint32_t>(names.size()));
  uint32_t at = tableHead;
  for (const std::string* name : names) {
    AppendLe32(out, at);
    AppendLe32(out, static_cast<uint32_t>(name->size() + 1));
    at += static_cast<uint32_t>(name->size() + 1);
  }
  for (const std::string* name : names)
    out.insert(out.end(), name->c_str(), name->c_str() + name->size() + 1);
  return out;
}

void CloseQuietly(FILE*& file) {
  if (file != nullptr) std::fclose(file);
  // Clearing the caller's pointer makes a second call harmless, which the clean-up paths here rely
  // on.
  file = nullptr;
}

}  // namespace

HRESULT ArchiveFileBuilder::Add(const char* name, const char* source, uint32_t offset,
                                uint32_t size, bool wholeSource) {
  if (name == nullptr || *name == '\0') {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Empty file name", kAdd);
    return kEFail;
  }
  Entry entry{source != nullptr ? source : "", offset, size, wholeSource};
  // emplace leaves an existing entry untouched, so the first source queued under a name stays and
  // the duplicate is reported.
  if (!mEntries.emplace(name, std::move(entry)).second) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: File already marked for adding", kAdd);
    return kEFail;
  }
  return kSOk;
}

Common::ErrorPtr ArchiveFileBuilder::Write(const std::string& indexPath, Common::IBuffer& buffer,
                                           Patching::AutoUpdateProgress::AutoTimer* timer) {
  LogPrintf(kLogOkay, Log::DetailCategories(), "%s: (%s)", kWrite, indexPath.c_str());
  // Checked before the files are opened, since opening with "wb" would already empty whatever
  // stands at these paths.
  if (buffer.Size() == 0) {
    return Common::MakeFailure(kWrite, "Empty copy buffer for \"" + indexPath + "\"");
  }
  // Declared outside the try block so that the handler can close whichever file was opened. After
  // a failure or cancellation the partly written files remain at their paths; only a null result
  // stands for a complete pair.
  FILE* index = nullptr;
  FILE* data = nullptr;
  bool cancelled = false;
  try {
    index = CRTThrows::fopen(indexPath.c_str(), "wb");
    data = CRTThrows::fopen((indexPath + ".dat").c_str(), "wb");
    WriteFiles(index, data, buffer, timer, &cancelled);
    if (!cancelled) {
      // The data is on the disk before its index, and both before the pair
      // replaces the old one.
      CRTThrows::fsync(data);
      CRTThrows::fsync(index);
      // A full disk may show only at the last flush: checked like a write.
      FILE* closing = std::exchange(index, nullptr);
      CRTThrows::fclose(closing);
      closing = std::exchange(data, nullptr);
      CRTThrows::fclose(closing);
    }
  } catch (const std::exception& reason) {
    CloseQuietly(index);
    CloseQuietly(data);
    char text[64];
    std::snprintf(text, sizeof text, ", " KEST_POINTER "): ", reinterpret_cast<uintptr_t>(timer));
    return Common::MakeFailure(
        kWrite, "Error while writing archive file (" + indexPath + text + reason.what());
  }
  if (cancelled) {
    CloseQuietly(index);
    CloseQuietly(data);
    return Common::MakeFailure(kWrite, kCancelledMessage, PatchResult::Cancelled);
  }
  return nullptr;
}

void ArchiveFileBuilder::WriteFiles(FILE* index, FILE* data, Common::IBuffer& buffer,
                                    Patching::AutoUpdateProgress::AutoTimer* timer,
                                    bool* cancelled) {
  const CancellationToken* token =
      timer != nullptr ? timer->Progress().GetCancellationToken() : nullptr;
  // Each check also stores its answer for the caller, so a plain return after it is enough to make
  // Write report the cancellation.
  auto cancelRequested = [&] { return *cancelled = token != nullptr && token->IsCancelled(); };
  if (cancelRequested()) return;
  const auto count = static_cast<uint32_t>(mEntries.size());
  std::vector<uint8_t> header;
  // The fifth value is where the string table begins: after the header, the 4-byte count and the
  // entries. The count comes last so that it stands directly before the entries.
  for (uint32_t value : {kArchiveMagic, kArchiveVersion, mReserved, kArchiveHeaderSize,
                         kArchiveHeaderSize + 4 + kArchiveEntrySize * count, count}) {
    AppendLe32(header, value);
  }
  CRTThrows::fwrite(header.data(), 1, header.size(), index);
  if (cancelRequested()) return;

  std::vector<Record> records;
  std::vector<const std::string*> names;
  records.reserve(count);
  names.reserve(count);
  FILE* current = nullptr;
  const std::string* currentSource = nullptr;
  struct CloseSource {
    FILE*& file;
    // Closes the open source when an exception or a cancelled return leaves the loop. After a
    // normal end the pointer is already null and this does nothing.
    ~CloseSource() { CloseQuietly(file); }
  } closeSource{current};
  uint64_t runStart = 0;
  uint64_t runLength = 0;
  uint64_t position = 0;
  // Starts again from zero, so writing twice does not add up both totals.
  mTotal = 0;
  for (const auto& [name, entry] : mEntries) {
    if (cancelRequested()) return;
    // Sources are compared as the disk spells them: two paths that differ
    // in case are two files here.
    const bool sameSource = currentSource != nullptr && *currentSource == entry.source;
    // Adjoining pieces of one source are gathered into a single copy. Pieces at 0 (100 bytes), 100
    // (50 bytes) and 400 (10 bytes) give a run of 150 bytes from 0, then a new run from 400.
    const bool continues = sameSource && entry.offset == runStart + runLength;
    if (!continues && runLength != 0) {
      // The finished run must be copied before the source is switched below, because current is
      // still the file it belongs to.
      AppendBinaryFile(current, static_cast<uint32_t>(runStart), runLength, data, buffer, token);
      runLength = 0;
    }
    if (!sameSource) {
      CloseQuietly(current);
      current = CRTThrows::fopen(entry.source.c_str(), "rb");
      currentSource = &entry.source;
    }
    uint64_t size = entry.size;
    if (entry.wholeSource) {
      CRTThrows::fseek(current, 0, SEEK_END);
      size = static_cast<uint64_t>(CRTThrows::ftell(current));
    }
    // The sum is made in 64 bits, so it cannot wrap before the test, and it guards the 32-bit
    // casts below: 4000000000 + 300000000 passes 4294967295 and stops the write.
    if (position + size > kMaxDataSize) {
      throw std::runtime_error("The data file would pass 4 GiB - 1 bytes.");
    }
    if (timer != nullptr) {
      // Progress counts the entry when it joins a run, which can be before its bytes are copied.
      timer->DeltaBytesCompleted(size);
      timer->Progress().SetCurrentFile(name.c_str()).Tick(0);
    }
    mTotal += static_cast<uint32_t>(size);
    if (continues) {
      runLength += size;
    } else {
      runStart = entry.offset;
      runLength = size;
    }
    // Names are unique ignoring case, so each one is a new string.
    records.push_back({HashElfNoCase(name.c_str()), static_cast<uint32_t>(position),
                       static_cast<uint32_t>(size), static_cast<uint32_t>(names.size()), &name});
    names.push_back(&name);
    position += size;
  }
  // A run is otherwise copied only when a later entry breaks it, so the last one has to be copied
  // here.
  if (runLength != 0) {
    AppendBinaryFile(current, static_cast<uint32_t>(runStart), runLength, data, buffer, token);
  }
  CloseQuietly(current);
  // With no entries this still yields a string table of 8 bytes: its size, 8, and a count of 0.
  std::vector<uint8_t> tables = BuildTables(records, names);
  if (cancelRequested()) return;
  const size_t entryBytes = size_t{count} * kArchiveEntrySize;
  CRTThrows::fwrite(tables.data(), 1, entryBytes, index);
  if (cancelRequested()) return;
  CRTThrows::fwrite(tables.data() + entryBytes, 1, tables.size() - entryBytes, index);
}

}  // namespace Kest::KUPS::FileSystem::Impl
