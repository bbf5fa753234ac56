"""Streamed bodies: a response body in chunks, and request bodies that reach
the function through its pipe while they arrive, by length or chunked."""

import json
import os
import tempfile
import time
import zlib

from http_peer import (Cases, Host, Socat, TcpPeer, curl, decode_chunked, exchange, expect,
                       expect_eq, parse_args, stream_pattern, stream_request)

UPLOAD = "/test/v1/upload"


def counted(data):
    return {"bytes": len(data), "crc32": zlib.crc32(data)}


def stream_chunks(host, size):
    got, closed, raw = exchange(host.port, stream_request(host, size), 1)
    expect(len(got) == 1, "no answer: %r" % raw[:300])
    expect(not closed, "connection closed after the stream")
    resp = got[0]
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.headers.get("transfer-encoding"), "chunked", "transfer-encoding")
    expect_eq(resp.headers.get("content-type"), "application/json", "content-type")
    start = resp.raw.find(b"\r\n\r\n") + 4
    body, end, sizes = decode_chunked(resp.raw, start)
    expect_eq(end, len(resp.raw), "end of the response")
    expect(resp.raw.endswith(b"0\r\n\r\n"), "last chunk")
    expect(all(0 < s <= 16384 for s in sizes[:-1]), "chunk sizes %r" % sizes)
    expect_eq(body, stream_pattern(size), "body")


def upload_by_length(host, size):
    data = os.urandom(size)
    resp = host.request("POST", UPLOAD, body=data,
                        headers={"Content-Type": "application/octet-stream"})
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    expect_eq(resp.json(), counted(data), "answer")


def upload_chunked_with_curl(host, size):
    data = os.urandom(size)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "body")
        with open(path, "wb") as out:
            out.write(data)
        resp = curl(host, UPLOAD, ["-H", "Transfer-Encoding: chunked",
                                   "-H", "Content-Type: application/octet-stream",
                                   "--data-binary", "@" + path])
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    expect_eq(resp.json(), counted(data), "answer")


def upload_slowly(host):
    # The function reads pieces that arrive one after another.
    pieces = [b"first-", b"second-", b"third"]
    data = b"".join(pieces)
    peer = TcpPeer(host.port)
    try:
        peer.send(("POST %s HTTP/1.1\r\nAuthorization: %s\r\nContent-Length: %d\r\n\r\n"
                   % (UPLOAD, host.auth, len(data))).encode())
        # The server has read each piece before the next goes.
        for piece in pieces:
            peer.wait_taken()
            time.sleep(0.02)
            peer.send(piece)
        got = peer.responses(1)
    finally:
        peer.close()
    expect(len(got) == 1, "no answer: %r" % peer.buffer[:300])
    expect_eq(json.loads(got[0].body), counted(data), "answer")


def upload_then_ping(host, framing, body, data):
    # The request after a streamed body in the same segment is kept.
    ping = "GET /test/v1/ping HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % host.auth
    request = ("POST %s HTTP/1.1\r\nAuthorization: %s\r\n%s\r\n\r\n"
               % (UPLOAD, host.auth, framing)).encode() + body + ping.encode()
    got, _, raw = exchange(host.port, request, 2)
    expect_eq([r.status for r in got], [200, 200], "statuses (%r)" % raw[-300:])
    expect_eq(json.loads(got[0].body), counted(data), "upload answer")
    expect_eq(json.loads(got[1].body), {"pong": True}, "ping answer")


def upload_with_continue(host):
    data = b"abcde"
    peer = Socat(host.port)
    try:
        peer.send(("POST %s HTTP/1.1\r\nAuthorization: %s\r\nExpect: 100-continue\r\n"
                   "Content-Length: %d\r\n\r\n" % (UPLOAD, host.auth, len(data))).encode())
        peer.read_until(lambda b: b"100 Continue" in b)
        peer.send(data)
        got = peer.responses(1)
    finally:
        peer.close()
    expect_eq(peer.buffer.count(b"HTTP/1.1 100 Continue\r\n\r\n"), 1, "interim answers")
    expect(len(got) == 1, "no answer: %r" % peer.buffer[:300])
    expect_eq(json.loads(got[0].body), counted(data), "answer")


def peer_leaves(host, request, read_first):
    # A peer that goes away halfway; the host serves the next one.
    peer = Socat(host.port)
    try:
        peer.send(request)
        if read_first:
            peer.read_until(lambda b: len(b) >= 20000)
    finally:
        peer.close()
    resp = host.request("GET", "/test/v1/ping")
    expect_eq(resp.status, 200, "status after the peer left")


def empty_upload(host):
    resp = host.request("POST", UPLOAD, body=b"")
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    expect_eq(resp.json(), counted(b""), "answer")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    for size in (40000, 16384, 1, 0):
        cases.run("stream of %d bytes in chunks" % size, stream_chunks, host, size)
    for size in (5, 65536, 300000):
        cases.run("upload of %d bytes by content-length" % size, upload_by_length, host, size)
    for size in (7, 200000):
        cases.run("chunked upload of %d bytes" % size, upload_chunked_with_curl, host, size)
    cases.run("upload arriving in pieces", upload_slowly, host)
    chunked = b"0123456789"
    by_length = b"x" * 1000
    cases.run("request after a chunked upload", upload_then_ping, host,
              "Transfer-Encoding: chunked", b"a\r\n" + chunked + b"\r\n0\r\n\r\n", chunked)
    cases.run("request after an upload by content-length", upload_then_ping, host,
              "Content-Length: %d" % len(by_length), by_length, by_length)
    cases.run("empty upload", empty_upload, host)
    cases.run("upload after 100 Continue", upload_with_continue, host)
    half_upload = ("POST %s HTTP/1.1\r\nAuthorization: %s\r\nContent-Length: 100000\r\n\r\n"
                   % (UPLOAD, host.auth)).encode() + b"y" * 1000
    half_chunked = ("POST %s HTTP/1.1\r\nAuthorization: %s\r\nTransfer-Encoding: chunked"
                    "\r\n\r\n" % (UPLOAD, host.auth)).encode() + b"100\r\n" + b"z" * 100
    download = ("GET /test/v1/stream?size=50000000 HTTP/1.1\r\nAuthorization: %s\r\n\r\n"
                % host.auth).encode()
    leaving = [
        ("peer leaves during an upload", half_upload, False),
        ("peer leaves during a chunked upload", half_chunked, False),
        ("peer leaves during a streamed answer", download, True),
    ]
    for name, request, read_first in leaving:
        cases.run(name, peer_leaves, host, request, read_first)
    cases.finish()


if __name__ == "__main__":
    main()
