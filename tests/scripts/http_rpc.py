"""JSON-RPC 2.0 posted to "/": single calls, notifications, batches, every
error object, and bodies that do not decode."""

import json

import msgpack
import yaml

from http_peer import Cases, Host, expect, expect_eq, parse_args


def error(code, message, data, id_=None):
    err = {"code": code, "message": message}
    if data:
        err["data"] = data
    return {"error": err, "jsonrpc": "2.0", "id": id_}


def invalid(data):
    return error(-32600, "Invalid Request", data)


def result(value, id_):
    return {"id": id_, "jsonrpc": "2.0", "result": value}


def call(method, params=None, id_=1, **extra):
    message = {"jsonrpc": "2.0", "method": method, "id": id_}
    if params is not None:
        message["params"] = params
    message.update(extra)
    return message


def post(host, body, content_type="application/json", accept=None):
    headers = {"Content-Type": content_type}
    if accept:
        headers["Accept"] = accept
    return host.request("POST", "/", body=body, headers=headers)


def answered(host, message, status, expected):
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    resp = post(host, body)
    expect_eq(resp.status, status, "status (%r)" % resp.body[:300])
    if expected is None:
        expect_eq(resp.body, b"", "body")
    else:
        expect_eq(resp.json(), expected, "answer")


def not_decoded(host, body, text):
    # The decoder's own error text, not a JSON-RPC error object.
    resp = post(host, body)
    expect_eq(resp.status, 400, "status (%r)" % resp.body[:300])
    answer = resp.json()
    expect("jsonrpc" not in answer, "answered with a JSON-RPC object: %r" % answer)
    expect(text in answer.get("message", ""), "message %r" % answer.get("message"))


def other_formats(host, body, content_type, accept, decode, expected):
    resp = post(host, body, content_type, accept)
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    expect_eq(resp.headers.get("content-type"), content_type, "content-type")
    expect_eq(decode(resp.body), expected, "answer")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    echo = "PostTestV1Echo"
    rows = [
        # name, message, status, answer (None: no body)
        ("call by name", call(echo, {"value": 5}), 200, result(5, 1)),
        ("call with positional params", call(echo, [[1, "a"]], id_="x"), 200,
         result([1, "a"], "x")),
        ("call by route path", call("POST /test/v1/echo", {"value": "p"}, id_=2), 200,
         result("p", 2)),
        ("call by path without a method", call("/test/v1/ping", id_=3), 200,
         result({"pong": True}, 3)),
        ("path values reach the arguments", call("GET /test/v1/bind/42", {"tag": "t"}, id_=4),
         200, result({"id": "42", "tag": "t"}, 4)),
        ("float id", call(echo, {"value": 1}, id_=1.5), 200, result(1, 1.5)),
        ("notification", {"jsonrpc": "2.0", "method": echo, "params": {"value": 1}}, 204, None),
        ("batch answers in order",
         [call(echo, {"value": "a"}, 1), {"jsonrpc": "2.0", "method": echo, "params": [0]},
          call(echo, {"value": "b"}, 2)], 200, [result("a", 1), result("b", 2)]),
        ("batch of notifications", [{"jsonrpc": "2.0", "method": echo, "params": [0]}], 204,
         None),
        ("escaped NUL in a text is read; the text ends there",
         call(echo, {"value": "a\u0000b"}, 6), 200, result("a", 6)),
        ("batch with a failing member",
         [call(echo, {"value": 1}, 1), call("Nope", id_=2), 7],
         200, [result(1, 1), error(-32601, "Method not found", "Unknown function: Nope", 2),
               invalid("Invalid 'jsonrpc' property")]),
        # Error objects of the call checks, in their order.
        ("empty batch", b"[]", 400, invalid("RPC batch can't be empty")),
        ("empty object", {}, 400, invalid("Invalid 'jsonrpc' property")),
        ("jsonrpc is a number", {"jsonrpc": 2, "method": echo, "id": 1}, 400,
         invalid("Invalid 'jsonrpc' property")),
        ("jsonrpc 1.0", {"jsonrpc": "1.0", "method": echo, "id": 1}, 400,
         invalid("Invalid JSON-RPC version")),
        ("method missing", {"jsonrpc": "2.0", "id": 1}, 400, invalid("Invalid 'method' property")),
        ("method is a number", {"jsonrpc": "2.0", "method": 5, "id": 1}, 400,
         invalid("Invalid 'method' property")),
        ("id is a bool", call(echo, {"value": 1}, id_=True), 400, invalid("Invalid 'id' property")),
        ("id is a structure", call(echo, {"value": 1}, id_={"a": 1}), 400,
         invalid("Invalid 'id' property")),
        ("unknown method", call("Nope", id_=9), 400,
         error(-32601, "Method not found", "Unknown function: Nope", 9)),
        ("names are case-sensitive", call("posttestv1echo", id_=9), 400,
         error(-32601, "Method not found", "Unknown function: posttestv1echo", 9)),
        ("params is a text", call(echo, "text", id_=9), 400, invalid("Invalid 'params' property")),
        ("unknown named param", call(echo, {"other": 1}, id_=9), 400,
         error(-32602, "Invalid params", "Unknown argument 'other' for 'PostTestV1Echo'.", 9)),
        ("missing required param", call(echo, {}, id_=9), 400,
         error(-32602, "Invalid params", "Argument 'value' for 'PostTestV1Echo' is required.", 9)),
        ("null positional param", call(echo, [None], id_=9), 400,
         error(-32602, "Invalid params", "Argument 'value' for 'PostTestV1Echo' is required.", 9)),
        ("too many positional params", call(echo, [1, 2], id_=9), 400,
         error(-32602, "Invalid params", "Too many parameters specified for 'PostTestV1Echo'.",
               9)),
        ("failing call", call("GetTestV1Stream", {"size": 2 ** 40}, id_=9), 400,
         error(-32603, "Internal error", "size too large", 9)),
        ("failing notification keeps an empty id",
         {"jsonrpc": "2.0", "method": "GetTestV1Stream", "params": {"size": 2 ** 40}}, 400,
         error(-32603, "Internal error", "size too large")),
    ]
    for name, message, status, expected in rows:
        cases.run(name, answered, host, message, status, expected)

    undecodable = [
        ("JSON without a colon", b'{"jsonrpc" "2.0"}',
         "Missing a colon after a name of object member."),
        ("JSON that ends early", b'{"jsonrpc": "2.0", ', "Missing a name for object member."),
        ("YAML that does not parse", b"---\n[1, 2\n", ""),
        # A body is read whole: a NUL byte outside a text is a syntax error at its offset.
        ("NUL first is not JSON", b"\0" + json.dumps(call("PostTestV1Echo", [1])).encode(),
         "Expected identifier"),
        ("NUL after the call", b'{"jsonrpc":"2.0","method":"PostTestV1Echo","params":[1],"id":1}'
         b'\0{"x":garbage', "The document root must not be followed by other values. at offset 63."),
        ("NUL inside the id", b'{"jsonrpc":"2.0","method":"PostTestV1Echo","params":[1],"id":1\x002}',
         "Missing a comma or '}' after an object member. at offset 62."),
        ("NUL byte inside the method", b'{"jsonrpc":"2.0","method":"PostTest\0V1Echo","id":1}',
         "Missing a closing quotation mark in string. at offset 35."),
    ]
    for name, body, text in undecodable:
        cases.run(name, not_decoded, host, body, text)

    message = call("PostTestV1Echo", {"value": [1, 2]}, 5)
    answer = result([1, 2], 5)
    formats = [
        ("MessagePack map answered in MessagePack", msgpack.packb(message),
         "application/x-msgpack", "application/x-msgpack", msgpack.unpackb),
        ("YAML document answered in YAML", ("---\n" + yaml.safe_dump(message)).encode(),
         "application/x-yaml", "application/x-yaml", yaml.safe_load),
    ]
    formats.append(("JSON message answered in JSON whatever the accept",
                    json.dumps(message).encode(), "application/json", "application/x-yaml",
                    json.loads))
    for name, body, content_type, accept, decode in formats:
        cases.run(name, other_formats, host, body, content_type, accept, decode, answer)
    cases.finish()


if __name__ == "__main__":
    main()
