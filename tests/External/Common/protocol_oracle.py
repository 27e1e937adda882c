#!/usr/bin/env python3
"""Frames one atom of every type of the encoder protocol, from the protocol's tables alone.

Usage: protocol_oracle.py OUT --ids IN_ID,OUT_ID --region-size N --offsets IN_OFF,OUT_OFF

Creates a shared-memory region of its own in /dev/shm (28 hex digits, owner-only), puts the two
data atoms' bytes at the given offsets, writes the seven frames to OUT one after the other and
prints the region's name. The region is left for the reader; the caller removes it.
"""
import argparse
import mmap
import os
import struct

NONE = 0xFFFFFFFFFFFFFFFF
STREAM = b"stream-one"

INPUT_CAPS = b"video/x-raw, format=(string)I420, width=(int)64, height=(int)48, framerate=(fraction)30/1"
OUTPUT_CAPS = b"video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"
SETTINGS = b"settings, key-int-max=(uint)30, pass=(string)qual;"
INPUT_SIZE = 4608
OUTPUT_SIZE = 1000


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def string(text):
    # number n, then the n bytes and one zero byte
    return u64(len(text)) + text + b"\0"


def segment(flags=0, rate="1", applied_rate="1", fmt=3, base=0, offset=0, start=0, stop=NONE, time=0,
            position=0, duration=NONE):
    text = ("segment, flags=(int)%d, rate=(double)%s, applied_rate=(double)%s, format=(int)%d, "
            "base=(guint64)%d, offset=(guint64)%d, start=(guint64)%d, stop=(guint64)%d, time=(guint64)%d, "
            "position=(guint64)%d, duration=(guint64)%d;" % (flags, rate, applied_rate, fmt, base, offset, start,
                                                             stop, time, position, duration))
    return string(text.encode())


def metadata(flags, pts, dts, duration, offset, offset_end):
    return b"".join(u64(v) for v in (flags, pts, dts, duration, offset, offset_end))


def handle(name, region_size, offset):
    return u8(len(name)) + name + u32(region_size) + u32(offset)


def caps_and_buffer(caps, seg, meta, size, slot):
    return string(caps) + seg + meta + b"S" + u32(size) + slot


def frame(body):
    return u32(len(body) + 4) + body


def pattern(size, step):
    return bytes((i * step) % 251 for i in range(size))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--ids", required=True)
    parser.add_argument("--region-size", type=int, required=True)
    parser.add_argument("--offsets", required=True)
    args = parser.parse_args()
    in_id, out_id = (int(v) for v in args.ids.split(","))
    in_off, out_off = (int(v) for v in args.offsets.split(","))

    name = os.urandom(14).hex().encode()
    fd = os.open("/dev/shm/" + name.decode(), os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    os.ftruncate(fd, args.region_size)
    region = mmap.mmap(fd, args.region_size)
    os.close(fd)
    region[in_off:in_off + INPUT_SIZE] = pattern(INPUT_SIZE, 7)
    region[out_off:out_off + OUTPUT_SIZE] = pattern(OUTPUT_SIZE, 13)
    region.close()

    frames = [
        # 10 InputDataAtom: name, id, settings, caps-and-buffer block
        u32(10) + string(STREAM) + u64(in_id) + string(SETTINGS) + caps_and_buffer(
            INPUT_CAPS,
            segment(start=1000000000, time=1000000000, position=1000000000),
            metadata(64, 1040000000, 1000000000, 33333333, 7, 8),
            INPUT_SIZE, handle(name, args.region_size, in_off)),
        # 11 InputAcceptedAtom
        u32(11) + string(STREAM) + u64(in_id),
        # 12 ForceKeyFrameAtom
        u32(12) + string(STREAM) + u64(1333333333),
        # 20 OutputDataAtom: name, id, caps-and-buffer block
        u32(20) + string(STREAM) + u64(out_id) + caps_and_buffer(
            OUTPUT_CAPS, segment(), metadata(8192, 1040000000, 1000000000, 33333333, NONE, NONE),
            OUTPUT_SIZE, handle(name, args.region_size, out_off)),
        # 21 OutputAcceptedAtom
        u32(21) + string(STREAM) + u64(out_id),
        # 30 EndOfStreamAtom
        u32(30) + string(STREAM),
        # 40 CloseStreamAtom, with the empty name
        u32(40) + string(b""),
    ]
    with open(args.out, "wb") as out:
        for body in frames:
            out.write(frame(body))
    print(name.decode())


if __name__ == "__main__":
    main()
