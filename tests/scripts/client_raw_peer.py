"""A raw socket server for one client connection: answers the upgrade
request as the case says (wrongly on purpose for most cases), then sends
frames and prints what the client sends back.

usage: client_raw_peer.py PORTFILE CASE
(CASE "fragmented-N": a text message of N bytes in frames of 65,000 bytes.)
Prints "request: <head>" and one "frame: <opcode> <hex payload>" line per
frame the client sent after the handshake, then "end".
"""
import base64
import hashlib
import os
import socket
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def frame(opcode, payload, fin=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def fragmented(size, piece=65000):
    """A text message of exactly size bytes, in frames of at most piece."""
    text = b'[8,"t","' + b"a" * (size - 10) + b'"]'
    pieces = [text[at:at + piece] for at in range(0, len(text), piece)]
    return b"".join(frame(1 if i == 0 else 0, p, fin=i == len(pieces) - 1)
                    for i, p in enumerate(pieces))


def read_frames(conn, out):
    data = bytearray()
    conn.settimeout(5)
    while True:
        try:
            chunk = conn.recv(65536)
        except (socket.timeout, ConnectionError):
            break
        if not chunk:
            break
        data += chunk
    # One pass with an offset: a flood of pongs is megabytes of small frames.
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
        masked = data[at + 1] & 0x80
        key = bytes(data[pos:pos + 4]) if masked else b"\0\0\0\0"
        pos += 4 if masked else 0
        body = bytes(data[pos:pos + n])
        mask = (key * (len(body) // 4 + 1))[:len(body)]
        payload = (int.from_bytes(body, "big") ^ int.from_bytes(mask, "big")).to_bytes(len(body), "big")
        out.append("frame: %d %s" % (opcode, payload.hex()))
        at = pos + n


def main():
    portfile, case = sys.argv[1], sys.argv[2]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    server.settimeout(20)
    conn, _ = server.accept()
    conn.settimeout(5)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    out = ["request: " + head.decode("latin-1").replace("\r\n", "|")]
    key = b""
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = accept_value(key)
    good = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    answers = {
        "status-case": good.replace(b"Switching", b"switching"),
        "three-lines": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n",
        "bad-accept": good.replace(accept, base64.b64encode(b"x" * 20)),
        "no-upgrade": good.replace(b"Upgrade: websocket", b"Upgrade: h2c"),
        "no-connection": good.replace(b"Connection: Upgrade", b"Connection: keep-alive"),
        "mixed-case": good.replace(b"Upgrade: websocket", b"Upgrade: WebSocket")
                      .replace(b"Connection: Upgrade", b"connection: upgrade"),
        "subprotocol": good.replace(b"\r\n\r\n", b"\r\nSec-WebSocket-Protocol: WAMP\r\n\r\n"),
        "wrong-subprotocol": good.replace(b"\r\n\r\n", b"\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"),
        "no-end": good[:-4] + b"\r\nX-Pad: " + b"a" * 4100,
        "cut": good[:40],
    }
    frames = {
        "frame-after": frame(1, b"[8,\"t\",1]"),
        "close-999": frame(8, struct.pack(">H", 999)),
        "close-1004": frame(8, struct.pack(">H", 1004)),
        "close-1005": frame(8, struct.pack(">H", 1005)),
        "close-1006": frame(8, struct.pack(">H", 1006)),
        "close-4000": frame(8, struct.pack(">H", 4000) + b"bye"),
        "close-1000-bad-utf8": frame(8, struct.pack(">H", 1000) + b"\xc3\x28"),
        "close-empty": frame(8, b""),
        "close-one-byte": frame(8, b"\x03"),
        "ping-126": frame(9, b"p" * 126),
        "ping-5": frame(9, b"hello") + frame(1, b"[8,\"t\",2]"),
        "fragments": frame(1, b"[8,\"t\",", fin=False) + frame(0, b"\"ab", fin=False)
                     + frame(0, b"c\"]"),
        "huge": frame(2, b"", length=1 << 63),
        "bad-json": frame(1, b"[8,\"t\""),
        "masked": bytes([0x81, 0x82, 1, 2, 3, 4, 0x5a ^ 1, 0x5b ^ 2]),
        # 10 MB of pings, read back only after all are sent.
        "ping-flood": frame(9, b"f" * 125) * 80000 + frame(1, b"[8,\"t\",3]"),
    }
    if case.startswith("fragmented-"):
        conn.sendall(good + fragmented(int(case[len("fragmented-"):])))
    elif case in answers:
        conn.sendall(answers[case])
    else:
        conn.sendall(good + frames.get(case, b""))
    read_frames(conn, out)
    conn.close()
    if case == "ping-flood":
        pongs = sum(1 for line in out if line.startswith("frame: 10 "))
        out = [line for line in out if not line.startswith("frame: 10 ")]
        out.append("pongs: %d" % pongs)
    out.append("end")
    print("\n".join(out))


main()
