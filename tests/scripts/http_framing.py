"""Raw HTTP/1.1 requests through socat: heads that do not end, interim
answers, transfer codings, body limits, chunked bodies, pipelining, closing,
and what is consumed after an early error answer."""

import json
import time
from urllib.parse import quote

from http_peer import (Cases, Host, Socat, TcpPeer, error_body, exchange, expect,
                       expect_eq, parse_args, parse_responses)

HEAD_LIMIT = 16383
BUFFER = 65536
TOO_LARGE = ("Content length is too large: a request takes at most 65536 bytes (over HTTP/1.1 its head "
             "and body together); send a smaller body")


def head(host, method, path, lines=(), auth=True):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    if auth:
        text += "Authorization: %s\r\n" % host.auth
    for line in lines:
        text += line + "\r\n"
    return (text + "\r\n").encode()


def ping(host, extra=()):
    return head(host, "GET", "/test/v1/ping", extra)


def echo(host, body, extra=()):
    lines = ["Content-Type: application/json", "Content-Length: %d" % len(body)] + list(extra)
    return head(host, "POST", "/test/v1/echo", lines) + body


def expect_error(resp, status, code, message):
    expect_eq(resp.status, status, "status (%r)" % resp.body[:200])
    expect_eq(json.loads(resp.body), error_body(status, code, message), "error body")


def error_then_close(host, data, status, code, message):
    got, closed, raw = exchange(host.port, data, 1, wait_close=True)
    expect(len(got) == 1, "no answer: %r" % raw[:300])
    expect_error(got[0], status, code, message)
    expect(closed, "connection left open")


def endless_head(host):
    data = b"GET /test/v1/ping HTTP/1.1\r\nX-Fill: "
    data += b"a" * (HEAD_LIMIT - len(data))
    expect_eq(len(data), HEAD_LIMIT, "request size")
    error_then_close(host, data, 400, "BAD_REQUEST_HEADERS",
                     "Couldn't find end of request headers")


def longest_head(host):
    # A head of exactly 16,383 bytes that ends with the empty line is read.
    start = ping(host)[:-2]
    filler = b"X-Fill: "
    room = HEAD_LIMIT - len(start) - len(filler) - 4
    data = start + filler + b"b" * room + b"\r\n\r\n"
    expect_eq(len(data), HEAD_LIMIT, "request size")
    got, _, raw = exchange(host.port, data, 1)
    expect(len(got) == 1, "no answer: %r" % raw[:300])
    expect_eq(got[0].status, 200, "status")


def one_continue(host):
    peer = TcpPeer(host.port)
    try:
        peer.send(echo(host, b"12345", ["Expect: 100-Continue"])[:-5])
        peer.read_until(lambda b: b"100 Continue" in b)
        # Each piece makes the server parse the request again: the server has
        # read one piece before the next goes.
        for piece in (b"1", b"23", b"45"):
            peer.wait_taken()
            time.sleep(0.02)
            peer.send(piece)
        got = peer.responses(1)
        expect(len(got) == 1, "no answer: %r" % peer.buffer[:300])
        expect_eq(peer.buffer.count(b"HTTP/1.1 100 Continue\r\n\r\n"), 1, "interim answers")
        expect(peer.buffer.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"), "interim answer first")
        expect_eq(got[0].status, 200, "status")
        expect_eq(json.loads(got[0].body), 12345, "echo")
    finally:
        peer.close()


def head_without_body(host):
    # The answer to HEAD has no body, so the next answer follows its head.
    peer = Socat(host.port)
    try:
        peer.send(head(host, "HEAD", "/test/v1/ping") + ping(host))
        peer.read_until(lambda b: b.count(b"HTTP/1.1 ") >= 2 and b.endswith(b"}"))
    finally:
        peer.close()
    first_end = peer.buffer.find(b"\r\n\r\n") + 4
    expect(peer.buffer.startswith(b"HTTP/1.1 405 Method Not Allowed\r\n"),
           "first answer %r" % peer.buffer[:100])
    expect(b"\r\ncontent-length: " in peer.buffer[:first_end].lower(), "content-length")
    second = parse_responses(peer.buffer[first_end:])[0]
    expect_eq([r.status for r in second], [200], "answer after HEAD (%r)" % peer.buffer)


def sent_in_pieces(host, pieces, statuses, bodies):
    # The server parses again with every piece; the answers are the same.
    peer = TcpPeer(host.port)
    try:
        for piece in pieces:
            peer.send(piece)
            peer.wait_taken()
            time.sleep(0.02)
        got = peer.responses(len(statuses))
    finally:
        peer.close()
    expect_eq([r.status for r in got], statuses, "statuses (%r)" % peer.buffer[-300:])
    expect_eq([json.loads(r.body) for r in got], bodies, "bodies")


def header_lines_kept(host, name, value):
    # Control characters from a function never start a header line of their own.
    query = "name=%s&value=%s" % (quote(name), quote(value))
    got, _, raw = exchange(host.port, head(host, "GET", "/test/v1/header?" + query), 1)
    expect(len(got) == 1, "no answer: %r" % raw[:300])
    expect_eq(got[0].status, 200, "status")
    head_text = raw[:raw.find(b"\r\n\r\n")].decode("latin-1")
    lines = head_text.split("\r\n")
    expect(not any(l.lower().startswith("injected") for l in lines), "injected line: %r" % lines)
    expect(all("\r" not in l and "\n" not in l for l in lines), "bare CR or LF: %r" % lines)


def answered_in_order(host, data, statuses, bodies, close=False):
    got, closed, raw = exchange(host.port, data, len(statuses), wait_close=close)
    expect_eq([r.status for r in got], statuses, "statuses (%r)" % raw[-300:])
    for resp, body in zip(got, bodies):
        if body is not None:
            expect_eq(json.loads(resp.body), body, "body")
    if close:
        expect(closed, "connection left open")
    else:
        expect(not closed, "connection closed")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    pong = {"pong": True}
    chunked = ["Content-Type: application/json", "Transfer-Encoding: chunked"]
    post_echo = lambda lines: head(host, "POST", "/test/v1/echo", lines)
    wrong_method = error_body(405, "WRONG_METHOD", "Wrong HTTP method for this URI")

    cases.run("16,383 bytes without the empty line", endless_head, host)
    cases.run("head of exactly 16,383 bytes", longest_head, host)
    cases.run("one 100 Continue", one_continue, host)
    cases.run("HEAD answer without a body", head_without_body, host)

    closing = [
        # name, request, status, error code, message
        ("transfer-encoding gzip", post_echo(["Transfer-Encoding: gzip"]) + b"xxxxx",
         501, "BAD_REQUEST_HEADERS", "Unsupported transfer encoding"),
        ("content-length 65537", post_echo(["Content-Length: 65537"]),
         413, "BAD_REQUEST_HEADERS", TOO_LARGE),
        ("head and body larger than the buffer",
         post_echo(["Content-Type: application/json", "Content-Length: %d" % (BUFFER - 10)])
         + b"1" * (BUFFER - 10),
         413, "BAD_REQUEST_HEADERS", TOO_LARGE),
        ("content-length 12abc", post_echo(["Content-Length: 12abc"]) + b"x" * 12,
         400, "BAD_REQUEST_HEADERS", "Content length not found"),
        ("chunk larger than the buffer", post_echo(chunked) + b"10001\r\n",
         400, "BAD_REQUEST_BODY", "Invalid chunked body"),
        ("chunk size not hexadecimal", post_echo(chunked) + b"zz\r\n12\r\n0\r\n\r\n",
         400, "BAD_REQUEST_BODY", "Invalid chunked body"),
        ("two content-lengths", post_echo(["Content-Length: 5", "Content-Length: 6"]) + b"12345",
         400, "BAD_REQUEST_HEADERS", "Content length not found"),
        ("negative content-length", post_echo(["Content-Length: -1"]) + b"12345",
         400, "BAD_REQUEST_HEADERS", "Content length not found"),
        ("empty content-length", post_echo(["Content-Length:"]) + ping(host),
         400, "BAD_REQUEST_HEADERS", "Content length not found"),
        ("content-length beyond 64 bits", post_echo(["Content-Length: 99999999999999999999"]),
         413, "BAD_REQUEST_HEADERS", TOO_LARGE),
        ("chunked body larger than the buffer",
         post_echo(chunked) + (b"3e80\r\n" + b"1" * 16000 + b"\r\n") * 5 + b"0\r\n\r\n",
         400, "BAD_REQUEST_BODY", "Invalid chunked body"),
        ("request line of four parts", b"GET  /test/v1/ping HTTP/1.1\r\n\r\n",
         400, "BAD_REQUEST_HEADERS", "Invalid request line"),
        ("version HTTP/2.0", b"GET /test/v1/ping HTTP/2.0\r\n\r\n",
         400, "BAD_REQUEST_HEADERS", "Invalid request line"),
        ("header line without a colon", b"GET /test/v1/ping HTTP/1.1\r\nno colon\r\n\r\n",
         400, "BAD_REQUEST_HEADERS", "Invalid headers"),
    ]
    for name, data, status, code, message in closing:
        cases.run(name, error_then_close, host, data, status, code, message)

    ordered = [
        # name, bytes, statuses, decoded bodies, closed afterwards
        ("5-byte chunked body", post_echo(chunked) + b"5\r\n12345\r\n0\r\n\r\n" + ping(host),
         [200, 200], [12345, pong], False),
        ("chunk extension", post_echo(chunked) + b"5;name=value\r\n12345\r\n0\r\n\r\n",
         [200], [12345], False),
        ("chunks and a trailer line",
         post_echo(chunked) + b"2\r\n[1\r\n3\r\n,2]\r\n0\r\nX-Trailer: t\r\n\r\n" + ping(host),
         [200, 200], [[1, 2], pong], False),

        ("two pipelined requests", echo(host, b'"first"') + echo(host, b'"second"'),
         [200, 200], ["first", "second"], False),
        ("three pipelined requests with an error between",
         echo(host, b"1") + head(host, "POST", "/test/v1/ping") + echo(host, b"3"),
         [200, 405, 200], [1, wrong_method, 3], False),
        ("absolute-form target",
         head(host, "GET", "http://127.0.0.1:%d/test/v1/bind/7?filter.k=1" % host.port),
         [200], [{"id": "7", "filter": {"k": "1"}}], False),

        ("folded and repeated header fields",
         head(host, "GET", "/test/v1/bind/7", ["Tag: a", "  b", "Tag: c"]), [200],
         [{"id": "7", "tag": "a b, c"}], False),

        ("HTTP/1.0 request line", b"GET /test/v1/ping HTTP/1.0\r\nAuthorization: "
         + host.auth.encode() + b"\r\n\r\n", [200], [pong], False),
        ("lower-case method", head(host, "get", "/test/v1/ping"), [200], [pong], False),
        ("connection close", ping(host, ["Connection: close"]) + ping(host), [200], [pong],
         True),
        ("connection Close is not close", ping(host, ["Connection: Close"]) + ping(host),
         [200, 200], [pong, pong], False),
        ("body of a 405 is not a request",
         head(host, "POST", "/test/v1/ping", ["Content-Length: %d" % len(ping(host))])
         + ping(host) + echo(host, b"7"), [405, 200], [wrong_method, 7], False),

        ("body of a 404 is not a request",
         head(host, "POST", "/NoSuchFunction", ["Content-Length: %d" % len(ping(host))])
         + ping(host) + echo(host, b"9"), [404, 200], [None, 9], False),
        ("501 without a known body length closes",
         post_echo(["Transfer-Encoding: gzip"]) + ping(host), [501], [None], True),
    ]
    for name, data, statuses, bodies, close in ordered:
        cases.run(name, answered_in_order, host, data, statuses, bodies, close)

    injections = [
        ("CR LF in a header value", "x-echo", "a\r\ninjected: yes"),
        ("LF in a header value", "x-echo", "a\ninjected: yes"),
        ("CR LF in a header name", "x-echo\r\ninjected", "yes"),
        ("empty line in a header value", "x-echo", "a\r\n\r\ninjected: yes"),
    ]
    for name, header, value in injections:
        cases.run(name, header_lines_kept, host, header, value)

    many = b"".join(echo(host, str(i).encode()) for i in range(40))
    cases.run("forty pipelined requests", answered_in_order, host, many, [200] * 40,
              list(range(40)), False)
    cases.run("request after a streamed answer", answered_in_order, host,
              head(host, "GET", "/test/v1/stream?size=40000") + echo(host, b'"after"'),
              [200, 200], [None, "after"], False)
    one_by_one = echo(host, b'{"k": "v"}') + ping(host)
    first_line = one_by_one.find(b"\r\n") + 2
    chunked_request = post_echo(chunked) + b"5\r\n12345\r\n0\r\n\r\n"
    pieces = [
        # name, pieces, statuses, bodies
        # The request line in one piece; then byte by byte.
        ("request sent byte by byte",
         [one_by_one[:first_line]] + [one_by_one[i:i + 1]
                                      for i in range(first_line, len(one_by_one))],
         [200, 200], [{"k": "v"}, pong]),
        ("chunk size line split", [chunked_request[:-15], chunked_request[-15:-13],
                                   chunked_request[-13:]], [200], [12345]),
        ("chunked body in pieces", [chunked_request[:-12], chunked_request[-12:-5],
                                    chunked_request[-5:]], [200], [12345]),
    ]
    for name, parts, statuses, bodies in pieces:
        cases.run(name, sent_in_pieces, host, parts, statuses, bodies)
    cases.finish()


if __name__ == "__main__":
    main()
