"""Response compression of a host started with --compression-level=6: the
1024-byte threshold of buffered bodies, streamed bodies, gzip against
deflate, raw deflate for the old browser, and quality values."""

import json
import zlib

from http_peer import (Cases, Host, exchange, expect, expect_eq, parse_args, run,
                       stream_pattern, stream_request)

MSIE = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)"


def gunzip(body):
    code, out, err = run(["gzip", "-dc"], body)
    expect_eq(code, 0, "gzip -d exit code (%r)" % err)
    return out


def echo_text(host, length, accept_encoding, expect_encoding):
    text = "x" * length
    headers = {"Content-Type": "application/json", "Accept-Encoding": accept_encoding}
    resp = host.request("POST", "/test/v1/echo", body=json.dumps(text).encode(), headers=headers)
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:200])
    expect_eq(resp.headers.get("content-encoding"), expect_encoding, "content-encoding")
    expect_eq(resp.headers.get("content-length"), str(len(resp.body)), "content-length")
    plain = gunzip(resp.body) if expect_encoding == "gzip" else resp.body
    expect_eq(plain, json.dumps(text).encode(), "decoded body")
    if expect_encoding is not None:
        exposed = resp.headers.get("access-control-expose-headers", "")
        expect("content-encoding" in exposed, "content-encoding not exposed: %r" % exposed)


def negotiated(host, accept_encoding, agent, expect_encoding, decode):
    body = json.dumps("y" * 2000).encode()
    headers = {"Content-Type": "application/json", "Accept-Encoding": accept_encoding}
    if agent:
        headers["User-Agent"] = agent
    resp = host.request("POST", "/test/v1/echo", body=body, headers=headers)
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.headers.get("content-encoding"), expect_encoding, "content-encoding")
    expect_eq(decode(resp.body), body, "decoded body")


def streamed(host, size, accept_encoding, expect_encoding, decode):
    # Raw bytes, so the chunk framing itself is seen.
    request = stream_request(host, size, ["Accept-Encoding: " + accept_encoding])
    got, _, raw = exchange(host.port, request, 1)
    expect(len(got) == 1, "no answer: %r" % raw[:300])
    resp = got[0]
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.headers.get("transfer-encoding"), "chunked", "transfer-encoding")
    expect_eq(resp.headers.get("content-encoding"), expect_encoding, "content-encoding")
    expect("content-length" not in resp.headers, "content-length with a chunked body")
    expect(resp.raw.endswith(b"0\r\n\r\n"), "last chunk")
    expect_eq(decode(resp.body), stream_pattern(size), "decoded body")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    thresholds = [
        # name, text length, accept-encoding, content-encoding
        ("1021 characters (1023 bytes) stay plain", 1021, "gzip", None),
        ("1022 characters (1024 bytes) are compressed", 1022, "gzip", "gzip"),
        ("large text compressed", 30000, "gzip", "gzip"),
        ("no accept-encoding", 30000, "", None),
    ]
    for name, length, accept_encoding, encoding in thresholds:
        cases.run(name, echo_text, host, length, accept_encoding, encoding)

    same = lambda b: b
    negotiation = [
        # name, accept-encoding, user agent, content-encoding, decoder
        ("gzip wins a tie with deflate", "gzip;q=0.5, deflate;q=0.5", None, "gzip", gunzip),
        ("deflate is zlib-wrapped", "deflate", None, "deflate", zlib.decompress),
        ("deflate for MSIE is raw", "deflate", MSIE, "deflate",
         lambda b: zlib.decompress(b, -15)),
        ("deflate preferred by q", "gzip;q=0.4, deflate;q=0.6", None, "deflate",
         zlib.decompress),
        ("identity preferred", "identity;q=1, gzip;q=0.5", None, None, same),
        ("only a low wildcard", "*;q=0.1", None, None, same),
        ("unknown coding", "br", None, None, same),
        ("gzip above the wildcard", "*;q=0.1, gzip", None, "gzip", gunzip),
    ]
    for name, accept_encoding, agent, encoding, decode in negotiation:
        cases.run(name, negotiated, host, accept_encoding, agent, encoding, decode)

    streams = [
        # name, size, accept-encoding, content-encoding, decoder
        ("empty stream is compressed", 0, "gzip", "gzip", gunzip),
        ("short stream is compressed", 10, "gzip", "gzip", gunzip),
        ("stream of 40000 bytes compressed", 40000, "gzip", "gzip", gunzip),
        ("stream with identity stays plain", 100, "identity", None, same),
        ("stream in deflate", 5000, "deflate", "deflate", zlib.decompress),
    ]
    for name, size, accept_encoding, encoding, decode in streams:
        cases.run(name, streamed, host, size, accept_encoding, encoding, decode)
    cases.finish()


if __name__ == "__main__":
    main()
