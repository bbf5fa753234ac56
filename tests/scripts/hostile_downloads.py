#!/usr/bin/python3
"""A server that answers downloads as a hostile or broken one would, for the
tests of what the host and the patchers keep of an answer.

  hostile_downloads.py [--root DIR] [--log FILE]

Listens on 127.0.0.1 (port chosen by the kernel, printed as the first line
of standard output). The first two parts of a request's path choose the
answer, whatever the method and whatever follows them:

  /gzip/N/...     N zero bytes, gzip-encoded (Content-Encoding: gzip)
  /deflate/N/...  N zero bytes, zlib-encoded (Content-Encoding: deflate)
  /zstd/N/...     N zero bytes, zstd-encoded (Content-Encoding: zstd)
  /endless/0/...  zero bytes without end, chunked, until the peer leaves
  /bytes/N/...    N bytes of "x", unencoded, with their Content-Length
  /release/0/P    the file P below --root; a Range request on it gets
                  206 and as many zero bytes as the range asks for
  /longranges/0/P the file P below --root; a Range request on it gets 206,
                  the range's own bytes, then zero bytes without end
                  (Content-Length: 1 TiB)
  /flipped/0/P    the file P below --root; a Range request on it gets 206
                  and the range's own bytes with the middle one flipped
  /trickle/N/...  N bytes of "x" with their Content-Length, 2 bytes a second

Every answer is 200 (or 206) with Content-Type application/json, and
Connection: close; HEAD gets an empty 200. Bombs are made once per size
and kept. With --log, each request appends a line to FILE: the monotonic
time in seconds, the path and the Range header ("-" without one).
"""
import argparse
import os
import re
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import zstandard

BLOCK = 1 << 20
ZEROS = bytes(BLOCK)
bombs = {}
bombs_lock = threading.Lock()
root = None
log_file = None
log_lock = threading.Lock()


def make_bomb(encoding, size):
    if encoding == "zstd":
        compressor = zstandard.ZstdCompressor(level=3).compressobj(size=size)
    else:
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31 if encoding == "gzip" else 15)
    parts = []
    left = size
    while left > 0:
        n = min(left, BLOCK)
        parts.append(compressor.compress(ZEROS[:n]))
        left -= n
    parts.append(compressor.flush())
    return b"".join(parts)


def bomb(encoding, size):
    with bombs_lock:
        key = (encoding, size)
        if key not in bombs:
            bombs[key] = make_bomb(encoding, size)
        return bombs[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        for name, value in extra:
            self.send_header(name, value)
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()

    def send_all(self, data):
        self.head(200, len(data), getattr(self, "encoding_header", ()))
        self.wfile.write(data)

    def endless(self):
        self.head(200)
        chunk = b"%x\r\n" % BLOCK + ZEROS + b"\r\n"
        while True:
            self.wfile.write(chunk)

    def release(self, path, mode):
        name = os.path.normpath(os.path.join(root, path))
        if root is None or not name.startswith(root + os.sep) or not os.path.isfile(name):
            self.head(404, 0)
            return
        with open(name, "rb") as f:
            data = f.read()
        ranges = self.headers.get("Range")
        if not ranges:
            self.head(200, len(data))
            self.wfile.write(data)
            return
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", ranges.strip())
        if not match:
            self.head(416, 0)
            return
        first, last = int(match.group(1)), int(match.group(2))
        length = last - first + 1
        content_range = [("Content-Range", "bytes %d-%d/*" % (first, last))]
        if mode == "release":
            self.head(206, length, content_range)
            while length > 0:
                n = min(length, BLOCK)
                self.wfile.write(ZEROS[:n])
                length -= n
            return
        part = bytearray(data[first:last + 1])
        if mode == "flipped":
            part[len(part) // 2] ^= 0x10
            self.head(206, len(part), content_range)
            self.wfile.write(bytes(part))
            return
        self.head(206, 1 << 40, content_range)
        self.wfile.write(bytes(part))
        while True:
            self.wfile.write(ZEROS)

    def trickle(self, size):
        self.head(200, size)
        self.wfile.flush()
        for _ in range(0, size, 2):
            time.sleep(1)
            self.wfile.write(b"xx")
            self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        parts = self.path.split("?")[0].lstrip("/").split("/", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            self.head(404, 0)
            return
        mode, size, rest = parts[0], int(parts[1]), parts[2] if len(parts) > 2 else ""
        if log_file:
            with log_lock, open(log_file, "a") as log:
                log.write("%.3f %s %s\n" % (time.monotonic(), self.path,
                                             self.headers.get("Range") or "-"))
        if self.command == "HEAD":
            self.head(200, 0)
            return
        try:
            if mode in ("gzip", "deflate", "zstd"):
                self.encoding_header = [("Content-Encoding", mode)]
                self.send_all(bomb(mode, size))
            elif mode == "endless":
                self.endless()
            elif mode == "bytes":
                self.send_all(b"x" * size)
            elif mode in ("release", "longranges", "flipped"):
                self.release(rest, mode)
            elif mode == "trickle":
                self.trickle(size)
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    global root, log_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--log")
    args = parser.parse_args()
    root = os.path.realpath(args.root) if args.root else None
    log_file = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
