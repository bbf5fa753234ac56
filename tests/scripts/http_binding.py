"""Arguments bound from the path, the query, header fields, form bodies and
multipart forms, and the answers to arguments that do not bind."""

import json
import os
import tempfile

from http_peer import Cases, Host, curl, error_body, expect_eq, parse_args

BIND = "GetTestV1BindById"


def bad(message):
    return error_body(400, "BAD_REQUEST", message)


def with_curl(host, path, extra, status, expected):
    resp = curl(host, path, extra)
    expect_eq(resp.status, status, "status (%r)" % resp.body[:300])
    expect_eq(resp.json(), expected, "answer")


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    rows = [
        # name, method, path, headers, body, status, answer
        ("dotted query name builds a structure", "GET",
         "/test/v1/bind/7?filter.items.0.name=x", {"tag": "t1"}, None, 200,
         {"id": "7", "filter": {"items": [{"name": "x"}]}, "tag": "t1"}),
        ("dotted names fill one value", "GET",
         "/test/v1/bind/7?filter.items.1.name=b&filter.items.0.name=a&filter.count=2", None,
         None, 200,
         {"id": "7", "filter": {"items": [{"name": "a"}, {"name": "b"}], "count": "2"}}),
        ("hexadecimal index", "GET", "/test/v1/bind/7?filter.0x1=y", None, None, 200,
         {"id": "7", "filter": [None, "y"]}),
        ("member name that starts with a letter", "GET", "/test/v1/bind/7?filter.items.x1=z",
         None, None, 200, {"id": "7", "filter": {"items": {"x1": "z"}}}),
        ("JSON text for an object argument", "GET",
         "/test/v1/bind/7?filter=%7B%22a%22%3A%5B1%2C2%5D%7D", None, None, 200,
         {"id": "7", "filter": {"a": [1, 2]}}),
        ("bare query flag for an object argument", "GET", "/test/v1/bind/7?filter", None, None,
         200, {"id": "7", "filter": {}}),
        ("path value is decoded", "GET", "/test/v1/bind/a%20b+c", None, None, 200,
         {"id": "a b c"}),
        ("query value is decoded", "GET", "/test/v1/bind/7?filter.k=%26%3D+x", None, None, 200,
         {"id": "7", "filter": {"k": "&= x"}}),
        ("header argument", "GET", "/test/v1/bind/7", {"Tag": "from header"}, None, 200,
         {"id": "7", "tag": "from header"}),
        ("index out of range", "GET", "/test/v1/bind/7?filter.items.70000.name=x", None, None,
         400, bad("Index 70000 is out of range")),
        ("index of 2^31", "GET", "/test/v1/bind/7?filter.2147483648=x", None, None, 400,
         bad("Index 2147483648 is out of range")),
        ("index in an incorrect format", "GET", "/test/v1/bind/7?filter.items.1x=y", None, None,
         400, bad("Index 1x is in an incorrect format")),
        ("path argument given in the query", "GET", "/test/v1/bind/7?id=8", None, None, 400,
         bad("Argument 'id' for '%s' was specified in an invalid location." % BIND)),
        ("unknown argument", "GET", "/test/v1/bind/7?nope=1", None, None, 400,
         bad("Unknown argument 'nope' for '%s'." % BIND)),
        ("header argument given in the query", "GET", "/test/v1/bind/7?tag=x", None, None, 400,
         bad("Argument 'tag' for '%s' was specified in an invalid location." % BIND)),
        ("form fields overwrite the query", "POST", "/test/v1/form?a=5&b",
         {"Content-Type": "application/x-www-form-urlencoded"}, b"a=7", 200,
         {"a": 7, "b": True}),
        ("absent bool is false", "POST", "/test/v1/form",
         {"Content-Type": "application/x-www-form-urlencoded"}, b"a=3", 200,
         {"a": 3, "b": False}),
        ("form value that is no number", "POST", "/test/v1/form",
         {"Content-Type": "application/x-www-form-urlencoded"}, b"a=x", 400, None),
        ("form field that is no argument", "POST", "/test/v1/form",
         {"Content-Type": "application/x-www-form-urlencoded"}, b"a=1&c=2", 400,
         bad("Unknown argument 'c' for 'PostTestV1Form'.")),
        ("text/plain body", "POST", "/test/v1/echo", {"Content-Type": "text/plain"}, b"hello",
         415, error_body(415, "BAD_REQUEST_FORMAT", "Unsupported request format")),
        ("multipart without a boundary", "POST", "/test/v1/multipart",
         {"Content-Type": "multipart/form-data"}, b"--x--\r\n", 400,
         bad("Invalid Content-Type header: multipart/form-data")),
        ("multipart without its end", "POST", "/test/v1/multipart",
         {"Content-Type": "multipart/form-data; boundary=zz"},
         b'--zz\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n', 400,
         bad("Invalid multipart form data. End boundary not found.")),
        ("multipart with LF line breaks", "POST", "/test/v1/multipart",
         {"Content-Type": "multipart/form-data; boundary=zz"},
         b'--zz\nContent-Disposition: form-data; name="a"\n\n4\n--zz\n'
         b'Content-Disposition: form-data; name="b"\nContent-Type: application/json\n\n'
         b'[true]\n--zz--', 200, {"a": 4, "b": [True]}),
    ]
    for name, method, path, headers, body, status, expected in rows:
        cases.run(name, check_row, host, method, path, headers, body, status, expected)

    with tempfile.TemporaryDirectory() as folder:
        part = os.path.join(folder, "x.json")
        with open(part, "w") as out:
            json.dump({"k": [1, 2], "s": "t"}, out)
        curls = [
            # name, path, curl arguments, status, answer
            ("form a=1&a=2&b", "/test/v1/form", ["--data", "a=1&a=2&b"], 200,
             {"a": 2, "b": True}),
            ("multipart with a JSON part", "/test/v1/multipart",
             ["-F", "a=1", "-F", "b=@%s;type=application/json" % part], 200,
             {"a": 1, "b": {"k": [1, 2], "s": "t"}}),
            ("multipart part without a type is text", "/test/v1/multipart",
             ["-F", "a=2", "-F", "b=plain"], 200, {"a": 2, "b": "plain"}),
            ("multipart part that is no argument", "/test/v1/multipart",
             ["-F", "a=2", "-F", "c=1"], 400,
             bad("Unknown argument 'c' for 'PostTestV1Multipart'.")),
        ]
        for name, path, extra, status, expected in curls:
            cases.run(name, with_curl, host, path, extra, status, expected)
    cases.finish()


def check_row(host, method, path, headers, body, status, expected):
    resp = host.request(method, path, body=body, headers=headers)
    expect_eq(resp.status, status, "status (%r)" % resp.body[:300])
    answer = resp.json()
    if expected is None:
        expect_eq((answer.get("errorCode"), answer.get("httpStatus")), ("BAD_REQUEST", 400),
                  "error answer")
    else:
        expect_eq(answer, expected, "answer")


if __name__ == "__main__":
    main()
