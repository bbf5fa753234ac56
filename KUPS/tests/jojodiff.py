#!/usr/bin/python3
"""A test encoder of JojoDiff patches, written from the format alone.

A patch is a stream of operations, each ESC (0xA7) and an opcode: MOD 0xA6
and INS 0xA5 are followed by data bytes (MOD moves the source on by one per
byte, INS does not), DEL 0xA4 n skips n source bytes, EQL 0xA3 n copies n
source bytes, BKT 0xA2 n moves the source back n bytes. In data, ESC ESC is
one 0xA7 and ESC before a byte that is no opcode stands for both bytes. A
length n starts with b: b < 252 is b + 1, 252 is 253 + the next byte, 253,
254 and 255 take the next 2, 4 or 8 bytes big-endian.

  jojodiff.py pairs DIR COUNT SEED
      writes DIR/<i>.src, <i>.dst and <i>.patch for COUNT random pairs
  jojodiff.py encode SRC DST PATCH [SEED]
      writes the patch that turns SRC into DST
  jojodiff.py bench DIR MIB PERCENT SEED
      writes DIR/source (MIB MiB), DIR/target (PERCENT % of it changed in
      scattered places) and DIR/patch.jojo made from the list of changes
"""
import os
import random
import sys

ESC, MOD, INS, DEL, EQL, BKT = 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2
OPCODES = (MOD, INS, DEL, EQL, BKT)


def length_bytes(n, rng=None):
    """A length in one of the forms that can hold it (the shortest without rng)."""
    forms = []
    if 1 <= n <= 252:
        forms.append(bytes([n - 1]))
    if 253 <= n <= 508:
        forms.append(bytes([252, n - 253]))
    if n < 1 << 16:
        forms.append(bytes([253]) + n.to_bytes(2, "big"))
    if n < 1 << 32:
        forms.append(bytes([254]) + n.to_bytes(4, "big"))
    forms.append(bytes([255]) + n.to_bytes(8, "big"))
    return rng.choice(forms) if rng else forms[0]


def escape(run, rng=None):
    """Data bytes with each ESC escaped; with rng, an ESC before a plain data
    byte is sometimes left single (it then stands for itself)."""
    out = bytearray()
    for i, b in enumerate(run):
        if b != ESC:
            out.append(b)
            continue
        nxt = run[i + 1] if i + 1 < len(run) else None
        if rng and nxt is not None and nxt != ESC and nxt not in OPCODES and rng.random() < 0.5:
            out.append(ESC)
        else:
            out += bytes([ESC, ESC])
    return bytes(out)


def serialize(ops, rng=None):
    """ops: ("MOD"|"INS", bytes) or ("DEL"|"EQL"|"BKT", n)."""
    codes = {"MOD": MOD, "INS": INS, "DEL": DEL, "EQL": EQL, "BKT": BKT}
    out = bytearray()
    current = None
    for kind, value in ops:
        if kind in ("MOD", "INS"):
            if not value:
                continue
            # Repeating the running operation is allowed; do it now and then.
            if current != kind or (rng and rng.random() < 0.1):
                out += bytes([ESC, codes[kind]])
            out += escape(value, rng)
            current = kind
        else:
            out += bytes([ESC, codes[kind]]) + length_bytes(value, rng)
            current = None
    return bytes(out)


def diff(src, dst, rng):
    """Greedy operations turning src into dst: matches of 4+ bytes are copied
    (after a DEL or BKT to reach them), other bytes are MOD or INS data."""
    index = {}
    for i in range(len(src) - 3):
        bucket = index.setdefault(src[i:i + 4], [])
        if len(bucket) < 8:
            bucket.append(i)
    ops = []
    pos = 0
    t = 0
    data_kind, data = None, bytearray()

    def flush():
        nonlocal data
        if data:
            ops.append((data_kind, bytes(data)))
            data = bytearray()

    while t < len(dst):
        best, at = 0, None
        for s in index.get(dst[t:t + 4], ()):
            n = 0
            while s + n < len(src) and t + n < len(dst) and src[s + n] == dst[t + n]:
                n += 1
            if n > best:
                best, at = n, s
        if best >= 4:
            flush()
            data_kind = None
            if at > pos:
                ops.append(("DEL", at - pos))
            elif at < pos:
                ops.append(("BKT", pos - at))
            ops.append(("EQL", best))
            pos = at + best
            t += best
            continue
        kind = "MOD" if pos < len(src) and rng.random() < 0.6 else "INS"
        if kind != data_kind:
            flush()
            data_kind = kind
        data.append(dst[t])
        if kind == "MOD":
            pos += 1
        t += 1
    flush()
    return ops


def random_bytes(rng, n):
    # Plenty of escape and opcode bytes.
    alphabet = [ESC, MOD, INS, DEL, EQL, BKT, 0x00, 0x41]
    return bytes(rng.choice(alphabet) if rng.random() < 0.3 else rng.randrange(256)
                 for _ in range(n))


def random_pair(rng):
    src = random_bytes(rng, rng.randrange(0, 3000))
    pieces = []
    for _ in range(rng.randrange(0, 12)):
        r = rng.random()
        if r < 0.5 and src:
            a = rng.randrange(len(src))
            pieces.append(src[a:a + rng.randrange(1, 600)])  # moved blocks
        elif r < 0.8:
            pieces.append(random_bytes(rng, rng.randrange(1, 80)))
        else:
            block = bytearray(src[:rng.randrange(0, 200)])
            for i in range(len(block)):
                if rng.random() < 0.1:
                    block[i] = rng.randrange(256)
            pieces.append(bytes(block))
    return src, b"".join(pieces)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) >= 5 and argv[1] == "pairs":
        folder, count, seed = argv[2], int(argv[3]), int(argv[4])
        rng = random.Random(seed)
        os.makedirs(folder, exist_ok=True)
        for i in range(count):
            src, dst = random_pair(rng)
            write(f"{folder}/{i}.src", src)
            write(f"{folder}/{i}.dst", dst)
            write(f"{folder}/{i}.patch", serialize(diff(src, dst, rng), rng))
        return 0
    if len(argv) >= 5 and argv[1] == "encode":
        rng = random.Random(int(argv[5]) if len(argv) > 5 else 1)
        src = open(argv[2], "rb").read()
        dst = open(argv[3], "rb").read()
        write(argv[4], serialize(diff(src, dst, rng), rng))
        return 0
    if len(argv) >= 6 and argv[1] == "bench":
        folder, mib, percent, seed = argv[2], int(argv[3]), float(argv[4]), int(argv[5])
        rng = random.Random(seed)
        size = mib << 20
        src = bytearray(os.urandom(size))
        edit = 64
        count = int(size * percent / 100 / edit)
        starts = sorted(rng.sample(range(size // edit), count))
        dst = bytearray(src)
        ops = []
        pos = 0
        for block in starts:
            at = block * edit
            replacement = os.urandom(edit)
            dst[at:at + edit] = replacement
            if at > pos:
                ops.append(("EQL", at - pos))
            ops.append(("MOD", replacement))
            pos = at + edit
        if pos < size:
            ops.append(("EQL", size - pos))
        write(f"{folder}/source", src)
        write(f"{folder}/target", dst)
        write(f"{folder}/patch.jojo", serialize(ops))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
