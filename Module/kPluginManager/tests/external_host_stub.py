"""A stand-in external plugin host for the plugin manager's tests.

Usage: external_host_stub.py <folder with server.pem and server-key.pem> <config.json>

Serves HTTPS on 127.0.0.1 (port 0), prints "PORT <n>" and then one line
"REQ <json>" per request (method, path, headers, body length, body, and
"at": its arrival on the monotonic clock, in seconds). The
config names what to answer:
  "delay":        seconds to wait before answering either fetch
  "descriptions": body of GET /plugin-manager/v2/descriptions
  "openapi":      body of GET /swagger/v3/openapi.json
  "close":        list of paths answered by closing the connection half-way
  "routes":       path (without query) -> {"status", "headers": [[n, v]], "body",
                  "delay": seconds before the answer}
Anything else answers 404. It speaks no WebSocket.
"""

import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder, config_path = sys.argv[1], sys.argv[2]
with open(config_path, encoding="utf-8") as f:
    config = json.load(f)
print_lock = threading.Lock()


def emit(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        emit("REQ " + json.dumps({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyLength": len(body),
            "body": body.decode("utf-8", "replace"),
            "at": time.monotonic(),
        }))
        path = self.path.split("?", 1)[0]
        if path in ("/plugin-manager/v2/descriptions", "/swagger/v3/openapi.json"):
            time.sleep(config.get("delay", 0))
        status, headers, text = 404, [["Content-Type", "text/plain"]], "not here"
        if path == "/plugin-manager/v2/descriptions" and "descriptions" in config:
            status, headers, text = 200, [["Content-Type", "application/json"]], config["descriptions"]
        elif path == "/swagger/v3/openapi.json" and "openapi" in config:
            status, headers, text = 200, [["Content-Type", "application/json"]], config["openapi"]
        elif path in config.get("routes", {}):
            route = config["routes"][path]
            time.sleep(route.get("delay", 0))
            status, headers, text = route["status"], route.get("headers", []), route.get("body", "")
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if path in config.get("close", []):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + "/server.pem", folder + "/server-key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
emit("PORT %d" % server.server_address[1])
server.serve_forever()
