"""A scripted WAMP peer for the remoting client, on python3-websockets.

usage: client_wamp_peer.py PORTFILE
Serves connections until PORTFILE.stop appears. The client's JSON messages steer it: a
CALL's arguments hold {"do": ...} and the peer answers as told; SUBSCRIBE
and UNSUBSCRIBE are recorded, and a CALL with {"do": "log"} returns the
record (every message received on the connection, in order).
"""
import asyncio
import json
import os
import re
import sys

import websockets


async def serve(ws, path=None):
    log = []
    async for text in ws:
        message = json.loads(text)
        log.append(message)
        if message[0] != 2:
            continue
        call_id, procedure, args = message[1], message[2], message[3]
        if not re.fullmatch(r"#[0-9a-f]{8}", call_id):
            await ws.send(json.dumps([4, call_id, "uri", "bad id " + call_id]))
            continue
        do = args.get("do") if isinstance(args, dict) else None
        if do == "result":
            await ws.send(json.dumps([3, call_id, {"procedure": procedure, "args": args}]))
        elif do == "error":
            await ws.send(json.dumps([4, call_id, "http://example/error", "it failed", {"x": 1}]))
        elif do == "error-number":
            await ws.send(json.dumps([4, call_id, "http://example/error", 42]))
        elif do == "event":
            await ws.send(json.dumps([8, "OnJsonApiEvent", {"n": 1}]))
            await ws.send(json.dumps({"not": "an array"}))
            await ws.send(json.dumps([3, "#%08x" % 0, "stray"]))
            await ws.send(json.dumps([3, call_id, "done"]))
        elif do == "close":
            await ws.close(1000)
            return
        elif do == "drop":
            ws.transport.abort()
            return
        elif do == "silent":
            await asyncio.sleep(1.0)
            await ws.send(json.dumps([3, call_id, "late"]))
        elif do == "bad":
            await ws.send("[3, \"" + call_id)
        elif do == "log":
            await ws.send(json.dumps([3, call_id, log[:-1]]))


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        portfile = sys.argv[1]
        with open(portfile + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(portfile + ".tmp", portfile)
        # Until the test writes PORTFILE.stop (at most a minute).
        for _ in range(1200):
            if os.path.exists(portfile + ".stop"):
                break
            await asyncio.sleep(0.05)


asyncio.run(main())
