#!/usr/bin/python3
"""An independent reader of record files, written from the format tables: checks
every checksum and prints the records as JSON.

usage: grindel_decode.py FILE
Output, a line each: "error <text>" for every fault found, then "splits <n>", then
"<split> <index> <kind> <removed 0|1> <scalar>..." for every record, where a scalar
is i32:<n>, i64:<n>, str:<hex>, null or dbl:<hex of the 8 stored bytes>.
"""
import struct
import sys
import zlib

import lz4.block

MARKER = bytes([0x00, 0x94, 0x5E, 0x13])


def trailer(data):
    """(data size, removed identifiers)"""
    n = len(data)
    if n < 16 or data[-4:] != MARKER:
        return n, []
    count = struct.unpack(">I", data[-8:-4])[0]
    length = 16 + 8 * count
    if n < length:
        return n, []
    front = data[n - length:n - length + 8]
    if front[:4] != MARKER or struct.unpack(">I", front[4:])[0] != count:
        return n, []
    ids = [struct.unpack(">II", data[n - length + 8 + 8 * i:n - length + 16 + 8 * i]) for i in range(count)]
    return n - length, ids


def records_of(stream, split, checksums, errors, out, removed):
    pos = 0
    index = 0
    while pos < len(stream):
        start = pos
        kind, count = struct.unpack(">II", stream[pos:pos + 8])
        pos += 8
        scalars = []
        for _ in range(count):
            t = stream[pos]
            pos += 1
            if t == 0:
                scalars.append(["i32", struct.unpack(">i", stream[pos:pos + 4])[0]])
                pos += 4
            elif t == 1:
                scalars.append(["i64", struct.unpack(">q", stream[pos:pos + 8])[0]])
                pos += 8
            elif t == 2:
                n = struct.unpack(">Q", stream[pos:pos + 8])[0]
                pos += 8
                scalars.append(["str", stream[pos:pos + n].hex()])
                pos += n
            elif t == 4:
                scalars.append(["dbl", stream[pos:pos + 8].hex()])
                pos += 8
            else:
                scalars.append(["null"])
        if pos > len(stream):
            errors.append("split %d: record %d cut" % (split, index))
            return
        if checksums:
            stored = struct.unpack(">I", stream[pos:pos + 4])[0]
            if zlib.crc32(stream[start:pos]) != stored:
                errors.append("split %d: record %d checksum" % (split, index))
            pos += 4
        out.append([split, index, kind, scalars, [split, index] in removed])
        index += 1


def decode(path):
    data = open(path, "rb").read()
    size, removed = trailer(data)
    removed = [list(r) for r in removed]
    errors, out = [], []
    offset, split = 0, 0
    while offset < size:
        header = data[offset:offset + 24]
        if len(header) < 24:
            errors.append("cut header at %d" % offset)
            break
        if header[1:4] != b"GRN" and header[:4] != b"SLZ4":
            errors.append("magic at %d" % offset)
            break
        flags = header[0]
        splitsize, buffersize, hcrc = struct.unpack("<QII", header[8:24])
        if zlib.crc32(header[:20]) != hcrc:
            errors.append("split %d: header checksum" % split)
        chain = hcrc
        pos = offset + 24
        stream = b""
        while True:
            if pos + 8 > size:
                errors.append("split %d: no end marker" % split)
                break
            word = struct.unpack("<I", data[pos:pos + 4])[0]
            if word == 0xFFFFFFFF:
                if struct.unpack("<I", data[pos + 4:pos + 8])[0] != chain:
                    errors.append("split %d: split checksum" % split)
                break
            length = word & 0x7FFFFFFF
            if length == 0:
                pos += 4
                continue
            payload = data[pos + 4:pos + 4 + length]
            stored = struct.unpack("<I", data[pos + 4 + length:pos + 8 + length])[0]
            if zlib.crc32(data[pos:pos + 4 + length]) != stored:
                errors.append("split %d: block checksum at %d" % (split, pos))
            chain = zlib.crc32(data[pos + 4 + length:pos + 8 + length], chain)
            if word & 0x80000000:
                content = payload
            else:
                content = lz4.block.decompress(payload, uncompressed_size=buffersize)
                if len(payload) >= len(content):
                    errors.append("split %d: compressed block not shorter" % split)
            if len(content) > buffersize:
                errors.append("split %d: block larger than the buffer" % split)
            stream += content
            pos += 8 + length
        records_of(stream, split, (flags & 1) == 0, errors, out, removed)
        offset += splitsize
        split += 1
    return {"errors": errors, "splits": split, "records": out, "removed": removed, "size": size}


def scalar(s):
    if s[0] == "null":
        return "null"
    return "%s:%s" % (s[0], s[1])


if __name__ == "__main__":
    result = decode(sys.argv[1])
    for error in result["errors"]:
        print("error", error)
    print("splits", result["splits"])
    for split, index, kind, scalars, removed in result["records"]:
        print(" ".join([str(split), str(index), str(kind), "1" if removed else "0"] + [scalar(s) for s in scalars]))
