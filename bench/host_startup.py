#!/usr/bin/python3
"""Start-up time and idle memory of the host against remoting-testhost.

Usage: host_startup.py HOST_BINARY TESTHOST_BINARY INSTALL_TEMPLATE WORK_DIR

The host runs from WORK_DIR/install (a copy of INSTALL_TEMPLATE) under the
name VantorClient.exe with --headless --no-kups. A first start generates the
key pair and is not measured. The second start is measured from exec to the
first 200 on GET /kestclient/app-port; the test host is measured from exec to
the first 200 on GET /test/v1/ping over TLS with the host's own certificate.
RSS is read after 10 s idle. Prints both figures and the ratios.
"""
import base64
import os
import shutil
import signal
import ssl
import subprocess
import sys
import time
import http.client

HOST, TESTHOST, TEMPLATE, WORK = sys.argv[1:5]
INSTALL = os.path.join(WORK, "install")
TIMEOUT = 60.0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def get(port, path, password, ca):
    context = ssl.create_default_context(cafile=ca)
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=2)
    token = base64.b64encode(f"kest:{password}".encode()).decode()
    try:
        connection.request("GET", path, headers={"Authorization": "Basic " + token})
        return connection.getresponse().status
    finally:
        connection.close()


def wait_host_ready(process, started):
    lockfile = os.path.join(INSTALL, "lockfile")
    ca = os.path.join(INSTALL, "localapi", "ca.pem")
    while time.monotonic() - started < TIMEOUT:
        if process.poll() is not None:
            sys.exit(f"the host ended with {process.returncode}")
        try:
            with open(lockfile) as f:
                pieces = [p for p in f.read().split(":") if p]
            if len(pieces) >= 4 and pieces[2] != "0" and \
                    get(int(pieces[2]), "/kestclient/app-port", pieces[3], ca) == 200:
                return time.monotonic() - started
        except (OSError, ValueError, ssl.SSLError, http.client.HTTPException):
            pass
        time.sleep(0.002)
    sys.exit("the host did not answer in time")


def start_host():
    started = time.monotonic()
    process = subprocess.Popen([os.path.join(INSTALL, "VantorClient.exe"), "--headless",
                                "--no-kups"], cwd=INSTALL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    return process, wait_host_ready(process, started)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def start_testhost():
    ca = os.path.join(INSTALL, "localapi", "ca.pem")
    started = time.monotonic()
    process = subprocess.Popen([TESTHOST, "--token=bench", "--tls-cert=" +
                                os.path.join(INSTALL, "localapi", "server.pem"),
                                "--tls-key=" + os.path.join(INSTALL, "localapi",
                                                            "server-key.pem")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(process.stdout.readline())
    while time.monotonic() - started < TIMEOUT:
        try:
            if get(port, "/test/v1/ping", "bench", ca) == 200:
                return process, time.monotonic() - started
        except (OSError, ssl.SSLError, http.client.HTTPException):
            pass
        time.sleep(0.002)
    sys.exit("the test host did not answer in time")


def main():
    shutil.rmtree(INSTALL, ignore_errors=True)
    shutil.copytree(TEMPLATE, INSTALL)
    shutil.copy2(HOST, os.path.join(INSTALL, "VantorClient.exe"))
    first, first_time = start_host()
    stop(first)
    host, host_time = start_host()
    test, test_time = start_testhost()
    time.sleep(10)
    host_rss, test_rss = rss_kib(host.pid), rss_kib(test.pid)
    stop(host)
    stop(test)
    print(f"first start (key pair made): {first_time * 1000:.1f} ms")
    print(f"host:      exec to first 200 {host_time * 1000:.1f} ms, RSS after 10 s {host_rss / 1024:.1f} MiB")
    print(f"test host: exec to first 200 {test_time * 1000:.1f} ms, RSS after 10 s {test_rss / 1024:.1f} MiB")
    print(f"ratios: time {host_time / test_time:.2f} (goal <= 10 and < 300 ms), "
          f"RSS {host_rss / max(test_rss, 1):.2f} (goal <= 5 and < 30 MiB)")


main()
