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
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from encoder_protocol import (CLOSE_STREAM, END_OF_STREAM, INPUT_ACCEPTED, NONE, OUTPUT_ACCEPTED,  # noqa: E402
                              OUTPUT_DATA, acceptance, caps_and_buffer, force_key_frame, frame, handle,
                              input_data, metadata, named, segment, string, u32, u64)

STREAM = b"stream-one"
INPUT_CAPS = b"video/x-raw, format=(string)I420, width=(int)64, height=(int)48, framerate=(fraction)30/1"
OUTPUT_CAPS = b"video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"
SETTINGS = b"settings, key-int-max=(uint)30, pass=(string)qual;"
INPUT_SIZE = 4608
OUTPUT_SIZE = 1000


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
        input_data(STREAM, in_id, SETTINGS, INPUT_CAPS,
                   segment(start=1000000000, time=1000000000, position=1000000000),
                   metadata(64, 1040000000, 1000000000, 33333333, 7, 8),
                   INPUT_SIZE, handle(name, args.region_size, in_off)),
        acceptance(INPUT_ACCEPTED, STREAM, in_id),
        force_key_frame(STREAM, 1333333333),
        u32(OUTPUT_DATA) + string(STREAM) + u64(out_id) + caps_and_buffer(
            OUTPUT_CAPS, segment(), metadata(8192, 1040000000, 1000000000, 33333333, NONE, NONE),
            OUTPUT_SIZE, handle(name, args.region_size, out_off)),
        acceptance(OUTPUT_ACCEPTED, STREAM, out_id),
        named(END_OF_STREAM, STREAM),
        named(CLOSE_STREAM, b""),
    ]
    with open(args.out, "wb") as out:
        for body in frames:
            out.write(frame(body))
    print(name.decode())


if __name__ == "__main__":
    main()
