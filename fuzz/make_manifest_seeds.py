#!/usr/bin/python3
"""Remakes the seed corpora of the manifest and bundle_footer fuzz targets
(fuzz/corpus/manifest/, fuzz/corpus/bundle_footer/) with the test release
builder, tests/scripts/release_builder.py. Needs flatc, openssl, zstd and
python3-flatbuffers, python3-zstandard and python3-xxhash.

  fuzz/make_manifest_seeds.py
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "scripts"))
import flatbuffers  # noqa: E402
import release_builder as rb  # noqa: E402
import zstandard  # noqa: E402

BUILDER = os.path.join(SOURCE, "tests", "scripts", "release_builder.py")
SCHEMA = os.path.join(SOURCE, "patcher", "manifest", "ManifestSchema.fbs")
MANIFESTS = os.path.join(SOURCE, "fuzz", "corpus", "manifest")
BUNDLES = os.path.join(SOURCE, "fuzz", "corpus", "bundle_footer")

DESCRIPTION = {
    "chunking_parameter_sets": [{"id": 0, "version": 2, "min": 4, "avg": 8, "max": 16},
                                {"id": 3, "version": 3, "min": 1, "avg": 2, "max": 4}],
    "tags": [{"id": 1, "name": "en"}, {"id": 64, "name": "hd"}],
    "keys": [{"id": 5, "key": "010203"}],
    "files": [{"path": "a/b/c", "tags": 1, "key": 5, "executable": True, "stage": 2},
              {"path": "d", "chunking": 3, "cuts": [2, 9], "tags": 0x8000000000000000, "tags_exact": True},
              {"path": "a/e", "type": 4},
              {"path": "a/link", "symlink": "b/c"}],
}

# Seed name: builder options. Files: a/b/c, d, a/e, a/link; directories: the
# root, a, a/b.
BUILT = {
    "sample": [],
    "signed_ec": ["--key", "{key}"],
    "gap_major0": ["--gap", "5", "--header", "major=0"],
    "lying_size": ["--header", "uncompressed_size=4000000000"],
    "offset_past_end": ["--header", "body_offset=0x10000"],
    "duplicate_bundle": ["--chunks-per-bundle", "1", "--set", "bundle.0.id=7", "--set", "bundle.1.id=7"],
    "duplicate_chunk": ["--duplicate-chunks", "--chunks-per-bundle", "2"],
    "escaping_link": ["--set", "file.3.symlink=../../x"],
    "parent_cycle": ["--set", "directory.1.id=7", "--set", "directory.1.parent_id=8",
                     "--set", "directory.2.id=8", "--set", "directory.2.parent_id=7"],
    "bad_name": ["--set", "directory.2.name=.."],
    "missing_chunk": ["--set", "file.1.chunk_ids=0x77,0"],
    "vector_2e31": ["--claim-count", "files=0x80000000"],
}

# Built seeds whose body is a seed too ("body_<name>"): the target wraps an
# input without the magic into a file.
BODIES = ["sample", "escaping_link", "parent_cycle", "bad_name", "duplicate_chunk", "missing_chunk",
          "duplicate_bundle"]


def build_seeds(work):
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "a", "b"))
    for path, data in (("a/b/c", b"chunked file content, " * 4), ("d", b"hello, release\n"), ("a/e", b"xyz")):
        with open(os.path.join(tree, path), "wb") as f:
            f.write(data)
    description = os.path.join(work, "description.json")
    with open(description, "w") as f:
        json.dump(DESCRIPTION, f)
    key = os.path.join(work, "ec.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", key], check=True, capture_output=True)
    for name, options in BUILT.items():
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        run = subprocess.run([sys.executable, BUILDER, "build", "--tree", tree, "--description", description,
                              "--out", out, "--schema", SCHEMA] + [o.format(key=key) for o in options],
                             check=True, capture_output=True, text=True)
        release = os.path.join(out, "releases", run.stdout.split()[0] + ".manifest")
        shutil.copyfile(release, os.path.join(MANIFESTS, name))


def write_bodies():
    """Writes body_<name> beside each of BODIES: its decompressed body."""
    for name in BODIES:
        with open(os.path.join(MANIFESTS, name), "rb") as f:
            data = f.read()
        offset, size = struct.unpack_from("<II", data, 8)
        body = zstandard.ZstdDecompressor().decompress(data[offset:offset + size])
        with open(os.path.join(MANIFESTS, "body_" + name), "wb") as f:
            f.write(body)


def body_seeds():
    m = rb.load_schema(SCHEMA)
    default_set = lambda b: rb.table(b, m["ChunkingParameterSet"], [  # noqa: E731
        ("Id", 0), ("Version", 2), ("MinChunkSize", 1), ("ChunkSize", 2), ("MaxChunkSize", 4)])

    # A chain of 100,000 directories with a file at its bottom.
    b = flatbuffers.Builder(1 << 20)
    name = b.CreateString("d")
    dirs = [rb.table(b, m["ManifestDirectory"], [("Id", i), ("ParentId", i - 1), ("Name", name)])
            for i in range(100000, 0, -1)]
    file_name = b.CreateString("f")
    files = [rb.table(b, m["ManifestFile"], [("Id", 1), ("DirectoryId", 100000), ("Name", file_name)])]
    sets = [default_set(b)]
    b.Finish(rb.table(b, m["ManifestBody"], [("Files", rb.vector(b, files)), ("Directories", rb.vector(b, dirs)),
                                             ("ChunkingParameterSets", rb.vector(b, sets))]))
    yield "chain_100000", bytes(b.Output())

    # 1,000,000 empty file tables.
    b = flatbuffers.Builder(1 << 24)
    files = []
    for _ in range(1000000):
        b.StartObject(13)
        files.append(b.EndObject())
    root = b.CreateString("")
    dirs = [rb.table(b, m["ManifestDirectory"], [("Id", 0), ("Name", root)])]
    sets = [default_set(b)]
    b.Finish(rb.table(b, m["ManifestBody"], [("Files", rb.vector(b, files)), ("Directories", rb.vector(b, dirs)),
                                             ("ChunkingParameterSets", rb.vector(b, sets))]))
    yield "million_tables", bytes(b.Output())


def bundle_seeds():
    entries = [(1, 30, 3), (2, 1, 1), (3, 30, 2)]
    yield "three_chunks", rb.bundle_file(0x1234, entries, b"abcdef")
    yield "empty", rb.bundle_file(0x1234, [], b"")
    yield "bad_magic", rb.bundle_file(0x1234, [], b"", magic=b"KBUM")
    yield "version_2", rb.bundle_file(0x1234, [], b"", major=2, minor=5)
    # Footers whose count or sizes do not fit the file.
    yield "too_many", rb.bundle_file(0x1234, [], b"", count=1048577)
    yield "truncated", rb.bundle_file(0x1234, [(1, 1, 1)], b"", count=2)
    yield "chunk_past_data", rb.bundle_file(0x1234, [(1, 4, 2), (2, 7, 1)], b"x" * 2)
    yield "size_wrap", rb.bundle_file(0x1234, [(1, 1, 0xFFFFFFFF), (2, 2, 1)], b"x" * 10)


def main():
    work = tempfile.mkdtemp(prefix="manifest_seeds_")
    try:
        for folder in (MANIFESTS, BUNDLES):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        build_seeds(work)
        write_bodies()
        for name, body in body_seeds():
            with open(os.path.join(MANIFESTS, name), "wb") as f:
                f.write(rb.manifest_file(body, level=19)[0])
        for name, data in bundle_seeds():
            with open(os.path.join(BUNDLES, name), "wb") as f:
                f.write(data)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
