#!/usr/bin/python3
"""Writes the legacy patcher's manifests for tests, and damages them on demand.

Written from the file formats alone (not from the C++ readers):
  releasemanifest    binary RLSM, all numbers u32 little-endian
  solutionmanifest, configurationmanifest, packagemanifest, patch manifests
                     text, one field per line or comma-separated rows

Command line:
  kupsbuild.py rlsm OUT ENTRIES.json [--damage NAME] [--project P] [--version V]
      ENTRIES.json is a list of {"path", "version", "md5" (32 hex), "flags",
      "size", "compressed", "raw"}; "raw" puts the whole path as one file name
      in the root directory.
  kupsbuild.py random OUT LIST --files N --dirs D [--seed S]
      a manifest of N files spread over D directories; LIST gets one line per
      entry: path, version, md5, flags, size, compressed (tab-separated),
      sorted as the loader sorts them.
  kupsbuild.py kaf OUT.kaf ENTRIES.json [--damage NAME]
      an archive pair OUT.kaf and OUT.kaf.dat; ENTRIES.json is a list of
      {"name", "data" (text), "size" (that many bytes of a pattern) or
      "sparse" (that many bytes left as a hole of the data file)};
      the --damage names are listed by "kupsbuild.py kafdamages".
  kupsbuild.py kafrandom OUT.kaf NAMES --files N [--seed S]
      a pair of N entries with random names (sizes 0-3 bytes); NAMES gets
      every name once in random letter case, one a line.
  kupsbuild.py kafread INDEX NAMES
      looks every line of NAMES up in the index (this reader, not the C++
      one) and prints "name<TAB>offset<TAB>size" or "name<TAB>-".
  kupsbuild.py kafcheck INDEX
      checks every rule of a written pair (header words, one string per
      entry in folded-name order, data packed in that order from offset 0,
      file list sorted by hash and folded name, the data file's length) and
      prints "name<TAB>offset<TAB>size<TAB>md5 of the bytes" in data order;
      exits 1 with the broken rule otherwise.
  kupsbuild.py tree ROOT SPEC.json
      an installed project release below ROOT (a folder named KUPS): SPEC is
      {"project", "version", "files": [{"path", "data" (text) or "size",
      "kind" deploy|managed|none|zlib, "version" (dotted, default the
      release's), "listed_size", "flags" (overrides)}]}; archived files go
      into filearchives/<version>/Archive_1.kaf, the release gets S_OK.
      With "compressed_sizes": true archived entries list their stored size.
  kupsbuild.py kaffolder ROOT --pairs N
      release 0.0.0.1 of project "app" below ROOT whose archive folder holds
      N pairs Archive_<i>.kaf of one entry "f<i>.txt" each; every third pair
      also holds an empty "z<i>.txt", every seventh is cut one byte short of
      its data; the release manifest lists every entry as archived.
  kupsbuild.py server ROOT SPEC.json
      a product's tree on a download server below ROOT: SPEC is {"base"
      (the server's base path), "project", "listings": {region: [versions]}
      (region "" writes "releaselisting"), "releases": {version: {"files":
      [as for tree, loose only], "patchmanifests": {source version: text}}}};
      each release gets its releasemanifest, files/<path> and the zlib copy
      files/<path>.compressed ("compressed_sizes": true lists the size of
      that copy). A release's "packages": N packs its files
      into N bins as "kupsbuild.py packages" does.
  kupsbuild.py packages RELEASE_DIR KEY_PREFIX N
      packs the files below RELEASE_DIR/files (not the ".compressed" copies),
      in path order, into N bins of consecutive files, RELEASE_DIR/packages/
      files/bin_<k>, and writes packages/files/packagemanifest; a row's file
      is KEY_PREFIX followed by the path below files/ (KEY_PREFIX is the
      release's files folder as seen from the server's base path).
      SPEC may instead be {"base", "products": [project SPECs without
      "base"], "solutions": [{"name", "listings", "releases": {version:
      solution text SPEC (as for "text solution"; "name" and "version"
      default to the solution's)}}]}: several projects and the solutions
      over them; a solution release gets its "solutionmanifest".
  kupsbuild.py patches ROOT SPEC.json
      the patches of one release to another on a download server below
      ROOT: SPEC is {"base", "project", "source", "destination" (dotted
      release versions), "rows": [{"path", "source_file", "target_file"
      (local files), "flags" (patch-manifest flags: 0x1 ".z" patch or
      ".compressed" new file, 0x2 unchanged, 0x8 new file, 0x10 VCDIFF by
      "xdelta3 -e -S none", else JojoDiff by jojodiff.py), "source_version",
      "destination_version" (dotted, default the releases'), "damage"}]}.
      A damage replaces the served bytes: "corrupt" (bytes in the middle
      flipped), "empty", "truncated" (half), "random", "missing" (not
      written, the row stays). Writes releases/<dest>/patchmanifests/
      <source>.patchmanifest with each row's served size.
  kupsbuild.py damages        lists the damage names
  kupsbuild.py text KIND OUT SPEC.json
      KIND solution|configuration|package|patch; see write_text below.
"""
import json
import random
import struct
import sys

MAGIC = 0x4D534C52
FORMAT_VERSION = 0x00010001
NO_NAME = 0xFFFFFFFF


def parse_version(text):
    parts = [int(p) for p in text.split(".")]
    assert len(parts) == 4 and all(0 <= p <= 255 for p in parts), text
    return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]


class Rlsm:
    """An RLSM file as tables that a test may change before encode()."""

    def __init__(self, entries, project="app", version=0x00000001):
        self.magic = MAGIC
        self.format_version = FORMAT_VERSION
        self.release_version = version
        self.strings = []
        self._index = {}
        self.project_index = self.string(project)
        self.directories = []  # [name, first_sub, sub_count, first_file, file_count]
        self.files = []        # [name, version, md5 bytes, flags, size, compressed]
        self.string_count = None  # None: the real count
        self.string_bytes = None  # None: the real byte count
        self.directory_count = None
        self.file_count = None
        self.string_tail = b""  # bytes after the last NUL, counted in B
        self._build(entries)

    def string(self, text):
        raw = text.encode("utf-8") if isinstance(text, str) else text
        if raw not in self._index:
            self._index[raw] = len(self.strings)
            self.strings.append(raw)
        return self._index[raw]

    def _build(self, entries):
        # A tree of folders; children keep the order they were first seen.
        root = {"name": None, "dirs": {}, "files": []}
        for entry in entries:
            if entry.get("raw"):
                parts = [entry["path"]]
            else:
                parts = entry["path"].split("/")
            node = root
            for part in parts[:-1]:
                node = node["dirs"].setdefault(part, {"name": part, "dirs": {}, "files": []})
            node["files"].append((parts[-1], entry))
        # Breadth first: every folder's children are contiguous and above it.
        order = [root]
        i = 0
        while i < len(order):
            order.extend(order[i]["dirs"].values())
            i += 1
        position = {id(node): n for n, node in enumerate(order)}
        for node in order:
            children = list(node["dirs"].values())
            first_sub = position[id(children[0])] if children else 0
            name = NO_NAME if not node["name"] else self.string(node["name"])
            self.directories.append([name, first_sub, len(children), len(self.files),
                                     len(node["files"])])
            for file_name, entry in node["files"]:
                md5 = bytes.fromhex(entry.get("md5", "00" * 16))
                self.files.append([self.string(file_name), entry.get("version", 1), md5,
                                   entry.get("flags", 0), entry.get("size", 0),
                                   entry.get("compressed", 0)])

    def encode(self):
        out = bytearray()
        u32 = lambda v: struct.pack("<I", v & 0xFFFFFFFF)
        out += u32(self.magic) + u32(self.format_version)
        out += u32(self.project_index) + u32(self.release_version)
        count = len(self.directories) if self.directory_count is None else self.directory_count
        out += u32(count)
        for d in self.directories:
            out += b"".join(u32(v) for v in d)
        count = len(self.files) if self.file_count is None else self.file_count
        out += u32(count)
        for name, version, md5, flags, size, compressed in self.files:
            out += u32(name) + u32(version) + md5 + u32(flags) + u32(size) + u32(compressed)
            out += b"\0" * 8
        data = b"".join(s + b"\0" for s in self.strings) + self.string_tail
        count = len(self.strings) if self.string_count is None else self.string_count
        size = len(data) if self.string_bytes is None else self.string_bytes
        out += u32(count) + u32(size) + data
        return bytes(out)


def _sample():
    return [{"path": "data/a.txt", "version": 2, "size": 3},
            {"path": "data/sub/b.bin", "version": 1, "flags": 1, "size": 5},
            {"path": "top.exe", "version": 2, "size": 7}]


def _set_header_bytes(blob, offset, value):
    return blob[:offset] + struct.pack("<I", value) + blob[offset + 4:]


def _shared_dirs(count):
    r = Rlsm([{"path": "x", "version": 1}])
    r.directories = []
    for i in range(count):
        # Each folder lists the next two; the last two list nothing.
        subs = max(0, min(2, count - 1 - i))
        r.directories.append([NO_NAME, i + 1 if subs else 0, subs, 0, 1 if i == 0 else 0])
    return r.encode()


def damaged(name, entries=None):
    """The bytes of a sample manifest with one named fault."""
    entries = _sample() if entries is None else entries
    r = Rlsm(entries)
    n = len(r.strings)
    d = len(r.directories)
    if name == "none":
        return r.encode()
    if name == "empty":
        return b""
    if name == "other_magic":
        r.magic = 0x4D534C53
    elif name == "version_10002":
        r.format_version = 0x00010002
    elif name == "dirs_0":
        r.directory_count = 0
        r.directories = []
    elif name == "dirs_100001":
        return _set_header_bytes(r.encode(), 16, 0x100001)
    elif name == "files_100001":
        return _set_header_bytes(r.encode(), 20 + 20 * d, 0x100001)
    elif name == "cut_file_table":
        return r.encode()[:24 + 20 * d + 44 * len(r.files) // 2]
    elif name == "strings_100001":
        r.string_count = 0x100001
    elif name == "bytes_2000001":
        r.string_bytes = 0x2000001
    elif name == "strings_0":
        r.string_count = 0
    elif name == "project_index_n":
        r.project_index = n
    elif name == "dir_name_n":
        r.directories[1][0] = n
    elif name == "file_range_past_end":
        last = max(range(d), key=lambda i: r.directories[i][3] + r.directories[i][4])
        r.directories[last][4] += 1
    elif name == "subdir_index_d":
        r.directories[0][1] = d
        r.directories[0][2] = 1
    elif name == "subdir_not_above":
        r.directories[1][1] = 1
        r.directories[1][2] = 1
    elif name == "file_name_out_of_range":
        r.files[0][0] = n + 5
    elif name == "unreachable":
        r.directories.append([r.string("lost"), 0, 0, 0, len(r.files)])
        r.files.append([r.string("gone.txt"), 1, b"\0" * 16, 0, 1, 1])
    elif name == "unlisted_dir_name_n":
        # A directory that no directory lists, named past the strings, and
        # string bytes that end without a NUL.
        r.directories.append([n, 0, 0, 0, 0])
        r.string_tail = b"tail"
    elif name == "shared_dirs_64":
        return _shared_dirs(64)
    elif name == "string_data_cut":
        r.string_tail = b"tail"  # no NUL: forms no string
    elif name == "huge_tables_small_file":
        # Headers that announce the largest tables in 100 bytes.
        out = struct.pack("<IIIII", MAGIC, FORMAT_VERSION, 0, 1, 0x100000)
        return out + b"\0" * (100 - len(out))
    else:
        raise KeyError(name)
    return r.encode()


DAMAGES = ["none", "empty", "other_magic", "version_10002", "dirs_0", "dirs_100001",
           "files_100001", "cut_file_table", "strings_100001", "bytes_2000001", "strings_0",
           "project_index_n", "dir_name_n", "file_range_past_end", "subdir_index_d",
           "subdir_not_above", "file_name_out_of_range", "unreachable", "unlisted_dir_name_n",
           "shared_dirs_64",
           "string_data_cut", "huge_tables_small_file"]


def stricmp_key(path):
    return path.encode("utf-8").lower()


def random_entries(files, dirs, seed):
    rng = random.Random(seed)
    folders = [""]
    while len(folders) < dirs:
        parent = rng.choice(folders)
        name = "d%d_%s" % (len(folders), rng.choice(["a", "B", "c"]))
        folders.append(parent + "/" + name if parent else name)
    entries = []
    for i in range(files):
        folder = rng.choice(folders)
        name = "f%d_%s.%s" % (i, rng.choice(["X", "y"]), rng.choice(["txt", "bin", "DLL"]))
        entries.append({"path": folder + "/" + name if folder else name,
                        "version": rng.randrange(1 << 32),
                        "md5": "%032x" % rng.randrange(1 << 128),
                        "flags": rng.randrange(32),
                        "size": rng.randrange(1 << 32),
                        "compressed": rng.randrange(1 << 32)})
    return entries


def write_text(kind, spec):
    """Text manifests from a JSON description; lines end with CR LF unless
    spec["lf"] is set."""
    end = "\n" if spec.get("lf") else "\r\n"
    lines = []
    if kind == "solution":
        lines += [spec.get("magic", "KUPS Solution Manifest"), spec.get("file_version", "1.0.0.0"),
                  spec["name"], spec["version"], str(len(spec["projects"]))]
        for p in spec["projects"]:
            lines += [p["name"], p["version"], str(p.get("priority", 0)), str(p.get("flags", 0))]
        lines.append(str(len(spec["configurations"])))
        for c in spec["configurations"]:
            lines += [c["name"], str(c.get("flags", 0)), str(len(c["projects"]))] + c["projects"]
    elif kind == "configuration":
        lines += [spec.get("magic", "KUPS Configuration Manifest"),
                  spec.get("file_version", "1.0.0.0"), spec["name"],
                  str(spec.get("count", len(spec["projects"])))] + spec["projects"]
    elif kind == "package":
        lines.append(spec.get("header", "file,package,offset,size,unknown"))
        lines += [",".join(str(v) for v in row) for row in spec["rows"]]
    elif kind == "patch":
        lines += [spec["name"], spec["source"] + "," + spec["destination"]]
        lines += [",".join(str(v) for v in row) for row in spec["rows"]]
    else:
        raise KeyError(kind)
    return (end.join(lines) + end).encode("utf-8")

KAF_MAGIC = 0x18BE0EF0


def elf_hash_nocase(raw):
    """The ELF hash of the name with A-Z folded, bytes taken as signed."""
    h = 0
    for b in raw:
        if 0x41 <= b <= 0x5A:
            b += 0x20
        v = b - 256 if b >= 0x80 else b
        h = (h * 16 + v) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
            h &= ~g & 0xFFFFFFFF
    return h


def fold(raw):
    return bytes(b + 0x20 if 0x41 <= b <= 0x5A else b for b in raw)


class Hole:
    """Bytes of a "sparse" entry: a hole in the data file, never written."""

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size


def entry_bytes(entry):
    if "file" in entry:
        return open(entry["file"], "rb").read()
    if "sparse" in entry:
        return Hole(entry["sparse"])
    if "data" in entry:
        return entry["data"].encode("latin-1")
    size = entry["size"]
    return (bytes(range(251)) * (size // 251 + 1))[:size]


def kaf_pair(entries, damage="none"):
    """The index and data bytes of an archive: data in folded-name order,
    one string per entry in that order (a byte-identical name stored once),
    the file list sorted by (hash, folded name)."""
    items = sorted(((e["name"].encode("utf-8"), entry_bytes(e)) for e in entries),
                   key=lambda item: fold(item[0]))
    strings, string_index, parts, rows, at = [], {}, [], [], 0
    for raw, body in items:
        if raw not in string_index:
            string_index[raw] = len(strings)
            strings.append(raw)
        rows.append([elf_hash_nocase(raw), at, len(body), string_index[raw], raw])
        parts.append(body)
        at += len(body)
    data = parts if any(isinstance(p, Hole) for p in parts) else b"".join(parts)
    rows.sort(key=lambda r: (r[0], fold(r[4])))
    count = len(rows)
    records, text = b"", b""
    table_head = 8 + 8 * len(strings)
    for raw in strings:
        records += struct.pack("<II", table_head + len(text), len(raw) + 1)
        text += raw + b"\0"
    string_count = len(strings)
    if damage == "string_index_is_count" and rows:
        rows[0][3] = string_count
    if damage == "hash_not_of_name" and rows:
        rows[-1][0] = 0xFFFFFFFF  # still last in hash order
    if damage == "rows_out_of_order" and len(rows) > 1:
        rows[0], rows[1] = rows[1], rows[0]
    if damage == "name_listed_twice" and len(rows) > 1:
        rows[1][0], rows[1][3] = rows[0][0], rows[0][3]
    if damage == "huge_string_count":
        string_count = 1 << 31
    if damage == "last_name_without_nul":
        text = text[:-1]
    table = struct.pack("<II", 8 + 8 * len(strings) + len(text), string_count) + records + text
    body = struct.pack("<I", count) + b"".join(struct.pack("<IIII", *r[:4]) for r in rows)
    header = struct.pack("<IIIII", KAF_MAGIC, 1, 0, 20, 24 + 16 * count)
    index = header + body + table
    if damage == "huge_count":
        index = header[:16] + struct.pack("<I", 24) + struct.pack("<I", 0x0FFFFFFF)
    elif damage == "short_header":
        index = index[:19]
    elif damage == "offsets_at_end":
        # a count of 0 read at the end: both offsets equal the index size
        index = struct.pack("<IIIII", KAF_MAGIC, 1, 0, 24, 24) + struct.pack("<I", 0)
    elif damage == "data_one_short":
        data = data[:-1]
    elif damage == "bad_magic":
        index = struct.pack("<I", 0x18BE0EF1) + index[4:]
    elif damage != "none" and damage not in KAF_DAMAGES:
        raise KeyError(damage)
    return index, data


KAF_DAMAGES = ["none", "string_index_is_count", "huge_string_count", "last_name_without_nul",
               "huge_count", "short_header", "offsets_at_end", "data_one_short", "bad_magic",
               "hash_not_of_name", "rows_out_of_order", "name_listed_twice"]


def write_data(path, data):
    """Bytes, or parts of which holes are skipped (the file is sparse)."""
    with open(path, "wb") as f:
        if isinstance(data, bytes):
            f.write(data)
            return
        for part in data:
            if isinstance(part, Hole):
                f.seek(part.size, 1)
            else:
                f.write(part)
        f.truncate()


def read_kaf(index):
    """name -> (offset, size) through the file list, as a reader finds it."""
    file_list, table = struct.unpack_from("<II", index, 12)
    (count,) = struct.unpack_from("<I", index, file_list)
    (string_count,) = struct.unpack_from("<I", index, table + 4)
    found = {}
    for i in range(count):
        h, offset, size, s = struct.unpack_from("<IIII", index, file_list + 4 + 16 * i)
        assert s < string_count
        start, length = struct.unpack_from("<II", index, table + 8 + 8 * s)
        raw = index[table + start:table + start + length - 1]
        assert elf_hash_nocase(raw) == h
        found.setdefault(fold(raw), (offset, size))
    return found


def check_kaf(index, data):
    """The entries of a pair as written, in data order; AssertionError
    names the first rule it breaks."""
    import hashlib
    magic, version, reserved, file_list, table = struct.unpack_from("<IIIII", index, 0)
    assert (magic, version, reserved, file_list) == (KAF_MAGIC, 1, 0, 20), "header"
    (count,) = struct.unpack_from("<I", index, 20)
    assert table == 24 + 16 * count, "string table offset"
    size, string_count = struct.unpack_from("<II", index, table)
    assert string_count == count, "one string per entry"
    assert table + size == len(index), "string table size ends the index"
    names, at = [], table + 8 + 8 * count
    for i in range(count):
        start, length = struct.unpack_from("<II", index, table + 8 + 8 * i)
        assert table + start == at, "strings packed in record order"
        raw = index[at:at + length]
        assert length >= 1 and raw[-1:] == b"\0" and b"\0" not in raw[:-1], "string %d" % i
        names.append(raw[:-1])
        at += length
    assert names == sorted(names, key=fold), "strings in folded-name order"
    assert len(set(fold(n) for n in names)) == count, "names unique ignoring case"
    rows = [struct.unpack_from("<IIII", index, 24 + 16 * i) for i in range(count)]
    keys = [(h, fold(names[s])) for h, _, _, s in rows]
    assert keys == sorted(keys), "file list order"
    by_string = {}
    for h, offset, length, s in rows:
        assert h == elf_hash_nocase(names[s]), "hash of %r" % names[s]
        by_string[s] = (offset, length)
    out, expected = [], 0
    for s, name in enumerate(names):
        offset, length = by_string[s]
        assert offset == expected, "data of %r packed in order" % name
        out.append("%s\t%d\t%d\t%s" % (name.decode("utf-8"), offset, length,
                                        hashlib.md5(data[offset:offset + length]).hexdigest()))
        expected += length
    assert expected == len(data), "data file length"
    return out


def random_names(files, seed):
    rng = random.Random(seed)
    names = set()
    while len(names) < files:
        depth = rng.randrange(1, 4)
        parts = ["d%d" % rng.randrange(50) for _ in range(depth - 1)]
        parts.append("f%d_%x.%s" % (rng.randrange(1 << 30), rng.randrange(1 << 20),
                                    rng.choice(["bin", "dds", "lua"])))
        names.add("/".join(parts).lower())
    return sorted(names)


def mixed_case(name, rng):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in name)


KIND_FLAGS = {"deploy": 0, "managed": 1, "none": 2, "zlib": 2 | 4 | 0x10}


def write_tree(root, spec):
    """An installed release as the patcher leaves it."""
    import hashlib
    import os
    import zlib
    project, release = spec["project"], spec["version"]
    project_root = os.path.join(root, "projects", project)
    release_dir = os.path.join(project_root, "releases", release)
    os.makedirs(release_dir, exist_ok=True)
    entries, archives = [], {}

    def put(path, body):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").write(body)

    for f in spec["files"]:
        body = entry_bytes(f)
        kind = f.get("kind", "deploy")
        version = f.get("version", release)
        if kind == "deploy":
            put(os.path.join(release_dir, "deploy", f["path"]), body)
        elif kind == "managed":
            put(os.path.join(project_root, "managedfiles", version, f["path"]), body)
        else:
            stored = zlib.compress(body) if kind == "zlib" else body
            archives.setdefault(version, []).append({"name": f["path"],
                                                     "data": stored.decode("latin-1")})
        entries.append({"path": f["path"], "version": parse_version(version),
                        "md5": hashlib.md5(body).hexdigest(),
                        "flags": f.get("flags", KIND_FLAGS[kind]),
                        "size": f.get("listed_size", len(body)),
                        "compressed": len(stored) if kind in ("none", "zlib") and
                        spec.get("compressed_sizes") else 0})
    for version, items in archives.items():
        folder = os.path.join(project_root, "filearchives", version)
        os.makedirs(folder, exist_ok=True)
        index, data = kaf_pair(items)
        put(os.path.join(folder, "Archive_1.kaf"), index)
        put(os.path.join(folder, "Archive_1.kaf.dat"), data)
    open(os.path.join(release_dir, "releasemanifest"), "wb").write(
        Rlsm(entries, project, parse_version(release)).encode())
    open(os.path.join(release_dir, "S_OK"), "wb").close()


def write_kaf_folder(root, pairs):
    """Many small archive pairs of one release, some damaged."""
    import hashlib
    import os
    project_root = os.path.join(root, "projects", "app")
    release_dir = os.path.join(project_root, "releases", "0.0.0.1")
    folder = os.path.join(project_root, "filearchives", "0.0.0.1")
    os.makedirs(release_dir, exist_ok=True)
    os.makedirs(folder, exist_ok=True)
    listed = []
    for i in range(pairs):
        items = [{"name": "f%d.txt" % i, "data": "data %d" % i}]
        if i % 3 == 0:
            items.append({"name": "z%d.txt" % i, "data": ""})
        index, data = kaf_pair(items, "data_one_short" if i % 7 == 0 else "none")
        path = os.path.join(folder, "Archive_%d.kaf" % (i + 1))
        open(path, "wb").write(index)
        write_data(path + ".dat", data)
        for item in items:
            body = item["data"].encode("latin-1")
            listed.append({"path": item["name"], "version": 1, "flags": 2, "size": len(body),
                           "md5": hashlib.md5(body).hexdigest(), "compressed": 0})
    open(os.path.join(release_dir, "releasemanifest"), "wb").write(Rlsm(listed).encode())
    open(os.path.join(release_dir, "S_OK"), "wb").close()


def write_server_tree(root, spec):
    """A product's tree as a download server offers it."""
    import hashlib
    import os
    import zlib
    if "products" in spec or "solutions" in spec:
        base = spec.get("base", "")
        for product in spec.get("products", []):
            write_server_tree(root, dict(product, base=base))
        for solution in spec.get("solutions", []):
            releases_dir = os.path.join(root, base.strip("/"), "solutions", solution["name"],
                                        "releases")
            os.makedirs(releases_dir, exist_ok=True)
            for region, versions in solution.get("listings", {}).items():
                name = "releaselisting_" + region if region else "releaselisting"
                open(os.path.join(releases_dir, name), "wb").write(
                    "".join(v + "\n" for v in versions).encode())
            for release, manifest in solution.get("releases", {}).items():
                release_dir = os.path.join(releases_dir, release)
                os.makedirs(release_dir, exist_ok=True)
                text = dict(manifest, name=manifest.get("name", solution["name"]),
                            version=manifest.get("version", release))
                open(os.path.join(release_dir, "solutionmanifest"), "wb").write(
                    write_text("solution", text))
        return
    project = spec["project"]
    releases_dir = os.path.join(root, spec.get("base", "").strip("/"), "projects", project,
                                "releases")
    os.makedirs(releases_dir, exist_ok=True)

    def put(path, body):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "wb").write(body)

    for region, versions in spec.get("listings", {}).items():
        name = "releaselisting_" + region if region else "releaselisting"
        put(os.path.join(releases_dir, name), "".join(v + "\n" for v in versions).encode())
    for release, content in spec.get("releases", {}).items():
        release_dir = os.path.join(releases_dir, release)
        entries = []
        for f in content.get("files", []):
            body = entry_bytes(f)
            put(os.path.join(release_dir, "files", f["path"]), body)
            put(os.path.join(release_dir, "files", f["path"] + ".compressed"), zlib.compress(body))
            entries.append({"path": f["path"], "version": parse_version(f.get("version", release)),
                            "md5": hashlib.md5(body).hexdigest(), "flags": f.get("flags", 0),
                            "size": len(body),
                            "compressed": len(zlib.compress(body))
                            if spec.get("compressed_sizes") else 0})
        put(os.path.join(release_dir, "releasemanifest"),
            Rlsm(entries, project, parse_version(release)).encode())
        for source, text in content.get("patchmanifests", {}).items():
            put(os.path.join(release_dir, "patchmanifests", source + ".patchmanifest"),
                text.encode("latin-1"))
        if content.get("packages"):
            write_packages(release_dir, "/projects/%s/releases/%s/files/" % (project, release),
                           content["packages"])


def write_packages(release_dir, key_prefix, bins):
    """Packs a release's files into `bins` bins and writes their manifest."""
    import os
    files_dir = os.path.join(release_dir, "files")
    paths = []
    for folder, _, names in os.walk(files_dir):
        for name in names:
            if not name.endswith(".compressed"):
                paths.append(os.path.relpath(os.path.join(folder, name), files_dir))
    paths.sort()
    out_dir = os.path.join(release_dir, "packages", "files")
    os.makedirs(out_dir, exist_ok=True)
    rows = []
    per_bin = max(1, -(-len(paths) // bins))
    for k in range(0, len(paths), per_bin):
        name = "bin_%d" % (k // per_bin)
        offset = 0
        with open(os.path.join(out_dir, name), "wb") as out:
            for path in paths[k:k + per_bin]:
                body = open(os.path.join(files_dir, path), "rb").read()
                out.write(body)
                rows.append((key_prefix + path.replace(os.sep, "/"), name, offset, len(body), 0))
                offset += len(body)
    open(os.path.join(out_dir, "packagemanifest"), "wb").write(
        write_text("package", {"rows": rows}))


def patch_bytes(row, scratch):
    """The served bytes of a patch row (before any damage)."""
    import os
    import subprocess
    import zlib
    flags = row.get("flags", 0)
    if flags & 0x8:
        body = open(row["target_file"], "rb").read()
    elif flags & 0x10:
        out = os.path.join(scratch, "patch.vcdiff")
        subprocess.run(["xdelta3", "-e", "-S", "none", "-f", "-s", row["source_file"],
                        row["target_file"], out], check=True)
        body = open(out, "rb").read()
    else:
        out = os.path.join(scratch, "patch.jojo")
        subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                     "jojodiff.py"),
                        "encode", row["source_file"], row["target_file"], out], check=True)
        body = open(out, "rb").read()
    return zlib.compress(body) if flags & 0x1 else body


def damage_bytes(body, damage, seed):
    if damage == "corrupt":
        middle = len(body) // 2
        return body[:middle] + bytes(b ^ 0x5A for b in body[middle:middle + 8]) + body[middle + 8:]
    if damage == "empty":
        return b""
    if damage == "truncated":
        return body[:len(body) // 2]
    if damage == "random":
        rng = random.Random(seed)
        return bytes(rng.randrange(256) for _ in range(max(64, len(body))))
    raise KeyError(damage)


def write_patches(root, spec):
    """Patches, new files and the patch manifest of one release pair."""
    import os
    import tempfile
    project, source, destination = spec["project"], spec["source"], spec["destination"]
    releases_dir = os.path.join(root, spec.get("base", "").strip("/"), "projects", project,
                                "releases")
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, row in enumerate(spec["rows"]):
            flags = row.get("flags", 0)
            sv = row.get("source_version", source)
            dv = row.get("destination_version", destination)
            body = b"" if flags & 0x2 else patch_bytes(row, scratch)
            damage = row.get("damage", "none")
            if damage not in ("none", "missing"):
                body = damage_bytes(body, damage, n)
            if flags & 0x8:
                name = row["path"] + (".compressed" if flags & 0x1 else "")
                path = os.path.join(releases_dir, dv, "files", name)
            else:
                name = row["path"] + (".z" if flags & 0x1 else "")
                path = os.path.join(releases_dir, dv, "patches", sv, name)
            if not flags & 0x2 and damage != "missing":
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").write(body)
            rows.append((row["path"], sv, dv, len(body), flags))
    rows.sort(key=lambda r: stricmp_key(r[0]))
    out = os.path.join(releases_dir, destination, "patchmanifests", source + ".patchmanifest")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    open(out, "wb").write(write_text("patch", {"name": project, "source": source,
                                               "destination": destination, "rows": rows}))


def main(argv):
    if argv[0] == "damages":
        print("\n".join(DAMAGES))
        return 0
    if argv[0] == "tree":
        write_tree(argv[1], json.load(open(argv[2])))
        return 0
    if argv[0] == "kaffolder":
        write_kaf_folder(argv[1], int(dict(zip(argv[2::2], argv[3::2]))["--pairs"]))
        return 0
    if argv[0] == "server":
        write_server_tree(argv[1], json.load(open(argv[2])))
        return 0
    if argv[0] == "patches":
        write_patches(argv[1], json.load(open(argv[2])))
        return 0
    if argv[0] == "packages":
        write_packages(argv[1], argv[2], int(argv[3]))
        return 0
    if argv[0] == "kafdamages":
        print("\n".join(KAF_DAMAGES))
        return 0
    if argv[0] == "kaf":
        out, entries_path = argv[1], argv[2]
        options = dict(zip(argv[3::2], argv[4::2]))
        index, data = kaf_pair(json.load(open(entries_path)), options.get("--damage", "none"))
        open(out, "wb").write(index)
        write_data(out + ".dat", data)
        return 0
    if argv[0] == "kafrandom":
        out, names_path = argv[1], argv[2]
        options = dict(zip(argv[3::2], argv[4::2]))
        seed = int(options.get("--seed", "1"))
        names = random_names(int(options["--files"]), seed)
        rng = random.Random(seed)
        entries = [{"name": mixed_case(n, rng), "size": rng.randrange(4)} for n in names]
        index, data = kaf_pair(entries)
        open(out, "wb").write(index)
        open(out + ".dat", "wb").write(data)
        rng.shuffle(names)
        with open(names_path, "w") as f:
            f.write("".join(mixed_case(n, rng) + "\n" for n in names))
        return 0
    if argv[0] == "kafcheck":
        try:
            rows = check_kaf(open(argv[1], "rb").read(), open(argv[1] + ".dat", "rb").read())
        except (AssertionError, struct.error) as failure:
            print("broken: %s" % failure)
            return 1
        sys.stdout.write("".join(r + "\n" for r in rows))
        return 0
    if argv[0] == "kafread":
        found = read_kaf(open(argv[1], "rb").read())
        out = []
        for line in open(argv[2], "rb").read().split(b"\n"):
            if not line:
                continue
            hit = found.get(fold(line))
            name = line.decode("utf-8")
            out.append("%s\t%d\t%d" % (name, hit[0], hit[1]) if hit else "%s\t-" % name)
        sys.stdout.write("".join(o + "\n" for o in out))
        return 0
    if argv[0] == "rlsm":
        out, entries_path = argv[1], argv[2]
        options = dict(zip(argv[3::2], argv[4::2]))
        entries = json.load(open(entries_path))
        if "--damage" in options:
            data = damaged(options["--damage"], entries)
        else:
            data = Rlsm(entries, options.get("--project", "app"),
                        parse_version(options.get("--version", "0.0.0.1"))).encode()
        open(out, "wb").write(data)
        return 0
    if argv[0] == "random":
        out, listing = argv[1], argv[2]
        options = dict(zip(argv[3::2], argv[4::2]))
        entries = random_entries(int(options["--files"]), int(options["--dirs"]),
                                 int(options.get("--seed", "1")))
        open(out, "wb").write(Rlsm(entries).encode())
        with open(listing, "w") as f:
            for e in sorted(entries, key=lambda e: stricmp_key(e["path"])):
                f.write("%s\t%d\t%s\t%d\t%d\t%d\n" % (e["path"], e["version"], e["md5"], e["flags"],
                                                     e["size"], e["compressed"]))
        return 0
    if argv[0] == "text":
        kind, out, spec_path = argv[1], argv[2], argv[3]
        open(out, "wb").write(write_text(kind, json.load(open(spec_path))))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
