"""Outside HPACK peer for the codec tests (python3-hpack).

  constants OUT             Huffman codes and the static table, one per line
  decode SIZE IN            decodes the blocks of IN in order with one decoder
                            whose allowed table size is SIZE; compares each
                            list with the expected one
  encode SEED COUNT OUT     encodes COUNT random lists with one encoder

Block files hold one line per block: the block in hex, a tab, and the fields
as hex(name):hex(value) separated by blanks.
"""
import random
import sys

import hpack
import hpack.huffman_constants as huffman
from hpack.table import HeaderTable


def fields_text(headers):
    return " ".join(bytes(n).hex() + ":" + bytes(v).hex() for n, v in headers)


def constants(out):
    with open(out, "w") as f:
        for code, bits in zip(huffman.REQUEST_CODES, huffman.REQUEST_CODES_LENGTH):
            f.write("%d %d\n" % (code, bits))
        for name, value in HeaderTable.STATIC_TABLE:
            f.write("%s %s\n" % (name.hex(), value.hex()))


def decode(size, path):
    decoder = hpack.Decoder()
    decoder.max_allowed_table_size = size
    with open(path) as f:
        for number, line in enumerate(f):
            block, expected = line.rstrip("\n").split("\t")
            try:
                headers = decoder.decode(bytes.fromhex(block), raw=True)
            except hpack.HPACKError as error:
                print("block %d refused: %s" % (number, error))
                return 1
            if fields_text(headers) != expected:
                print("block %d: got %s, expected %s" % (number, fields_text(headers), expected))
                return 1
    return 0


NAMES = [b":method", b":path", b":authority", b"accept", b"accept-encoding", b"cookie",
         b"user-agent", b"x-request-id", b"content-type", b"x-binary", b"", b"x" * 70]


def random_value(rng, name):
    length = rng.choice([0, 1, 2, 5, 12, 40, 130])
    if name == b"x-binary":
        return bytes(rng.randrange(256) for _ in range(length))
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789-/=;. ") for _ in range(length))


def encode(seed, count, out):
    rng = random.Random(seed)
    encoder = hpack.Encoder()
    with open(out, "w") as f:
        for number in range(count):
            if number % 40 == 39:
                encoder.header_table_size = rng.choice([0, 256, 4096])
            headers = []
            for _ in range(rng.randrange(20)):
                name = rng.choice(NAMES)
                headers.append((name, random_value(rng, name)))
            block = encoder.encode(headers, huffman=rng.random() < 0.7)
            f.write(block.hex() + "\t" + fields_text(headers) + "\n")
    return 0


def main(argv):
    if argv[1] == "constants":
        constants(argv[2])
        return 0
    if argv[1] == "decode":
        return decode(int(argv[2]), argv[3])
    if argv[1] == "encode":
        return encode(int(argv[2]), int(argv[3]), argv[4])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
