"""Answers of the test host that every caller meets: the ping with its
headers, credentials, wrong methods, unknown paths, response formats."""

import json

import msgpack
import yaml

from http_peer import (Cases, Host, curl, error_body, expect, expect_eq, parse_args)

PING_BODY = b'{\r\n    "pong": true\r\n}'
CREDENTIALS = error_body(401, "CREDENTIALS_INVALID", "Invalid username or password")
# Response headers that a browser may read without being told.
SAFELISTED = {"cache-control", "content-language", "content-type", "expires",
              "last-modified", "pragma"}


def check_cors(host, resp):
    origin = resp.headers.get("access-control-allow-origin")
    expect(origin in ("*", host.url), "access-control-allow-origin %r" % origin)
    if origin != "*":
        expect_eq(resp.headers.get("vary"), "origin", "vary")
    exposed = [h.strip() for h in resp.headers.get("access-control-expose-headers", "").split(",")]
    expect("content-length" in exposed, "content-length not exposed: %r" % exposed)
    expect(not SAFELISTED & set(exposed), "safelisted header exposed: %r" % exposed)


def ping_with_curl(host):
    resp = curl(host, "/test/v1/ping", [])
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.reason, "OK", "reason")
    expect_eq(resp.body, PING_BODY, "body")
    expect_eq(resp.headers.get("content-length"), "22", "content-length")
    expect_eq(resp.headers.get("content-type"), "application/json", "content-type")
    expect_eq(resp.headers.get("cache-control"), "no-store", "cache-control")
    check_cors(host, resp)


def refused_with_curl(host, extra):
    resp = curl(host, "/test/v1/ping", extra, auth=False)
    expect_eq(resp.status, 401, "status")
    expect_eq(resp.reason, "Unauthorized", "reason")
    expect_eq(resp.json(), CREDENTIALS, "body")
    expect_eq(resp.headers.get("www-authenticate"), 'Basic realm="KestRemoting"',
              "www-authenticate")
    expect_eq(resp.headers.get("content-type"), "application/json", "content-type")
    check_cors(host, resp)


def answer(host, method, path, status, body=None, headers=None, auth=True, check=None):
    resp = host.request(method, path, headers=headers, auth=auth)
    expect_eq(resp.status, status, "status of %s %s (%r)" % (method, path, resp.body[:200]))
    if body is not None:
        expect_eq(resp.json(), body, "body")
    if check is not None:
        check(resp)


def allows_get(resp):
    expect_eq(resp.headers.get("allow"), "GET, OPTIONS", "allow")


def options_headers(resp):
    allows_get(resp)
    expect_eq(resp.headers.get("access-control-allow-methods"), "GET, OPTIONS",
              "access-control-allow-methods")
    expect_eq(resp.body, b"", "body")


def empty_allow(resp):
    expect_eq(resp.headers.get("allow"), "", "allow")


EVERY_METHOD = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"


def preflight(resp):
    # Without credentials: the same answer whatever the path.
    expect_eq(resp.headers.get("allow"), EVERY_METHOD, "allow")
    expect_eq(resp.headers.get("access-control-allow-methods"), EVERY_METHOD,
              "access-control-allow-methods")
    expect_eq(resp.body, b"", "body")
    expect_eq(resp.headers.get("access-control-allow-headers"), "authorization, x-custom",
              "access-control-allow-headers")


def origin_is(origin):
    def check(resp):
        expect_eq(resp.headers.get("access-control-allow-origin"), origin,
                  "access-control-allow-origin")
        expect_eq(resp.headers.get("vary"), "origin", "vary")
    return check


def formats(host, accept, content_type, decode):
    resp = host.request("GET", "/test/v1/ping", headers={"Accept": accept})
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.headers.get("content-type"), content_type, "content-type")
    expect_eq(decode(resp.body), {"pong": True}, "decoded body")


def rpc_error(status, message, details):
    return {"errorCode": "RPC_ERROR", "httpStatus": status, "message": message,
            "implementationDetails": details}


def failed_call(host, query, error, status, reason, expected):
    resp = host.request("POST", "/test/v1/fail" + query, body=json.dumps(error).encode(),
                        headers={"Content-Type": "application/json"})
    expect_eq((resp.status, resp.reason), (status, reason), "status line")
    expect_eq(resp.json(), expected, "answer")


def keep_alive_login(host):
    # A Basic login authenticates its request, not the connection.
    conn = host.connect()
    try:
        first = host.request("GET", "/test/v1/ping", conn=conn)
        second = host.request("GET", "/test/v1/ping", auth=False, conn=conn)
        third = host.request("GET", "/test/v1/ping", conn=conn)
    finally:
        conn.close()
    expect_eq([first.status, second.status, third.status], [200, 401, 200], "statuses")
    expect_eq(second.json(), CREDENTIALS, "body of the request without credentials")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    cases.run("ping through curl", ping_with_curl, host)
    refusals = [
        ("no credentials", []),
        ("wrong token", ["-u", "kest:wrong-" + host.token]),
        ("wrong user", ["-u", "someone:" + host.token]),
        ("empty password", ["-u", "kest:"]),
        ("bearer instead of basic", ["-H", "Authorization: Bearer " + host.token]),
    ]
    for name, extra in refusals:
        cases.run("401 with " + name, refused_with_curl, host, extra)

    wrong = error_body(405, "WRONG_METHOD", "Wrong HTTP method for this URI")
    unacceptable = error_body(406, "BAD_RESPONSE_FORMAT", "Unsupported response format")
    requests = [
        # name, method, path, status, body, headers, auth, further check
        ("POST to a GET route", "POST", "/test/v1/ping", 405, wrong, None, True, allows_get),
        ("credentials come before 405", "POST", "/test/v1/ping", 401, CREDENTIALS, None, False,
         None),
        ("OPTIONS of a GET route", "OPTIONS", "/test/v1/ping", 204, None, None, True,
         options_headers),
        ("accept text/html", "GET", "/test/v1/ping", 406, unacceptable,
         {"Accept": "text/html"}, True, None),
        ("accept */*;q=0", "GET", "/test/v1/ping", 406, unacceptable,
         {"Accept": "*/*;q=0"}, True, None),
        ("accept empty", "GET", "/test/v1/ping", 406, unacceptable, {"Accept": ""}, True, None),
        ("406 comes before credentials", "GET", "/test/v1/ping", 406, unacceptable,
         {"Accept": "text/html"}, False, None),
        ("function by name", "GET", "/GetTestV1Ping", 200, {"pong": True}, None, True, None),
        ("function by name with a query", "GET", "/GetTestV1Ping?", 200, {"pong": True}, None,
         True, None),
        ("trailing slash", "GET", "/test/v1/ping/", 200, {"pong": True}, None, True, None),
        ("unknown function", "GET", "/NoSuchFunction", 404,
         error_body(404, "RESOURCE_NOT_FOUND", "Invalid function"), None, True, None),
        ("unknown path", "GET", "/test/v1/nothing", 404,
         error_body(404, "RESOURCE_NOT_FOUND", "Invalid URI format"), None, True, None),
    ]
    requests += [
        ("JSON-RPC without credentials", "POST", "/", 401, CREDENTIALS,
         {"Content-Type": "application/json"}, False, None),
        ("OPTIONS of the base path", "OPTIONS", "/", 204, None, None, True, empty_allow),
        ("OPTIONS of an unknown path", "OPTIONS", "/test/v1/nothing", 404,
         error_body(404, "RESOURCE_NOT_FOUND", "Invalid URI format"), None, True, None),
        ("preflight with request headers", "OPTIONS", "/test/v1/ping", 204, None,
         {"Origin": host.url, "Access-Control-Request-Method": "GET",
          "Access-Control-Request-Headers": "authorization, x-custom"}, False, preflight),
        ("preflight of an unknown path", "OPTIONS", "/test/v1/nothing", 204, None,
         {"Origin": host.url, "Access-Control-Request-Method": "GET",
          "Access-Control-Request-Headers": "authorization, x-custom"}, False, preflight),
        ("allowed origin is echoed", "GET", "/test/v1/ping", 200, {"pong": True},
         {"Origin": host.url}, True, origin_is(host.url)),
        ("other origin gets the allowed one", "GET", "/test/v1/ping", 200, {"pong": True},
         {"Origin": "http://evil.example"}, True, origin_is(host.url)),
    ]
    for name, method, path, status, body, headers, auth, check in requests:
        cases.run(name, answer, host, method, path, status, body, headers, auth, check)

    accepts = [
        ("application/x-msgpack", "application/x-msgpack", msgpack.unpackb),
        ("application/x-yaml", "application/x-yaml", yaml.safe_load),
        ("application/x-yaml, application/json;q=0.9", "application/x-yaml", yaml.safe_load),
        ("application/json;q=0.5, */*", "application/json", json.loads),
        ("text/*", "application/x-yaml", yaml.safe_load),
        ("application/*", "application/json", json.loads),
        ("Application/JSON", "application/json", json.loads),
        ("application/x-msgpack;q=0.8, text/*;q=0.5", "application/x-msgpack", msgpack.unpackb),
        ("text/html, */*;q=0.1", "application/json", json.loads),
    ]
    for accept, content_type, decode in accepts:
        cases.run("accept " + accept, formats, host, accept, content_type, decode)
    cases.run("keep-alive login", keep_alive_login, host)

    structured = {"message": "disk full", "code": 28}
    failures = [
        # name, query, error value, status, reason, answer
        ("failure without a status", "", "oops", 400, "Bad Request",
         rpc_error(400, "oops", {})),
        ("failure with its own status", "?status=503", "busy", 503, "Service Unavailable",
         rpc_error(503, "busy", {})),
        ("structured failure keeps its structure", "?status=507", structured, 507,
         "Insufficient Storage", rpc_error(507, "disk full", structured)),
        ("status 299", "?status=299", "odd", 299, "OK", rpc_error(299, "odd", {})),
        ("status 418", "?status=418", "odd", 418, "Bad Request", rpc_error(418, "odd", {})),
        # Outside 100-599 a status is written as 500.
        ("status 600", "?status=600", "odd", 500, "Internal Server Error",
         rpc_error(500, "odd", {})),
        ("status -5", "?status=-5", "odd", 500, "Internal Server Error",
         rpc_error(500, "odd", {})),
        ("status 99", "?status=99", "odd", 500, "Internal Server Error",
         rpc_error(500, "odd", {})),
    ]
    for name, query, error, status, reason, expected in failures:
        cases.run(name, failed_call, host, query, error, status, reason, expected)
    cases.finish()


if __name__ == "__main__":
    main()
