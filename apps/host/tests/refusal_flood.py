"""Sends requests without credentials to the host's local API over one TLS
connection, pipelined in batches, and reads every answer.

usage: refusal_flood.py PORT CA_FILE COUNT

Prints "STATUS <code> <n>" for each status seen and exits 0 when COUNT
answers arrived; exits 1 when the connection ended or 60 s passed first.
The connection is retried for 20 s while the host starts.
"""
import socket
import ssl
import sys
import time

port, ca_file, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
BATCH = 500
request = ("GET /kestclient/app-port HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n" % port).encode()



def connect(until):
    """The host may still be writing its certificates: retried until `until`."""
    while True:
        try:
            context = ssl.create_default_context(cafile=ca_file)
            context.set_alpn_protocols(["http/1.1"])
            raw = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            return context.wrap_socket(raw, server_hostname="127.0.0.1")
        except (OSError, ssl.SSLError):
            if time.monotonic() > until:
                raise
            time.sleep(0.1)


deadline = time.monotonic() + 60
tls = connect(time.monotonic() + 20)
statuses = {}
pending = b""
answered = 0
while answered < count and time.monotonic() < deadline:
    batch = min(BATCH, count - answered)
    tls.sendall(request * batch)
    target = answered + batch
    while answered < target and time.monotonic() < deadline:
        data = tls.recv(1 << 16)
        if not data:
            break
        pending += data
        # Each answer: a head ending in an empty line, a body of Content-Length.
        while True:
            end = pending.find(b"\r\n\r\n")
            if end < 0:
                break
            head = pending[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            if len(pending) < end + 4 + length:
                break
            code = head.split(" ")[1]
            statuses[code] = statuses.get(code, 0) + 1
            pending = pending[end + 4 + length:]
            answered += 1
    else:
        continue
    break
for code, n in sorted(statuses.items()):
    print("STATUS %s %d" % (code, n))
sys.exit(0 if answered == count else 1)
