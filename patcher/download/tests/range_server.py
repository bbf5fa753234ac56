"""A scripted HTTP/1.1 server for the range request tests.

Usage: range_server.py FOLDER
Listens on 127.0.0.1 (port 0) and prints "PORT <n>". Each connection gets
one request: the server prints "REQ <json>" (method, path, header pairs in
order), sends the bytes of FOLDER/<path without its leading slash> exactly
as they are (status line, headers and body), and closes the connection. An
unknown path gets a 404. A file whose name ends in ".endless" is followed by
zero bytes until the client hangs up.
"""

import json
import os
import socket
import sys
import threading


def serve(connection, folder):
    with connection:
        connection.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = connection.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        headers = [line.split(":", 1) for line in lines[1:]]
        headers = [[name, value.strip()] for name, value in headers]
        sys.stdout.write("REQ " + json.dumps({"method": method, "path": path,
                                              "headers": headers}) + "\n")
        sys.stdout.flush()
        name = os.path.normpath(path.lstrip("/"))
        file = os.path.join(folder, name)
        if name.startswith("..") or not os.path.isfile(file):
            connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
            return
        with open(file, "rb") as answer:
            connection.sendall(answer.read())
        if name.endswith(".endless"):
            block = bytes(65536)
            try:
                while True:
                    connection.sendall(block)
            except OSError:
                return
        connection.shutdown(socket.SHUT_WR)


def main():
    folder = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, folder), daemon=True).start()


if __name__ == "__main__":
    main()
