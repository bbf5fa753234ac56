"""The echo fixture plugin's functions as outside peers reach them: curl and
http.client over HTTP/1.1, python3-websockets as a WAMP v1 client. The host
runs with --plugin-fixture=echo --docs-path=/swagger. The last case
unregisters the plugin."""

import asyncio
import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time

import msgpack
import websockets

from http_peer import TIMEOUT, USER, Cases, Host, basic, curl, expect, expect_eq, parse_args

STREAM_SIZE = 10 * 1000 * 1000
PATTERN = bytes(((i * 31) + 7) & 0xFF for i in range(251))


def pattern(size):
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


def ping(host):
    resp = host.request("GET", "/echo/v1/ping?n=3")
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.json(), {"pong": 3}, "body")


def refusals(host):
    expect_eq(host.request("GET", "/echo/v1/ping?n=3", auth=False).status, 401, "no credentials")
    wrong = Host(host.port, "wrong-" + host.token)
    expect_eq(wrong.request("GET", "/echo/v1/ping?n=3").status, 401, "wrong credentials")
    expect_eq(host.request("GET", "/echo/v1/ping?n=99999999999").status, 400, "n above int32")
    expect_eq(host.request("GET", "/echo/v1/ping?n=3x").status, 400, "n with junk")
    expect_eq(host.request("GET", "/echo/v1/stream").status, 400, "a required argument missing")


def arguments_over_http(host):
    resp = host.request("POST", "/echo/v1/args/abc?q=hi&color=3",
                        body=json.dumps({"inner": {"x": 1}}),
                        headers={"Content-Type": "application/json", "X-Echo": "hdr"})
    expect_eq(resp.status, 200, "status (%r)" % resp.body[:300])
    got = resp.json()
    expect_eq(got["arguments"], [
        {"name": "id", "value": "abc"},
        {"name": "q", "value": "hi"},
        {"name": "color", "value": "Blue"},  # a number crosses as the enumerator's name
        {"name": "x-echo", "value": "hdr"},
        {"name": "payload", "value": {"inner": {"x": 1}}},
    ], "arguments")
    expect_eq(got["headers"].get("x-echo"), "hdr", "header")
    expect("host" in got["headers"], "headers %r" % got["headers"])
    expect_eq(got["method"], 6, "method")
    expect_eq(got["path"], "/echo/v1/args/abc", "path")
    expect_eq(got["userData"], True, "userData")
    bad = host.request("POST", "/echo/v1/args/abc?color=Purple")
    expect_eq(bad.status, 400, "an unknown enumerator (%r)" % bad.body[:200])


async def wamp_arguments(port, token):
    async with websockets.connect(
            "ws://127.0.0.1:%d/" % port, subprotocols=["wamp"],
            extra_headers=[("Authorization", basic(USER, token))],
            origin="http://127.0.0.1:%d" % port, open_timeout=TIMEOUT, close_timeout=2) as ws:
        welcome = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        expect_eq(welcome[0], 0, "welcome")
        await ws.send(json.dumps([2, "#1", "POST /echo/v1/args/xyz", "hi", "Red"]))
        answer = json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))
        expect_eq(answer[:2], [3, "#1"], "answer %r" % answer)
        got = answer[2]
        expect_eq(got["headers"], {}, "a WAMP call carries no headers")
        expect_eq([a["name"] for a in got["arguments"]], ["id", "q", "color", "x-echo", "payload"],
                  "names")
        expect_eq(got["arguments"][0]["value"], "xyz", "id")
        expect_eq(got["arguments"][2]["value"], "Red", "color")


def arguments_over_wamp(host):
    asyncio.run(wamp_arguments(host.port, host.token))


def error_answer(host):
    resp = host.request("GET", "/echo/v1/answer?error=boom&status=409")
    expect_eq(resp.status, 409, "status")
    expect_eq(resp.json()["message"], "boom", "message")


def messagepack_answer(host):
    resp = host.request("GET", "/echo/v1/answer?format=3")
    expect_eq(resp.status, 200, "status")
    expect_eq(resp.headers.get("content-type"), "application/x-msgpack", "content type")
    expect_eq(msgpack.unpackb(resp.body), {"answer": "yes", "number": 42}, "body")


def status_type_and_headers(host):
    resp = curl(host, "/echo/v1/answer?status=201&type=text/x-echo", [])
    expect_eq(resp.status, 201, "status")
    expect_eq(resp.headers.get("content-type"), "text/x-echo", "content type")
    echoes = [v for k, v in resp.header_list if k == "x-echo"]
    expect_eq(echoes, ["second"], "a repeated header keeps the later value")


def closed_count(host):
    return host.request("GET", "/echo/v1/closed").json()["closed"]


def streamed_body(host):
    before = closed_count(host)
    args = ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-u", "%s:%s" % (USER, host.token),
            "-o", "-", host.url + "/echo/v1/stream?size=%d" % STREAM_SIZE]
    proc = subprocess.run(args, capture_output=True, timeout=90)
    expect_eq(proc.returncode, 0, "curl (%r)" % proc.stderr[:200])
    expect_eq(len(proc.stdout), STREAM_SIZE, "length")
    expect_eq(hashlib.sha256(proc.stdout).hexdigest(), hashlib.sha256(pattern(STREAM_SIZE)).hexdigest(),
              "sha256")
    deadline = time.monotonic() + TIMEOUT
    while closed_count(host) == before and time.monotonic() < deadline:
        time.sleep(0.01)
    expect_eq(closed_count(host), before + 1, "closeBody runs once")


def registration(host):
    doc = host.request("GET", "/swagger/v3/openapi.json")
    expect_eq(doc.status, 200, "document")
    paths = doc.json()["paths"]
    for path in ("/echo/v1/ping", "/echo/v1/args/{id}", "/echo/v1/stream", "/echo/v1/answer",
                 "/echo/v1/slash/", "/echo/v1/cache", "/echo/v1/secret"):
        expect(path in paths, "%s missing from %r" % (path, sorted(paths)))
    expect("/echo/v1/ping-again" not in paths, "a repeated name registered twice")
    resp = host.request("PURGE", "/echo/v1/cache")
    expect_eq(resp.status, 200, "method 8 (%r)" % resp.body[:200])
    expect_eq(resp.json(), "second ping", "answer")
    secret = host.request("GET", "/echo/v1/secret")
    expect_eq(secret.status, 403, "a route requiring a.b")


def unregister_while_blocked(host):
    results = {}

    def call(name, method, path):
        results[name] = host.request(method, path)

    # A stream taken before (its first bytes are in), read slowly, and a
    # call that blocks.
    received = tempfile.NamedTemporaryFile(prefix="kest-stream-")
    stream = subprocess.Popen(
        ["curl", "-sS", "--max-time", "60", "--noproxy", "*", "-u", "%s:%s" % (USER, host.token),
         "-o", received.name, "-w", "%{size_download}",
         host.url + "/echo/v1/stream?size=%d&delay=2" % STREAM_SIZE],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + TIMEOUT
    while os.path.getsize(received.name) == 0:
        expect(time.monotonic() < deadline and stream.poll() is None, "the stream never started")
        time.sleep(0.01)
    blocked = threading.Thread(target=call, args=("block", "POST", "/echo/v1/block"))
    blocked.start()
    while host.request("GET", "/echo/v1/waiting").json()["waiting"] != 1:
        expect(time.monotonic() < deadline, "the blocking call never started")
        time.sleep(0.01)
    unregister = threading.Thread(target=call,
                                  args=("unregister", "POST", "/test/v1/plugin-fixture/unregister"))
    unregister.start()
    time.sleep(0.3)
    expect(unregister.is_alive(), "the unregistration did not wait for the blocking call")
    expect_eq(host.request("POST", "/echo/v1/release").status, 200, "release")
    blocked.join(TIMEOUT)
    unregister.join(TIMEOUT)
    expect(not blocked.is_alive() and not unregister.is_alive(), "calls still running")
    expect_eq(results["block"].json(), {"released": True}, "the blocking call completes")
    expect_eq(results["unregister"].json(), {"unregistered": True}, "unregistered")

    gone = host.request("GET", "/echo/v1/ping?n=3")
    expect_eq(gone.status, 404, "status after unregistering")
    expect_eq(gone.json()["message"], "Function no longer available", "message")

    out, err = stream.communicate(timeout=90)
    received.close()
    expect(stream.returncode != 0, "the stream ended cleanly: %r" % out)
    expect(int(out or b"0") < STREAM_SIZE, "the whole stream arrived: %r" % out)


def main():
    args = parse_args()
    host = Host(args.port, args.token)
    cases = Cases(args.only)
    cases.run("ping", ping, host)
    cases.run("refusals", refusals, host)
    cases.run("arguments over HTTP", arguments_over_http, host)
    cases.run("arguments over WAMP", arguments_over_wamp, host)
    cases.run("error answer", error_answer, host)
    cases.run("MessagePack answer", messagepack_answer, host)
    cases.run("status, content type and headers", status_type_and_headers, host)
    cases.run("streamed body", streamed_body, host)
    cases.run("registration", registration, host)
    cases.run("unregister while blocked", unregister_while_blocked, host)
    cases.finish()


if __name__ == "__main__":
    main()
