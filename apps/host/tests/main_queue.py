"""Fills the host's main-thread queue while its main thread is busy: stores
install settings of 80,000 numbers, finds a JSON-RPC batch of small writes
beside them (each a copy and a save of the whole settings on the main
thread, as every batch runs there) that takes BATCH_SECONDS or more,
doubling its calls from one, then sends such a batch and, while it runs,
one on each of CONNECTIONS TLS connections: the main thread takes those all
at once when the first ends.

usage: main_queue.py PORT CA_FILE PASSWORD CONNECTIONS BATCH_SECONDS [pipelined]

With "pipelined", the CONNECTIONS batches go out one after another on the
first connection instead, the host takes the next once the last was
answered, so each comes to the main thread alone, in a pump of its own.

Prints "BATCH <calls> <seconds>" (the batch, timed alone), "QUEUED" once
every batch went out, "RUNNING" once the first was answered, "ANSWERED"
for each later batch answered with results ("REFUSED" for one answered
with errors only), and exits once the host closed every
connection (0) or after 180 s (1). Loopback only; every wait is bounded.
"""
import base64
import json
import socket
import ssl
import sys
import time

port, ca_file, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
connections, batch_seconds = int(sys.argv[4]), float(sys.argv[5])
pipelined = sys.argv[6:] == ["pipelined"]
PATH = "/data-store/v1/install-settings/queue/"
# Four values of 20,000 numbers: their text stays within the bounds of a
# value (256 KiB) and of the settings (4 MiB).
VALUES, NUMBERS = 4, 20000
MOST_CALLS = 1024
AUTH = "Basic " + base64.b64encode(("kest:" + password).encode()).decode()


def connect(retry_seconds=0):
    """The lockfile may come before the listening socket: the first connect
    is retried for a while."""
    until = time.monotonic() + retry_seconds
    while True:
        try:
            context = ssl.create_default_context(cafile=ca_file)
            context.set_alpn_protocols(["http/1.1"])
            raw = socket.create_connection(("127.0.0.1", port), timeout=60)
            return context.wrap_socket(raw, server_hostname="127.0.0.1")
        except (OSError, ssl.SSLError):
            if time.monotonic() > until:
                raise
            time.sleep(0.1)


def request(method, path, body=b""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (method, path, port, AUTH, len(body))).encode() + body


def batch(calls):
    items = [{"jsonrpc": "2.0", "method": "POST " + PATH + "mark", "params": {"data": i}, "id": i}
             for i in range(calls)]
    return request("POST", "/", json.dumps(items).encode())


# Bytes read past an answer, by socket: the start of the next one.
LEFT = {}
# The body of the last answer read, by socket.
LAST = {}


def read_answer(sock):
    """Reads one answer whole; its status."""
    data = LEFT.pop(sock, b"")
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            raise SystemExit("connection ended before an answer")
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        piece = sock.recv(65536)
        if not piece:
            raise SystemExit("connection ended within an answer")
        body += piece
    LEFT[sock] = body[length:]
    LAST[sock] = body[:length]
    return int(head.split(b" ")[1])


def main():
    sock = connect(20)
    for value in range(VALUES):
        sock.sendall(request("POST", PATH + "numbers/%d" % value,
                             json.dumps([1] * NUMBERS).encode()))
        if read_answer(sock) != 204:
            raise SystemExit("the settings were not stored")
    calls = 1
    while True:
        began = time.monotonic()
        sock.sendall(batch(calls))
        if read_answer(sock) != 200:
            raise SystemExit("the batch was not answered")
        took = time.monotonic() - began
        if took >= batch_seconds or calls == MOST_CALLS:
            break
        calls *= 2
    print("BATCH %d %.3f" % (calls, took), flush=True)
    if pipelined:
        return answer_pipelined(sock, calls)
    sock.sendall(batch(calls))
    held = [sock]
    for _ in range(connections):
        held.append(connect())
        held[-1].sendall(batch(calls))
    print("QUEUED", flush=True)
    read_answer(sock)
    print("RUNNING", flush=True)
    # Until the host ends: it closes (or resets) every connection as it stops.
    until = time.monotonic() + 180
    for each in held:
        each.settimeout(max(0.1, until - time.monotonic()))
        try:
            while each.recv(65536):
                pass
        except socket.timeout:
            return 1
        except OSError:
            pass
    return 0


def answer_pipelined(sock, calls):
    sock.sendall(batch(calls) * connections)
    print("QUEUED", flush=True)
    read_answer(sock)
    print("RUNNING", flush=True)
    sock.settimeout(180)
    try:
        for _ in range(connections - 1):
            read_answer(sock)
            # A batch that ran answers results; one refused, errors only.
            print("ANSWERED" if b'"result"' in LAST[sock] else "REFUSED", flush=True)
    except socket.timeout:
        return 1
    except (OSError, SystemExit):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
