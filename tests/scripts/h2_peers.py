"""HTTP/2 peers (nghttp, h2load, curl --http2) against a host serving HTTPS
with --alt-svc=h2 and --compression-level=6."""

import argparse
import gzip
import json
import subprocess

from http_peer import Cases, basic, expect, expect_eq

TIMEOUT = 30


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--only", default="")
    return parser.parse_args()


def run(args):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=TIMEOUT, check=False)
    return done.returncode, done.stdout.decode("utf-8", "replace")


class Host:
    def __init__(self, args):
        self.port = args.port
        self.token = args.token
        self.ca = args.ca
        self.auth = "authorization: " + basic("kest", args.token)
        self.base = "https://127.0.0.1:%d" % args.port

    def curl(self, *extra):
        return run(["curl", "-sS", "--http2", "--max-time", "20", "--cacert", self.ca] +
                   list(extra))


def nghttp_greeting(host):
    code, out = run(["nghttp", "-nv", "-H", host.auth, host.base + "/test/v1/ping"])
    expect_eq(code, 0, "nghttp exit code (%s)" % out)
    order = ["[SETTINGS_INITIAL_WINDOW_SIZE(0x04):2147483647]",
             "[SETTINGS_HEADER_TABLE_SIZE(0x01):4096]",
             "[SETTINGS_MAX_FRAME_SIZE(0x05):16384]",
             "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):65536]",
             "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100]",
             "(window_size_increment=2147418112)",
             "recv ALTSVC frame",
             "; ACK",
             "recv (stream_id=13) :status: 200",
             "recv HEADERS frame",
             "recv DATA frame <length=",
             "recv DATA frame <length=0, flags=0x01"]
    at = 0
    for text in order:
        found = out.find(text, at)
        expect(found >= 0, "%r missing or out of order in:\n%s" % (text, out))
        at = found + len(text)
    expect("content-type: application/json" in out, "content-type")
    expect("content-length: " in out, "content-length")
    expect('(origin=[127.0.0.1], altsvc_field_value=[h2="127.0.0.1:%d"; persist=1])' % host.port
           in out, "ALTSVC origin and value")


def curl_credentials_on_one_connection(host):
    # --next keeps the connection: stream 1 with credentials, stream 3 without.
    code, out = host.curl("-u", "kest:" + host.token, "-o", "/dev/null",
                          "-w", "%{http_version} %{http_code} %{num_connects}\\n",
                          host.base + "/test/v1/ping", "--next", "--http2", "--cacert", host.ca,
                          "-o", "/dev/null",
                          "-w", "%{http_version} %{http_code} %{num_connects}\\n",
                          host.base + "/test/v1/ping")
    expect_eq(code, 0, "curl exit code (%s)" % out)
    expect_eq(out.split("\n")[:2], ["2 200 1", "2 401 0"], "answers")


def help_ignores_case(host):
    # Both HTTP transports match names without regard to case.
    for version in ("--http2", "--http1.1"):
        code, out = run(["curl", "-sS", version, "--max-time", "20", "--cacert", host.ca,
                         "-u", "kest:" + host.token, host.base + "/Help?target=help"])
        expect_eq(code, 0, "curl exit code " + version)
        expect("Help" in json.loads(out), "Help described over %s: %s" % (version, out[:200]))


def compressed_stream(host):
    code, out = run(["curl", "-sS", "--http2", "--max-time", "20", "--cacert", host.ca,
                     "-u", "kest:" + host.token, "-H", "accept-encoding: gzip", "-D", "-",
                     "-o", "/tmp/.h2-compressed-%d" % host.port,
                     host.base + "/test/v1/stream?size=100000"])
    expect_eq(code, 0, "curl exit code (%s)" % out)
    expect("content-encoding: gzip" in out, "content-encoding in %s" % out)
    with open("/tmp/.h2-compressed-%d" % host.port, "rb") as body:
        plain = gzip.decompress(body.read())
    expect_eq(len(plain), 100000, "decompressed length")
    expect_eq(plain[:26], b"abcdefghijklmnopqrstuvwxyz", "pattern")


def alt_svc_of_http1(host):
    code, out = run(["curl", "-sS", "--http1.1", "--max-time", "20", "--cacert", host.ca,
                     "-u", "kest:" + host.token, "-D", "-", "-o", "/dev/null",
                     host.base + "/test/v1/ping"])
    expect_eq(code, 0, "curl exit code")
    expect('alt-svc: h2=":%d"; persist=1' % host.port in out.lower(),
           "alt-svc header in %s" % out)


def h2load_many_streams(host):
    code, out = run(["h2load", "-n", "2000", "-c", "4", "-m", "16", "-H", host.auth,
                     host.base + "/test/v1/ping"])
    expect_eq(code, 0, "h2load exit code (%s)" % out)
    expect("2000 succeeded" in out, "h2load results:\n%s" % out)
    expect("status codes: 2000 2xx" in out, "h2load status codes:\n%s" % out)


def main():
    args = parse_args()
    host = Host(args)
    cases = Cases(args.only)
    for name, check in [
        ("nghttp greeting", nghttp_greeting),
        ("curl credentials on one connection", curl_credentials_on_one_connection),
        ("help ignores case", help_ignores_case),
        ("compressed stream", compressed_stream),
        ("alt-svc of HTTP/1.1", alt_svc_of_http1),
        ("h2load many streams", h2load_many_streams),
    ]:
        cases.run(name, check, host)
    cases.finish()


if __name__ == "__main__":
    main()
