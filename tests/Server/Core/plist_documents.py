"""Writes property lists with Python's plistlib, the reference of the property-list tests.

usage:
  plist_documents.py values OUT
      Writes an XML property list holding every value type to OUT and prints, one a line, the
      events a reader of it meets, from what plistlib reads back from its own document.
  plist_documents.py preferences OUT FORMAT JSON
      Writes the JSON value as a property list, FORMAT "xml" or "binary". A string
      "file-url:PATH" becomes PATH's file URL ("file:///..."), "localhost-url:PATH" the form
      iTunes writes ("file://localhost/...").
  plist_documents.py library OUT MUSIC_FOLDER TRACKS
      Writes an iTunes-style XML library: TRACKS track records and a playlist first, the
      "Music Folder" URL of the folder MUSIC_FOLDER last.
"""
import calendar
import datetime
import json
import pathlib
import plistlib
import struct
import sys
import urllib.parse


def localhost_url(path, folder=False):
    return "file://localhost" + urllib.parse.quote(path + ("/" if folder else ""))


def escaped(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def events(value, out):
    if isinstance(value, dict):
        out.append("begin dict")
        for key, item in value.items():
            out.append("key " + escaped(key))
            events(item, out)
        out.append("end dict")
    elif isinstance(value, list):
        out.append("begin array")
        for item in value:
            events(item, out)
        out.append("end array")
    elif isinstance(value, bool):
        out.append("boolean " + ("true" if value else "false"))
    elif isinstance(value, int):
        out.append("integer %d" % value)
    elif isinstance(value, float):
        # The reader hands reals on as 32-bit floats: the nearest one, by its bits.
        out.append("real " + struct.pack(">f", value).hex())
    elif isinstance(value, datetime.datetime):
        seconds = calendar.timegm(value.utctimetuple())
        out.append("date %d" % (seconds * 1000000 + value.microsecond))
    elif isinstance(value, bytes):
        out.append("data " + value.hex())
    else:
        out.append("string " + escaped(value))


def values(out):
    document = {
        "plain": "text",
        "markup": "a & b <c> \"d\" 'e' ]]>",
        "unicode": "gr\u00fc\u00df \u20ac \u65e5\u672c",
        "lines": "one\ntwo\n",
        "blank": "",
        "spaces": "  padded  ",
        "integer": 42,
        "negative": -7,
        "largest": 2**63 - 1,
        "smallest": -2**63,
        "zero": 0,
        "tenth": 0.1,
        "negative real": -2.5,
        "huge": 1e30,
        "tiny": 1.5e-7,
        "whole": 3.0,
        "date": datetime.datetime(2015, 3, 2, 10, 11, 12),
        "epoch": datetime.datetime(1970, 1, 1),
        "before epoch": datetime.datetime(1969, 7, 20, 20, 17, 40),
        "yes": True,
        "no": False,
        "bytes": bytes([0x00, 0x09, 0x0A, 0x0D, 0x20]),
        "long bytes": bytes(range(256)) * 3,
        "no bytes": b"",
        "array": [1, "two", [3.5, {}], {"k": []}, True],
        "empty array": [],
        "empty dict": {},
        "nested": {"inner": {"deep": [False, {"x": "y"}]}},
    }
    data = plistlib.dumps(document, fmt=plistlib.FMT_XML, sort_keys=False)
    with open(out, "wb") as f:
        f.write(data)
    lines = []
    events(plistlib.loads(data), lines)
    sys.stdout.write("".join(line + "\n" for line in lines))


def urls(value):
    if isinstance(value, dict):
        return {key: urls(item) for key, item in value.items()}
    if isinstance(value, list):
        return [urls(item) for item in value]
    if isinstance(value, str) and value.startswith("file-url:"):
        return pathlib.Path(value[len("file-url:"):]).as_uri()
    if isinstance(value, str) and value.startswith("localhost-url:"):
        return localhost_url(value[len("localhost-url:"):])
    return value


def preferences(out, form, text):
    fmt = plistlib.FMT_BINARY if form == "binary" else plistlib.FMT_XML
    with open(out, "wb") as f:
        plistlib.dump(urls(json.loads(text)), f, fmt=fmt, sort_keys=False)


def library(out, music_folder, count):
    tracks = {}
    for number in range(count):
        key = str(1000 + number)
        tracks[key] = {
            "Track ID": 1000 + number,
            "Name": "Track %d" % number,
            "Artist": "Artist %d" % (number % 97),
            "Album": "Album %d" % (number % 389),
            "Genre": "Genre",
            "Kind": "MPEG audio file",
            "Size": 4000000 + number,
            "Total Time": 180000 + number,
            "Track Number": number % 12 + 1,
            "Year": 1990 + number % 30,
            "Date Modified": datetime.datetime(2015, 3, 2, 10, 11, 12),
            "Date Added": datetime.datetime(2015, 3, 2, 10, 11, 12),
            "Bit Rate": 256,
            "Sample Rate": 44100,
            "Play Count": number % 7,
            "Compilation": number % 5 == 0,
            "Persistent ID": "%016X" % (0x1234567890 + number),
            "Track Type": "File",
            "Location": localhost_url(music_folder + "/Artist/Album/Track %d.mp3" % number),
            "File Folder Count": 5,
            "Library Folder Count": 1,
        }
    document = {
        "Major Version": 1,
        "Minor Version": 1,
        "Application Version": "12.9.5.5",
        "Tracks": tracks,
        "Playlists": [{"Name": "Library", "Master": True, "Playlist Items": [{"Track ID": int(k)} for k in tracks]}],
        "Music Folder": localhost_url(music_folder, folder=True),
    }
    with open(out, "wb") as f:
        plistlib.dump(document, f, fmt=plistlib.FMT_XML, sort_keys=False)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "values":
        values(sys.argv[2])
    elif command == "preferences":
        preferences(sys.argv[2], sys.argv[3], sys.argv[4])
    elif command == "library":
        library(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        raise SystemExit("unknown command " + command)
