"""Sends HTTP/1.1 requests one after the other over one connection and prints
one JSON line per response.

usage: /usr/bin/python3 http_exchange.py PORT USER:PASSWORD < requests

Each line of standard input is a JSON request:
  {"method": "POST", "path": "/", "body": text, "msgpack": value, "headers": {...}}
("msgpack" packs a value as the body instead of "body"; "{first}" in a path
stands for the text of the first response's body, such as the token of an
operation it started). Each output line is
  {"status": 200, "headers": {lower-case name: value}, "type": content type,
   "json": the body decoded by its content type (JSON, YAML or MessagePack)
           and written as compact JSON with sorted keys, or null,
   "text": the body as text}
When the server ends the stream instead of answering, the line is
  {"ended": true, "bytes": count of bytes received before the end}
and nothing more is sent; {"timeout": true} when nothing came within 5 s.
"""
import base64
import json
import socket
import sys

import msgpack
import yaml

from http_peer import parse_responses


def read_response(sock, buffer):
    """The response to the one request sent and the bytes after it."""
    while True:
        responses, rest = parse_responses(buffer)
        if responses:
            return responses[0], rest
        data = sock.recv(65536)
        if not data:
            raise EOFError(len(buffer))
        buffer += data


def decode(content_type, body):
    if not body:
        return None
    try:
        if content_type.startswith("application/json"):
            return json.loads(body)
        if content_type.startswith("application/x-yaml"):
            return yaml.safe_load(body)
        if content_type.startswith("application/x-msgpack"):
            return msgpack.unpackb(body, raw=False, strict_map_key=False)
    except Exception:  # an undecodable body is reported as text only
        return None
    return None


def main():
    port = int(sys.argv[1])
    auth = base64.b64encode(sys.argv[2].encode()).decode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    buffer = b""
    first = None
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        if "msgpack" in request:
            body = msgpack.packb(request["msgpack"], use_bin_type=True)
        else:
            body = request.get("body", "").encode()
        path = request.get("path", "/")
        if first is not None:
            path = path.replace("{first}", first)
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Basic %s\r\n" % (
            request.get("method", "POST"), path, port, auth)
        for name, value in request.get("headers", {}).items():
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        sock.sendall(head.encode() + body)
        try:
            response, buffer = read_response(sock, buffer)
        except EOFError as end:
            print(json.dumps({"ended": True, "bytes": end.args[0]}))
            return
        except socket.timeout:
            print(json.dumps({"timeout": True}))
            return
        body = response.body
        if first is None:
            first = body.decode("utf-8", "replace").strip()
        content_type = response.headers.get("content-type", "")
        value = decode(content_type, body)
        print(json.dumps({
            "status": response.status,
            "headers": dict(response.header_list),
            "type": content_type,
            "json": None if value is None else json.dumps(
                value, separators=(",", ":"), sort_keys=True, ensure_ascii=False),
            "text": body.decode("utf-8", "replace"),
        }))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
