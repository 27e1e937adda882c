#!/usr/bin/python3
"""Finds the core dumps that crashed programs left under some folders.

usage: find-cores.py [--newer-than SECONDS_SINCE_EPOCH] FOLDER...

A core dump is a regular file named "core" or "core.<suffix>" (the names the kernel gives with
a core_pattern of "core", or of ".../core.%e.%p" as .ci/run sets it) that holds an ELF core
image. Each one found is printed on a line of
its own: its path, and the command line of the process that wrote it. The exit code is 1 when
there is one, 0 when there is none; with --newer-than only files changed since then count.
Other files named "core" (a folder, a source file) are left alone. Standard library only.
"""

import argparse
import os
import re
import struct
import sys

CORE_NAME = re.compile(r"^core(\.[^/]+)?$")
ET_CORE = 4
PT_NOTE = 4
NT_PRPSINFO = 3


def elf_header(path):
    """(class, byte order) of an ELF core image, or None for anything else."""
    try:
        with open(path, "rb") as f:
            ident = f.read(18)
    except OSError:
        return None
    if len(ident) < 18 or ident[:4] != b"\x7fELF" or ident[4] not in (1, 2) or ident[5] not in (1, 2):
        return None
    order = "<" if ident[5] == 1 else ">"
    if struct.unpack(order + "H", ident[16:18])[0] != ET_CORE:
        return None
    return ident[4], order


def command_line(path, elf_class, order):
    """The crashed process's arguments, from the core's process-information note."""
    if elf_class != 2:
        return "?"
    try:
        with open(path, "rb") as f:
            header = f.read(64)
            phoff, = struct.unpack(order + "Q", header[32:40])
            phentsize, phnum = struct.unpack(order + "HH", header[54:58])
            for index in range(phnum):
                f.seek(phoff + index * phentsize)
                kind, _, offset, _, _, size = struct.unpack(order + "IIQQQQ", f.read(40))
                if kind != PT_NOTE:
                    continue
                f.seek(offset)
                notes = f.read(min(size, 1 << 20))
                at = 0
                while at + 12 <= len(notes):
                    namesz, descsz, note_type = struct.unpack(order + "III", notes[at:at + 12])
                    desc = at + 12 + ((namesz + 3) & ~3)
                    if note_type == NT_PRPSINFO and descsz >= 136:
                        args = notes[desc + 56:desc + 136].split(b"\0", 1)[0]
                        return args.decode("utf-8", "replace").strip() or "?"
                    at = desc + ((descsz + 3) & ~3)
    except (OSError, struct.error):
        pass
    return "?"


def main():
    parser = argparse.ArgumentParser(description="Lists the core dumps under the folders.")
    parser.add_argument("--newer-than", type=float, default=None)
    parser.add_argument("folders", nargs="+")
    options = parser.parse_args()
    found = 0
    for folder in options.folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d != ".git"]
            for name in files:
                if not CORE_NAME.match(name):
                    continue
                path = os.path.join(root, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if options.newer_than is not None and os.path.getmtime(path) < options.newer_than:
                    continue
                header = elf_header(path)
                if header is None:
                    continue
                found += 1
                print("%s: core of %s" % (path, command_line(path, *header)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
