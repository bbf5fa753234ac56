"""A recording HTTP/1.1 server for the HTTP client's tests.

Listens on 127.0.0.1 (port 0; "--bind ADDRESS" for another loopback address,
"--tls CERTIFICATE_CHAIN KEY" for HTTPS), prints "PORT <n>" and then one line
"REQ <json>" per request as it arrives (method, path, headers, body length
and the body's first bytes). Reads commands from standard input:
"release" lets one held request answer, "quit" ends the server.

Paths:
  /status/<code>[?body=<text>]  answers <code> with that body
  /redirect                     302 to /status/200
  /redirect-to?location=<url>   302 to that location
  /loop/<n>                     302 to /loop/<n+1>, up to /loop/50, which answers 200
  /hold/<n>                     waits for a "release" (at most 20 s), then 200 "<n>"
  /bytes/<n>                    n bytes of "x"
  /gzip/<n>                     n zero bytes, gzip-encoded (Content-Encoding: gzip)
  /drip/<n>                     n bytes of "y" in 4 pieces, 50 ms apart
  /huge-length                  announces 2^50 bytes, sends 16 and closes
  /short                        announces 100 bytes, sends 10 and closes
  /bad-headers                  a header line without a colon
  /long-header                  a header line of 100 KB
  /silent                       reads the request and never answers (20 s)
  /stall                        sends its headers (100 bytes announced), then nothing (20 s)
  anything else                 200 "ok"
"""

import json
import ssl
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

release = threading.Semaphore(0)
print_lock = threading.Lock()
gzip_lock = threading.Lock()
gzip_bodies = {}


def zeros_gzip(count):
    """count zero bytes as one gzip member, compressed a block at a time."""
    with gzip_lock:
        if count not in gzip_bodies:
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)
            block = bytes(1 << 20)
            parts = []
            left = count
            while left > 0:
                parts.append(packer.compress(block[:min(left, len(block))]))
                left -= min(left, len(block))
            parts.append(packer.flush())
            gzip_bodies[count] = b"".join(parts)
        return gzip_bodies[count]


def emit(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, Nagle and
    # delayed acknowledgement hold each keep-alive answer for 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        record = {
            "method": self.command,
            "path": url.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyLength": len(body),
            "body": body[:64].decode("latin-1"),
        }
        emit("REQ " + json.dumps(record))
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        kind = parts[0] if parts else ""
        if kind == "status":
            text = query.get("body", [""])[0].encode()
            self.answer(int(parts[1]), text)
        elif kind == "redirect":
            self.answer(302, b"moved", [("Location", "/status/200"), ("X-Hop", "first")])
        elif kind == "redirect-to":
            self.answer(302, b"moved", [("Location", query.get("location", [""])[0])])
        elif kind == "loop":
            hop = int(parts[1])
            if hop >= 50:
                self.answer(200, b"escaped")
            else:
                self.answer(302, b"again", [("Location", "/loop/%d" % (hop + 1))])
        elif kind == "hold":
            release.acquire(timeout=20)
            self.answer(200, parts[1].encode())
        elif kind == "bytes":
            self.answer(200, b"x" * int(parts[1]))
        elif kind == "gzip":
            self.answer(200, zeros_gzip(int(parts[1])), [("Content-Encoding", "gzip")])
        elif kind == "drip":
            count = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            piece = max(1, count // 4)
            sent = 0
            while sent < count:
                n = min(piece, count - sent)
                self.wfile.write(b"y" * n)
                self.wfile.flush()
                sent += n
                time.sleep(0.05)
        elif kind == "huge-length":
            self.send_response(200)
            self.send_header("Content-Length", str(2**50))
            self.end_headers()
            self.wfile.write(b"z" * 16)
            self.wfile.flush()
            self.close_connection = True
        elif kind == "short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"s" * 10)
            self.wfile.flush()
            self.close_connection = True
        elif kind == "bad-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n\r\nok")
        elif kind == "long-header":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Long: " + b"L" * 100000 +
                             b"\r\nX-Fine:  value \t\r\nContent-Length: 2\r\n\r\nok")
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(20)
            self.close_connection = True
        elif kind == "silent":
            time.sleep(20)
            self.close_connection = True
        else:
            self.answer(200, b"ok")

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # clients that hang up are part of the tests


def main():
    args = sys.argv[1:]
    address = "127.0.0.1"
    tls = None
    while args:
        if args[0] == "--bind":
            address, args = args[1], args[2:]
        elif args[0] == "--tls":
            tls, args = (args[1], args[2]), args[3:]
        else:
            sys.exit("unknown argument " + args[0])
    server = Server((address, 0), Handler)
    if tls is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    emit("PORT %d" % server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        if command == "release":
            release.release()
        elif command == "quit":
            break


if __name__ == "__main__":
    main()
