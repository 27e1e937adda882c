#!/usr/bin/env python3
"""A Quennet client for the tests, over Python's websockets with its own zlib.

  quennet_client.py encode MESSAGES_JSON
      Prints the body of each message (hex, one line each) as one channel sends them in order.
  quennet_client.py session URL STEPS_JSON
      Runs the steps on one connection and prints one JSON event a line.
  quennet_client.py echo
      Serves one WebSocket connection on a free port of 127.0.0.1 (printed first), echoing each
      message back, and ends with it.
  quennet_client.py idle URL COUNT SECONDS
      Opens COUNT sessions with hello, prints "ready", keeps them idle for SECONDS, drops them.

A message is {"messageId", "replyId", "namespace", "payload", "attachments": {name: hex}}.
Steps: {"do": "open", "text"}, {"do": "hello", "clientId"}, {"do": "helloAndBye", "clientId"},
{"do": "send", "message"},
{"do": "raw", "hex"} (bytes straight onto the TCP connection), {"do": "recv", "timeout"},
{"do": "expectClosed", "timeout"}, {"do": "keepAlive", "seconds"}, {"do": "sleep", "seconds"}, {"do": "mark", "text"},
{"do": "wsPing", "timeout"} (a WebSocket ping), {"do": "pauseReading"}, {"do": "drop"},
{"do": "close"},
{"do": "recvUntil", "final": true, "timeout"} (messages until one whose payload has "final" true
or is an "ERROR", or until the timeout), {"do": "recvUntil", "namespace", "timeout"} (messages until
one of that namespace, or until the timeout).
"""

import asyncio
import json
import struct
import sys
import time
import zlib

import websockets

HELLO = "urn:quennet-internal:hello"
HEARTBEAT = "urn:quennet-internal:heartbeat"
BYE = "urn:quennet-internal:bye"


def length_prefixed(text):
    data = text.encode()
    return struct.pack("<I", len(data)) + data


class Codec:
    """One direction's compressor and the other's decompressor, as one end of a channel."""

    def __init__(self):
        self.deflater = zlib.compressobj(-1, zlib.DEFLATED, 15, 8)
        self.inflater = zlib.decompressobj(15)

    def encode(self, message):
        namespace = message.get("namespace", "")
        payload = message.get("payload", "")
        if namespace == HEARTBEAT:
            try:
                kind = json.loads(payload).get("type")
            except (ValueError, AttributeError):
                kind = None
            if kind == "PING":
                return b"\x03"
            if kind == "PONG":
                return b"\x04"
        reply_id = message.get("replyId", "")
        attachments = message.get("attachments", {})
        kind = 1 + (4 if reply_id else 0) + (1 if attachments else 0)
        fields = length_prefixed(message.get("messageId", ""))
        if reply_id:
            fields += length_prefixed(reply_id)
        fields += length_prefixed(namespace) + length_prefixed(payload)
        block = self.deflater.compress(fields) + self.deflater.flush(zlib.Z_SYNC_FLUSH)
        body = bytes([kind]) + struct.pack("<I", len(block)) + block
        if attachments:
            body += struct.pack("<I", len(attachments))
            for name in sorted(attachments, key=lambda n: n.encode()):
                data = bytes.fromhex(attachments[name])
                body += length_prefixed(name) + struct.pack("<I", len(data)) + data
        return body

    def decode(self, body):
        kind = body[0]
        if kind in (3, 4):
            return {"kind": kind, "namespace": HEARTBEAT,
                    "payload": json.dumps({"type": "PING" if kind == 3 else "PONG"})}
        (size,) = struct.unpack_from("<I", body, 1)
        fields = self.inflater.decompress(body[5:5 + size])
        position = 0

        def take_string():
            nonlocal position
            (length,) = struct.unpack_from("<I", fields, position)
            position += 4 + length
            return fields[position - length:position].decode()

        message = {"kind": kind, "messageId": take_string()}
        if kind in (5, 6):
            message["replyId"] = take_string()
        message["namespace"] = take_string()
        message["payload"] = take_string()
        if kind in (2, 6):
            offset = 5 + size
            (count,) = struct.unpack_from("<I", body, offset)
            offset += 4
            names = []
            attachments = {}
            for _ in range(count):
                (length,) = struct.unpack_from("<I", body, offset)
                name = body[offset + 4:offset + 4 + length].decode()
                offset += 4 + length
                (length,) = struct.unpack_from("<I", body, offset)
                attachments[name] = body[offset + 4:offset + 4 + length].hex()
                offset += 4 + length
                names.append(name)
            message["attachments"] = attachments
            message["attachmentOrder"] = names
        return message


def masked_frame(payload):
    """One final binary frame as a client sends it."""
    mask = b"\x01\x02\x03\x04"
    if len(payload) < 126:
        header = bytes([0x82, 0x80 | len(payload)])
    else:
        header = bytes([0x82, 0x80 | 126]) + struct.pack(">H", len(payload))
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def emit(event):
    print(json.dumps(event), flush=True)


def hello_message(client_id):
    info = {"clientId": client_id, "displayName": "Test " + client_id, "deviceName": "Test Device",
            "userAgent": "quennet_client.py", "version": 2.5}
    return {"messageId": "hello-" + client_id, "namespace": HELLO,
            "payload": json.dumps({"clientInfo": info})}


async def receive(ws, codec, timeout):
    try:
        frame = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return {"event": "timeout"}
    except websockets.ConnectionClosed as closed:
        return {"event": "closed", "code": closed.code}
    if isinstance(frame, str):
        return {"event": "text", "text": frame}
    event = codec.decode(frame)
    event["event"] = "message"
    return event


async def run_session(url, steps):
    codec = Codec()
    started = time.monotonic()
    async with websockets.connect(url, open_timeout=10, close_timeout=2) as ws:
        emit({"event": "connected"})
        for step in steps:
            action = step["do"]
            if action == "open":
                await ws.send(step.get("text", "Quennet 1.0;").encode())
            elif action == "hello":
                await ws.send(codec.encode(hello_message(step.get("clientId", "client"))))
            elif action == "helloAndBye":
                # Both in one write, so the server finds the bye as soon as it has the hello.
                hello = codec.encode(hello_message(step.get("clientId", "client")))
                bye = codec.encode({"messageId": "bye", "namespace": BYE, "payload": "{}"})
                ws.transport.write(masked_frame(hello) + masked_frame(bye))
            elif action == "send":
                await ws.send(codec.encode(step["message"]))
            elif action == "raw":
                ws.transport.write(bytes.fromhex(step["hex"]))
            elif action == "recv":
                emit(await receive(ws, codec, step.get("timeout", 30)))
            elif action == "recvUntil":
                deadline = time.monotonic() + step.get("timeout", 30)
                while True:
                    event = await receive(ws, codec, max(0.01, deadline - time.monotonic()))
                    emit(event)
                    if event["event"] != "message":
                        break
                    if "namespace" in step:
                        if event.get("namespace") == step["namespace"]:
                            break
                        continue
                    try:
                        payload = json.loads(event.get("payload") or "null")
                    except ValueError:
                        payload = None
                    if isinstance(payload, dict) and (payload.get("final") is True or payload.get("type") == "ERROR"):
                        break
            elif action == "expectClosed":
                deadline = time.monotonic() + step.get("timeout", 30)
                while True:
                    event = await receive(ws, codec, max(0.01, deadline - time.monotonic()))
                    if event["event"] != "message":
                        event["elapsed"] = time.monotonic() - started
                        emit(event)
                        break
                    emit(event)
            elif action == "keepAlive":
                # Heartbeats every few seconds, as a well-behaved client sends them.
                end = time.monotonic() + step["seconds"]
                while time.monotonic() < end:
                    await ws.send(codec.encode({"namespace": HEARTBEAT, "payload": '{"type":"PING"}'}))
                    beat = time.monotonic() + 3
                    while time.monotonic() < beat:
                        event = await receive(ws, codec, max(0.01, beat - time.monotonic()))
                        if event["event"] == "closed":
                            emit(event)
                            return
            elif action == "sleep":
                await asyncio.sleep(step["seconds"])
            elif action == "mark":
                emit({"event": "mark", "text": step["text"]})
            elif action == "wsPing":
                try:
                    waiter = await ws.ping()
                    await asyncio.wait_for(waiter, step.get("timeout", 10))
                    emit({"event": "pong"})
                except (asyncio.TimeoutError, websockets.ConnectionClosed):
                    emit({"event": "noPong"})
            elif action == "pauseReading":
                ws.transport.pause_reading()
            elif action == "drop":
                ws.transport.abort()
                emit({"event": "dropped"})
                return
            elif action == "close":
                await ws.close()
                emit({"event": "closed", "code": ws.close_code})
                return


async def run_idle(url, count, seconds):
    async def one(index):
        codec = Codec()
        ws = await websockets.connect(url, open_timeout=120)
        await ws.send(b"Quennet 1.0;")
        await ws.send(codec.encode(hello_message("idle-%d" % index)))
        event = await receive(ws, codec, 120)
        if event.get("namespace") != HELLO:
            raise RuntimeError("no server hello: %r" % event)
        return ws

    sockets = []
    for start in range(0, count, 50):
        sockets += await asyncio.gather(*(one(i) for i in range(start, min(count, start + 50))))
    emit({"event": "ready", "count": len(sockets)})
    await asyncio.sleep(seconds)
    for ws in sockets:
        ws.transport.abort()
    emit({"event": "dropped"})


async def run_echo():
    done = asyncio.get_running_loop().create_future()

    async def echo(ws, path=None):
        try:
            async for message in ws:
                await ws.send(message)
        finally:
            if not done.done():
                done.set_result(None)

    async with websockets.serve(echo, "127.0.0.1", 0) as server:
        emit({"event": "listening", "port": server.sockets[0].getsockname()[1]})
        await asyncio.wait_for(done, 30)


def main():
    mode = sys.argv[1]
    if mode == "encode":
        codec = Codec()
        for message in json.loads(sys.argv[2]):
            print(codec.encode(message).hex())
    elif mode == "session":
        asyncio.run(run_session(sys.argv[2], json.loads(sys.argv[3])))
    elif mode == "echo":
        asyncio.run(run_echo())
    elif mode == "idle":
        asyncio.run(run_idle(sys.argv[2], int(sys.argv[3]), float(sys.argv[4])))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
