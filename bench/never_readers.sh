#!/usr/bin/env bash
# The test host's resident memory while peers that never read hold a large
# answer, one after the other: each asks for GET /test/v1/bytes?size=SIZE
# with a 4 KiB receive buffer and closes once the first byte waits. Prints,
# per peer, the RSS while it held its answer and the RSS once the host gave
# back what it held (read after SETTLE seconds).
# Usage: bench/never_readers.sh [BUILD_DIR]   (BUILD_DIR: build/release)
#   PEERS (6), SIZE (25165824), SETTLE (2.5), TLS=1 for HTTPS with a
#   throw-away certificate.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/scratch.sh
source bench/bench_common.sh

build=${1:-build/release}
if [[ ! -f $build/build.ninja && $build == build/release ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEST_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target remoting-testhost -j"${JOBS:-4}" >/dev/null
host_bin=$build/apps/testhost/remoting-testhost

token=never-readers-token
options=(--port=0 "--token=$token")
if [[ ${TLS:-0} == 1 ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
  options+=("--tls-cert=$work/cert.pem" "--tls-key=$work/key.pem")
fi
start_testhost "${options[@]}"
host_pid=${pids[-1]}

echo "== never-readers ($(git rev-parse --short HEAD 2>/dev/null), $build, TLS=${TLS:-0})"
/usr/bin/python3 - "$host_port" "$host_pid" "$token" "${PEERS:-6}" "${SIZE:-25165824}" \
  "${SETTLE:-2.5}" "${TLS:-0}" <<'PY'
import base64, socket, ssl, sys, time

port, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
peers, size, settle, tls = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), sys.argv[7] == "1"
MIB = 1 << 20
auth = "Basic " + base64.b64encode(("kest:%s" % token).encode()).decode()


def rss():
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise SystemExit("no VmRSS")


def hold():
    """RSS while one peer holds its answer unread; the peer is closed after."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        sock = context.wrap_socket(sock)
    try:
        sock.sendall(("GET /test/v1/bytes?size=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: %s\r\n\r\n" % (size, auth)).encode())
        if tls:
            sock.recv(1)  # a record is whole only once read: take one byte
        else:
            sock.recv(1, socket.MSG_PEEK)
        # The answer is made by the time its first byte waits; what the
        # host still makes of it comes within moments.
        time.sleep(0.3)
        return rss()
    finally:
        sock.close()


start = rss()
print("start: RSS %.1f MiB; answers of %.1f MiB" % (start / MIB, size / MIB))
for peer in range(1, peers + 1):
    held = hold()
    time.sleep(settle)
    after = rss()
    print("peer %d: held %.1f MiB, after close %.1f MiB (%+.1f MiB over start)" %
          (peer, held / MIB, after / MIB, (after - start) / MIB))
PY
