#!/usr/bin/python3
"""A server that answers downloads as a hostile or broken one would, for the
tests of what the host and the patchers keep of an answer.

  hostile_downloads.py [--root DIR]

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

Every answer is 200 (or 206) with Content-Type application/json, and
Connection: close; HEAD gets an empty 200. Bombs are made once per size
and kept.
"""
import argparse
import os
import re
import sys
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import zstandard

BLOCK = 1 << 20
ZEROS = bytes(BLOCK)
bombs = {}
bombs_lock = threading.Lock()
root = None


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

    def release(self, path):
        name = os.path.normpath(os.path.join(root, path))
        if root is None or not name.startswith(root + os.sep) or not os.path.isfile(name):
            self.head(404, 0)
            return
        ranges = self.headers.get("Range")
        if not ranges:
            with open(name, "rb") as f:
                data = f.read()
            self.head(200, len(data))
            self.wfile.write(data)
            return
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", ranges.strip())
        if not match:
            self.head(416, 0)
            return
        first, last = int(match.group(1)), int(match.group(2))
        length = last - first + 1
        self.head(206, length, [("Content-Range", "bytes %d-%d/*" % (first, last))])
        while length > 0:
            n = min(length, BLOCK)
            self.wfile.write(ZEROS[:n])
            length -= n

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        parts = self.path.split("?")[0].lstrip("/").split("/", 2)
        if len(parts) < 2 or not parts[1].isdigit():
            self.head(404, 0)
            return
        mode, size, rest = parts[0], int(parts[1]), parts[2] if len(parts) > 2 else ""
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
            elif mode == "release":
                self.release(rest)
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    global root
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    args = parser.parse_args()
    root = os.path.realpath(args.root) if args.root else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
