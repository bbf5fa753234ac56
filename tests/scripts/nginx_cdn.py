"""An nginx content server for tests, on loopback.

Generates an nginx configuration, starts nginx in the foreground and prints,
once it answers, "ROOT <folder>", "ACCESS_LOG <file>", "CA <root.pem>" (with
--tls), "PID <nginx master>" and last "PORT <n>". Runs until it gets SIGTERM
or SIGINT (then it stops nginx and removes the folder it made) or nginx
ends; nginx ends with it.

  --work DIR               folder of the configuration, logs and certificates
                           (default: a new temporary folder, removed at the end)
  --root DIR               the files served (default: WORK/www)
  --port N                 the port; 0 (default) probes a free one and retries
                           on a clash
  --also ADDR              listen on ADDR too (127.0.0.2, 127.0.0.3, ::1); repeatable
  --tls                    HTTPS only, with services/tests/make_certs.py's leaf
                           (127.0.0.1, localhost, kest.test) under its root
  --http2                  HTTP/2 over TLS beside HTTP/1.1 (with --tls)
  --leaf-names A,B         the names of the served certificate (with --tls)
  --limit-rate RATE        nginx limit_rate of every answer ("100k")
  --location-limit P=RATE  limit_rate of answers under the path prefix P; repeatable
  --address-limit A=RATE   limit_rate of answers served on local address A; repeatable
  --add-header "N: V"      a header on every answer (add_header ... always); repeatable
  --location-header "P=N: V"  a header on the answers under the path prefix P; repeatable
  --location-status P=CODE  answer every request under the path prefix P with
                           CODE; repeatable
  --log-header NAME        the request header NAME appended to each access log
                           line ($http_name); repeatable
  --workers N              worker processes (default 1)

Fixed answers: /status/301 (to "/"), /status/304, /status/404, /status/500.
The access log line: $msec $request_uri $status $body_bytes_sent
"$http_range" $server_addr, then the logged request headers.
"""

import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CERTS = os.path.join(HERE, "..", "..", "services", "tests", "make_certs.py")
ATTEMPTS = 10


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work")
    parser.add_argument("--root")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--http2", action="store_true")
    parser.add_argument("--leaf-names")
    parser.add_argument("--limit-rate")
    parser.add_argument("--location-limit", action="append", default=[])
    parser.add_argument("--address-limit", action="append", default=[])
    parser.add_argument("--add-header", action="append", default=[])
    parser.add_argument("--location-header", action="append", default=[])
    parser.add_argument("--location-status", action="append", default=[])
    parser.add_argument("--log-header", action="append", default=[])
    parser.add_argument("--workers", type=int, default=1)
    return parser.parse_args()


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def port_is_free(addresses, port):
    for address in addresses:
        probe = socket.socket(family_of(address), socket.SOCK_STREAM)
        try:
            probe.bind((address, port))
        except OSError:
            return False
        finally:
            probe.close()
    return True


def free_port(addresses):
    for _ in range(100):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        if port_is_free(addresses, port):
            return port
    raise SystemExit("no free port")


def make_readable(root):
    # nginx's workers may run as another user.
    os.chmod(root, 0o755)
    for folder, dirs, files in os.walk(root):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
        for name in files:
            path = os.path.join(folder, name)
            os.chmod(path, os.stat(path).st_mode | 0o444)


def header_variable(name):
    return "$http_" + name.lower().replace("-", "_")


def configuration(args, work, root, port, certs):
    log_fields = '$msec $request_uri $status $body_bytes_sent "$http_range" $server_addr'
    for name in args.log_header:
        log_fields += " " + header_variable(name)
    options = ""
    if args.tls:
        options = " ssl http2" if args.http2 else " ssl"
    listens = "".join("    listen %s:%d%s;\n" % ("[%s]" % a if ":" in a else a, port, options)
                      for a in ["127.0.0.1"] + args.also)
    server = listens
    server += "    root %s;\n" % root
    if args.tls:
        server += "    ssl_certificate %s/leaf-chain.pem;\n" % certs
        server += "    ssl_certificate_key %s/leaf.key;\n" % certs
    if args.limit_rate:
        server += "    limit_rate %s;\n" % args.limit_rate
    elif args.address_limit:
        server += "    limit_rate $kest_address_rate;\n"
    for header in args.add_header:
        name, value = header.split(":", 1)
        server += '    add_header %s "%s" always;\n' % (name.strip(), value.strip())
    server += "    location = /status/301 { return 301 /; }\n"
    for code in (304, 404, 500):
        server += "    location = /status/%d { return %d; }\n" % (code, code)
    for entry in args.location_limit:
        path, rate = entry.rsplit("=", 1)
        server += "    location %s { limit_rate %s; }\n" % (path, rate)
    rates = "".join("    %s %s;\n" % tuple(entry.rsplit("=", 1)) for entry in args.address_limit)
    address_map = "  map $server_addr $kest_address_rate {\n    default 0;\n%s  }\n" % rates
    for entry in args.location_header:
        path, header = entry.split("=", 1)
        name, value = header.split(":", 1)
        server += '    location %s { add_header %s "%s" always; }\n' % (path, name.strip(),
                                                                        value.strip())
    for entry in args.location_status:
        path, code = entry.rsplit("=", 1)
        server += "    location %s { return %d; }\n" % (path, int(code))
    tmp = os.path.join(work, "tmp")
    return """worker_processes %d;
daemon off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  log_format kest '%s';
  access_log %s/access.log kest;
  keepalive_requests 1000000;
  sendfile on;
  client_body_temp_path %s;
  proxy_temp_path %s;
  fastcgi_temp_path %s;
  uwsgi_temp_path %s;
  scgi_temp_path %s;
%s  server {
%s  }
}
""" % (args.workers, work, work, log_fields, work, tmp, tmp, tmp, tmp, tmp, address_map, server)


def die_with_parent():
    # nginx's master ends when this script ends, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def answers(port, nginx, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if nginx.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def start(args, work, root, certs):
    addresses = ["127.0.0.1"] + args.also
    for attempt in range(ATTEMPTS):
        port = args.port or free_port(addresses)
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            conf.write(configuration(args, work, root, port, certs))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work],
                                 preexec_fn=die_with_parent)
        if answers(port, nginx):
            return nginx, port
        if nginx.poll() is None:
            nginx.kill()
        nginx.wait()
        if args.port:
            break
    raise SystemExit("nginx did not start; see %s/error.log" % work)


def main():
    args = parse_arguments()
    own_work = args.work is None
    work = args.work or tempfile.mkdtemp(prefix="kest-nginx-")
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    os.chmod(work, 0o755)
    root = args.root or os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    make_readable(root)
    certs = os.path.join(work, "certs")
    if args.tls:
        os.makedirs(certs, exist_ok=True)
        names = [args.leaf_names] if args.leaf_names else []
        subprocess.run([sys.executable, MAKE_CERTS, certs] + names, check=True)
        make_readable(certs)

    nginx, port = start(args, work, root, certs)
    stopping = []

    def stop(signum, frame):
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ROOT %s" % root)
    print("ACCESS_LOG %s" % os.path.join(work, "access.log"))
    if args.tls:
        print("CA %s" % os.path.join(certs, "root.pem"))
    print("PID %d" % nginx.pid)
    print("PORT %d" % port, flush=True)
    while not stopping and nginx.poll() is None:
        time.sleep(0.1)
    if nginx.poll() is None:
        nginx.terminate()
        try:
            nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            nginx.kill()
            nginx.wait()
    if own_work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
