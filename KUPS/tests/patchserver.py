"""The legacy patcher's test servers.

  patchserver.py nginx [--tree SPEC.json] [nginx_cdn.py options]
      tests/scripts/nginx_cdn.py: the nginx content server with its knobs
      (TLS, HTTP/2, leaf names, rates, headers, fixed status answers, access
      log). With --tree, "kupsbuild.py server" writes the product tree of
      SPEC.json into the served folder (--root, or WORK/www with --work)
      first.

  patchserver.py raw --dir DIR
      A small HTTP/1.1 server on 127.0.0.1 that answers with exact bytes.
      For a request of PATH it sends the bytes of DIR/PATH.response and
      closes, or the bytes of DIR/PATH.stall and then holds the connection
      without sending (up to 120 s, until the client goes). DIR/PATH.stallonce
      goes before both, like a .stall file, once: it is removed when sent.
      DIR/PATH.endless: its bytes, then zeros without end (up to 120 s, until
      the client goes). DIR/PATH.trickle: its bytes, then "xx" once a second
      (up to 120 s, until the client goes). Anything else gets an empty 404. Prints "PORT <n>" once it listens and
      one line "REQUEST <method> <path>" per request.
"""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX_CDN = os.path.join(HERE, "..", "..", "tests", "scripts", "nginx_cdn.py")
HEAD_LIMIT = 65536
STALL_SECONDS = 120

print_lock = threading.Lock()
once_lock = threading.Lock()


def say(line):
    with print_lock:
        print(line, flush=True)


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > HEAD_LIMIT:
            return None
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0]


def read_once(name):
    """The bytes of a file that is then removed; None when there is none."""
    with once_lock:
        if not os.path.isfile(name):
            return None
        with open(name, "rb") as f:
            data = f.read()
        os.remove(name)
        return data


def answer_file(folder, path):
    """The bytes to send for a path and what follows them: None (close),
    "stall" (hold the connection), "endless" (zeros until the client goes)
    or "trickle" (2 bytes a second until the client goes)."""
    # Only names below the folder: no "..", no NUL.
    relative = path.split("?", 1)[0].lstrip("/")
    if ".." in relative.split("/") or "\0" in relative:
        return None, None
    base = os.path.join(folder, relative)
    data = read_once(base + ".stallonce")
    if data is not None:
        return data, "stall"
    for suffix, then in ((".response", None), (".stall", "stall"), (".endless", "endless"),
                          (".trickle", "trickle")):
        if os.path.isfile(base + suffix):
            with open(base + suffix, "rb") as f:
                return f.read(), then
    return None, None


def serve(connection, folder):
    with connection:
        while True:
            head = read_head(connection)
            if head is None:
                return
            request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = request_line.split(" ")
            if len(parts) < 2:
                return
            method, path = parts[0], parts[1]
            say("REQUEST %s %s" % (method, path))
            data, then = answer_file(folder, path)
            if data is None:
                connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            connection.sendall(data)
            if then == "endless":
                connection.settimeout(STALL_SECONDS)
                zeros = bytes(65536)
                try:
                    while True:
                        connection.sendall(zeros)
                except OSError:
                    pass
                return
            if then == "trickle":
                try:
                    for _ in range(STALL_SECONDS):
                        time.sleep(1)
                        connection.sendall(b"xx")
                except OSError:
                    pass
                return
            if then == "stall":
                connection.settimeout(STALL_SECONDS)
                try:
                    while connection.recv(4096):
                        pass
                except OSError:
                    pass
            return


def run_raw(folder):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, folder), daemon=True).start()


def write_tree(options):
    """Takes --tree SPEC out of the nginx options and writes the tree."""
    if "--tree" not in options:
        return options
    at = options.index("--tree")
    spec = options[at + 1]
    options = options[:at] + options[at + 2:]
    if "--root" in options:
        root = options[options.index("--root") + 1]
    elif "--work" in options:
        root = os.path.join(options[options.index("--work") + 1], "www")
    else:
        sys.exit("--tree needs --root or --work")
    sys.path.insert(0, HERE)
    sys.dont_write_bytecode = True
    import json
    import kupsbuild
    kupsbuild.write_server_tree(root, json.load(open(spec)))
    return options


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "nginx":
        options = write_tree(sys.argv[2:])
        os.execv(sys.executable, [sys.executable, NGINX_CDN] + options)
    if len(sys.argv) == 4 and sys.argv[1] == "raw" and sys.argv[2] == "--dir":
        run_raw(sys.argv[3])
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
