#!/usr/bin/env python3
# A second MurmurHash64A, written apart from the program's: one hex-encoded input
# per line on standard input, "seed" as the first line; one decimal hash a line out.
import sys

MASK = (1 << 64) - 1
M = 0xc6a4a7935bd1e995
R = 47

def murmur64a(data, seed):
    h = (seed ^ ((len(data) * M) & MASK)) & MASK
    end = len(data) - len(data) % 8
    for i in range(0, end, 8):
        k = int.from_bytes(data[i:i + 8], "little")
        k = (k * M) & MASK
        k ^= k >> R
        k = (k * M) & MASK
        h ^= k
        h = (h * M) & MASK
    rest = data[end:]
    if rest:
        h ^= int.from_bytes(rest, "little")
        h = (h * M) & MASK
    h ^= h >> R
    h = (h * M) & MASK
    h ^= h >> R
    return h

lines = sys.stdin.read().split("\n")
seed = int(lines[0])
for line in lines[1:]:
    if line == "-":
        print(murmur64a(b"", seed))
    elif line:
        print(murmur64a(bytes.fromhex(line), seed))
