"""A TLS server offering ALPN "h2" and "http/1.1" for the HTTP client's tests.

Usage: h2_stub.py CERT KEY. Listens on 127.0.0.1 (port 0), prints
"PORT <n>", then "ALPN <protocol>" for each connection once the handshake
chose one. Each answer is 200 with the chosen protocol as its body.
"""

import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events

from http_stub import emit


def serve_h2(conn):
    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    while True:
        data = conn.recv(65536)
        if not data:
            return
        for event in h2conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                body = b"h2"
                h2conn.send_headers(event.stream_id, [(":status", "200"),
                                                      ("content-length", str(len(body)))])
                h2conn.send_data(event.stream_id, body, end_stream=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                conn.sendall(h2conn.data_to_send())
                return
        conn.sendall(h2conn.data_to_send())


def serve_http1(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    body = b"http/1.1"
    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" %
                 (len(body), body))


def handle(raw, context):
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            protocol = conn.selected_alpn_protocol() or "none"
            emit("ALPN " + protocol)
            if protocol == "h2":
                serve_h2(conn)
            else:
                serve_http1(conn)
    except (OSError, ssl.SSLError):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    emit("PORT %d" % listener.getsockname()[1])
    listener.settimeout(30)
    while True:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            return
        threading.Thread(target=handle, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
