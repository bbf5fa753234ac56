// The catalogue of the chunk patcher's structured events: for each, the
// name it carries in "event_str", its level and verbosity, its message
// template and the types of the template's arguments in field order. The
// names, field names and field kinds are an interface: the event router
// dispatches on the name and the progress aggregation binds "id", "size",
// "writtenBytes" and "stage" as unsigned 64-bit fields. Emit an event with
// `PatchLogger::LogEvent(PatchEvents::kSomething, args...)`.
#pragma once

#include <cstdint>
#include <string_view>

namespace Kest {

// One event. `Fields` are the argument types in the template's field order:
// uint64_t (kind 3, or a 16-digit text where the field says "@hex"),
// double (kind 4), std::string_view (kind 5).
template <class... Fields>
struct PatchEvent {
  const char* name;
  int32_t level;      // 0 information, 1 warning
  int32_t verbosity;  // 0 always; 1 detailed; 2 very detailed
  const char* messageTemplate;
};

namespace PatchEvents {

using u64 = uint64_t;
using Text = std::string_view;

// Downloads (range requests and whole files).
inline constexpr PatchEvent<u64, u64, Text, u64, u64, Text> kRangeRequestStarted{
    "downloader.range_request_started", 0, 1,
    "Started {size}-byte {ranges}-range request for URL {url} with ID {id} over connection "
    "{connection} to server {server}"};
inline constexpr PatchEvent<u64, u64, u64, u64, Text, u64> kRangeRequestDataReceived{
    "downloader.range_request_data_received", 0, 2,
    "Downloaded {writtenBytes} of the requested {size} bytes for request with ID {id} over "
    "connection {connection} for URL {url} {receivedBytes!}"};
inline constexpr PatchEvent<u64, u64, u64, Text, Text, Text, u64, Text, double, u64>
    kRangeRequestCancelled{
        "downloader.range_request_cancelled", 0, 1,
        "Cancelled {size}-byte {ranges}-range request with ID {id}/{remoteId} to server {server} "
        "from CDN {cdn} over connection {connection} for URL {url} after {duration:.3f} secs and "
        "{downloadedBytes} downloaded bytes"};
inline constexpr PatchEvent<u64, u64, u64, Text, Text, Text, u64, Text, double, double>
    kRangeRequestCompleted{
        "downloader.range_request_completed", 0, 1,
        "Completed {size}-byte {ranges}-range request with ID {id}/{remoteId} to server {server} "
        "from CDN {cdn} over connection {connection} for URL {url} after {duration:.3f} secs "
        "{connectDuration!}"};
inline constexpr PatchEvent<Text, Text, u64, u64, u64, Text, u64, Text, u64, u64>
    kRangeRequestIgnored{
        "downloader.range_request_ignored", 1, 0,
        "Server {server} from CDN {cdn} didn't honor {bytes}-byte {ranges}-range request with ID "
        "{id}/{remoteId} over connection {connection} for URL {url} and sent {receivedBytes} of "
        "{totalBytes} bytes instead"};
// A whole-file request has size and ranges 0.
inline constexpr PatchEvent<u64, u64, u64, Text, Text, Text, u64, Text, double, u64>
    kFileDownloadCancelled{"downloader.file_download_cancelled", 0, 1,
                           kRangeRequestCancelled.messageTemplate};
inline constexpr PatchEvent<u64, Text, Text, Text, u64, Text, double, double>
    kFileDownloadCompleted{
        "downloader.file_download_completed", 0, 1,
        "Completed file download request with ID {id}/{remoteId} to server {server} from CDN "
        "{cdn} over connection {connection} for URL {url} after {duration:.3f} secs "
        "{connectDuration!}"};
inline constexpr PatchEvent<Text, u64, u64, Text> kFileDownloadStarted{
    "downloader.file_download_started", 0, 1,
    "Started file download for URL {url} with ID {id} over connection {connection} to server "
    "{server}"};
inline constexpr PatchEvent<u64, Text, u64, u64> kFileDownloadLengthReceived{
    "downloader.file_download_length_received", 0, 2,
    "Received file download length of {size} bytes for URL {url} with ID {id} over connection "
    "{connection}"};
inline constexpr PatchEvent<u64, u64, u64, u64, Text> kFileDownloadDataReceived{
    "downloader.file_download_data_received", 0, 2,
    "Downloaded {writtenBytes} of the requested {size} bytes for request with ID {id} over "
    "connection {connection} for URL {url}"};

// Chunks: the chunk downloader and the chunk sources.
inline constexpr PatchEvent<u64, u64> kChunkDownloadRetried{
    "chunk_downloader.chunk_download_retried", 0, 2,
    "Retrying failed download for {size}-byte chunk {chunkId@hex}"};
inline constexpr PatchEvent<u64, u64> kCachedChunkRead{
    "cached_chunk_read", 0, 2, "Read {size}-byte cached chunk {chunkId@hex}"};
inline constexpr PatchEvent<u64, u64> kChunkDownloadRead{
    "chunk_download_read", 0, 2, "Read {size}-byte downloaded chunk {chunkId@hex}"};
inline constexpr PatchEvent<u64, u64> kChunkDownloadWait{
    "chunk_download_wait", 0, 2,
    "Waiting for {size}-byte download for chunk {chunkId@hex} to complete"};

// The plan executor.
inline constexpr PatchEvent<u64, u64, Text, u64> kExistingChunkCached{
    "executor.existing_chunk_cached", 0, 2,
    "Read existing {size}-byte chunk {chunkId@hex} from file {path} at offset {offset} for "
    "caching"};
// A regular file's plan; a symbolic link's is kExecuteSymlinkPlan (same name).
inline constexpr PatchEvent<u64, Text, u64> kExecuteFilePlan{
    "executor.execute_file_plan", 0, 2, "Processing {size}-byte file {path} {stage!}"};
inline constexpr PatchEvent<Text, Text, u64> kExecuteSymlinkPlan{
    "executor.execute_file_plan", 0, 1, "Creating symlink {from} -> {to} {stage!}"};
inline constexpr PatchEvent<u64, Text, u64, u64> kSliceWritten{
    "executor.slice_written", 0, 2,
    "Wrote {size}-byte slice of file {path} at offset {startOffset}-{endOffset}"};
inline constexpr PatchEvent<u64, u64, Text, u64> kExistingExternalChunks{
    "executor.existing_external_chunks", 0, 2,
    "Read {chunks} existing external chunks ({size} bytes) from file {path} at offset {offset}"};
inline constexpr PatchEvent<u64, u64, Text, u64> kExistingInternalChunks{
    "executor.existing_internal_chunks", 0, 2,
    "Read {chunks} existing internal chunks ({size} bytes) from file {path} at offset {offset}"};

// Seeding.
inline constexpr PatchEvent<u64, u64, u64> kBundleWritten{
    "seeder.bundle_written", 0, 2,
    "Wrote {chunks} chunks totalling {size} bytes to seeded bundle {bundleId@hex}"};
inline constexpr PatchEvent<u64, u64> kSeedChunkDownloadRetried{
    "seed_downloader.chunk_download_retried", 0, 2, "Downloading {size}-byte chunk {chunkId@hex}"};
inline constexpr PatchEvent<u64, u64, Text, double> kSeededReadCompleted{
    "seed_downloader.seeded_read_completed", 0, 1,
    "Read {chunks} chunks totalling {size} bytes from file {filename} after {duration:.3f} secs"};

// The rechunker (emitted through its "Rechunk: " prefixed logger).
inline constexpr PatchEvent<u64, u64, u64, u64> kChunkFound{
    "rechunker.chunk_found", 0, 2,
    "Found {size}-byte chunk {chunkId@hex} at offset {offset} of file {pathId@hex}"};
inline constexpr PatchEvent<u64, Text, u64> kFileChunkingCompleted{
    "rechunker.file_chunking_completed", 0, 1,
    "Found {chunks} chunks in file {path} with id {pathId@hex}"};

// Failure events (PatchLogger::LogFailureEvent): level 1, verbosity 0, the
// failure's properties and message.
inline constexpr char kFileDownloadFailed[] = "downloader.file_download_failed";
inline constexpr char kRangeRequestFailed[] = "downloader.range_request_failed";
inline constexpr char kNameResolutionFailed[] = "downloader.name_resolution_failed";

}  // namespace PatchEvents
}  // namespace Kest
