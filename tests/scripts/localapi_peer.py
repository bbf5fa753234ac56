"""WebSocket and HTTP/2 cases against host-testrun over TLS, one case a run.

usage: localapi_peer.py PORT CA_FILE TOKEN CASE

Prints "FAIL: ..." lines and exits 1 when a check fails; exits 0 otherwise.
Every wait is bounded.
"""
import asyncio
import http.client
import json
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events

import msgpack
import websockets

from tls_peer_common import CA_FILE, CASE, ORIGIN, PORT, WAIT, basic, check, context, failures


def connect(origin=ORIGIN, password=None, host=None):
    """host: the Host header's value; the connection still goes to the host."""
    address = host or "127.0.0.1:%s" % PORT
    return websockets.connect(
        "wss://%s/" % address, host="127.0.0.1", port=int(PORT), server_hostname="127.0.0.1",
        ssl=context(), subprotocols=["wamp"],
        extra_headers=[("Authorization", basic(password=password))], origin=origin,
        compression=None, open_timeout=WAIT, close_timeout=2, max_size=1 << 20)


async def refused_status(**kwargs):
    try:
        async with connect(**kwargs):
            return 101
    except websockets.exceptions.InvalidStatusCode as error:
        return error.status_code


async def call_app_port():
    async with connect() as ws:
        check(ws.subprotocol == "wamp", "subprotocol %r" % ws.subprotocol)
        welcome = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        check(welcome[0] == 0, "welcome %r" % welcome)
        await ws.send(json.dumps([2, "c1", "GetKestclientAppPort"]))
        answer = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        check(answer == [3, "c1", int(PORT)], "call answer %r" % answer)
        await ws.send(json.dumps([2, "c2", "GET /kestclient/app-port"]))
        answer = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        check(answer == [3, "c2", int(PORT)], "path call answer %r" % answer)


async def refusals():
    status = await refused_status(origin="https://evil.example")
    check(status == 403, "other origin: %r" % status)
    status = await refused_status(password="wrong")
    check(status == 401, "wrong token: %r" % status)
    # The Host rule of HTTP holds for the upgrade too, with good credentials.
    for host in ("attacker.example:1", "localhost:%s" % PORT, "127.0.0.1"):
        status = await refused_status(host=host)
        check(status == 403, "host %s: %r" % (host, status))


async def close_going_away():
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.close(code=1001, reason="bye")


async def close_protocol_error():
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.close(code=1002)


async def invalid_message():
    # 5,000 bytes that are not UTF-8, sent as text.
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        transport = ws.transport
        payload = bytes([0xFF]) * 5000
        mask = b"\x01\x02\x03\x04"
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        header = bytes([0x81, 0x80 | 126]) + len(payload).to_bytes(2, "big") + mask
        transport.write(header + masked)
        try:
            await asyncio.wait_for(ws.recv(), WAIT)
        except websockets.exceptions.ConnectionClosed:
            pass


def h2_status(headers):
    """The status of one HTTP/2 GET with the given header list."""
    ctx = ssl.create_default_context(cafile=CA_FILE)
    ctx.set_alpn_protocols(["h2"])
    with socket.create_connection(("127.0.0.1", int(PORT)), timeout=WAIT) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
            conn = h2.connection.H2Connection(h2.config.H2Configuration(
                client_side=True, validate_outbound_headers=False,
                normalize_outbound_headers=False))
            conn.initiate_connection()
            conn.send_headers(1, headers, end_stream=True)
            sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return None
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.ResponseReceived):
                        return int(dict(event.headers)[b":status"])
                sock.sendall(conn.data_to_send())


def h2_server_settings():
    """The settings of the server's first SETTINGS frame, by number."""
    ctx = ssl.create_default_context(cafile=CA_FILE)
    ctx.set_alpn_protocols(["h2"])
    with socket.create_connection(("127.0.0.1", int(PORT)), timeout=WAIT) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return {}
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RemoteSettingsChanged):
                        return {int(code): change.new_value
                                for code, change in event.changed_settings.items()}


async def h2_stream_limit():
    # SETTINGS_MAX_CONCURRENT_STREAMS (3) of the host's own HTTP/2 options.
    settings = h2_server_settings()
    check(settings.get(3) == 100, "server SETTINGS %r" % settings)


async def h2_authority_first():
    base = [(":method", "GET"), (":scheme", "https"), (":path", "/kestclient/app-port")]
    auth = ("authorization", basic())
    status = h2_status(base + [(":authority", "127.0.0.1:" + PORT), ("host", "evil.example"),
                               auth])
    check(status == 200, "right authority, wrong host: %r" % status)
    status = h2_status(base + [(":authority", "localhost:" + PORT), auth])
    check(status == 403, "wrong authority: %r" % status)


async def messages_for(ws, seconds):
    """Every message that arrives within seconds."""
    messages = []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while True:
        left = end - loop.time()
        if left <= 0:
            return messages
        try:
            messages.append(json.loads(await asyncio.wait_for(ws.recv(), left)))
        except asyncio.TimeoutError:
            return messages


async def plugin_status_event():
    """Deferred plugin loading: one status event for the first load only."""
    topic = "OnJsonApiEvent_plugin-manager_v1_status"
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.send(json.dumps([5, topic]))
        await ws.send(json.dumps([2, "c1", "POST /plugin-manager/v1/load"]))
        messages = await messages_for(ws, 1.5)
        events = [m for m in messages if m[0] == 8]
        check(any(m[:2] == [3, "c1"] for m in messages), "first load answer %r" % messages)
        check(len(events) == 1, "events of the first load %r" % events)
        if events:
            event = events[0]
            check(event[1] == topic, "topic %r" % event[1])
            payload = event[2]
            check(payload.get("uri") == "/plugin-manager/v1/status", "uri %r" % payload)
            check(payload.get("eventType") == "Update", "eventType %r" % payload)
            check(payload.get("data") == {"state": "PluginsInitialized"}, "data %r" % payload)
        await ws.send(json.dumps([2, "c2", "POST /plugin-manager/v1/load"]))
        messages = await messages_for(ws, 1.0)
        check(any(m[:2] == [3, "c2"] for m in messages), "second load answer %r" % messages)
        check(not [m for m in messages if m[0] == 8], "events of the second load %r" % messages)


async def region_locale_event():
    """A headless region change fires OnRegionLocaleChanged with the new pair."""
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.send(json.dumps([5, "OnRegionLocaleChanged"]))
        await asyncio.sleep(0.3)
        connection = http.client.HTTPSConnection("127.0.0.1", int(PORT), timeout=WAIT,
                                                 context=context())
        connection.request("PUT", "/kestclient/region-locale",
                           body=json.dumps({"region": "NA", "locale": "en_US"}),
                           headers={"Authorization": basic(), "Content-Type": "application/json"})
        status = connection.getresponse().status
        connection.close()
        check(status in (200, 201, 204), "PUT status %r" % status)
        events = [m for m in await messages_for(ws, 2.0)
                  if m[0] == 8 and m[1] == "OnRegionLocaleChanged"]
        check(len(events) == 1, "region events %r" % events)
        if events:
            check(events[0][2] == {"region": "NA", "locale": "en_US"}, "payload %r" % events[0])


async def system_info_event():
    """A held survey: basic-info fails until it is ready, then one update event."""
    topic = "OnJsonApiEvent_kestclient_system-info_v1"
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.send(json.dumps([5, topic]))
        await ws.send(json.dumps([2, "c1", "GET /kestclient/system-info/v1/basic-info"]))
        messages = []
        loop = asyncio.get_running_loop()
        end = loop.time() + 20.0
        while loop.time() < end and not [m for m in messages if m[0] == 8]:
            messages += await messages_for(ws, 0.25)
        messages += await messages_for(ws, 1.0)  # no second event
        answers = [m for m in messages if m[1] == "c1"]
        check(len(answers) == 1 and answers[0][0] == 4, "early answer %r" % answers)
        check("System information isn't ready yet" in json.dumps(answers),
              "early error %r" % answers)
        events = [m for m in messages if m[0] == 8]
        check(len(events) == 1, "events %r" % events)
        if events:
            check(events[0][1] == topic, "topic %r" % events[0][1])
            payload = events[0][2]
            check(payload.get("uri") == "/kestclient/system-info/v1/basic-info", "uri %r" % payload)
            check(payload.get("eventType") == "Update", "eventType %r" % payload)
            check(payload.get("data", {}).get("operatingSystem", {}).get("platform") == "Linux",
                  "data %r" % payload)


async def plugin_fired_event():
    """An event a plugin fires: prints "SUBSCRIBED" once subscribed, then
    expects the one event with the plugin's payload."""
    topic = "OnJsonApiEvent_harness_v1_x"
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        await ws.send(json.dumps([5, topic]))
        await asyncio.sleep(0.2)
        print("SUBSCRIBED", flush=True)
        events = []
        loop = asyncio.get_running_loop()
        end = loop.time() + WAIT
        while not events and loop.time() < end:
            try:
                message = json.loads(await asyncio.wait_for(ws.recv(), end - loop.time()))
            except asyncio.TimeoutError:
                break
            if message[0] == 8:
                events.append(message)
        events += [m for m in await messages_for(ws, 0.3) if m[0] == 8]
        check(len(events) == 1, "events %r" % events)
        if events:
            check(events[0][1] == topic, "topic %r" % events[0][1])
            check(events[0][2] == {"uri": "/harness/v1/x", "eventType": "Update",
                                   "data": {"n": 7}}, "payload %r" % events[0][2])


def https(method, path, body=None, headers=()):
    """(status, body bytes) of one request on a connection of its own."""
    connection = http.client.HTTPSConnection("127.0.0.1", int(PORT), timeout=WAIT,
                                             context=context())
    connection.request(method, path, body=body,
                       headers=dict([("Authorization", basic())] + list(headers)))
    response = connection.getresponse()
    answer = (response.status, response.read())
    connection.close()
    return answer


def strict_json(body):
    """The answer as a strict reader takes it (UTF-8, then JSON); None when
    it is not."""
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError as error:
        check(False, "not strict JSON (%s): %r" % (error, body[:300]))
        return None


def strict_msgpack(body):
    try:
        return msgpack.unpackb(body, raw=False)
    except ValueError as error:
        check(False, "not strict MessagePack (%s): %r" % (error, body[:300]))
        return None


# The request bytes of a path value that is not UTF-8, as an answer quotes them.
BAD_PROCESS_ID = "Value %FF for 'processId' of type uint32 is in an incorrect format"
# 60,000 characters; a two-byte character spans the quote's 256-byte bound, so
# the quote ends before it.
LONG_NAME = "A" * 255 + "\u00e9" + "A" * 59744
LONG_QUOTE = "A" * 255 + "..."


def error_text(item):
    """The text of a JSON-RPC error item that names the fault."""
    error = (item or {}).get("error") or {}
    return "%s | %s" % (error.get("message"), error.get("data"))


async def quoted_input_batch():
    """A batch whose second call quotes a path byte that is not UTF-8: the
    whole answer reads strictly in JSON and in MessagePack."""
    batch = [{"jsonrpc": "2.0", "method": "GET /kestclient/app-port", "id": 1},
             {"jsonrpc": "2.0", "method": "POST /performance/v1/process/%FF", "id": 2}]
    rows = [
        ("json", "application/json", json.dumps(batch).encode(), strict_json),
        ("msgpack", "application/x-msgpack", msgpack.packb(batch), strict_msgpack),
    ]
    for name, media, body, read in rows:
        status, answer = https("POST", "/", body, [("Content-Type", media), ("Accept", media)])
        check(status == 200, "%s: status %r %r" % (name, status, answer[:300]))
        items = read(answer)
        if not isinstance(items, list) or len(items) != 2:
            check(False, "%s: items %r" % (name, items))
            continue
        byId = {item.get("id"): item for item in items}
        check(byId.get(1, {}).get("result") == int(PORT), "%s: item 1 %r" % (name, byId.get(1)))
        check(BAD_PROCESS_ID in error_text(byId.get(2)), "%s: item 2 %r" % (name, byId.get(2)))


async def quoted_input_rest():
    """REST errors that quote request bytes: valid UTF-8 in every format."""
    rows = [
        ("path value", "POST", "/performance/v1/process/%FF", "application/json", BAD_PROCESS_ID),
        ("path value as YAML", "POST", "/performance/v1/process/%FF", "application/x-yaml",
         BAD_PROCESS_ID),
        ("query value", "POST", "/kestclient/zoom-scale?newZoomScale=%FF", "application/json",
         "Value %FF for 'newZoomScale' of type double is in an incorrect format"),
        ("query name", "GET", "/kestclient/app-port?%FF%FE=1", "application/json",
         "Unknown argument '%FF%FE' for 'GetKestclientAppPort'."),
        # 10,000 characters: a request head takes at most 16 KiB.
        ("long query name", "GET", "/kestclient/app-port?%s%%C3%%A9%s=1" % ("A" * 255, "A" * 9744),
         "application/json", "Unknown argument '%s' for 'GetKestclientAppPort'." % LONG_QUOTE),
    ]
    for name, method, path, media, message in rows:
        status, body = https(method, path, headers=[("Accept", media)])
        check(status == 400, "%s: status %r %r" % (name, status, body[:300]))
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as error:
            check(False, "%s: not UTF-8 (%s): %r" % (name, error, body[:300]))
            continue
        check(message in text, "%s: body %r" % (name, text[:600]))


async def quoted_input_long_names():
    """A method, an argument name and a console command of 60,000
    characters: each error quotes at most the bound, cut before a character
    that does not fit."""
    calls = [
        ("method", {"jsonrpc": "2.0", "method": LONG_NAME, "id": 1},
         "Unknown function: " + LONG_QUOTE),
        ("argument name", {"jsonrpc": "2.0", "method": "GET /kestclient/app-port", "id": 1,
                           "params": {LONG_NAME: 1}},
         "Unknown argument '%s' for 'GetKestclientAppPort'." % LONG_QUOTE),
    ]
    for name, message, expected in calls:
        status, body = https("POST", "/", json.dumps([message]).encode(),
                             [("Content-Type", "application/json")])
        check(status == 200, "%s: status %r" % (name, status))
        items = strict_json(body)
        text = error_text(items[0] if isinstance(items, list) and items else None)
        check(expected in text, "%s: error %r" % (name, text[:600]))
        check(len(body) < 1000, "%s: answer of %d bytes" % (name, len(body)))
    # A command name ends before the first character that is not ASCII.
    rows = [
        ("console command", "A" * 60000, "Unknown command '%s'." % ("A" * 256 + "...")),
        ("console syntax", LONG_NAME[255:],
         "Expected identifier near: %s" % ("\u00e9" + "A" * 254 + "...")),
    ]
    for name, command, expected in rows:
        status, body = https("POST", "/", command.encode(), [("Content-Type", "text/plain")])
        text = strict_json(body) or {}
        check(text.get("message") == expected, "%s: %r" % (name, json.dumps(text)[:600]))
        check(len(body) < 1000, "%s: answer of %d bytes" % (name, len(body)))


def rpc_error(code, message, data, id_=None):
    return {"error": {"code": code, "message": message, "data": data}, "jsonrpc": "2.0",
            "id": id_}


async def ids_not_utf8():
    """Call ids that are not UTF-8 are not echoed: raw bytes make the message
    unreadable (-32700), an escaped lone surrogate an invalid call (-32600);
    raw bytes in a method make it unreadable as in an id, and an escaped
    method is an unknown one, quoted; each answer reads strictly, over HTTP
    and in WAMP (binary frames: a text frame that is not UTF-8 closes the
    session; the escaped id of a text frame is a row of quoted_input_wamp)."""
    good = b'{"jsonrpc":"2.0","method":"GET /kestclient/app-port","id":1}'
    raw = b'{"jsonrpc":"2.0","method":"GET /kestclient/app-port","id":"a\xffb"}'
    escaped = b'{"jsonrpc":"2.0","method":"GET /kestclient/app-port","id":"\\udcff"}'
    packed = msgpack.packb({"jsonrpc": "2.0", "method": "GET /kestclient/app-port", "id": "ZZ"})
    packed = packed.replace(b"\xa2ZZ", b"\xa2\xff\xfe")
    raw_method = b'{"jsonrpc":"2.0","method":"GET /kestclient/app-port\xff","id":1}'
    escaped_method = b'{"jsonrpc":"2.0","method":"GET /kestclient/app-port\\udcff","id":1}'
    packed_method = msgpack.packb({"jsonrpc": "2.0", "method": "ZZ", "id": 1})
    packed_method = packed_method.replace(b"\xa2ZZ", b"\xa2\xff\xfe")
    unreadable = rpc_error(-32700, "Parse error", "A text of the message is not UTF-8")
    unknown = rpc_error(-32601, "Method not found",
                        "Unknown function: GET /kestclient/app-port%ED%B3%BF", 1)
    invalid = rpc_error(-32600, "Invalid Request", "Invalid 'id' property")
    rows = [
        ("raw byte in JSON", "application/json", raw, 400, strict_json, unreadable),
        ("raw byte in a JSON batch", "application/json", b"[" + good + b"," + raw + b"]", 400,
         strict_json, unreadable),
        ("escaped surrogate in JSON", "application/json", escaped, 400, strict_json, invalid),
        ("escaped surrogate in a JSON batch", "application/json",
         b"[" + good + b"," + escaped + b"]", 200, strict_json,
         [{"id": 1, "jsonrpc": "2.0", "result": int(PORT)}, invalid]),
        ("raw bytes in a MessagePack str", "application/x-msgpack", packed, 400, strict_msgpack,
         unreadable),
        ("raw byte in a JSON method", "application/json", raw_method, 400, strict_json,
         unreadable),
        ("raw byte in a JSON batch's method", "application/json",
         b"[" + good + b"," + raw_method + b"]", 400, strict_json, unreadable),
        ("raw bytes in a MessagePack method", "application/x-msgpack", packed_method, 400,
         strict_msgpack, unreadable),
        ("escaped surrogate in a JSON method", "application/json", escaped_method, 400,
         strict_json, unknown),
    ]
    for name, media, body, status, read, expected in rows:
        got, answer = https("POST", "/", body, [("Content-Type", media), ("Accept", media)])
        check(got == status, "%s: status %r %r" % (name, got, answer[:300]))
        check(read(answer) == expected, "%s: answer %r" % (name, answer[:300]))
    wamp = [
        ("binary frame, raw byte in JSON", b'[2,"\xff","GET /kestclient/app-port"]'),
        ("binary frame, raw bytes in a MessagePack str",
         msgpack.packb([2, "ZZ", "GET /kestclient/app-port"]).replace(b"\xa2ZZ",
                                                                      b"\xa2\xff\xfe")),
    ]
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        for name, message in wamp:
            try:
                await ws.send(message)
                answer = await asyncio.wait_for(ws.recv(), WAIT)
            except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError) as error:
                check(False, "%s: no answer (%r)" % (name, error))
                return
            read = strict_msgpack if isinstance(answer, bytes) else json.loads
            value = read(answer)
            check(value == [4, "", "InvalidRequest", "Invalid WAMP call ID."],
                  "%s: answer %r" % (name, answer[:300]))


async def help_of_unknown_targets():
    """Help quotes an unknown target as its bytes read: cut at the bound,
    and a byte that is not UTF-8 as %XX."""
    rows = [
        ("long target", json.dumps(LONG_NAME).encode(), LONG_QUOTE),
        ("target that is not UTF-8", b'"\xff\xfeA"', "%FF%FEA"),
        ("long target that is not UTF-8", b'"' + b"\xff" * 30000 + b'"',
         "%FF" * 85 + "..."),
    ]
    for name, target, quote in rows:
        body = b'{"jsonrpc":"2.0","method":"Help","params":[' + target + b'],"id":1}'
        status, answer = https("POST", "/", body, [("Content-Type", "application/json")])
        check(status == 400, "%s: status %r %r" % (name, status, answer[:300]))
        check(strict_json(answer) ==
              rpc_error(-32603, "Internal error",
                        "Unknown function, type or event '%s'." % quote, 1),
              "%s: answer %r" % (name, answer[:600]))
        check(len(answer) < 1000, "%s: answer of %d bytes" % (name, len(answer)))


async def quoted_input_wamp():
    """CALLs whose answers quote request bytes, and a call id that is not
    UTF-8 once read: each is answered and the session goes on."""
    async with connect() as ws:
        await asyncio.wait_for(ws.recv(), WAIT)
        rows = [
            ("path value", json.dumps([2, "f1", "POST /performance/v1/process/%FF"]),
             lambda m: m[:2] == [4, "f1"] and BAD_PROCESS_ID in json.dumps(m,
                                                                            ensure_ascii=False)),
            ("long procedure", json.dumps([2, "f2", LONG_NAME]),
             lambda m: m[:2] == [4, "f2"] and ("Unknown function: " + LONG_QUOTE) in m),
            # "\udcff" reads as the bytes of a lone surrogate: not echoed,
            # the call is refused as one without an id.
            ("call id", '[2,"\\udcff","GET /kestclient/app-port"]',
             lambda m: m == [4, "", "InvalidRequest", "Invalid WAMP call ID."]),
            ("next call", json.dumps([2, "f3", "GET /kestclient/app-port"]),
             lambda m: m == [3, "f3", int(PORT)]),
        ]
        for name, text, good in rows:
            try:
                await ws.send(text)
                answer = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError) as error:
                check(False, "%s: no answer (%r)" % (name, error))
                return
            check(good(answer), "%s: answer %r" % (name, json.dumps(answer)[:600]))


CASES = {
    "h2-authority": h2_authority_first,
    "h2-stream-limit": h2_stream_limit,
    "call": call_app_port,
    "refusals": refusals,
    "close-1001": close_going_away,
    "close-1002": close_protocol_error,
    "invalid-message": invalid_message,
    "plugin-status-event": plugin_status_event,
    "region-locale-event": region_locale_event,
    "system-info-event": system_info_event,
    "plugin-fired-event": plugin_fired_event,
    "quoted-input-batch": quoted_input_batch,
    "quoted-input-rest": quoted_input_rest,
    "quoted-input-long-names": quoted_input_long_names,
    "quoted-input-wamp": quoted_input_wamp,
    "ids-not-utf8": ids_not_utf8,
    "help-of-unknown-targets": help_of_unknown_targets,
}

asyncio.run(asyncio.wait_for(CASES[CASE](), 30))
for failure in failures:
    print("FAIL: " + failure)
print("END %d" % len(failures), flush=True)
sys.exit(1 if failures else 0)
