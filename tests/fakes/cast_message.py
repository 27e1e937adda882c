#!/usr/bin/python3
"""Encodes and decodes single CastMessages with the classes pychromecast ships, so tests can
hold our wire form against an independent schema. Run with /usr/bin/python3.

    cast_message.py parse HEX    prints the decoded fields as JSON (parsed: false when the
                                 bytes do not decode, initialized: false when required
                                 fields are missing)
    cast_message.py build JSON   prints the hex of a CastMessage with the given fields
                                 (source, destination, namespace, payload_type "STRING" or
                                 "BINARY", payload_utf8, payload_binary as hex)
An argument "@PATH" is read from the file PATH (for values longer than a command line takes).
"""

import json
import sys

from pychromecast import cast_channel_pb2 as pb


def parse(data):
    message = pb.CastMessage()
    parsed = True
    try:
        message.ParseFromString(data)
    except Exception:
        parsed = False
    return {
        "parsed": parsed,
        "initialized": message.IsInitialized(),
        "protocol_version": message.protocol_version,
        "source": message.source_id,
        "destination": message.destination_id,
        "namespace": message.namespace,
        "payload_type": "BINARY" if message.payload_type == pb.CastMessage.BINARY else "STRING",
        "has_payload_utf8": message.HasField("payload_utf8"),
        "payload_utf8": message.payload_utf8,
        "has_payload_binary": message.HasField("payload_binary"),
        "payload_binary": message.payload_binary.hex(),
    }


def build(fields):
    message = pb.CastMessage()
    message.protocol_version = pb.CastMessage.CASTV2_1_0
    message.source_id = fields.get("source", "")
    message.destination_id = fields.get("destination", "")
    message.namespace = fields.get("namespace", "")
    if fields.get("payload_type") == "BINARY":
        message.payload_type = pb.CastMessage.BINARY
        message.payload_binary = bytes.fromhex(fields.get("payload_binary", ""))
    else:
        message.payload_type = pb.CastMessage.STRING
        message.payload_utf8 = fields.get("payload_utf8", "")
    return message.SerializeToString()


def main():
    value = sys.argv[2]
    if value.startswith("@"):
        with open(value[1:], encoding="utf-8") as argument:
            value = argument.read()
    if sys.argv[1] == "parse":
        print(json.dumps(parse(bytes.fromhex(value.strip())), sort_keys=True))
    else:
        print(build(json.loads(value)).hex())


if __name__ == "__main__":
    main()
