#!/usr/bin/python3
"""Content-defined chunking as the release chunker does it, written from the
chunking rules alone: the independent check of the patcher's chunker.

A 32-bit gear hash rolls over the data; a chunk ends where the hash's low
bits are all zero (fewer bits before the average size, more after it),
never before the minimum size nor after the maximum. A range is read
through a buffer of the maximum size, and a cut found at the end of the
buffered data waits for more data while the range goes on.

  content_chunker.py cut JOBS.json   prints, per job, its chunks as JSON
        JOBS.json: [{"file", "start", "end", "hash", "min", "avg", "max",
                     "fixed" (bool), "slow" (bool)}]
        output: [[[offset, size, "ID16"], ...], ...]
  content_chunker.py gear-xxh64      prints the XXH64 of the gear table
                                     (256 little-endian u32, seed 0)

The fast path finds candidate cuts with numpy: the low m bits of the hash
depend only on the last m bytes, and after its warm-up the hash equals the
hash of the last 32 bytes. The slow path follows the rules byte by byte.
"""
import json
import os
import struct
import sys

GEAR = [
    0xb3dda500, 0x356cf701, 0xa67ddb02, 0xe3108803, 0x17ed4504, 0x2e2a0405, 0x8064da06, 0xfdb95507,
    0x7d0d8308, 0x944e7309, 0xeb38110a, 0x47e1280b, 0x48ea0c0c, 0x41861b0d, 0xa6865c0e, 0xe944010f,
    0xee388110, 0x81a10e11, 0xca465c12, 0xe9bcc413, 0xbf14a814, 0xad41b115, 0x48636b16, 0x409b5e17,
    0xb0b92318, 0x1eb7c719, 0x7216f91a, 0x6144a51b, 0x4622271c, 0x4eae211d, 0x6c7eb71e, 0x996dc21f,
    0xcf8bea20, 0xabdd7221, 0x8ed10222, 0xcd41aa23, 0x3de27524, 0xf6939f25, 0xfd9a2526, 0x5b9a4e27,
    0xc2660d28, 0xbbf37529, 0x6be2e82a, 0x825eaa2b, 0x3d33342c, 0xa639392d, 0x89a6dc2e, 0x8f80882f,
    0x2b1de730, 0x6121e631, 0x56cace32, 0x683b4333, 0x40af9634, 0xa17d7d35, 0x80049836, 0x40151937,
    0x29526938, 0xfceb1439, 0xfadf0b3a, 0x101b823b, 0x11fd7f3c, 0x3cf4cc3d, 0x48658e3e, 0x83be763f,
    0x205c3f40, 0x7fba8941, 0x33155942, 0x9c122543, 0xbc702444, 0x31610645, 0x15058446, 0x2c3c5b47,
    0xd9c37148, 0x8fbc5c49, 0x141ed54a, 0xdaa2d64b, 0x3cea1d4c, 0x57f4d94d, 0xaaf6b74e, 0xc6aba94f,
    0x3d27ab50, 0x3b353b51, 0x01a06052, 0x9ef5d953, 0x72eef654, 0x5f166155, 0x45688956, 0x59850757,
    0x6451f558, 0x75c74c59, 0x65bf105a, 0xd7aed55b, 0xd4f90d5c, 0x0473765d, 0x73d0815e, 0x5249a25f,
    0xadd47f60, 0xc3bb8e61, 0x22cdc962, 0x5b04fd63, 0x56de4564, 0x27ca3b65, 0xdbb35c66, 0x0a363467,
    0x73087568, 0x0ab14769, 0x87a1c76a, 0x15a2026b, 0x5c9e676c, 0x11a98e6d, 0xa59f606e, 0x8737216f,
    0x1eaa8370, 0xc7e5d971, 0xd4629f72, 0x1b038173, 0xe91cad74, 0x6041b375, 0x360b0776, 0xa1466277,
    0x6f527878, 0xd4ba8279, 0x305e027a, 0xf4c11e7b, 0x185f7a7c, 0xfce7e77d, 0xf0e1f97e, 0x06dd287f,
    0xe1ac2880, 0xf94f5681, 0x2927a882, 0x5575ba83, 0x4f1f1f84, 0x0f129a85, 0x287ef186, 0xc1593487,
    0x7145dc88, 0x89885489, 0xd947a48a, 0x9adfeb8b, 0x5e79028c, 0xbe7a4d8d, 0xb4f7978e, 0xb8dd618f,
    0x6c2df190, 0x67aaa291, 0x054e1292, 0x4da81593, 0x029eaa94, 0x82d4f795, 0x5cf9fd96, 0x240a6297,
    0x6b6a6a98, 0xee55ca99, 0x5220ed9a, 0xf335a69b, 0xde9b0f9c, 0x6c88139d, 0x5220589e, 0xe27ae19f,
    0xb3ecbfa0, 0xac04faa1, 0x92e177a2, 0xa91cefa3, 0xc69f79a4, 0xb4498ca5, 0xe71c60a6, 0x2fdbf8a7,
    0xbd864da8, 0xc49d82a9, 0xabfd66aa, 0x14fa26ab, 0x260624ac, 0xbb8854ad, 0x60e09eae, 0xaa57e2af,
    0x6f2bbdb0, 0x3b98edb1, 0xe1c91ab2, 0xd20441b3, 0x51ca77b4, 0x1ac8fbb5, 0x7ab2b2b6, 0xb34787b7,
    0x6677c7b8, 0x0f1ba8b9, 0x49c24bba, 0xf63479bb, 0x482459bc, 0xc619ccbd, 0x9791ebbe, 0x1c58e4bf,
    0xaaad0fc0, 0xe6dcf3c1, 0xdff1a8c2, 0xb45bbac3, 0xab250ec4, 0x71c240c5, 0x0e251bc6, 0xe0725bc7,
    0x99ad85c8, 0xfb1e03c9, 0x59bce4ca, 0x9b6735cb, 0x9bd1f7cc, 0x79c51ecd, 0x82dd19ce, 0xfc32bacf,
    0x9613fcd0, 0x2203a4d1, 0x131d7ad2, 0x76d20bd3, 0x56faf7d4, 0xfd3906d5, 0xcd5383d6, 0xb9c4dcd7,
    0x63a2f4d8, 0xe63c9ad9, 0x898204da, 0x3b4d56db, 0x50c914dc, 0xe4feaedd, 0x4a624cde, 0x65d6badf,
    0x0823cde0, 0x3d7afbe1, 0xd2c7dbe2, 0x9c5d34e3, 0x9dd03ee4, 0x726c5be5, 0xb2afb8e6, 0xb4a493e7,
    0x8660b3e8, 0x916fb0e9, 0x23a7e1ea, 0x9da958eb, 0x4f011cec, 0x8e0b7ded, 0xcc1afbee, 0x528554ef,
    0xecc326f0, 0xadeed0f1, 0x114000f2, 0x38b4def3, 0x966aeaf4, 0x5df21cf5, 0x881b42f6, 0xd7ae02f7,
    0x0f24f4f8, 0x421786f9, 0xddeaf8fa, 0xe79191fb, 0xed59f8fc, 0xb0147ffd, 0x337561fe, 0x1ce3bfff,]
MASK32 = 0xFFFFFFFF


def masks(avg):
    bits = avg.bit_length() - 1
    return MASK32 >> (34 - bits), MASK32 >> (30 - bits)


def fixed_variant(params):
    return dict(params, min=params["max"], avg=params["max"])


def find_boundary_slow(data, c, n, params):
    """The length of the chunk at data[c:], n bytes available."""
    mn, avg, mx = params["min"], params["avg"], params["max"]
    if n <= mn:
        return n
    limit = min(n, mx)
    h = 0
    for i in range(mn - 32, mn) if mn >= 32 else ():
        h = ((h << 1) + GEAR[data[c + i]]) & MASK32
    mask_s, mask_l = masks(avg)
    if h & mask_s == 0:
        return mn
    limit4 = limit & ~3
    bound = min(limit4, avg)
    i = mn
    for stop, mask in ((bound, mask_s), (limit4, mask_l)):
        while i < stop:
            for k in range(4):
                if i + k >= limit:  # a group never reads past the limit
                    return limit
                h = ((h << 1) + GEAR[data[c + i + k]]) & MASK32
                if h & mask == 0:
                    return i + k + 1
            i += 4
    while i < limit:
        h = ((h << 1) + GEAR[data[c + i]]) & MASK32
        i += 1
        if h & mask_l == 0:
            return i
    return limit


class FastBoundary:
    """find_boundary_slow over data[start:end], from precomputed candidates."""

    def __init__(self, data, start, end, params):
        import numpy as np
        self.np = np
        self.base = start
        gear = np.array(GEAR, dtype=np.uint32)
        g = gear[np.frombuffer(data, dtype=np.uint8, count=end - start, offset=start)]
        h = np.zeros(len(g), dtype=np.uint32)
        for s in range(min(32, len(g))):  # a shift past the data adds nothing
            h[s:] += g[: len(g) - s] << np.uint32(s)
        self.h = h
        if params["min"] < params["max"] and params["min"] >= 32:
            mask_s, mask_l = masks(params["avg"])
            self.cand_s = np.flatnonzero((h & np.uint32(mask_s)) == 0)
            self.cand_l = np.flatnonzero((h & np.uint32(mask_l)) == 0)

    def __call__(self, data, c, n, params):
        mn, avg, mx = params["min"], params["avg"], params["max"]
        if n <= mn:
            return n
        if mn < 32:
            return mn  # no warm-up: the hash is 0 at the minimum
        limit = min(n, mx)
        c -= self.base
        mask_s, _ = masks(avg)
        if int(self.h[c + mn - 1]) & mask_s == 0:
            return mn
        bound = min(limit & ~3, avg)
        # Groups of four from the minimum while below the bound: their bytes
        # are tested with the small mask, the rest up to the limit with the
        # large one.
        end_s = mn + 4 * ((bound - mn + 3) // 4) if bound > mn else mn
        for cand, lo, hi in ((self.cand_s, mn, min(end_s, limit)), (self.cand_l, end_s, limit)):
            if lo < hi:
                k = self.np.searchsorted(cand, c + lo)
                if k < len(cand) and cand[k] < c + hi:
                    return int(cand[k]) - c + 1
        return limit


def chunk_range(data, start, end, params, slow=False):
    """[(offset, size)] of data[start:end], read through a max-size buffer."""
    out = []
    if start >= end:
        return out
    find = find_boundary_slow if slow else FastBoundary(data, start, end, params)
    mx = params["max"]
    read_pos, chunk, buffered = start, start, 0
    while True:
        n = min(end - read_pos, mx - buffered)
        buffered += n
        read_pos += n
        while buffered > 0:
            w = find(data, chunk, buffered, params)
            if w == buffered and w < mx and read_pos < end:
                break  # more data may move the cut
            out.append((chunk, w))
            buffered -= w
            chunk += w
        if buffered == 0 and read_pos >= end:
            return out


def cut_regions(data, regions, params, fixed=False):
    """Chunks of consecutive regions [(start, end)], each cut on its own."""
    if fixed:
        params = fixed_variant(params)
    out = []
    for start, end in regions:
        out += chunk_range(data, start, end, params)
    return out


def main():
    if sys.argv[1:] == ["gear-xxh64"]:
        import xxhash
        print("%016X" % xxhash.xxh64(struct.pack("<256I", *GEAR), seed=0).intdigest())
        return
    if len(sys.argv) != 3 or sys.argv[1] != "cut":
        sys.exit(__doc__)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from release_builder import chunk_id
    results, files = [], {}
    for job in json.load(open(sys.argv[2])):
        if job["file"] not in files:
            files[job["file"]] = open(job["file"], "rb").read()
        data = files[job["file"]]
        params = {"min": job["min"], "avg": job["avg"], "max": job["max"]}
        if job.get("fixed"):
            params = fixed_variant(params)
        end = job.get("end", len(data))
        chunks = chunk_range(data, job.get("start", 0), end, params, job.get("slow", False))
        results.append([[o, s, "%016X" % chunk_id(data[o: o + s], job["hash"])] for o, s in chunks])
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
