#!/usr/bin/python3
"""The progress object's smoothed rate and estimate, computed on their own.

stdin: "start T0" (a kind-1 timer starts at clock T0 seconds), "total N"
(total bytes of kind 1), then "bytes T N" lines (N bytes completed at T).
stdout: the rate as a float.hex() text, then the remaining seconds and the
elapsed seconds in single precision, as float.hex() texts.
"""
import struct
import sys


def double(hex_bits):
    return struct.unpack(">d", bytes.fromhex(hex_bits))[0]


def f32(x):
    # IEEE single rounding; exact for one +, - or * of two singles in double.
    return struct.unpack("<f", struct.pack("<f", x))[0]


rate = double("3EA0C6F7A0B5ED8D")          # kind 1 at a reset, 5e-7
old_weight = double("3FE333332DD4CF7A")    # 0.6 - 1e-8
total = completed = 0
elapsed = 0.0
last = pending = 0
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "start":
        last = float(words[1])
    elif words[0] == "total":
        total += int(words[1])
    elif words[0] == "bytes":
        now, count = float(words[1]), int(words[2])
        delta = now - last
        if delta >= 0.01:
            credited = pending + count
            completed += credited
            elapsed += delta
            if completed != 0 and elapsed > 0 and delta > 0:
                rate = (elapsed / completed) * 0.4 + rate * old_weight + \
                    (delta / max(credited, 1)) * 1e-8
            pending, last = 0, now
        else:
            pending += count

remaining = 0.0
if total >= completed:
    remaining = f32(f32(float(total - completed)) * f32(f32(rate) * 2.0))
# kinds 0 and 2 hold nothing: their terms are 0
print(rate.hex())
print(f32(remaining).hex())
print(f32(f32(elapsed)).hex())
