"""An HTTPS analytics sink for tests.

Usage: telemetry_sink.py CERT KEY RECORDS STATUS
Listens on 127.0.0.1 (port chosen by the kernel) and prints the port on one
line. Each POST is appended to RECORDS as one JSON line with the raw body,
whether it parses as JSON, the parsed value and a few request headers; it is
answered with STATUS, or never when STATUS is "hang".
"""
import http.server
import json
import ssl
import sys
import threading
import time

cert, key, records, status = sys.argv[1:5]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            events = json.loads(raw.decode("utf-8"))
            parsed = True
        except ValueError:
            events = None
            parsed = False
        line = json.dumps({
            "path": self.path,
            "connection": self.headers.get("Connection", ""),
            "contentType": self.headers.get("Content-Type", ""),
            "body": raw.decode("utf-8", "replace"),
            "parsed": parsed,
            "events": events,
        })
        with lock:
            with open(records, "a", encoding="utf-8") as out:
                out.write(line + "\n")
        if status == "hang":
            time.sleep(30)
            return
        reply = b"{}"
        self.send_response(int(status))
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
