"""Runs openssl s_server with a certificate and key until PORTFILE.stop
appears, and writes the port it listens on to PORTFILE.

usage: client_tls_server.py PORTFILE CERT KEY
"""
import os
import re
import subprocess
import sys
import time

portfile, cert, key = sys.argv[1:4]
server = subprocess.Popen(
    ["openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-naccept", "4"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
match = None
for _ in range(5):
    line = server.stdout.readline().decode("latin-1")
    match = re.match(r"ACCEPT .*:(\d+)\s*$", line)
    if match:
        break
if not match:
    print("no port in", repr(line))
    server.kill()
    sys.exit(1)
with open(portfile + ".tmp", "w") as f:
    f.write(match.group(1))
os.rename(portfile + ".tmp", portfile)
for _ in range(1200):
    if os.path.exists(portfile + ".stop") or server.poll() is not None:
        break
    time.sleep(0.05)
server.kill()
server.wait()
