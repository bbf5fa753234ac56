#!/usr/bin/env bash
# Makes the code-signing test fixtures in the folder $1: a root, two listed
# signers, one chained but unlisted signer and an expired signer (each a
# code-signing certificate issued by the root), a PE32 DLL and an ELF
# library, each signed by each signer (signed-<who>.dll with osslsigncode,
# lib-<who>.so with a detached "openssl cms" signature), and fingerprints.txt
# with the SHA-256 of each signer's DER ("<who> <hex>").
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

cat >ca.cnf <<'CNF'
[ca]
default_ca = testca
[testca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
x509_extensions = signer
[anything]
commonName = supplied
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
CNF
: >index.txt
echo 1000 >serial

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=Kest Test Plugin Root" -config ca.cnf -extensions root 2>/dev/null

issue() {  # who, then extra "openssl ca" arguments
  local who=$1
  shift
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$who.key" -out "$who.csr" \
    -subj "/CN=Kest Test Signer $who" 2>/dev/null
  openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in "$who.csr" \
    -out "$who.pem" -notext "$@" 2>/dev/null
}
issue one -days 3650
issue two -days 3650
issue unlisted -days 3650
issue expired -startdate 20200101000000Z -enddate 20210101000000Z

: >fingerprints.txt
for who in one two unlisted expired; do
  hex=$(openssl x509 -in "$who.pem" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
  echo "$who $hex" >>fingerprints.txt
done

cat >plugin.c <<'C'
static const char padding[8192] = {1};
int load_test(void* record) { return record != 0 && padding[0] == 1; }
C
i686-w64-mingw32-gcc -shared -O1 -s -o plugin.dll plugin.c
gcc -shared -fPIC -O1 -s -o plugin.so plugin.c

for who in one two unlisted expired; do
  osslsigncode sign -certs "$who.pem" -key "$who.key" -h sha256 -in plugin.dll \
    -out "signed-$who.dll" >/dev/null
  cp plugin.so "lib-$who.so"
  openssl cms -sign -binary -outform DER -in plugin.so -signer "$who.pem" -inkey "$who.key" \
    -out "lib-$who.so.p7s"
done
osslsigncode sign -certs one.pem -key one.key -h sha1 -in plugin.dll -out signed-sha1.dll \
  >/dev/null
openssl cms -sign -binary -md sha1 -outform DER -in plugin.so -signer one.pem -inkey one.key \
  -out lib-sha1.so.p7s
cp plugin.so lib-nodetach.so
openssl cms -sign -binary -nodetach -outform DER -in plugin.so -signer one.pem -inkey one.key \
  -out lib-nodetach.so.p7s

# Section tables the image digest must walk in file order: the first two
# section headers swapped, and a section whose SizeOfRawData is 0; each then
# signed as osslsigncode hashes it.
/usr/bin/python3 - <<'PY'
import struct
data = bytearray(open("plugin.dll", "rb").read())
nt = struct.unpack_from("<i", data, 60)[0]
count = struct.unpack_from("<H", data, nt + 6)[0]
table = nt + 24 + struct.unpack_from("<H", data, nt + 20)[0]
assert count >= 3
swapped = bytearray(data)
first, second = swapped[table:table + 40], swapped[table + 40:table + 80]
swapped[table:table + 40], swapped[table + 40:table + 80] = second, first
open("unordered.dll", "wb").write(swapped)
empty = bytearray(data)
last = table + 40 * (count - 1)
struct.pack_into("<I", empty, last + 16, 0)
open("emptysection.dll", "wb").write(empty)
PY
for name in unordered emptysection; do
  osslsigncode sign -certs one.pem -key one.key -h sha256 -in "$name.dll" \
    -out "signed-$name.dll" >/dev/null
done
