"""POST /test/v1/echo across request and response formats: the same value
comes back, except for the conversions of the formats themselves."""

import base64
import json
import threading

import msgpack
import yaml

from http_peer import Cases, Host, error_body, expect, expect_eq, parse_args

ECHO = "/test/v1/echo"
JSON = "application/json"
YAML = "application/x-yaml"
MSGPACK = "application/x-msgpack"

ENCODE = {
    JSON: lambda v: json.dumps(v).encode(),
    YAML: lambda v: yaml.safe_dump(v, allow_unicode=True).encode(),
    MSGPACK: lambda v: msgpack.packb(v, use_bin_type=True),
}
DECODE = {
    JSON: lambda b: json.loads(b.decode()),
    YAML: lambda b: yaml.safe_load(b.decode()),
    MSGPACK: lambda b: msgpack.unpackb(b, raw=False),
}

# Survives every format unchanged: doubles with at most six decimals.
VALUE = {
    "list": [1, -2, {"nested": "text"}, [], {}],
    "negative": -5,
    "large": 2 ** 40,
    "flag on": True,
    "flag off": False,
    "umlauts": "\u00e4\u00f6\u00fc \u20ac",
    "double": 1.5,
    "quarter": -0.25,
    "empty text": "",
}


def post(host, body, content_type, accept):
    headers = {}
    if content_type is not None:
        headers["Content-Type"] = content_type
    if accept is not None:
        headers["Accept"] = accept
    return host.request("POST", ECHO, body=body, headers=headers)


def round_trip(host, content_type, accept):
    resp = post(host, ENCODE[content_type](VALUE), content_type, accept)
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    expect_eq(resp.headers.get("content-type"), accept, "content-type")
    expect_eq(DECODE[accept](resp.body), VALUE, "decoded answer")


def answer(host, body, content_type, accept, status, expected, raw_check):
    resp = post(host, body, content_type, accept)
    expect_eq(resp.status, status, "status (%r)" % resp.body[:300])
    if expected is not None:
        decode = DECODE[accept or JSON]
        expect_eq(decode(resp.body), expected, "decoded answer")
    if raw_check is not None:
        raw_check(resp)


def no_content(resp):
    expect_eq(resp.body, b"", "body")
    expect_eq(resp.headers.get("content-length"), "0", "content-length")


def contains(*texts):
    def check(resp):
        for text in texts:
            expect(text in resp.body, "%r not in %r" % (text, resp.body[:300]))
    return check


def parallel_clients(host, clients, rounds):
    # Each answer reaches the connection that asked, whatever the others do.
    failures = []

    def client(n):
        conn = host.connect()
        try:
            for i in range(rounds):
                value = {"client": n, "round": i, "pad": "p" * (n * 97 % 3000)}
                resp = host.request("POST", ECHO, body=json.dumps(value).encode(),
                                    headers={"Content-Type": JSON}, conn=conn)
                if resp.status != 200 or resp.json() != value:
                    failures.append((n, i, resp.status, resp.body[:100]))
                    return
        except Exception as exc:  # reported below with the client's number
            failures.append((n, "exception", repr(exc)))
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    expect(not any(t.is_alive() for t in threads), "clients still running")
    expect_eq(failures, [], "failed exchanges")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    for content_type in (JSON, YAML, MSGPACK):
        for accept in (JSON, YAML, MSGPACK):
            cases.run("echo %s as %s" % (content_type, accept), round_trip, host,
                      content_type, accept)

    blob = bytes([0, 1, 2, 0xFF, 0xFE])
    blob_text = base64.b64encode(blob).decode()
    packed_blob = msgpack.packb({"b": blob}, use_bin_type=True)
    unsupported = error_body(415, "BAD_REQUEST_FORMAT", "Unsupported request format")
    rows = [
        # name, body, content type, accept, status, decoded answer, check of the raw answer
        ("JSON null is answered 204", b"null", JSON, JSON, 204, None, no_content),
        ("MessagePack nil is answered 204", b"\xc0", MSGPACK, MSGPACK, 204, None, no_content),
        ("YAML null is answered 204", b"~\n", YAML, YAML, 204, None, no_content),
        ("blob as base64 in JSON", packed_blob, MSGPACK, JSON, 200, {"b": blob_text}, None),
        ("blob as base64 in YAML", packed_blob, MSGPACK, YAML, 200, {"b": blob_text}, None),
        ("blob stays a blob in MessagePack", packed_blob, MSGPACK, MSGPACK, 200, {"b": blob},
         None),
        ("octet-stream body is a blob", blob, "application/octet-stream", JSON, 200, blob_text,
         None),
        ("YAML writes six decimals", b'{"d": 1.5, "e": 0.1234567}', JSON, YAML, 200,
         {"d": 1.5, "e": 0.123457}, contains(b"1.500000", b"0.123457")),
        ("JSON text stops at NUL", b'{"t": "ab\\u0000cd"}', JSON, JSON, 200, {"t": "ab"}, None),
        # A body is read whole: a NUL byte outside a text is a syntax error at its offset.
        ("NUL first", b'\0{"value":1}', JSON, JSON, 400, None,
         contains(b"Invalid value. at offset 0.")),
        ("NUL after the value", b'{"value":1}\0{"x":garbage', JSON, JSON, 400, None,
         contains(b"The document root must not be followed by other values. at offset 11.")),
        ("NUL after a number", b"123\0", JSON, JSON, 400, None,
         contains(b"The document root must not be followed by other values. at offset 3.")),
        ("NUL inside a number", b"[12\x003]", JSON, JSON, 400, None,
         contains(b"Missing a comma or ']' after an array element. at offset 3.")),
        ("NUL byte inside a text", b'["a\0b"]', JSON, JSON, 400, None,
         contains(b"Missing a closing quotation mark in string. at offset 3.")),
        ("JSON text stops at NUL, answered in MessagePack", b'["x\\u0000y"]', JSON, MSGPACK, 200,
         ["x"], None),
        ("no content type: read in the accepted format", b"a: [1, 2]\n", None, YAML, 200,
         {"a": [1, 2]}, None),
        ("no content type and no accept: JSON", b'{"a": 1}', None, None, 200, {"a": 1}, None),
        ("vnd.api+json is JSON", b'{"a": 1}', "application/vnd.api+json", JSON, 200, {"a": 1},
         None),
        ("content type with parameters", b'{"a": 1}', "application/json; charset=utf-8", JSON,
         200, {"a": 1}, None),
        ("text/plain body", b"hello", "text/plain", JSON, 415, unsupported, None),
        ("text/plain body answered in YAML", b"hello", "text/plain", YAML, 415,
         {"errorCode": "BAD_REQUEST_FORMAT", "httpStatus": 415,
          "message": "Unsupported request format"}, None),
        ("text/plain body answered in MessagePack", b"hello", "text/plain", MSGPACK, 415,
         unsupported, None),
        ("answer of 60,000 bytes", json.dumps(["v" * 1000] * 60).encode(), JSON, MSGPACK, 200,
         ["v" * 1000] * 60, None),
        ("JSON that does not parse", b'{"a" 1}', JSON, JSON, 400, None,
         contains(b"BAD_REQUEST", b"Missing a colon after a name of object member.")),
        ("MessagePack cut inside an item", b"\xcd\x01", MSGPACK, JSON, 400, None,
         contains(b"BAD_REQUEST", b"16-bit integer value at position 1 is truncated.")),
    ]
    for name, body, content_type, accept, status, expected, raw_check in rows:
        cases.run(name, answer, host, body, content_type, accept, status, expected, raw_check)
    cases.run("parallel keep-alive clients", parallel_clients, host, 24, 25)
    cases.finish()


if __name__ == "__main__":
    main()
