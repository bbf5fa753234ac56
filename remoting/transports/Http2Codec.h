// The codec of one HTTP/2 connection, over byte spans only (it never touches
// a socket). The HPACK half turns request header blocks into header lists with
// the decoder table and response header lists into blocks with the encoder
// table; the frame half parses one complete frame into a record and appends
// frames to a byte vector. A codec belongs to its connection and is used only
// on that connection's thread, so it has no lock; the frame operations are
// static and stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Failure.h"
#include "remoting/transports/HpackPrimitives.h"
#include "remoting/transports/HpackTable.h"
#include "remoting/transports/Http2CodecFrames.h"

namespace Kest {

class Http2Codec {
 public:
  // The server's encoder table holds at most this many octets; a peer that
  // advertises less gets its own size (RFC 7541 section 4.2).
  static constexpr uint32_t kEncoderTableSize = 4096;

  // Decodes one complete header block. The decoder table starts with
  // `advertisedTableSize` as its maximum (the size this side advertised),
  // whatever an earlier block's size update chose. Fails (code 0) with the
  // primitives' texts, "Invalid header index {index}", "Invalid dynamic table
  // size update position", "Can't grow dynamic header table over max of
  // {current} to {new}", and "Header list too large" once the decoded list
  // (name + value + 32 octets per field) exceeds `maxHeaderListSize`. Entries
  // added to the table before a failure stay there.
  MaybeType<Failure, HpackHeaderList> DecodeHeaderBlock(std::span<const uint8_t> block,
                                                        uint32_t advertisedTableSize,
                                                        uint32_t maxHeaderListSize);

  // Encodes a header list (names lower-cased). The encoder table's maximum is
  // the smaller of kEncoderTableSize and `peerTableSize` (the peer's
  // SETTINGS_HEADER_TABLE_SIZE); a block that follows a change starts with
  // the dynamic table size updates the peer needs, the smallest first.
  std::vector<uint8_t> EncodeHeaderBlock(const HpackHeaderList& headers, uint32_t peerTableSize);
  // The same, appended to `output`.
  void EncodeHeaderBlock(std::vector<uint8_t>& output, const HpackHeaderList& headers,
                         uint32_t peerTableSize);

  // Notes a SETTINGS_HEADER_TABLE_SIZE of the peer as it arrives, so that a
  // size that went down and up again before the next block is still
  // signalled at its smallest.
  void NotePeerTableSize(uint32_t peerTableSize);

  // Appends one field: an indexed field when an entry has the pair, a
  // literal without indexing for the never-indexed names (":path",
  // "content-length", "etag", "location", "set-cookie"), else a literal with
  // incremental indexing that adds the pair to the encoder table.
  void EncodeHeaderField(std::vector<uint8_t>& output, std::string_view name,
                         std::string_view value);

  const HpackTable& DecoderTable() const { return decoderTable_; }
  const HpackTable& EncoderTable() const { return encoderTable_; }

  // Frame parsing. Failures carry the HTTP/2 error code, plus
  // kHttp2ConnectionError for connection errors, and the text of the check.
  // Each parser takes the frame's header and its whole payload (exactly
  // header.length octets); spans in the records borrow the payload.
  static Http2FrameHeader ParseFrameHeader(const uint8_t* octets);
  static MaybeType<Failure, Http2DataFrame> ParseData(const Http2FrameHeader& header,
                                                      std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2HeadersFrame> ParseHeaders(const Http2FrameHeader& header,
                                                            std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2PriorityFrame> ParsePriority(const Http2FrameHeader& header,
                                                              std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2RstStreamFrame> ParseRstStream(const Http2FrameHeader& header,
                                                                std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2SettingsFrame> ParseSettings(const Http2FrameHeader& header,
                                                              std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2PingFrame> ParsePing(const Http2FrameHeader& header,
                                                      std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2GoAwayFrame> ParseGoAway(const Http2FrameHeader& header,
                                                          std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2WindowUpdateFrame> ParseWindowUpdate(
      const Http2FrameHeader& header, std::span<const uint8_t> payload);
  static MaybeType<Failure, Http2ContinuationFrame> ParseContinuation(
      const Http2FrameHeader& header, std::span<const uint8_t> payload);

  // Frame writers; each appends whole frames to `output` and cannot fail.
  static void WriteFrameHeader(std::vector<uint8_t>& output, uint32_t length, uint8_t type,
                               uint8_t flags, uint32_t streamId);
  static void WriteSettings(std::vector<uint8_t>& output,
                            std::span<const std::pair<uint16_t, uint32_t>> settings, bool ack);
  static void WriteWindowUpdate(std::vector<uint8_t>& output, uint32_t streamId,
                                uint32_t increment);
  static void WriteRstStream(std::vector<uint8_t>& output, uint32_t streamId, uint32_t errorCode);
  static void WriteGoAway(std::vector<uint8_t>& output, uint32_t lastStreamId, uint32_t errorCode,
                          std::string_view debugText);
  static void WritePingAck(std::vector<uint8_t>& output, const uint32_t opaque[2]);
  static void WriteAltSvc(std::vector<uint8_t>& output, uint32_t streamId, std::string_view origin,
                          std::string_view fieldValue);
  // DATA frames of at most spec.maxFrameSize octets; END_STREAM on the last
  // when asked (a length of 0 then gives one empty frame).
  static void WriteData(std::vector<uint8_t>& output, const Http2DataSpec& spec);
  // HEADERS with as much of the block as fits, then CONTINUATION frames;
  // END_HEADERS on the last frame of the block.
  static void WriteHeaders(std::vector<uint8_t>& output, const Http2HeadersSpec& spec);
  static void WriteContinuation(std::vector<uint8_t>& output, uint32_t streamId,
                                std::span<const uint8_t> fragment, bool endHeaders);

 private:
  HpackTable decoderTable_;  // client to server; maximum reset every block
  HpackTable encoderTable_;  // server to client
  // What the peer's decoder holds as our table maximum (octets), and the
  // smallest maximum noted since the last block.
  uint32_t signalledTableSize_ = kEncoderTableSize;
  uint32_t smallestNotedSize_ = kEncoderTableSize;
  // Drops hashes of entries the encoder table evicted.
  void TrimEncoderHashes();

  // Hashes of the encoder table's entries, one per entry, oldest first (the
  // newest is at the back, so evictions erase at the front).
  struct EntryHashes {
    uint32_t name;
    uint32_t value;
  };
  std::vector<EntryHashes> encoderHashes_;
  std::string lowerName_;  // scratch for EncodeHeaderField
};

}  // namespace Kest
