#!/usr/bin/python3
"""Test release builder: turns a tree and a JSON description into a signed
release manifest and its bundles, the layout a content server serves:
releases/<ID16>.manifest and bundles/<ID16>.bundle. It is written from the
file formats alone and is the independent check of the patcher's readers.

  release_builder.py build --tree DIR --description JSON --out DIR
                           --schema FBS [--key PEM] [--layout FILE]
                           [--header FIELD=VALUE] [--flip OFFSET] [--gap N]
                           [--duplicate-chunks] [--lie-file-size N]
                           [--chunks-per-bundle N] [--set ENTRY.FIELD=VALUE]
                           [--claim-count SECTION=N]
  release_builder.py read-bundle FILE    prints the bundle's table as JSON

The description: {"chunking_parameter_sets": [{"id", "version", "min",
"avg", "max"}], "tags": [{"id", "name"}], "keys": [{"id", "key" (hex)}],
"files": [{"path", "type", "chunking", "tags", "tags_exact", "stage", "key",
"executable", "symlink", "cuts" (offsets), "content_defined"}]}. Files of
type 4 or 5, and files without "cuts", are cut at the set's maximum chunk
size; other files at the given offsets. With "content_defined" the offsets
(if any) only start regions, each region is cut as the patcher's chunker
cuts (tests/scripts/content_chunker.py), in maximum-size pieces for types
3 (each region of a PE image), 4 and 5.
Prints the release id (16 hex digits) and the total compressed chunk size.

--set overrides one field of one table entry of the body (repeatable):
ENTRY is bundle.I, chunk.I.J (chunk J of bundle I), tag.I, key.I, set.I,
file.I or directory.I, I and J positions in stored order (directories: the
root entry, then each directory as the files' paths first name it); FIELD
is the schema's field name. VALUE is an integer (0x.. allowed) for scalars
and ids, a text for "name" and "symlink", hex for "key", comma-separated
integers for "chunk_ids", "" (empty) for "chunks"; "@absent" leaves the
field out. --claim-count overwrites the element count of a section's vector
(SECTION: bundles, tags, files, directories, keys, chunking_parameter_sets)
before the body is hashed and compressed.
"""
import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

import flatbuffers
import xxhash
import zstandard

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HEADER_FIELDS = {  # name: (offset, struct format)
    "magic": (0, "<4s"), "major": (4, "<B"), "minor": (5, "<B"), "flag": (7, "<B"),
    "body_offset": (8, "<I"), "compressed_size": (12, "<I"),
    "manifest_id": (16, "<Q"), "uncompressed_size": (24, "<I"),
}


def load_schema(schema):
    out = tempfile.mkdtemp(prefix="release_builder_")
    subprocess.run(["flatc", "--python", "-o", out, schema], check=True)
    sys.path.insert(0, out)
    from Kest.ManifestSchema import (ChunkingParameterSet, ManifestBody, ManifestBundle,  # noqa
                                     ManifestChunk, ManifestDirectory, ManifestFile,
                                     ManifestKey, ManifestTag)
    return locals()


def chunk_id(data, hash_type):
    if hash_type == 1:
        digest = hashlib.sha512(data).digest()
    elif hash_type == 2:
        digest = hashlib.sha256(data).digest()
    else:
        digest = hashlib.pbkdf2_hmac("sha256", hashlib.sha256(data).digest(), b"", 32, 8)
    return struct.unpack("<Q", digest[:8])[0]


def cut(size, entry, params, data=b""):
    if entry.get("content_defined"):
        from content_chunker import cut_regions
        points = sorted(set([0] + [c for c in entry.get("cuts", []) if 0 < c < size] + [size]))
        return cut_regions(data, list(zip(points, points[1:])), params, fixed=entry.get("type") in (3, 4, 5))
    if entry.get("type") in (4, 5) or not entry.get("cuts"):
        step = params["max"]
        return [(o, min(step, size - o)) for o in range(0, size, step)]
    points = sorted(set([0] + [c for c in entry["cuts"] if 0 < c < size] + [size]))
    return [(a, b - a) for a, b in zip(points, points[1:])]


ABSENT = "@absent"
TABLE_FIELDS = {  # entry kind: (number of positions, field names)
    "bundle": (1, {"id", "chunks"}),
    "chunk": (2, {"id", "compressed_size", "uncompressed_size"}),
    "tag": (1, {"id", "name"}),
    "key": (1, {"id", "key"}),
    "set": (1, {"id", "version", "min_chunk_size", "chunk_size", "max_chunk_size"}),
    "file": (1, {"id", "directory_id", "size", "name", "tags", "tags_exact", "stage", "chunk_ids",
                 "executable", "symlink", "key_id", "chunking_parameter_set_id", "type"}),
    "directory": (1, {"id", "parent_id", "name"}),
}


class Overrides:
    """The --set changes by (kind, positions); each must be used once."""

    def __init__(self, items):
        self.changes = {}
        for item in items:
            target, _, value = item.partition("=")
            parts = target.split(".")
            kind = parts[0]
            if kind not in TABLE_FIELDS or len(parts) != TABLE_FIELDS[kind][0] + 2 \
                    or parts[-1] not in TABLE_FIELDS[kind][1]:
                sys.exit("bad --set " + item)
            key = (kind, tuple(int(i) for i in parts[1:-1]))
            self.changes.setdefault(key, {})[parts[-1]] = self.parse(parts[-1], value)
        self.unused = set((key, f) for key, fields in self.changes.items() for f in fields)

    @staticmethod
    def parse(field, value):
        if value == ABSENT:
            return None
        if field in ("name", "symlink"):
            return value
        if field == "key":
            return bytes.fromhex(value)
        if field == "chunk_ids":
            return [int(v, 0) for v in value.split(",") if v]
        if field == "chunks":
            return []
        return int(value, 0)

    def of(self, kind, *positions):
        key = (kind, positions)
        for field in self.changes.get(key, {}):
            self.unused.discard((key, field))
        return self.changes.get(key, {})

    def check_used(self):
        if self.unused:
            sys.exit("--set names no entry: %s" % sorted(self.unused))


def snake(camel):
    return "".join("_" + c.lower() if c.isupper() else c for c in camel).lstrip("_")


def table(builder, module, fields, changes=None):
    """fields: (CamelName, value); None values are left out. changes: field
    name -> value replacing the field's (None: absent); texts, bytes and
    lists become strings, byte vectors and uint64 or table vectors."""
    changes = changes or {}
    final = []
    for field, value in fields:
        if snake(field) in changes:
            value = changes[snake(field)]
            if isinstance(value, str):
                value = builder.CreateString(value)
            elif isinstance(value, bytes):
                value = builder.CreateByteVector(value)
            elif isinstance(value, list):
                value = vector(builder, []) if field == "Chunks" else uint64_vector(builder, value)
        final.append((field, value))
    name = module.__name__.rsplit(".", 1)[1]
    getattr(module, name + "Start")(builder)
    for field, value in final:
        if value is not None:
            getattr(module, name + "Add" + field)(builder, value)
    return getattr(module, name + "End")(builder)


def vector(builder, offsets):
    builder.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    return builder.EndVector()


def uint64_vector(builder, values):
    builder.StartVector(8, len(values), 8)
    for value in reversed(values):
        builder.PrependUint64(value)
    return builder.EndVector()


def build(args):
    m = load_schema(args.schema)
    sets_of = Overrides(args.set)
    desc = json.load(open(args.description))
    sets = {s["id"]: s for s in desc["chunking_parameter_sets"]}
    chunks = {}  # id -> (compressed bytes, uncompressed size)
    order = []
    files = []
    directories = {0: (0, "")}
    for entry in desc["files"]:
        path = entry["path"]
        parts = path.split("/")
        parent = 0
        for i in range(len(parts) - 1):
            did = xxhash.xxh64("/".join(parts[: i + 1]).encode(), seed=0).intdigest()
            directories.setdefault(did, (parent, parts[i]))
            parent = did
        params = sets[entry.get("chunking", 0)]
        ids, layout = [], []
        if not entry.get("symlink"):
            data = open(os.path.join(args.tree, path), "rb").read()
            for offset, size in cut(len(data), entry, params, data):
                piece = data[offset: offset + size]
                cid = chunk_id(piece, params["version"])
                if cid not in chunks:
                    chunks[cid] = (zstandard.ZstdCompressor().compress(piece), size)
                    order.append(cid)
                ids.append(cid)
                layout.append({"id": "%016X" % cid, "offset": offset, "size": size})
            fsize = len(data)
        else:
            fsize = 0
        if args.lie_file_size is not None and not files:
            fsize = args.lie_file_size
        fid = xxhash.xxh64(path.encode(), seed=0).intdigest()
        files.append((fid, parent, fsize, parts[-1], entry, ids, layout, path))

    per = args.chunks_per_bundle or max(1, len(order))
    groups = [order[i: i + per] for i in range(0, len(order), per)]
    if args.duplicate_chunks and len(groups) >= 1 and order:
        groups.append([order[0]])  # the first chunk again, in a bundle of its own
    os.makedirs(os.path.join(args.out, "bundles"), exist_ok=True)
    os.makedirs(os.path.join(args.out, "releases"), exist_ok=True)
    bundles, total = [], 0
    for group in groups:
        bid = xxhash.xxh64(b"".join(struct.pack("<Q", c) for c in group) + struct.pack("<I", len(bundles)),
                           seed=0).intdigest() or 1
        entries = [(c, chunks[c][1], len(chunks[c][0])) for c in group]
        with open(os.path.join(args.out, "bundles", "%016X.bundle" % bid), "wb") as f:
            f.write(bundle_file(bid, entries, b"".join(chunks[c][0] for c in group)))
        total += sum(len(chunks[c][0]) for c in group)
        bundles.append((bid, group))

    b = flatbuffers.Builder(1024)
    # The builder writes back to front: the last bundle's tables first, so
    # the first bundle's lie first in the body, as a release lists them.
    bundle_offsets = [None] * len(bundles)
    for i in reversed(range(len(bundles))):
        bid, group = bundles[i]
        cs = [None] * len(group)
        for j in reversed(range(len(group))):
            c = group[j]
            cs[j] = table(b, m["ManifestChunk"], [("Id", c), ("CompressedSize", len(chunks[c][0])),
                                                  ("UncompressedSize", chunks[c][1])], sets_of.of("chunk", i, j))
        cv = vector(b, cs)
        bundle_offsets[i] = table(b, m["ManifestBundle"], [("Id", bid), ("Chunks", cv)], sets_of.of("bundle", i))
    tag_offsets = []
    for i, t in enumerate(desc.get("tags", [])):
        name = b.CreateString(t["name"])
        tag_offsets.append(table(b, m["ManifestTag"], [("Id", t["id"]), ("Name", name)], sets_of.of("tag", i)))
    key_offsets = []
    for i, k in enumerate(desc.get("keys", [])):
        kv = b.CreateByteVector(bytes.fromhex(k["key"]))
        key_offsets.append(table(b, m["ManifestKey"], [("Id", k["id"]), ("Key", kv)], sets_of.of("key", i)))
    set_offsets = [table(b, m["ChunkingParameterSet"],
                         [("Id", s["id"]), ("Version", s["version"]), ("MinChunkSize", s["min"]),
                          ("ChunkSize", s["avg"]), ("MaxChunkSize", s["max"])], sets_of.of("set", i))
                   for i, s in enumerate(desc["chunking_parameter_sets"])]
    file_offsets = []
    for i, (fid, parent, fsize, name, entry, ids, _, _) in enumerate(files):
        n = b.CreateString(name)
        link = b.CreateString(entry["symlink"]) if entry.get("symlink") else None
        idv = uint64_vector(b, ids)
        file_offsets.append(table(b, m["ManifestFile"], [
            ("Id", fid), ("DirectoryId", parent), ("Size", fsize), ("Name", n),
            ("Tags", entry.get("tags", 0)), ("TagsExact", int(bool(entry.get("tags_exact")))),
            ("Stage", entry.get("stage", 0)), ("ChunkIds", idv),
            ("Executable", int(bool(entry.get("executable")))), ("Symlink", link),
            ("KeyId", entry.get("key", 0)), ("ChunkingParameterSetId", entry.get("chunking", 0)),
            ("Type", entry.get("type", 0))], sets_of.of("file", i)))
    dir_offsets = []
    for i, (did, (parent, name)) in enumerate(directories.items()):
        n = b.CreateString(name)
        dir_offsets.append(table(b, m["ManifestDirectory"], [("Id", did), ("ParentId", parent), ("Name", n)],
                                 sets_of.of("directory", i)))
    sets_of.check_used()
    fields = [("Bundles", vector(b, bundle_offsets)), ("Tags", vector(b, tag_offsets)),
              ("Files", vector(b, file_offsets)), ("Directories", vector(b, dir_offsets)),
              ("Keys", vector(b, key_offsets)), ("ChunkingParameterSets", vector(b, set_offsets))]
    b.Finish(table(b, m["ManifestBody"], fields))
    body = bytearray(b.Output())
    for claim in args.claim_count:
        section, _, count = claim.partition("=")
        set_vector_length(body, SECTIONS.index(section), int(count, 0))
    out, mid, signature_size = manifest_file(bytes(body), args.key, args.header, args.gap, args.flip)
    name = os.path.join(args.out, "releases", "%016X.manifest" % mid)
    with open(name, "wb") as f:
        f.write(out)
    if args.layout:
        layout = {
            "manifest": name, "body_size": len(body), "signature_size": signature_size,
            "files": [{"path": p, "id": "%016X" % fid, "chunks": lay}
                      for fid, _, _, _, _, _, lay, p in files],
            "bundles": [], }
        for bid, group in bundles:
            entries, offset = [], 0
            for c in group:
                entries.append({"id": "%016X" % c, "offset": offset, "compressed_size": len(chunks[c][0]),
                                "uncompressed_size": chunks[c][1]})
                offset += len(chunks[c][0])
            layout["bundles"].append({"id": "%016X" % bid, "chunks": entries})
        json.dump(layout, open(args.layout, "w"), indent=1)
    print("%016X" % mid)
    print(total)


SECTIONS = ["bundles", "tags", "files", "directories", "keys", "chunking_parameter_sets"]


def set_vector_length(body, field, count):
    """Overwrites the element count of the root table's vector `field`."""
    root = struct.unpack_from("<I", body, 0)[0]
    vtable = root - struct.unpack_from("<i", body, root)[0]
    if 4 + 2 * field >= struct.unpack_from("<H", body, vtable)[0]:
        sys.exit("no such section in the body")
    at = struct.unpack_from("<H", body, vtable + 4 + 2 * field)[0]
    if at == 0:
        sys.exit("no such section in the body")
    vector_at = root + at + struct.unpack_from("<I", body, root + at)[0]
    struct.pack_into("<I", body, vector_at, count)


def manifest_file(body, key=None, header_changes=(), gap=0, flips=(), level=3):
    """The manifest file around a body: header (with FIELD=VALUE changes), a
    gap of `gap` bytes, the zstd frame and, with a key file, the signature;
    then each byte at an offset of `flips` has its low bit flipped. Returns
    (bytes, manifest id, signature size). `level`: the zstd level."""
    frame = zstandard.ZstdCompressor(level=level, write_content_size=True).compress(body)
    mid = xxhash.xxh64(body, seed=0).intdigest()
    gap = b"\x5a" * gap
    header = bytearray(struct.pack("<4sBBBBIIQI", b"KMAN", 2, 0, 0, 1 if key else 0,
                                   28 + len(gap), len(frame), mid, len(body)))
    for change in header_changes:
        field, value = change.split("=", 1)
        offset, fmt = HEADER_FIELDS[field]
        packed = struct.pack(fmt, value.encode() if field == "magic" else int(value, 0))
        header[offset: offset + len(packed)] = packed
    signed = bytes(header) + gap + frame
    signature = b""
    if key:
        signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key],
                                   input=signed, capture_output=True, check=True).stdout
    out = bytearray(signed + signature)
    for offset in flips:
        out[offset] ^= 0x01
    return bytes(out), mid, len(signature)


def bundle_file(bid, entries, data, major=1, minor=0, magic=b"KBUN", count=None):
    """A bundle: the chunks' data, then per entry (id, uncompressed size,
    compressed size), then the footer, whose count may lie."""
    table_bytes = b"".join(struct.pack("<QII", c, usize, csize) for c, usize, csize in entries)
    count = len(entries) if count is None else count
    return data + table_bytes + struct.pack("<QIBBH4s", bid, count, major, minor, 0, magic)


def bundle_table(data):
    """The footer and chunk table of the bundle bytes `data`: {"id",
    "version", "chunks": [{"id", "offset", "compressed_size",
    "uncompressed_size"}]}. ValueError when they do not read."""
    if len(data) < 20:
        raise ValueError("short bundle")
    bid, count, major, minor, _, magic = struct.unpack("<QIBBH4s", data[-20:])
    if magic != b"KBUN" or major > 1 or len(data) < 16 * count + 20:
        raise ValueError("bad bundle")
    start = len(data) - 20 - 16 * count
    entries, offset = [], 0
    for i in range(count):
        cid, usize, csize = struct.unpack_from("<QII", data, start + 16 * i)
        entries.append({"id": "%016X" % cid, "offset": offset, "compressed_size": csize,
                        "uncompressed_size": usize})
        offset += csize
    if offset > start:
        raise ValueError("chunk past the data")
    return {"id": "%016X" % bid, "version": "%d.%d" % (major, minor), "chunks": entries}


def read_bundle(path):
    try:
        table = bundle_table(open(path, "rb").read())
    except ValueError as error:
        sys.exit(str(error))
    print(json.dumps(table))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("build")
    p.add_argument("--tree", required=True)
    p.add_argument("--description", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--schema", required=True)
    p.add_argument("--key")
    p.add_argument("--layout")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--flip", action="append", type=int, default=[])
    p.add_argument("--gap", type=int, default=0)
    p.add_argument("--duplicate-chunks", action="store_true")
    p.add_argument("--lie-file-size", type=int)
    p.add_argument("--chunks-per-bundle", type=int)
    p.add_argument("--set", action="append", default=[])
    p.add_argument("--claim-count", action="append", default=[])
    r = sub.add_parser("read-bundle")
    r.add_argument("file")
    args = parser.parse_args()
    if args.command == "build":
        build(args)
    else:
        read_bundle(args.file)


if __name__ == "__main__":
    main()
