#!/usr/bin/python3
"""Remakes the seeds of the WebSocket targets that carry compressed messages
(permessage-deflate): calls compressed whole, in fragments and with the
window kept across messages, a stream that ends a final block and starts
another, and streams that do not inflate; after upgrades with and without
the host's password, plain and inside TLS. Also calls at the fuzz host's
message bound and one byte past it, in plain fragments and inflated.

  fuzz/make_deflate_seeds.py
"""
import base64
import os
import struct
import zlib

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(SOURCE, "fuzz", "corpus")
MASK = b"\x12\x34\x56\x78"
# The password the fuzz targets' asking host takes (kFuzzPassword).
PASSWORD = "fuzz"
TEXT, BINARY, CONTINUATION, PING = 1, 2, 0, 9
CALL_PING = b'[2,"#1","GET /f/ping"]'
CALL_FORMAT = b'[2,"#2","WebSocketFormat","JSON"]'
JSONRPC = b'{"jsonrpc":"2.0","method":"WebSocketFormat","id":1}'
# The fuzz host's message bound (kFuzzMaxMessage in WebSocketFuzzHost.h).
MAX_MESSAGE = 1024


def frame(opcode, payload, fin=True, rsv1=False):
    """A client's (masked) frame."""
    first = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    size = len(payload)
    if size < 126:
        head = bytes([first, 0x80 | size])
    elif size < 65536:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", size)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", size)
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


class Deflater:
    """The client's side of permessage-deflate: each message flushed and its
    0x00 0x00 0xff 0xff tail cut; the window goes on to the next message
    unless takeover is off."""

    def __init__(self, takeover=True, bits=15):
        self.takeover, self.bits = takeover, bits
        self.stream = self._new()

    def _new(self):
        return zlib.compressobj(9, zlib.DEFLATED, -self.bits)

    def message(self, text):
        if not self.takeover:
            self.stream = self._new()
        out = self.stream.compress(text) + self.stream.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4]


def compressed(text, opcode=TEXT, deflater=None):
    return frame(opcode, (deflater or Deflater()).message(text), rsv1=True)


def fragmented(payload, pieces, opcode=TEXT, between=b""):
    """A compressed message in pieces: RSV1 on the first frame only; between
    goes after the first fragment."""
    step = -(-len(payload) // pieces)
    parts = [payload[i:i + step] for i in range(0, len(payload), step)]
    out = b""
    for i, part in enumerate(parts):
        out += frame(opcode if i == 0 else CONTINUATION, part, fin=i == len(parts) - 1,
                     rsv1=i == 0)
        if i == 0:
            out += between
    return out


def plain_fragments(payload, pieces, opcode=TEXT):
    """An uncompressed message in pieces."""
    step = -(-len(payload) // pieces)
    parts = [payload[i:i + step] for i in range(0, len(payload), step)]
    return b"".join(frame(opcode if i == 0 else CONTINUATION, part, fin=i == len(parts) - 1)
                    for i, part in enumerate(parts))


def call_of(size):
    """A call padded with spaces to size bytes."""
    return CALL_PING + b" " * (size - len(CALL_PING))


def bound_seeds():
    """Calls of the bound's size, which go through, and one byte past it,
    which close the connection; in three plain fragments and inflated."""
    seeds = {}
    for name, size in (("at", MAX_MESSAGE), ("past", MAX_MESSAGE + 1)):
        seeds["bound_fragments_" + name] = plain_fragments(call_of(size), 3)
        seeds["bound_deflate_" + name] = compressed(call_of(size))
    return seeds


def final_then_more():
    """A final block (the stream ends), then a new stream in the same message."""
    first = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = first.compress(b'[2,"#1",') + first.flush(zlib.Z_FINISH)
    second = zlib.compressobj(9, zlib.DEFLATED, -15)
    tail = second.compress(b'"GET /f/ping"]') + second.flush(zlib.Z_SYNC_FLUSH)
    return frame(TEXT, head + tail[:-4], rsv1=True)


def basic(password):
    return "Basic " + base64.b64encode(("kest:" + password).encode()).decode()


def upgrade(extensions="permessage-deflate", password=None, wamp=True, host="127.0.0.1:1"):
    lines = ["GET / HTTP/1.1", "Host: " + host, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if password is not None:
        lines.append("Authorization: " + basic(password))
    if wamp:
        lines.append("Sec-WebSocket-Protocol: wamp")
    lines.append("Origin: https://127.0.0.1:1")
    if extensions:
        lines.append("Sec-WebSocket-Extensions: " + extensions)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame_seeds():
    """Frames only: the target puts an upgrade that negotiated
    permessage-deflate (window kept) in front."""
    shared = Deflater()
    two = compressed(CALL_PING, deflater=shared) + compressed(CALL_FORMAT, deflater=shared)
    # Invalid block type 3.
    corrupt = frame(TEXT, b"\xff\xff\xff\xff", rsv1=True)
    return {
        "deflate_call": compressed(CALL_PING),
        "deflate_takeover_two_calls": two,
        "deflate_fragmented_with_ping": fragmented(Deflater().message(CALL_FORMAT), 3,
                                                   between=frame(PING, b"p")),
        "deflate_final_block_then_more": final_then_more(),
        "deflate_jsonrpc_binary": compressed(JSONRPC, BINARY),
        "deflate_invalid_block": corrupt,
        "deflate_invalid_utf8": compressed(b'["\xc3("]'),
        "deflate_empty_then_call": frame(TEXT, b"\x00", rsv1=True) + compressed(CALL_PING),
        **bound_seeds(),
    }


def handshake_seeds():
    """Whole connections: the upgrade, then compressed messages."""
    narrow = Deflater(takeover=False, bits=9)
    no_takeover = (compressed(CALL_PING, deflater=narrow) +
                   compressed(CALL_FORMAT, deflater=narrow))
    shared = Deflater()
    return {
        "deflate_password_call": upgrade(password=PASSWORD) + compressed(CALL_PING),
        "deflate_password_no_takeover_window9":
            upgrade("permessage-deflate; c2s_no_context_takeover; c2s_max_window_bits=9",
                    password=PASSWORD) + no_takeover,
        "deflate_password_jsonrpc_fragmented":
            upgrade(password=PASSWORD, wamp=False) +
            fragmented(shared.message(JSONRPC), 2, BINARY) + compressed(JSONRPC, BINARY, shared),
        "deflate_wrong_password": upgrade(password="wrong") + compressed(CALL_PING),
        "deflate_no_password": upgrade() + compressed(CALL_PING),
        **{"password_" + name: upgrade(password=PASSWORD) + data
           for name, data in bound_seeds().items() if name.endswith("_past")},
    }


def secure_session_seeds():
    """Plaintext inside TLS: the first octet 0x02 offers "http/1.1" and reads
    as it goes; 0x02 | 4 << 3 writes records of 64 bytes."""
    shared = Deflater()
    calls = compressed(CALL_PING, deflater=shared) + compressed(CALL_FORMAT, deflater=shared)
    head = upgrade(password="p")
    return {
        "ws_deflate_calls": b"\x02" + head + calls,
        "ws_deflate_fragmented_small_records":
            bytes([0x02 | 4 << 3]) + head +
            fragmented(Deflater().message(CALL_FORMAT), 3, between=frame(PING, b"p")),
    }


def main():
    for target, seeds in (("websocket_frame", frame_seeds()),
                          ("websocket_handshake", handshake_seeds()),
                          ("secure_socket_session", secure_session_seeds())):
        for name, data in seeds.items():
            with open(os.path.join(CORPUS, target, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
