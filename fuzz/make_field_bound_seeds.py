#!/usr/bin/python3
"""Remakes the seeds of the connection targets around the bound of 100
header fields and the refusal of a peer without the password: requests of
100 and 101 fields, with and without credentials, over HTTP/2 (plain and
inside TLS) with the stream windows shut, and held-back HTTP/1.1 heads.

  fuzz/make_field_bound_seeds.py
"""
import base64
import os
import struct

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(SOURCE, "fuzz", "corpus")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# The password the fuzz targets' asking host takes (kFuzzPassword).
PASSWORD = "fuzz"


def basic(password):
    return "Basic " + base64.b64encode(("kest:" + password).encode()).decode()


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def literal(name, value):
    """A literal field without indexing, its name new (short texts)."""
    name, value = name.encode(), value.encode()
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


def block(method, path, authority, scheme, fields):
    methods = {"GET": b"\x82", "POST": b"\x83"}
    out = methods[method] + (b"\x86" if scheme == "http" else b"\x87")
    out += b"\x04" + bytes([len(path)]) + path.encode()  # :path, name indexed
    out += b"\x01" + bytes([len(authority)]) + authority.encode()  # :authority
    for name, value in fields:
        out += literal(name, value)
    return out


def regular_fields(count, password):
    """count regular fields, the credentials among them when given."""
    fields = [("authorization", basic(password))] if password is not None else []
    fields += [("x-f%03d" % i, "v") for i in range(count - len(fields))]
    return fields


def h2_streams(count, fields, password, scheme, end_stream, window0, open_later):
    """HTTP/2 frames after the preface: SETTINGS, then `count` streams of
    GET /f/ping with the fields, each followed by DATA and (every other one)
    its end; the windows shut first and opened at the end when asked."""
    settings = struct.pack(">HI", 4, 0) if window0 else b""
    out = frame(4, 0, 0, settings)
    for i in range(count):
        stream = 1 + 2 * i
        flags = 0x4 | (0x1 if end_stream else 0)
        out += frame(1, flags, stream,
                     block("GET", "/f/ping", "127.0.0.1:1", scheme,
                           regular_fields(fields, password)))
        if not end_stream:
            out += frame(0, 0, stream, b"d" * 16)
            if i % 2 == 0:
                out += frame(0, 0x1, stream)
    if open_later:
        out += frame(4, 0, 0, struct.pack(">HI", 4, 65535))
    return out


def write(target, name, data):
    path = os.path.join(CORPUS, target, name)
    with open(path, "wb") as f:
        f.write(data)


def http2_seeds():
    # (name, fields, password, end_stream, window0, open_later)
    rows = [
        ("stranger_100_fields_window0", 100, None, False, True, False),
        ("stranger_101_fields_window0", 101, None, False, True, False),
        ("stranger_100_fields_windows_opened", 100, None, False, True, True),
        ("wrong_password_window0", 20, "wrong", False, True, False),
        ("password_100_fields", 100, PASSWORD, True, False, False),
        ("password_101_fields_window0", 101, PASSWORD, False, True, False),
        ("password_101_fields_ended_window0", 101, PASSWORD, True, True, False),
    ]
    for name, fields, password, end_stream, window0, open_later in rows:
        frames = h2_streams(4, fields, password, "http", end_stream, window0, open_later)
        write("http2_connection", name, b"\x00" + frames)
        # Inside TLS the host takes any password of its user: a wrong one
        # passes there.
        frames = h2_streams(4, fields, password, "https", end_stream, window0, open_later)
        write("secure_socket_session", "h2_" + name, b"\x01" + PREFACE + frames)
    write("http2_connection", "stranger_100_fields_window0_read",
          b"\x01" + h2_streams(4, 100, None, "http", False, True, True))
    write("secure_socket_session", "h2_stranger_101_fields_window0_read",
          b"\x03" + PREFACE + h2_streams(4, 101, None, "https", False, True, True))


def http1_head(method, path, fields, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" % (method, path)
    for name, value in fields:
        head += "%s: %s\r\n" % (name, value)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def http1_seeds():
    # Host counts as one field of each head.
    with_password = http1_head("GET", "/f/ping", regular_fields(99, PASSWORD))
    stranger = http1_head("POST", "/f/echo", regular_fields(98, None), b'{"a":1}')
    rows = [
        ("held_heads_100_fields", with_password + stranger),
        ("held_heads_stranger_first", stranger + with_password),
        ("held_head_101_fields", http1_head("GET", "/f/ping", regular_fields(100, PASSWORD))),
        ("held_head_wrong_password",
         http1_head("POST", "/f/echo", regular_fields(3, "wrong"), b"[1,2]") + with_password),
    ]
    for name, data in rows:
        write("http1_connection", name, b"\x00" + data)


if __name__ == "__main__":
    http2_seeds()
    http1_seeds()
