"""An external plugin host that answers the host's start-up fetches, takes
its WebSocket upgrade, then sends one event message that never ends: a text
frame without FIN ('[8,"OnJsonApiEvent",' and 65,000 bytes) and 65,000-byte
continuation frames without FIN, until TOTAL bytes are sent (0: without
end), then stays quiet. With --honest it sends one small event instead.
With --event=objects (or zeros) it sends one whole event of exactly TOTAL
bytes, '[8,"OnJsonApiEvent",[{},{},...]]' (or '[0,0,...]'), in 65,000-byte
frames; with --repeat such events one after another until the host closes.
Its API document names GET /ext/v1/thing; with --answer=MIB that call is
answered 200, application/x-msgpack, gzip: an array of MIB MiB of empty
maps (honest: a small map).

usage: plugin_host_flood.py CERT KEY PORTFILE TOTAL [--honest]
                            [--event=objects|zeros [--repeat]] [--answer=MIB]
Prints "sent N" and "closed CODE" (the code of the host's close frame, or
"none") when the host closes the connection, and "answered N" for each
forwarded call.
"""
import base64
import hashlib
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PIECE = 65000


def frame(opcode, payload, fin):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def answer(conn, body, kind="application/json", extra=""):
    conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: %s\r\n%s"
                  "Content-Length: %d\r\n\r\n" % (kind, extra, len(body))).encode() + body)


def whole_event(total, item):
    """'[8,"OnJsonApiEvent",[item,item,...]]' of exactly total bytes."""
    head, tail = b'[8,"OnJsonApiEvent",[', b"]]"
    count = (total - len(head) - len(tail) + 1) // (len(item) + 1)
    body = (item + b",") * (count - 1) + item
    return head + body + b" " * (total - len(head) - len(body) - len(tail)) + tail


def framed(message):
    pieces = [message[at:at + PIECE] for at in range(0, len(message), PIECE)]
    return b"".join(frame(1 if i == 0 else 0, p, i == len(pieces) - 1)
                    for i, p in enumerate(pieces))


def packed_maps(mib):
    """gzip of a MessagePack array 32 of mib MiB of empty maps (0x80)."""
    count = mib * 1024 * 1024 - 5
    raw = b"\xdd" + struct.pack(">I", count) + b"\x80" * count
    return zlib.compress(raw, 9, 31)


def close_code(conn):
    """The code of the first close frame the host sends, or None."""
    data = b""
    conn.settimeout(5)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except (OSError, ssl.SSLError):
        pass
    at = 0
    while len(data) - at >= 2:
        opcode = data[at] & 0x0F
        n = data[at + 1] & 0x7F
        pos = at + 2
        if n == 126:
            n = struct.unpack(">H", data[pos:pos + 2])[0]
            pos += 2
        elif n == 127:
            n = struct.unpack(">Q", data[pos:pos + 8])[0]
            pos += 8
        key = data[pos:pos + 4] if data[at + 1] & 0x80 else b"\0\0\0\0"
        pos += 4 if data[at + 1] & 0x80 else 0
        body = bytes(b ^ key[i % 4] for i, b in enumerate(data[pos:pos + n]))
        if opcode == 8 and len(body) >= 2:
            return struct.unpack(">H", body[:2])[0]
        at = pos + n
    return None


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.server.context.wrap_socket(self.request, server_side=True)
        while True:
            head = read_head(conn)
            if head is None:
                return
            path = head.split(" ")[1] if " " in head else ""
            if path == "/plugin-manager/v2/descriptions":
                answer(conn, json.dumps([{"name": "kpf-be-ext", "version": "1.0.0",
                                          "kestMeta": {"type": "backend"}}]).encode())
            elif path == "/swagger/v3/openapi.json":
                answer(conn, b'{"openapi":"3.0.0","info":{"title":"x","version":"1"},'
                             b'"paths":{"/ext/v1/thing":{"get":{"operationId":"GetThing",'
                             b'"responses":{"200":{}}}}}}')
            elif path.startswith("/ext/v1/thing"):
                if self.server.answer:
                    answer(conn, self.server.answer, "application/x-msgpack",
                           "Content-Encoding: gzip\r\n")
                else:
                    answer(conn, b"\x81\xa1a\x01", "application/x-msgpack")
                print("answered %d" % len(self.server.answer), flush=True)
            elif "upgrade: websocket" in head.lower():
                self.flood(conn, head)
                return
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def flood(self, conn, head):
        key = b""
        for line in head.split("\r\n"):
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip().encode()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        sent = 0
        if self.server.event:
            try:
                while True:
                    conn.sendall(self.server.event)
                    sent += len(self.server.event)
                    if not self.server.repeat:
                        break
            except (OSError, ssl.SSLError):
                pass
        elif self.server.honest:
            conn.sendall(frame(1, b'[8,"OnJsonApiEvent",{"uri":"/x","eventType":"Update",'
                                  b'"data":1}]', True))
        else:
            first = b'[8,"OnJsonApiEvent",' + b"a" * PIECE
            piece = frame(0, b"a" * PIECE, False)
            try:
                conn.sendall(frame(1, first, False))
                sent = len(first)
                while self.server.total == 0 or sent < self.server.total:
                    conn.sendall(piece)
                    sent += PIECE
            except (OSError, ssl.SSLError):
                pass
        print("sent %d" % sent, flush=True)
        code = close_code(conn)
        print("closed %s" % ("none" if code is None else code), flush=True)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key, portfile, total = sys.argv[1:5]
    server = Server(("127.0.0.1", 0), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(cert, key)
    server.total = int(total)
    server.honest = "--honest" in sys.argv[5:]
    server.repeat = "--repeat" in sys.argv[5:]
    server.event = b""
    server.answer = b""
    for option in sys.argv[5:]:
        if option.startswith("--event="):
            item = b"{}" if option == "--event=objects" else b"0"
            server.event = framed(whole_event(int(total), item))
        elif option.startswith("--answer="):
            server.answer = packed_maps(int(option.split("=", 1)[1]))
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(portfile + ".tmp", portfile)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


main()
