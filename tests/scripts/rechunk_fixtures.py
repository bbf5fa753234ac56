#!/usr/bin/python3
"""Fixture makers for the chunker's splitters: each writes one file of its
format and prints JSON {"size", "regions": [[start, end], ...], ...}, the
regions it wrote, in file order (the regions the splitter must find).

  rechunk_fixtures.py pe --out F --arch i686|x86_64 --work DIR
                         [--sign] [--cert-at-end] [--blob N]
  rechunk_fixtures.py pak --out F --version 3|4|5 [--key HEX] [--members N]
                         [--unordered] [--same-offset] [--lead N] [--flag]
  rechunk_fixtures.py wad --out F --version 2|3 [--entries N] [--skip]
                         [--zero-size]
  rechunk_fixtures.py unity --out F --compression none|lz4|lz4hc|lzma
                         [--at-end] [--blocks N] [--long-strings]

Member bytes are a reproducible mix of noise, text and zeros (--seed);
--small makes members a tenth of their usual size (fuzz seeds).
"""
import argparse
import hashlib
import json
import os
import random
import struct
import subprocess

rng = random.Random()
scale = 1  # member sizes are divided by this (--small: 10)


def member_size(low, high):
    return rng.randint(low, high) // scale


def payload(size):
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(3)
        n = rng.randint(64, 3000)
        if kind == 0:
            out += bytes(rng.getrandbits(8) for _ in range(n))
        elif kind == 1:
            out += b"".join(rng.choice([b"alpha ", b"beta ", b"gamma\n", b"delta "]) for _ in range(n // 6))
        else:
            out += bytes(n)
    return bytes(out[:size])


def pe(args):
    work = args.work
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, "fixture.c")
    blob = ",".join(str(rng.getrandbits(8)) for _ in range(args.blob))
    with open(source, "w") as f:
        f.write("const unsigned char blob[] = {%s};\n"
                "int start(void) { return blob[0]; }\n" % blob)
    compiler, entry = {"i686": ("i686-w64-mingw32-gcc", "_start"),
                       "x86_64": ("x86_64-w64-mingw32-gcc", "start")}[args.arch]
    unsigned = os.path.join(work, "unsigned.exe")
    subprocess.run([compiler, "-O2", "-s", "-nostdlib", "-Wl,-e," + entry, "-o", unsigned, source], check=True)
    out = unsigned
    if args.sign:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-subj", "/CN=Rechunk Test", "-days", "2"],
                       check=True, capture_output=True)
        out = os.path.join(work, "signed.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", unsigned, "-out", out],
                       check=True, capture_output=True)
    import pefile
    image = pefile.PE(out)
    size = os.path.getsize(out)
    if args.cert_at_end:
        entry4 = image.OPTIONAL_HEADER.DATA_DIRECTORY[4]
        entry4.VirtualAddress, entry4.Size = size, 0
        image.write(args.out)
        image = pefile.PE(args.out)
    else:
        with open(out, "rb") as src, open(args.out, "wb") as dst:
            dst.write(src.read())
    headers = image.OPTIONAL_HEADER.SizeOfHeaders
    cert = image.OPTIONAL_HEADER.DATA_DIRECTORY[4].VirtualAddress
    signature = cert if image.OPTIONAL_HEADER.NumberOfRvaAndSizes > 4 and cert else size
    regions = [[0, headers], [headers, signature]] + ([[signature, size]] if signature < size else [])
    return {"size": size, "regions": regions, "certificate_offset": cert,
            "magic": image.OPTIONAL_HEADER.Magic}


def pak(args):
    members, index_records = [], []
    data = bytearray(payload(args.lead))
    for i in range(args.members):
        offset = len(data)
        body = payload(member_size(2000, 12000))
        # Each member starts with its own record header in real files; any
        # bytes do here.
        data += body
        name = ("Content/Member%03d.uasset" % i).encode() + (b"x" * (70 if i == 1 else 0))
        compressed = i % 2 == 1
        record = struct.pack("<I", len(name) + 1) + name + b"\0"
        record += struct.pack("<QQQI", offset, len(body), len(body), 1 if compressed else 0)
        record += hashlib.sha1(body).digest()
        if compressed:
            blocks = [(offset, offset + len(body))]
            record += struct.pack("<I", len(blocks)) + b"".join(struct.pack("<QQ", a, b) for a, b in blocks)
        record += struct.pack("<BI", 0, 65536)
        members.append(offset)
        index_records.append(record)
    if args.same_offset and len(index_records) > 1:
        # A second record naming the first member's offset.
        index_records.append(index_records[0])
        members.append(members[0])
    if args.unordered:
        index_records.reverse()
    mount = b"../../../\0"
    index = struct.pack("<I", len(mount)) + mount + struct.pack("<I", len(index_records)) + b"".join(index_records)
    encrypted = args.key is not None
    if encrypted:
        index += bytes(-len(index) % 16)
        digest = hashlib.sha1(index).digest()
        stored = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", args.key[:64]],
                                input=index, capture_output=True, check=True).stdout
    else:
        digest = hashlib.sha1(index).digest()
        stored = index
    index_offset = len(data)
    data += stored
    data += struct.pack("<BIIQQ", 1 if encrypted or args.flag else 0, 0x5A6F12E1, args.version, index_offset,
                        len(stored)) + digest
    with open(args.out, "wb") as f:
        f.write(data)
    points = sorted(members) + [index_offset]
    regions = [[a, b] for a, b in zip(points, points[1:])] + [[index_offset, len(data)]]
    return {"size": len(data), "regions": regions, "lowest": min(points)}


def wad(args):
    count = args.entries
    header_size = 104 if args.version == 2 else 272
    table_offset = header_size
    data_start = table_offset + 32 * count
    entries, data, regions = [], bytearray(), []
    position = data_start
    for i in range(count):
        gap = payload(rng.choice([0, 0, 300]))
        body = payload(member_size(1500, 9000))
        skip = args.skip and i == 1
        if args.zero_size and i == 2:
            body = b""
        data += gap
        offset = data_start + len(data)
        data += body
        # u64 id, u32 offset, u32 stored size, u32 size, u8 type, u8 skip, 10 bytes
        entries.append(struct.pack("<QIIIBB10x", 0x1000 + i, offset, len(body), len(body), 0, 1 if skip else 0))
        if skip or not body:
            continue
        regions.append([offset, offset + len(body)])
    data += payload(700)  # trailing bytes
    size = data_start + len(data)
    # Regions the splitter finds: the header and table, then gaps and
    # members; skipped members stay inside gaps.
    found, p = [[0, data_start]], data_start
    for start, end in regions:
        if p < start:
            found.append([p, start])
        found.append([start, end])
        p = end
    found.append([p, size])
    rng.shuffle(entries)  # the table need not be sorted
    if args.version == 2:
        header = bytearray(b"KW\x02\x01" + bytes(100))
        struct.pack_into("<HHI", header, 96, table_offset, 32, count)
    else:
        header = bytearray(b"KW\x03\x04" + bytes(268))
        struct.pack_into("<I", header, 268, count)
    with open(args.out, "wb") as f:
        f.write(bytes(header) + b"".join(entries) + bytes(data))
    return {"size": size, "regions": found}


def unity(args):
    import lz4.block
    engine = b"5.x.x" if not args.long_strings else b"2019.4.40f1-" + b"e" * 90
    generator = b"2019.4.40f1\0" if not args.long_strings else b"g" * 70 + b"\0"
    blocks = [payload(member_size(3000, 14000)) for _ in range(args.blocks)]
    metadata = bytes(16) + struct.pack(">I", len(blocks))
    metadata += b"".join(struct.pack(">IIH", len(b), len(b), 0) for b in blocks)
    metadata += struct.pack(">I", 1) + bytes(20) + b"CAB-fixture\0"
    codes = {"none": 0, "lzma": 1, "lz4": 2, "lz4hc": 3}
    code = codes[args.compression]
    if code in (2, 3):
        stored = lz4.block.compress(metadata, store_size=False, mode="high_compression" if code == 3 else "default")
    elif code == 1:
        stored = b"\x5d\x00\x00\x01\x00" + metadata  # an LZMA-looking header; never decoded
    else:
        stored = metadata
    flags = code | (0x80 if args.at_end else 0) | 0x40
    head = b"UnityFS\0" + struct.pack(">I", 6) + engine + b"\0" + generator
    total = len(head) + 20 + len(stored) + sum(len(b) for b in blocks)
    head += struct.pack(">QIII", total, len(stored), len(metadata), flags)
    h = len(head)
    body = b"".join(blocks)
    if args.at_end:
        out = head + body + stored
        regions = [[0, h]]
    else:
        out = head + stored + body
        regions = [[0, h], [h, h + len(stored)]]
    p = h if args.at_end else h + len(stored)
    for b in blocks:
        regions.append([p, p + len(b)])
        p += len(b)
    if p < len(out):
        regions.append([p, len(out)])
    with open(args.out, "wb") as f:
        f.write(out)
    return {"size": len(out), "regions": regions}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--small", action="store_true", help="members a tenth of their usual size")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pe")
    p.add_argument("--out", required=True)
    p.add_argument("--arch", choices=["i686", "x86_64"], default="x86_64")
    p.add_argument("--work", required=True)
    p.add_argument("--sign", action="store_true")
    p.add_argument("--cert-at-end", action="store_true")
    p.add_argument("--blob", type=int, default=12000)
    k = sub.add_parser("pak")
    k.add_argument("--out", required=True)
    k.add_argument("--version", type=int, default=3)
    k.add_argument("--key")
    k.add_argument("--members", type=int, default=4)
    k.add_argument("--unordered", action="store_true")
    k.add_argument("--same-offset", action="store_true")
    k.add_argument("--lead", type=int, default=0)
    k.add_argument("--flag", action="store_true", help="set the encrypted flag without encrypting")
    w = sub.add_parser("wad")
    w.add_argument("--out", required=True)
    w.add_argument("--version", type=int, default=3)
    w.add_argument("--entries", type=int, default=5)
    w.add_argument("--skip", action="store_true")
    w.add_argument("--zero-size", action="store_true")
    u = sub.add_parser("unity")
    u.add_argument("--out", required=True)
    u.add_argument("--compression", default="none")
    u.add_argument("--at-end", action="store_true")
    u.add_argument("--blocks", type=int, default=3)
    u.add_argument("--long-strings", action="store_true")
    args = parser.parse_args()
    rng.seed(args.seed)
    global scale
    scale = 10 if args.small else 1
    print(json.dumps(globals()[args.command](args)))


if __name__ == "__main__":
    main()
