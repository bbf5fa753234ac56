"""Raw HTTP/2 frames (python3-hyperframe, python3-hpack) against a plain host
taking HTTP/2 by prior knowledge: the connection's answers to well-formed and
broken frames, streams, request assembly and flow control. A PING barrier,
never a sleep, shows that nothing else was sent.

Every socket and wait is bounded by a timeout."""

import json
import socket
import struct

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from http_peer import Cases, basic, expect, expect_eq, parse_args

TIMEOUT = 10.0
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR, REFUSED_STREAM = 1, 3, 5, 6, 7


def raw_frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class Connection:
    def __init__(self, host, settings=None):
        self.host = host
        self.sock = socket.create_connection(("127.0.0.1", host.port), timeout=TIMEOUT)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.greeting = []
        if settings is not None:
            self.send(PREFACE, SettingsFrame(0, settings=settings))
            while True:
                frame = self.read()
                expect(frame is not None, "closed during the greeting")
                self.greeting.append(frame)
                if isinstance(frame, SettingsFrame) and "ACK" in frame.flags:
                    break

    def close(self):
        self.sock.close()

    def send(self, *items):
        self.sock.sendall(b"".join(i if isinstance(i, bytes) else i.serialize() for i in items))

    def _fill(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def read(self):
        """The next frame, or None once the server closed."""
        if not self._fill(9):
            return None
        frame, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
        if not self._fill(9 + length):
            return None
        frame.parse_body(memoryview(self.buffer[9:9 + length]))
        self.buffer = self.buffer[9 + length:]
        return frame

    def barrier(self, data=b"barrier!"):
        """The frames the server sent before answering a PING."""
        self.send(PingFrame(0, opaque_data=data))
        frames = []
        while True:
            frame = self.read()
            expect(frame is not None, "closed before the PING answer; got %r" % frames)
            if isinstance(frame, PingFrame) and "ACK" in frame.flags and frame.opaque_data == data:
                return frames
            frames.append(frame)

    def until(self, done):
        """The frames read until done(frames) holds, then those the server
        sent before answering a PING. The answer comes from another thread
        than the PING's, so the PING follows what is awaited."""
        frames = []
        while not done(frames):
            frame = self.read()
            expect(frame is not None, "closed while waiting; got %r" % frames)
            frames.append(frame)
        return frames + self.barrier()

    def until_closed(self):
        frames = []
        while True:
            frame = self.read()
            if frame is None:
                return frames
            frames.append(frame)

    def headers(self, stream, fields, end_stream=True, end_headers=True):
        frame = HeadersFrame(stream, self.encoder.encode(fields))
        if end_headers:
            frame.flags.add("END_HEADERS")
        if end_stream:
            frame.flags.add("END_STREAM")
        return frame

    def request(self, stream, method, path, extra=(), auth=True, end_stream=True):
        fields = [(":method", method), (":scheme", "http"), (":path", path),
                  (":authority", "127.0.0.1")]
        if auth:
            fields.append(("authorization", self.host.auth))
        return self.headers(stream, fields + list(extra), end_stream)

    def response(self, stream):
        """(fields, body, frames) of a stream, up to END_STREAM or RST_STREAM."""
        fields, body, frames = {}, b"", []
        while True:
            frame = self.read()
            expect(frame is not None, "closed before stream %d ended: %r" % (stream, frames))
            frames.append(frame)
            if frame.stream_id != stream:
                continue
            if isinstance(frame, HeadersFrame):
                block = dict(self.decoder.decode(frame.data))
                if block.get(":status") == "100":
                    fields["interim"] = "100"
                    continue
                fields.update(block)
            elif isinstance(frame, DataFrame):
                body += frame.data
            if isinstance(frame, RstStreamFrame) or "END_STREAM" in frame.flags:
                return fields, body, frames


class Host:
    def __init__(self, port, token):
        self.port = port
        self.auth = basic("kest", token)


def expect_goaway(frames, code, text=None):
    expect(frames and isinstance(frames[-1], GoAwayFrame), "no GOAWAY last: %r" % frames)
    expect_eq(frames[-1].error_code, code, "GOAWAY code")
    if text is not None:
        expect_eq(frames[-1].additional_data, text.encode(), "GOAWAY text")


def expect_rst(frames, stream, code):
    resets = [f for f in frames if isinstance(f, RstStreamFrame) and f.stream_id == stream]
    expect(resets, "no RST_STREAM on %d: %r" % (stream, frames))
    expect_eq(resets[0].error_code, code, "RST_STREAM code")


def greeting(host):
    c = Connection(host, {})
    kinds = [type(f).__name__ for f in c.greeting]
    expect_eq(kinds, ["SettingsFrame", "WindowUpdateFrame", "SettingsFrame"], "greeting")
    expect_eq(c.greeting[0].settings, {4: 2147483647, 1: 4096, 5: 16384, 6: 65536, 3: 100},
              "server SETTINGS")
    expect_eq(c.greeting[1].window_increment, 2147418112, "connection window increment")
    c.close()


def credentials_per_stream(host):
    c = Connection(host, {})
    c.send(c.request(1, "GET", "/test/v1/ping"))
    fields, body, _ = c.response(1)
    expect_eq(fields[":status"], "200", "stream with credentials")
    expect_eq(json.loads(body), {"pong": True}, "body")
    c.send(c.request(3, "GET", "/test/v1/ping", auth=False))
    fields, body, _ = c.response(3)
    expect_eq(fields[":status"], "401", "stream without credentials")
    c.send(c.request(5, "POST", "/test/v1/headers", auth=False))
    expect_eq(c.response(5)[0][":status"], "401", "POST without credentials")
    c.close()


def ping_and_frame_too_large(host):
    c = Connection(host, {})
    expect_eq(c.barrier(b"12345678"), [], "frames before the PING answer")
    # Only the header of a frame too large: the answer comes before its payload.
    c.send(struct.pack(">I", 16385)[1:] + bytes([0, 0]) + struct.pack(">I", 1))
    expect_goaway(c.until_closed(), FRAME_SIZE_ERROR, "Frame too large")


def connection_errors(host):
    cases = [
        (lambda c: [SettingsFrame(0, settings={2: 2})], PROTOCOL_ERROR,
         "Invalid SETTINGS_ENABLE_PUSH value"),
        (lambda c: [raw_frame(5, 4, 1, b"\0\0\0\2")], PROTOCOL_ERROR,
         "Clients can't send PUSH_PROMISE"),
        (lambda c: [HeadersFrame(1, c.encoder.encode([(":method", "GET")])),
                    PingFrame(0, opaque_data=b"inblock!")],
         PROTOCOL_ERROR, "Invalid frame interleaving"),
        (lambda c: [SettingsFrame(0, settings={4: 2147483648})], FLOW_CONTROL_ERROR,
         "Invalid SETTINGS_INITIAL_WINDOW_SIZE value"),
        (lambda c: [WindowUpdateFrame(0, window_increment=2147483647 - 65535 + 1)],
         FLOW_CONTROL_ERROR, "Invalid flow control window"),
    ]
    for make, code, text in cases:
        c = Connection(host, {})
        c.send(*make(c))
        frames = c.until_closed()
        expect(not any(isinstance(f, SettingsFrame) for f in frames), "acknowledged: %r" % frames)
        expect_goaway(frames, code, text)
        c.close()


def preface_failures(host):
    # A first frame that is not SETTINGS: the connection closes, nothing sent.
    c = Connection(host)
    c.send(PREFACE, PingFrame(0, opaque_data=b"12345678"))
    expect_eq(c.until_closed(), [], "answer to a PING first")
    c.close()
    c = Connection(host)
    c.send(PREFACE, raw_frame(4, 0, 0, b"12345"))
    expect_eq(c.until_closed(), [], "answer to a malformed SETTINGS first")
    c.close()


def heads_and_expectations(host):
    c = Connection(host, {})
    c.send(c.request(1, "HEAD", "/test/v1/ping"))
    fields, body, frames = c.response(1)
    expect_eq([type(f).__name__ for f in frames], ["HeadersFrame"], "HEAD frames")
    expect("END_STREAM" in frames[0].flags, "HEAD ends with its HEADERS")
    c.send(c.request(3, "POST", "/test/v1/echo",
                     [("expect", "100-continue"), ("content-type", "application/json")],
                     end_stream=False), DataFrame(3, b'"x"', flags=["END_STREAM"]))
    fields, body, _ = c.response(3)
    expect_eq(fields.get("interim"), "100", "interim answer")
    expect_eq(fields[":status"], "200", "final answer")
    c.send(c.request(5, "GET", "/test/v1/ping", [("expect", "later")]))
    fields, body, _ = c.response(5)
    expect_eq(fields[":status"], "417", "other expectation")
    expect_eq(json.loads(body)["errorCode"], "BAD_REQUEST_HEADERS", "errorCode")
    c.close()


def stream_errors(host):
    c = Connection(host, {})
    c.send(c.request(1, "GET", "/test/v1/ping", [("Accept", "*/*")]))
    expect_rst(c.barrier(), 1, PROTOCOL_ERROR)
    c.send(c.request(3, "POST", "/test/v1/headers", [("content-length", "5")], end_stream=False),
           DataFrame(3, b"abcd", flags=["END_STREAM"]))
    expect_rst(c.barrier(), 3, PROTOCOL_ERROR)
    c.send(c.request(7, "GET", "/test/v1/ping"))
    c.response(7)
    c.send(c.request(5, "GET", "/test/v1/ping"))
    expect_goaway(c.until_closed(), PROTOCOL_ERROR, "Closed stream")
    c.close()


def field_characters(host):
    # Control characters in :method or :path make the request malformed; a
    # method that is no token too. The connection goes on.
    c = Connection(host, {})
    stream = 1
    for method, path in [("GET", "/test/v1/ping\r\nx: y"), ("GET", "/test/v1/ping\n"),
                         ("GET", "/test/v1/\x00ping"), ("GET", "/test/v1/ping\x7f"),
                         ("GET", "/test/v1/ping\t"), ("GE\rT", "/test/v1/ping"),
                         ("GET\x00", "/test/v1/ping"), ("G T", "/test/v1/ping"),
                         ("\x01", "/test/v1/ping")]:
        c.send(c.request(stream, method, path))
        frames = c.barrier()
        expect_rst(frames, stream, PROTOCOL_ERROR)
        expect_eq([f for f in frames if f.stream_id == stream and
                   not isinstance(f, RstStreamFrame)], [], "answer to %r %r" % (method, path))
        stream += 2
    c.send(c.request(stream, "GET", "/test/v1/ping"))
    expect_eq(c.response(stream)[0][":status"], "200", "a request after the refusals")
    c.close()


def stream_limit(host):
    c = Connection(host, {})
    # 100 streams kept open by HEADERS without END_STREAM, then one more.
    c.send(*[c.request(1 + 2 * i, "POST", "/test/v1/headers", end_stream=False)
             for i in range(101)])
    frames = c.barrier()
    expect_rst(frames, 201, REFUSED_STREAM)
    expect_eq(len(frames), 1, "frames besides the refusal")
    # The others go on.
    c.send(DataFrame(1, b"", flags=["END_STREAM"]))
    expect_eq(c.response(1)[0][":status"], "200", "stream 1 after the refusal")
    c.close()


def cookies_and_trailers(host):
    c = Connection(host, {})
    c.send(c.request(1, "POST", "/test/v1/headers",
                     [("cookie", "a=1"), ("cookie", "b=2"), ("x-same", "1"), ("x-same", "2")],
                     end_stream=False),
           DataFrame(1, b"ignored"),
           c.headers(1, [("x-trailer", "late")]))
    fields, body, frames = c.response(1)
    expect_eq(fields[":status"], "200", "status")
    headers = json.loads(body)["headers"]
    expect_eq(headers.get("cookie"), "a=1; b=2", "joined cookies")
    expect_eq(headers.get("x-same"), "2", "repeated field")
    expect_eq(headers.get("x-trailer"), "late", "trailer")
    expect_eq(headers.get("authorization"), "<redacted>", "credentials echoed")
    updates = [(f.stream_id, f.window_increment) for f in frames
               if isinstance(f, WindowUpdateFrame)]
    expect_eq(updates, [(0, 7), (1, 7)], "window updates of the DATA frame")
    c.close()


def padded_data_updates(host):
    c = Connection(host, {})
    c.send(c.request(1, "POST", "/test/v1/headers", end_stream=False))
    data = DataFrame(1, b"x" * 89, flags=["END_STREAM", "PADDED"])
    data.pad_length = 10
    c.send(data)
    fields, body, frames = c.response(1)
    updates = [(f.stream_id, f.window_increment) for f in frames
               if isinstance(f, WindowUpdateFrame)]
    expect_eq(updates, [(0, 100), (1, 100)], "updates counting the padding")
    c.close()


def streamed_upload(host):
    c = Connection(host, {})
    size = 300000
    c.send(c.request(1, "POST", "/test/v1/upload", [("content-length", str(size))],
                     end_stream=False))
    sent = 0
    while sent < size:
        piece = min(16384, size - sent)
        sent += piece
        c.send(DataFrame(1, b"u" * piece, flags=["END_STREAM"] if sent == size else []))
    fields, body, _ = c.response(1)
    expect_eq(fields[":status"], "200", "upload status (%r)" % body)
    expect_eq(json.loads(body)["bytes"], size, "bytes counted")
    c.close()


def flow_control(host):
    c = Connection(host, {})
    c.send(c.request(1, "GET", "/test/v1/stream?size=100000"))
    frames = c.until(lambda fs: sum(len(f.data) for f in fs if isinstance(f, DataFrame)) >= 65535)
    lengths = [len(f.data) for f in frames if isinstance(f, DataFrame)]
    expect_eq(lengths, [16384, 16384, 16384, 16383], "DATA within the first windows")
    c.send(WindowUpdateFrame(1, window_increment=34465),
           WindowUpdateFrame(0, window_increment=34465))
    fields, body, frames = c.response(1)
    expect_eq(sum(len(f.data) for f in frames if isinstance(f, DataFrame)), 34465, "the rest")
    c.close()

    # INITIAL_WINDOW_SIZE 0: the HEADERS alone until the stream's window opens.
    c = Connection(host, {4: 0})
    c.send(c.request(1, "GET", "/test/v1/ping"))
    frames = c.until(lambda fs: any(isinstance(f, HeadersFrame) for f in fs))
    expect_eq([type(f).__name__ for f in frames], ["HeadersFrame"], "frames with window 0")
    c.send(WindowUpdateFrame(1, window_increment=1000))
    fields, body, _ = c.response(1)
    expect_eq(json.loads(body), {"pong": True}, "body after the update")
    c.close()


def reset_storm(host):
    # Streams opened and reset before any answer: 1,000 resets beyond the
    # completed requests are borne, the next ends the connection with
    # ENHANCE_YOUR_CALM. Other connections are answered.
    c = Connection(host, {})
    frames = []
    for i in range(1001):
        stream = 1 + 2 * i
        frames.append(c.request(stream, "POST", "/test/v1/headers", end_stream=False))
        frames.append(RstStreamFrame(stream, error_code=8))
        if len(frames) >= 400:
            c.send(*frames)
            frames = []
    c.send(*frames)
    closing = [f for f in c.until_closed() if not isinstance(f, WindowUpdateFrame)]
    expect_goaway(closing, 11, "Too many streams reset or refused")
    expect_eq(closing[-1].last_stream_id, 2001, "last stream taken")
    c.close()
    c = Connection(host, {})
    c.send(c.request(1, "GET", "/test/v1/ping"))
    expect_eq(c.response(1)[0][":status"], "200", "a request on another connection")
    c.close()


def buffered_body_bound(host):
    # A body buffered whole is held to the receive buffer (65536), as over
    # HTTP/1.1: declared or sent past it, 413; under it, echoed.
    c = Connection(host, {})
    json_type = ("content-type", "application/json")
    large = json.dumps("x" * 70000).encode()
    c.send(c.request(1, "POST", "/test/v1/echo",
                     [json_type, ("content-length", str(len(large)))], end_stream=False))
    fields, body, _ = c.response(1)
    expect_eq(fields[":status"], "413", "declared past the bound")
    expect_eq(json.loads(body)["errorCode"], "BAD_REQUEST_HEADERS", "errorCode")
    for stream, text in [(3, large), (5, json.dumps("y" * 60000).encode())]:
        frames = [c.request(stream, "POST", "/test/v1/echo", [json_type], end_stream=False)]
        for at in range(0, len(text), 16384):
            piece = text[at:at + 16384]
            end = at + len(piece) == len(text)
            frames.append(DataFrame(stream, piece, flags=["END_STREAM"] if end else []))
        c.send(*frames)
        fields, body, _ = c.response(stream)
        if stream == 3:
            expect_eq(fields[":status"], "413", "sent past the bound")
        else:
            expect_eq(fields[":status"], "200", "under the bound")
            expect_eq(json.loads(body), json.loads(text), "echoed body")
    c.close()


def unread_answers(host):
    # INITIAL_WINDOW_SIZE 0 and 100 requests for a 128 KiB answer, 12.5 MiB
    # in all: the answers wait for the windows and later requests for those
    # answers; once the windows open, every answer arrives whole.
    size = 128 << 10
    c = Connection(host, {4: 0})
    c.send(*[c.request(1 + 2 * i, "GET", "/test/v1/bytes?size=%d" % size) for i in range(100)])
    c.barrier()
    c.send(SettingsFrame(0, settings={4: 2147483647}),
           WindowUpdateFrame(0, window_increment=2147483647 - 65535))
    received, ended = {}, set()
    while len(ended) < 100:
        frame = c.read()
        expect(frame is not None, "closed after %d answers" % len(ended))
        expect(not isinstance(frame, (RstStreamFrame, GoAwayFrame)), "got %r" % frame)
        if isinstance(frame, DataFrame):
            received[frame.stream_id] = received.get(frame.stream_id, 0) + len(frame.data)
            if "END_STREAM" in frame.flags:
                ended.add(frame.stream_id)
    expect_eq(sorted(set(received.values())), [size], "answer lengths")
    c.close()


def continuation_flood(host):
    c = Connection(host, {})
    c.send(HeadersFrame(1, b""))
    for _ in range(8):
        c.send(ContinuationFrame(1, b"\x40" * 16384))
    expect_goaway(c.until_closed(), 11, "Header list too large")
    c.close()


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    for name, check in [
        ("greeting", greeting),
        ("credentials per stream", credentials_per_stream),
        ("ping and frame too large", ping_and_frame_too_large),
        ("connection errors", connection_errors),
        ("preface failures", preface_failures),
        ("heads and expectations", heads_and_expectations),
        ("stream errors", stream_errors),
        ("field characters", field_characters),
        ("stream limit", stream_limit),
        ("cookies and trailers", cookies_and_trailers),
        ("padded data updates", padded_data_updates),
        ("streamed upload", streamed_upload),
        ("flow control", flow_control),
        ("reset storm", reset_storm),
        ("continuation flood", continuation_flood),
        ("buffered body bound", buffered_body_bound),
        ("unread answers", unread_answers),
    ]:
        cases.run(name, check, host)
    cases.finish()


if __name__ == "__main__":
    main()
