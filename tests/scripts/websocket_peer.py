"""WebSocket cases against the test host over wss, one case a run.

usage: websocket_peer.py PORT CA_FILE TOKEN CASE

Cases use python3-websockets for whole conversations and an ssl socket for
hand-built heads and frames. Prints "FAIL: ..." lines and exits 1 when a
check fails; exits 0 otherwise. Every wait is bounded.
"""
import asyncio
import json
import os
import re
import socket
import ssl
import struct
import sys

import msgpack
import websockets
import yaml
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from tls_peer_common import CASE, ORIGIN, PORT, TOKEN, WAIT, basic, check, context, failures


def connect(path="/", extensions=None, auth=True):
    headers = [("Authorization", basic())] if auth else []
    return websockets.connect(
        "wss://127.0.0.1:%s%s" % (PORT, path), ssl=context(), subprotocols=["wamp"],
        extra_headers=headers, origin=ORIGIN, compression=None, extensions=extensions,
        open_timeout=WAIT, close_timeout=2, max_size=1 << 20)


def is_json(text):
    return isinstance(text, str) and text.lstrip()[:1] in ("[", "{")


async def receive(ws, timeout=WAIT):
    return await asyncio.wait_for(ws.recv(), timeout)


async def receive_json(ws):
    return json.loads(await receive(ws))


async def nothing_within(ws, seconds):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
        return message
    except asyncio.TimeoutError:
        return None


async def call(ws, call_id, *args):
    await ws.send(json.dumps([2, call_id] + list(args)))


async def welcome_and_call():
    async with connect() as ws:
        check(ws.subprotocol == "wamp", "subprotocol %r" % ws.subprotocol)
        welcome = await receive_json(ws)
        check(len(welcome) == 4 and welcome[0] == 0 and welcome[2] == 1 and
              welcome[3] == "WAMP-1.0-KestRemoting" and
              re.fullmatch("[0-9a-f]{8}", str(welcome[1])) is not None, "welcome %r" % welcome)
        await call(ws, "#1", "GET /test/v1/ping")
        answer = await receive_json(ws)
        check(answer[:2] == [3, "#1"], "ping answer %r" % answer)
        await call(ws, "#2", "WebSocketFormat")
        answer = await receive_json(ws)
        check(answer == [3, "#2", {"format": "json"}], "format answer %r" % answer)


async def events():
    async with connect() as ws:
        await receive_json(ws)
        await ws.send(json.dumps([5, "OnTestEvent"]))
        # The subscription itself is not answered: the next message answers the call.
        await call(ws, "#1", "GET /test/v1/ping")
        answer = await receive_json(ws)
        check(answer[:2] == [3, "#1"], "after subscribe %r" % answer)
        await call(ws, "#2", "POST /test/v1/fire", {"n": 1})
        got = [await receive_json(ws), await receive_json(ws)]
        check([8, "OnTestEvent", {"n": 1}] in got, "event %r" % got)
        check(any(m[:2] == [3, "#2"] for m in got), "fire answer %r" % got)
        await ws.send(json.dumps([6, "OnTestEvent"]))
        await call(ws, "#3", "POST /test/v1/fire", {"n": 2})
        answer = await receive_json(ws)
        check(answer[:2] == [3, "#3"], "fire after unsubscribe %r" % answer)
        late = await nothing_within(ws, 0.5)
        check(late is None, "event after unsubscribe %r" % late)


async def formats():
    async with connect("/yaml") as ws:
        welcome = await receive(ws)
        check(isinstance(welcome, str) and not is_json(welcome) and
              yaml.safe_load(welcome)[3] == "WAMP-1.0-KestRemoting", "yaml welcome %r" % welcome)
    async with connect("/msgpack") as ws:
        welcome = await receive(ws)
        check(isinstance(welcome, bytes), "msgpack welcome is text")
        if isinstance(welcome, bytes):
            value = msgpack.unpackb(welcome)
            check(value[0] == 0 and value[3] == "WAMP-1.0-KestRemoting", "msgpack %r" % value)
    try:
        async with connect("/xml"):
            check(False, "/xml was accepted")
    except websockets.exceptions.InvalidStatusCode as error:
        check(error.status_code == 404, "/xml status %d" % error.status_code)


async def format_events():
    async with connect() as ws:
        await receive_json(ws)
        await ws.send(json.dumps([5, "OnTestEvent"]))
        await call(ws, "#1", "WebSocketFormat", "YAML")
        answer = await receive(ws)
        check(yaml.safe_load(answer) == [3, "#1", {"format": "yaml"}] and not is_json(answer),
              "switch answer %r" % answer)
        # Subscribed by WAMP with the JSON of its request: stays JSON.
        await call(ws, "#2", "POST /test/v1/fire", {"n": 1})
        got = [await receive(ws), await receive(ws)]
        check(any(is_json(m) and json.loads(m) == [8, "OnTestEvent", {"n": 1}] for m in got),
              "WAMP-subscribed event %r" % got)
        # The built-in Subscribe without a format follows the connection.
        await call(ws, "#3", "Subscribe", "OnTestEvent")
        answer = await receive(ws)
        # A WAMP answer takes the format of its call.
        check(is_json(answer) and json.loads(answer)[:2] == [3, "#3"],
              "subscribe answer %r" % answer)
        await call(ws, "#4", "POST /test/v1/fire", {"n": 2})
        got = [await receive(ws), await receive(ws)]
        check(any(not is_json(m) and yaml.safe_load(m) == {"OnTestEvent": {"n": 2}} for m in got),
              "built-in subscribed event %r" % got)


async def fire_to_caller():
    async with connect() as first, connect() as second:
        for ws in (first, second):
            await receive_json(ws)
            await ws.send(json.dumps([5, "OnTestEvent"]))
        await call(first, "#1", "POST /test/v1/fire-to-caller", {"only": "first"})
        got = [await receive_json(first), await receive_json(first)]
        check([8, "OnTestEvent", {"only": "first"}] in got, "caller got %r" % got)
        other = await nothing_within(second, 0.5)
        check(other is None, "other subscriber got %r" % other)


async def deflate():
    factory = ClientPerMessageDeflateFactory(client_max_window_bits=None)
    async with connect(extensions=[factory]) as ws:
        check(any(e.name == "permessage-deflate" for e in ws.extensions), "not negotiated")
        await receive_json(ws)
        for i in range(5):
            await call(ws, "#%d" % i, "POST /test/v1/echo", {"text": "abc" * 300, "i": i})
            answer = await receive_json(ws)
            check(answer[:2] == [3, "#%d" % i], "compressed call %d: %r" % (i, answer))


async def repaired_answers():
    # The echo of an escaped lone surrogate is not UTF-8: each answer goes
    # out repaired, and the host logs only its first bytes.
    async with connect() as ws:
        await receive_json(ws)
        for i in range(3):
            await call(ws, "#%d" % i, "POST /test/v1/echo", "\udcff" + "x" * 60000)
            answer = await receive_json(ws)
            check(answer[:2] == [3, "#%d" % i] and
                  answer[2] == "\ufffd" * 3 + "x" * 60000, "answer %d: %r" % (i, answer[:2]))


def raw_socket():
    sock = socket.create_connection(("127.0.0.1", int(PORT)), timeout=WAIT)
    return context().wrap_socket(sock, server_hostname="127.0.0.1")


def read_until_closed(sock, limit=1 << 20):
    data = b""
    try:
        while len(data) < limit:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ssl.SSLError, ConnectionError):
        pass
    return data


def head(path="/", extra="", key="dGhlIHNhbXBsZSBub25jZQ==", version="13", auth=None):
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:" + PORT, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Version: " + version,
             "Sec-WebSocket-Protocol: wamp", "Authorization: " + (auth or basic())]
    if key is not None:
        lines.append("Sec-WebSocket-Key: " + key)
    return ("\r\n".join(lines) + "\r\n" + extra + "\r\n").encode()


def read_head(sock):
    """What arrived up to and with the end of the answer's head."""
    sock.settimeout(WAIT)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def answer_head(data):
    end = data.find(b"\r\n\r\n")
    return data[:end + 4].decode("latin-1") if end >= 0 else data.decode("latin-1")


def refusals():
    cases = [
        ("no key", head(key=None), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
        ("version 8", head(version="8"),
         "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n"),
        ("foreign origin", head(extra="Origin: https://elsewhere.example\r\n"),
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"),
        ("no credentials", head(auth="Bearer x"),
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestRemoting\"\r\n"
         "Content-Length: 0\r\n\r\n"),
        ("password with colon", head(auth=basic(password=TOKEN + ":x")),
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"KestRemoting\"\r\n"
         "Content-Length: 0\r\n\r\n"),
    ]
    for name, request, expected in cases:
        with raw_socket() as sock:
            sock.sendall(request)
            data = read_until_closed(sock)
            check(data.decode("latin-1") == expected, "%s: %r" % (name, data))
    with raw_socket() as sock:
        sock.sendall(head(extra="Sec-WebSocket-Extensions: permessage-deflate; "
                                "c2s_max_window_bits=20\r\n"))
        text = answer_head(read_head(sock))
        check(text.startswith("HTTP/1.1 101 ") and
              "Sec-WebSocket-Extensions: permessage-deflate; c2s_max_window_bits=15\r\n" in text,
              "window bits answer %r" % text)


def client_frame(opcode, payload, fin=True, mask=True):
    first = (0x80 if fin else 0) | opcode
    key = os.urandom(4)
    length = len(payload)
    if length <= 125:
        header = struct.pack("!BB", first, (0x80 if mask else 0) | length)
    elif length <= 0xFFFF:
        header = struct.pack("!BBH", first, (0x80 if mask else 0) | 126, length)
    else:
        header = struct.pack("!BBQ", first, (0x80 if mask else 0) | 127, length)
    if not mask:
        return header + payload
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def server_frames(data):
    frames = []
    while len(data) >= 2:
        opcode, length = data[0] & 0x0F, data[1] & 0x7F
        offset = 2
        if length == 126:
            length, offset = struct.unpack("!H", data[2:4])[0], 4
        elif length == 127:
            length, offset = struct.unpack("!Q", data[2:10])[0], 10
        frames.append((opcode, data[offset:offset + length]))
        data = data[offset + length:]
    return frames


def frames():
    cases = [
        ("oversized ping", client_frame(9, b"p" * 126), 1002),
        ("close 1005", client_frame(8, struct.pack("!H", 1005)), 1002),
        ("close 4001", client_frame(8, struct.pack("!H", 4001) + b"bye"), 4001),
        ("invalid UTF-8", client_frame(1, b'[2,"#1","\xc3\x28"]'), 1007),
        ("unmasked", client_frame(1, b"[]", mask=False), 1002),
    ]
    for name, frame, code in cases:
        with raw_socket() as sock:
            sock.sendall(head())
            data = read_head(sock)
            sock.sendall(frame)
            rest = data[data.find(b"\r\n\r\n") + 4:] + read_until_closed(sock)
            got = server_frames(rest)
            closes = [f for f in got if f[0] == 8]
            check(len(closes) == 1 and closes[0][1] == struct.pack("!H", code),
                  "%s: %r" % (name, got))


CASES = {
    "welcome": lambda: asyncio.run(welcome_and_call()),
    "events": lambda: asyncio.run(events()),
    "formats": lambda: asyncio.run(formats()),
    "format-events": lambda: asyncio.run(format_events()),
    "fire-to-caller": lambda: asyncio.run(fire_to_caller()),
    "deflate": lambda: asyncio.run(deflate()),
    "repaired-answers": lambda: asyncio.run(repaired_answers()),
    "refusals": refusals,
    "frames": frames,
}

try:
    CASES[CASE]()
except Exception as error:  # a peer failure is a failed case, with its reason
    failures.append("%s: %s" % (type(error).__name__, error))
for failure in failures:
    print("FAIL: " + failure)
sys.exit(1 if failures else 0)
