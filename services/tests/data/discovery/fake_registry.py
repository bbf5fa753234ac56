#!/usr/bin/python3
"""A small service registry for the discovery client's tests.

Listens on 127.0.0.1 (port chosen by the kernel, printed as the first line
of standard output; "--tls CERTIFICATE_CHAIN KEY" for HTTPS), records every
request and answers from rules:

  POST /_control/rules    {"METHOD /path": [answer, ...], ...} adds rules
  GET  /_control/requests the recorded requests, oldest first
  POST /_control/reset    forgets requests and rules

An answer is {"status": 200, "fixture": "file.json" | "body": "text",
"headers": [["Name", "value"], ...], "etag": "x", "delayMs": 0}; with "etag", a request
whose If-None-Match equals it is answered 304. A rule's answers are used in
turn and the last one stays. Without a rule: POST 204, PUT and DELETE 200,
GET 404.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIXTURES = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()
recorded = []
rules = {}


def default_answer(method):
    return {"status": {"POST": 204, "PUT": 200, "DELETE": 200}.get(method, 404)}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status != 304 and body:
            self.wfile.write(body)

    def control(self, body):
        if self.path == "/_control/requests":
            with lock:
                data = json.dumps(recorded).encode()
            return self.reply(200, data, [("Content-Type", "application/json")])
        if self.path == "/_control/reset":
            with lock:
                recorded.clear()
                rules.clear()
            return self.reply(200)
        if self.path == "/_control/rules":
            with lock:
                for key, answers in json.loads(body).items():
                    rules[key] = list(answers)
            return self.reply(200)
        return self.reply(400)

    def handle_any(self):
        body = self.read_body()
        if self.path.startswith("/_control/"):
            return self.control(body)
        key = self.command + " " + self.path
        with lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            answers = rules.get(key)
            answer = None
            if answers:
                answer = answers[0] if len(answers) == 1 else answers.pop(0)
        if answer is None:
            answer = default_answer(self.command)
        if answer.get("delayMs"):
            time.sleep(answer["delayMs"] / 1000.0)
        if "etag" in answer and self.headers.get("If-None-Match") == answer["etag"]:
            return self.reply(304, headers=[("ETag", answer["etag"])])
        headers = [tuple(h) for h in answer.get("headers", [])]
        if "etag" in answer:
            headers.append(("ETag", answer["etag"]))
        if "fixture" in answer:
            with open(os.path.join(FIXTURES, answer["fixture"]), "rb") as f:
                data = f.read()
        else:
            data = answer.get("body", "").encode()
        self.reply(answer.get("status", 200), data, headers)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if sys.argv[1:2] == ["--tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
