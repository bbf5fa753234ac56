"""What the TLS peer scripts share: their arguments (PORT CA_FILE TOKEN CASE),
the failure list and the TLS context and Basic credentials they use."""
import base64
import ssl
import sys

PORT, CA_FILE, TOKEN, CASE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ORIGIN = "https://127.0.0.1:" + PORT
WAIT = 10
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def context():
    ctx = ssl.create_default_context(cafile=CA_FILE)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def basic(user="kest", password=None):
    password = TOKEN if password is None else password
    return "Basic " + base64.b64encode((user + ":" + password).encode()).decode()
