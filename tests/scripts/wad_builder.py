#!/usr/bin/python3
"""Test WAD builder: packs files into a signed WAD archive, written from the
file format alone as the independent check of the host's reader.

  wad_builder.py build [--key PEM | --install DIR] --out FILE [--major N] [--chunks DIR]
                       PATH=SOURCE[:stored|:zstd] ...
      PATH is the text the chunk is named by (hashed as the host hashes it),
      SOURCE the file whose bytes it holds; zstd unless ":stored" is given.
      --chunks DIR also writes each chunk's stored bytes to DIR/<hash>.
  wad_builder.py hash TEXT        prints the chunk name of TEXT (16 hex digits)
  wad_builder.py normalise TEXT   prints the text that is hashed

The table is signed with `openssl dgst -sha256 -sign PEM` (RSA-2048). Without
--key, PEM is the installation's WAD key, which scripts/make_install_keys.sh
keeps beside the installation: DIR-keys/wad.key, DIR by default the
installation ./run.sh makes (build/release/install).
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

import xxhash
import zstandard

HEADER_SIZE = 272
RECORD_SIZE = 32


def normalise(text):
    data = text.encode("utf-8")
    return bytes(b + 32 if 0x41 <= b <= 0x5A else (0x2F if b == 0x5C else b) for b in data)


def path_hash(text):
    return xxhash.xxh64_intdigest(normalise(text), seed=0)


def sign(key, table):
    with tempfile.NamedTemporaryFile() as data:
        data.write(table)
        data.flush()
        out = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, data.name],
                             check=True, capture_output=True).stdout
    if len(out) != 256:
        sys.exit("the key must be RSA-2048")
    return out


def build(args):
    entries = []
    for spec in args.entries:
        path, _, source = spec.partition("=")
        kind = "zstd"
        if source.endswith(":stored") or source.endswith(":zstd"):
            source, _, kind = source.rpartition(":")
        with open(source, "rb") as f:
            content = f.read()
        if kind == "zstd":
            stored, type_ = zstandard.ZstdCompressor(level=3).compress(content), 3
        else:
            stored, type_ = content, 0
        entries.append((path_hash(path), content, stored, type_))
    entries.sort(key=lambda e: e[0])
    data = bytearray()
    records = bytearray()
    offset = HEADER_SIZE + RECORD_SIZE * len(entries)
    for hash_, content, stored, type_ in entries:
        digest = hashlib.sha256(stored).digest()[:8]
        records += struct.pack("<QIIIB3x8s", hash_, offset + len(data), len(stored),
                               len(content), type_, digest)
        data += stored
        if args.chunks:
            with open(os.path.join(args.chunks, "%016x" % hash_), "wb") as f:
                f.write(stored)
    header = b"KW" + struct.pack("<BB", args.major, 0) + sign(args.key, bytes(records)) + \
        bytes(8) + struct.pack("<I", len(entries))
    with open(args.out, "wb") as f:
        f.write(header + records + data)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    b = sub.add_parser("build")
    b.add_argument("--key")
    b.add_argument("--install", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "release", "install"))
    b.add_argument("--out", required=True)
    b.add_argument("--major", type=int, default=3)
    b.add_argument("--chunks")
    b.add_argument("entries", nargs="*")
    sub.add_parser("hash").add_argument("text")
    sub.add_parser("normalise").add_argument("text")
    args = parser.parse_args()
    if args.command == "build":
        if args.key is None:
            args.key = os.path.normpath(args.install.rstrip("/")) + "-keys/wad.key"
        build(args)
    elif args.command == "hash":
        print("%016x" % path_hash(args.text))
    else:
        sys.stdout.buffer.write(normalise(args.text))


if __name__ == "__main__":
    main()
