"""The local API as a caller on 127.0.0.1 attacks it: preflights that carry
bodies, framing headers hidden in the head, forged request lines, response
headers and statuses chosen by a function, truncated and padded bodies,
dotted names and aliases that expand, oversized batches, first lines that
come late, and early answers to requests that hold their body back."""

import json
import time
from urllib.parse import quote

import msgpack

from http_peer import (Cases, Host, Socat, basic, error_body, exchange, expect, expect_eq,
                       parse_args, parse_responses)

BAD_HEADERS = "BAD_REQUEST_HEADERS"
PONG = {"pong": True}


def head(method, path, lines=(), auth=None):
    text = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, path)
    if auth:
        text += "Authorization: %s\r\n" % auth
    for line in lines:
        text += line + "\r\n"
    return (text + "\r\n").encode()


def with_body(method, path, body, content_type, auth=None, extra=()):
    lines = ["Content-Type: %s" % content_type, "Content-Length: %d" % len(body)] + list(extra)
    return head(method, path, lines, auth) + body


def in_order(host, data, statuses, bodies, closed=None):
    """Sends data on one connection; the answers' statuses and bodies (None:
    not compared, b"": empty) come in order; closed, when given, says whether
    the server must have closed."""
    got, was_closed, raw = exchange(host.port, data, len(statuses), wait_close=bool(closed))
    expect_eq([r.status for r in got], statuses, "statuses (%r)" % raw[-400:])
    for resp, body in zip(got, bodies):
        if body == b"":
            expect_eq(resp.body, b"", "empty body")
        elif body is not None:
            expect_eq(json.loads(resp.body), body, "body")
    if closed is not None:
        expect_eq(was_closed, closed, "closed")
    return got


def refused_head(host, data, message):
    """A head that is answered 400 with message, after which the server
    closes without reading what follows as a request."""
    got = in_order(host, data, [400], [error_body(400, BAD_HEADERS, message)], closed=True)
    expect_eq(len(got), 1, "answers")


def preflight(host, data, statuses):
    # Every OPTIONS answer is an empty 204 with "allow" or CORS headers.
    got = in_order(host, data, statuses, [None] * len(statuses), closed=False)
    for resp, status in zip(got, statuses):
        if status == 204:
            expect_eq(resp.body, b"", "preflight body")


def framing_header(host, name, value):
    # A function's framing headers are left out; the transport frames the
    # answer, and the next request on the connection is answered.
    query = "name=%s&value=%s" % (quote(name), quote(value))
    data = head("GET", "/test/v1/header?" + query, auth=host.auth) + head(
        "GET", "/test/v1/ping", auth=host.auth)
    got = in_order(host, data, [200, 200], [{"set": True}, PONG], closed=False)
    first = got[0]
    lengths = [v for k, v in first.header_list if k == "content-length"]
    expect_eq(lengths, [str(len(first.body))], "content-length")
    for other in ("transfer-encoding", "connection"):
        expect(other not in first.headers, "%s written: %r" % (other, first.header_list))


def password_with_nul(host):
    resp = host.request("GET", "/test/v1/ping", auth=False,
                        headers={"Authorization": basic("kest", host.token + "\0garbage")})
    expect_eq(resp.status, 401, "status (%r)" % resp.body[:200])


def long_first_line(host):
    value = "v" * 6000
    got = in_order(host, head("GET", "/test/v1/bind/7?filter.k=" + value, auth=host.auth),
                   [200], [{"id": "7", "filter": {"k": value}}])
    expect_eq(len(got), 1, "answers")


def first_line_in_pieces(host):
    data = head("GET", "/test/v1/ping", auth=host.auth)
    peer = Socat(host.port)
    try:
        for piece in (data[:6], data[6:15], data[15:]):
            peer.send(piece)
            time.sleep(0.1)
        got = peer.responses(1)
    finally:
        peer.close()
    expect_eq([(r.status, json.loads(r.body)) for r in got], [(200, PONG)], "answer")


def unknown_first_bytes(host, data):
    peer = Socat(host.port)
    try:
        peer.send(data)
        expect(peer.wait_closed(), "connection left open")
    finally:
        peer.close()
    expect_eq(peer.buffer, b"", "answer")


def call(method, id_):
    return {"jsonrpc": "2.0", "method": method, "id": id_}


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    auth = host.auth
    wrong = basic("kest", "wrong")
    ping = head("GET", "/test/v1/ping", auth=auth)
    echo = lambda body, extra=(): with_body("POST", "/test/v1/echo", body, "application/json",
                                           auth, extra)
    rpc_ping = json.dumps(call("GetTestV1Ping", 1)).encode()

    # A preflight passed without credentials runs nothing, whatever its body,
    # and no login carries over from an earlier request.
    preflights = [
        # name, bytes, statuses
        ("OPTIONS with a call body after a login",
         ping + with_body("OPTIONS", "/test/v1/echo", b'{"value":7}', "application/json"),
         [200, 204]),
        ("OPTIONS / with a JSON-RPC body and a wrong password after a login",
         ping + with_body("OPTIONS", "/", rpc_ping, "application/json", wrong), [200, 204]),
        ("OPTIONS / with a console text and no login", with_body("OPTIONS", "/", b"Hel",
                                                                 "text/plain"), [204]),
        ("OPTIONS / with a WAMP SUBSCRIBE and no login",
         with_body("OPTIONS", "/", b'[5,"OnTestEvent"]', "application/json"), [204]),
        ("call without credentials after a preflight after a login",
         ping + with_body("OPTIONS", "/test/v1/echo", b"7", "application/json")
         + with_body("POST", "/test/v1/echo", b"8", "application/json"), [200, 204, 401]),
    ]
    for name, data, statuses in preflights:
        cases.run(name, preflight, host, data, statuses)

    # Whitespace before ':', CR, LF or NUL inside a line, both framing
    # headers, and a method that is no token: 400, then the connection ends.
    hidden = b"12345"
    smuggled = ping
    heads = [
        # name, bytes, message
        ("blank before the colon of content-length",
         head("POST", "/test/v1/echo", ["Content-Type: application/json",
                                        "Content-Length : %d" % len(smuggled)], auth)
         + smuggled, "Invalid headers"),
        ("bare LF hiding content-length",
         head("POST", "/test/v1/echo", ["Content-Type: application/json",
                                        "X-Note: a\nContent-Length: %d" % len(smuggled)], auth)
         + smuggled, "Invalid headers"),
        ("blank before the colon of transfer-encoding",
         head("POST", "/test/v1/echo", ["Content-Type: application/json",
                                        "Transfer-Encoding : chunked"], auth)
         + b"5\r\n12345\r\n0\r\n\r\n" + ping, "Invalid headers"),
        ("bare CR in a header value", head("GET", "/test/v1/ping", ["X-Note: a\rb"], auth),
         "Invalid headers"),
        ("NUL in a header value", head("GET", "/test/v1/bind/7", ["Tag: a\0b"], auth),
         "Invalid headers"),
        ("content-length and chunked",
         echo(b"", ["Transfer-Encoding: chunked"]).replace(b"Content-Length: 0",
                                                           b"Content-Length: 100")
         + b"5\r\n12345\r\n0\r\n\r\n" + ping, "Invalid headers"),
        ("content-length and identity",
         echo(hidden, ["Transfer-Encoding: identity"]) + ping, "Invalid headers"),
        ("LF in the method", b"GET\nX-Forged: 1 /test/v1/ping HTTP/1.1\r\n\r\n",
         "Invalid request line"),
        ("control character in the method",
         b"GE\x01T /test/v1/ping HTTP/1.1\r\nAuthorization: " + auth.encode() + b"\r\n\r\n",
         "Invalid request line"),
        ("separator in the method",
         b"G(T /test/v1/ping HTTP/1.1\r\nAuthorization: " + auth.encode() + b"\r\n\r\n",
         "Invalid request line"),
        ("NUL in the target", head("GET", "/test/v1/ping\0x", auth=auth),
         "Invalid request line"),
    ]
    for name, data, message in heads:
        cases.run(name, refused_head, host, data, message)

    # A function's result may name framing headers or any status; the
    # transport frames the answer and writes 100-599 only (status -5 and 600
    # are in the basics).
    for name in ("content-length", "Transfer-Encoding", "connection"):
        value = {"content-length": "70", "Transfer-Encoding": "chunked",
                 "connection": "close"}[name]
        cases.run("result header " + name, framing_header, host, name, value)

    cases.run("password cut at NUL", password_with_nul, host)

    truncated = bytes.fromhex("81a576616c75659301")
    msgpack_call = msgpack.packb(call("GetTestV1Ping", 1))
    multipart = (b'--zz\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--zz\r\n'
                 b'Content-Disposition: form-data; name="b"\r\nContent-Type: '
                 b'application/x-msgpack\r\n\r\n' + truncated + b'\r\n--zz--\r\n')
    bodies = [
        # name, path, content type, body, status, answer (None: not compared)
        ("MessagePack cut inside an array", "/test/v1/echo", "application/x-msgpack",
         truncated, 400, None),
        ("MessagePack with bytes after the item", "/test/v1/echo", "application/x-msgpack",
         bytes.fromhex("054a554e"), 400, None),
        ("MessagePack whole", "/test/v1/echo", "application/x-msgpack",
         bytes.fromhex("93010203"), 200, None),
        ("MessagePack message cut", "/", "application/x-msgpack", msgpack_call[:-1], 400, None),
        ("MessagePack message with bytes after it", "/", "application/x-msgpack",
         msgpack_call + b"\xc0", 400, None),
        ("MessagePack part cut", "/test/v1/multipart", "multipart/form-data; boundary=zz",
         multipart, 400, None),
        ("MessagePack part whole", "/test/v1/multipart", "multipart/form-data; boundary=zz",
         multipart.replace(truncated, bytes.fromhex("93010203")), 200, {"a": 1, "b": [1, 2, 3]}),
        # Each dot of a name opens a level of the value.
        ("dotted name of 1,000 levels", "/test/v1/bind/7?filter" + ".a" * 1000 + "=1", None,
         None, 400, None),
        ("dotted name of 1,000 empty levels", "/test/v1/bind/7?filter" + "." * 1000 + "=1",
         None, None, 400, None),
        ("dotted name of 100 levels", "/test/v1/bind/7?filter" + ".a" * 100 + "=1", None,
         None, 200, None),
        ("multipart name of 1,000 levels", "/test/v1/multipart",
         "multipart/form-data; boundary=zz",
         b'--zz\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n--zz\r\n'
         b'Content-Disposition: form-data; name="b' + b".a" * 1000 + b'"\r\n\r\n1\r\n--zz--\r\n',
         400, None),
        # Aliases of one long text: 200 copies of 30,000 bytes pass the budget.
        ("YAML aliases past the byte budget", "/test/v1/echo", "application/x-yaml",
         b"---\n[&a " + b"x" * 30000 + b"".join([b", *a"] * 200) + b"]\n", 400, None),
        ("YAML aliases within the byte budget", "/test/v1/echo", "application/x-yaml",
         b"---\n[&a " + b"x" * 30000 + b"".join([b", *a"] * 10) + b"]\n", 200,
         ["x" * 30000] * 11),
        ("JSON-RPC batch of 1,001 calls", "/", "application/json",
         json.dumps([call("GetTestV1Ping", i) for i in range(1001)]).encode(), 400,
         {"error": {"code": -32600, "message": "Invalid Request",
                    "data": "RPC batch is too large: a batch holds at most 1,000 calls"},
          "jsonrpc": "2.0", "id": None}),
    ]
    for name, path, content_type, body, status, answer in bodies:
        def check(path=path, content_type=content_type, body=body, status=status,
                  answer=answer):
            headers = {"Content-Type": content_type} if content_type else {}
            resp = host.request("POST" if body is not None else "GET", path, body=body,
                                headers=headers)
            expect_eq(resp.status, status, "status (%r)" % resp.body[:300])
            if answer is not None:
                expect_eq(resp.json(), answer, "answer")
        cases.run(name, check)

    def batch_of_1000():
        body = json.dumps([call("GetTestV1Ping", i) for i in range(1000)]).encode()
        resp = host.request("POST", "/", body=body, headers={"Content-Type": "application/json"})
        expect_eq(resp.status, 200, "status")
        expect_eq(len(resp.json()), 1000, "answers")
    cases.run("JSON-RPC batch of 1,000 calls", batch_of_1000)

    cases.run("first line over 4 KB", long_first_line, host)
    cases.run("first line in pieces", first_line_in_pieces, host)
    cases.run("first line of no protocol", unknown_first_bytes, host, b"HELLO there\n")
    cases.run("16 KB without a line end", unknown_first_bytes, host, b"x" * 16384)

    # A request with "expect" answered before its body was read: its body
    # may still come, so the connection ends after the answer.
    expecting = [
        # name, bytes, statuses
        ("417 with the body sent", echo(ping, ["Expect: something"]) + echo(b"8"), [417]),
        ("404 with 100-continue and no body",
         head("POST", "/NoSuchFunction", ["Content-Length: %d" % len(ping),
                                          "Expect: 100-continue"], auth) + ping, [404]),
        ("405 with 100-continue and no body",
         head("POST", "/test/v1/ping", ["Content-Length: %d" % len(ping),
                                        "Expect: 100-continue"], auth) + ping, [405]),
    ]
    for name, data, statuses in expecting:
        cases.run(name, in_order, host, data, statuses, [None] * len(statuses), True)
    # Without "expect" a known-length body is skipped and the next request read.
    cases.run("404 without expect", in_order, host,
              head("POST", "/NoSuchFunction", ["Content-Length: %d" % len(ping)], auth) + ping
              + ping, [404, 200], [None, PONG], False)
    cases.finish()


if __name__ == "__main__":
    main()
