"""Writes the TLS material of the HTTP client's tests into a folder (PEM):
root.pem / root.key      a root CA
inter.pem                an intermediate CA signed by the root
leaf.pem / leaf.key      a server certificate for 127.0.0.1, localhost and
                         kest.test, signed by the intermediate
chain.pem                inter.pem then root.pem (what the server sends after
                         its own certificate)
leaf-chain.pem           leaf.pem then inter.pem
expired.pem / expired.key  like leaf, but valid only in 2020
other.pem / other.key    like leaf, but for other.example only
client.pem / client.key  a client certificate signed by the root

A second argument, a comma-separated list of names, replaces the leaf's.
"""

import datetime
import ipaddress
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

folder = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def certificate(subject, subject_key, issuer, issuer_key, ca, names=(), start=None, end=None):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject))
               .issuer_name(name(issuer))
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(start or now - datetime.timedelta(days=1))
               .not_valid_after(end or now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if names:
        entries = []
        for entry in names:
            try:
                entries.append(x509.IPAddress(ipaddress.ip_address(entry)))
            except ValueError:
                entries.append(x509.DNSName(entry))
        builder = builder.add_extension(x509.SubjectAlternativeName(entries), critical=False)
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


def write(stem, cert, private_key=None):
    with open("%s/%s.pem" % (folder, stem), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if private_key is not None:
        with open("%s/%s.key" % (folder, stem), "wb") as f:
            f.write(private_key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))


root_key = key()
root = certificate("Kest Test Root", root_key, "Kest Test Root", root_key, True)
inter_key = key()
inter = certificate("Kest Test Intermediate", inter_key, "Kest Test Root", root_key, True)
hosts = ("127.0.0.1", "localhost", "kest.test")
leaf_hosts = tuple(sys.argv[2].split(",")) if len(sys.argv) > 2 else hosts
leaf_key = key()
leaf = certificate(leaf_hosts[0], leaf_key, "Kest Test Intermediate", inter_key, False,
                   leaf_hosts)
expired_key = key()
expired = certificate("127.0.0.1", expired_key, "Kest Test Intermediate", inter_key, False, hosts,
                      datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
                      datetime.datetime(2020, 2, 1, tzinfo=datetime.timezone.utc))
other_key = key()
other = certificate("other.example", other_key, "Kest Test Intermediate", inter_key, False,
                    ("other.example",))
client_key = key()
client = certificate("kest-client", client_key, "Kest Test Root", root_key, False)

write("root", root, root_key)
write("inter", inter)
write("leaf", leaf, leaf_key)
write("expired", expired, expired_key)
write("other", other, other_key)
write("client", client, client_key)
with open("%s/leaf-chain.pem" % folder, "wb") as f:
    f.write(leaf.public_bytes(serialization.Encoding.PEM))
    f.write(inter.public_bytes(serialization.Encoding.PEM))
with open("%s/chain.pem" % folder, "wb") as f:
    f.write(inter.public_bytes(serialization.Encoding.PEM))
    f.write(root.public_bytes(serialization.Encoding.PEM))
