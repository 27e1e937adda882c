#!/usr/bin/python3
"""A fake Google Cast receiver for the tests.

A TLS server on 127.0.0.1 (or --host) that speaks the Cast channel: frames of a 4-byte big-endian length
followed by one CastMessage, encoded and decoded with the message classes pychromecast ships
(an independent schema from ours). It answers the heartbeat, the device-authentication
challenge, the connection namespace, a receiver (GET_STATUS, LAUNCH, STOP) and the default
media receiver (GET_STATUS, LOAD, PLAY, PAUSE, SEEK, STOP), enough for pychromecast or our own
client to launch an application and load a URL.

Run it with Debian's /usr/bin/python3 (the python3 first on PATH lacks pychromecast).

Events go to standard output, one JSON object a line:
  {"event": "listening", "port": P}
  {"event": "connected", "conn": N, "t": T}            TLS handshake done
  {"event": "handshake_failed", "error": "..."}
  {"event": "frame", "conn": N, "t": T, "size": bytes, "raw": hex, "parsed": bool,
   "source": ..., "destination": ..., "namespace": ..., "payload_type": "STRING"|"BINARY",
   "has_payload_utf8": bool, "payload_utf8": ..., "has_payload_binary": bool,
   "payload_binary": hex, "truncated": bool}
  (a frame over 4096 bytes comes without raw and payload_binary, its text cut to 4096)
  {"event": "sent", "conn": N, "t": T, "what": ...}     a command's bytes are written
  {"event": "closed", "conn": N, "t": T, "reason": ...}  the client's side is gone
  {"event": "error", "message": ...}
  {"event": "player", "url": ..., "ffprobe_exit", "ffprobe" (its JSON of -show_streams
   -show_format), "ffprobe_stderr", "start", "ffmpeg_exit", "ffmpeg_stderr", "start_read" (the
   segment that holds START, as after a SEEK below)}
                                                with --player, once LOAD's contentId has been
                                                read as a receiver would: ffprobe, then
                                                `ffmpeg -v error -ss START -i URL -t 10 -f null -`
                                                from LOAD's currentTime (seconds)
                                                (--player-seconds sets the 10)
  {"event": "seek_read", "url", "position", "segment", "size", "ffprobe_exit", "ffprobe_stderr",
   "streams"}                                   with --player, after each SEEK: the segment that
                                                holds the position, fetched as a receiver does
                                                first after a seek, and probed
                                                (tests/fakes/hls_seek_read.py)
Times T are time.monotonic() seconds.

Commands come on standard input, one JSON object a line; "conn" defaults to the newest
connection:
  {"cmd": "send", "namespace": NS, "payload": {...} | "text": "..." | "binary": hex,
   "source": ..., "destination": ...}
  {"cmd": "raw", "hex": "..."}                  these bytes in one TLS write
  {"cmd": "bytewise", "hex": "...", "delay_ms": 20}   one TLS write per byte
  {"cmd": "ping"}                               a heartbeat PING
  {"cmd": "stall", "seconds": S}                reads nothing for S seconds
  {"cmd": "close"}                              closes with a TLS closure alert
  {"cmd": "abort"}                              shuts the TCP connection down, no alert
  {"cmd": "set", ...}                           changes how the receiver answers, from now on
                                                (answered by a "sent" event; needs no connection):
      "reject_apps": [ids]     LAUNCH of these ids gets LAUNCH_ERROR with reason "NOT_FOUND"
      "silent": [types]        requests of these types are neither applied nor answered
      "replies": {type: {...}} requests of a type get this reply (plus their requestId)
                               on the request's namespace instead, and change nothing
  {"cmd": "quit"}
"""

import argparse
import json
import os
import queue
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

import importlib.util

import hls_seek_read


def _load_schema():
    """pychromecast's message classes, without importing the package itself (which pulls in
    its discovery and network stack and costs most of the fake's start-up)."""
    package = importlib.util.find_spec("pychromecast")
    path = os.path.join(os.path.dirname(package.origin), "cast_channel_pb2.py")
    spec = importlib.util.spec_from_file_location("cast_channel_pb2", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pb = _load_schema()

NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_DEVICE_AUTH = "urn:x-cast:com.google.cast.tp.deviceauth"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_MEDIA = "urn:x-cast:com.google.cast.media"

LARGE_FRAME = 4096

_print_lock = threading.Lock()


def emit(**fields):
    with _print_lock:
        sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
        sys.stdout.flush()


def der_of_pem(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"],
                          check=True, capture_output=True).stdout


def sign_sha1(key_path, data):
    with tempfile.NamedTemporaryFile() as message:
        message.write(data)
        message.flush()
        return subprocess.run(["openssl", "dgst", "-sha1", "-sign", key_path, message.name],
                              check=True, capture_output=True).stdout


class Receiver:
    """The receiver's state, shared by all connections (guarded by lock)."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.connections = {}  # id -> Connection
        self.next_id = 1
        self.app = None  # the running application: dict with appId, sessionId, transportId
        self.media = None  # the loaded media's status, when any
        self.media_session_id = 0
        self.reject_apps = set()
        self.silent = set()
        self.replies = {}
        self.auth_reply = self._make_auth_reply()

    def _make_auth_reply(self):
        mode = self.args.auth
        if mode == "none":
            return None
        message = pb.DeviceAuthMessage()
        if mode == "error":
            message.error.error_type = pb.AuthError.INTERNAL_ERROR
            return message.SerializeToString()
        response = message.response
        response.client_auth_certificate = der_of_pem(self.args.device_cert)
        for path in self.args.intermediate or []:
            response.intermediate_certificate.append(der_of_pem(path))
        signed = der_of_pem(self.args.cert)
        if mode == "bad-signature":
            signed = b"not the certificate of this connection"
        response.signature = sign_sha1(self.args.device_key, signed)
        return message.SerializeToString()

    def add(self, connection):
        with self.lock:
            connection.id = self.next_id
            self.next_id += 1
            self.connections[connection.id] = connection
        return connection.id

    def remove(self, connection):
        with self.lock:
            self.connections.pop(connection.id, None)

    def find(self, conn_id):
        with self.lock:
            if conn_id is None:
                return self.connections[max(self.connections)] if self.connections else None
            return self.connections.get(conn_id)

    def receiver_status(self, request_id):
        with self.lock:
            status = {"volume": {"level": 1.0, "muted": False}}
            if self.app:
                status["applications"] = [dict(self.app)]
        return {"type": "RECEIVER_STATUS", "requestId": request_id, "status": status}

    def media_status(self, request_id):
        with self.lock:
            statuses = [dict(self.media)] if self.media else []
        return {"type": "MEDIA_STATUS", "requestId": request_id, "status": statuses}


class Connection:
    """One client. Only its own thread touches the TLS socket: commands from standard input
    are queued and the thread is woken through a socket pair."""

    def __init__(self, receiver, tls):
        self.receiver = receiver
        self.tls = tls
        self.id = 0
        self.commands = queue.Queue()
        self.wake_reader, self.wake_writer = socket.socketpair()
        self.buffer = b""

    def submit(self, request):
        self.commands.put(request)
        self.wake_writer.send(b"x")

    # --- writing

    def write(self, data):
        self.tls.sendall(data)

    def send(self, namespace, payload=None, text=None, binary=None, source="receiver-0",
             destination="sender-0"):
        message = pb.CastMessage()
        message.protocol_version = pb.CastMessage.CASTV2_1_0
        message.source_id = source
        message.destination_id = destination
        message.namespace = namespace
        if binary is not None:
            message.payload_type = pb.CastMessage.BINARY
            message.payload_binary = binary
        else:
            message.payload_type = pb.CastMessage.STRING
            message.payload_utf8 = text if text is not None else json.dumps(payload)
        body = message.SerializeToString()
        self.write(struct.pack(">I", len(body)) + body)

    # --- the connection's thread

    def run(self):
        reason = "closed"
        try:
            while True:
                if not self.tls.pending():
                    readable, _, _ = select.select([self.tls, self.wake_reader], [], [])
                    if self.wake_reader in readable:
                        self.wake_reader.recv(64)
                        if not self.run_commands():
                            reason = "closed by the fake"
                            return
                        if self.tls not in readable:
                            continue
                chunk = self.tls.recv(65536)
                if not chunk:
                    reason = "the client closed the connection"
                    return
                self.buffer += chunk
                while len(self.buffer) >= 4:
                    (length,) = struct.unpack(">I", self.buffer[:4])
                    if len(self.buffer) < 4 + length:
                        break
                    body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
                    self.handle(body)
        except (OSError, ssl.SSLError) as error:
            reason = str(error) or type(error).__name__
        finally:
            self.receiver.remove(self)
            emit(event="closed", conn=self.id, t=time.monotonic(), reason=reason)
            for closable in (self.tls, self.wake_reader, self.wake_writer):
                try:
                    closable.close()
                except OSError:
                    pass

    def run_commands(self):
        """Runs the queued commands; False once the connection is to end."""
        while True:
            try:
                request = self.commands.get_nowait()
            except queue.Empty:
                return True
            kind = request.get("cmd")
            if kind == "send":
                binary = bytes.fromhex(request["binary"]) if "binary" in request else None
                self.send(request["namespace"], request.get("payload"), request.get("text"), binary,
                          request.get("source", "receiver-0"), request.get("destination", "sender-0"))
            elif kind == "raw":
                self.write(bytes.fromhex(request["hex"]))
            elif kind == "bytewise":
                delay = request.get("delay_ms", 20) / 1000.0
                for byte in bytes.fromhex(request["hex"]):
                    self.write(bytes([byte]))
                    time.sleep(delay)
            elif kind == "ping":
                self.send(NS_HEARTBEAT, {"type": "PING"})
            elif kind == "stall":
                emit(event="sent", conn=self.id, t=time.monotonic(), what=kind)
                time.sleep(request.get("seconds", 5))
                continue
            elif kind == "close":
                # An orderly end: the client reads the TLS closure alert, then end of file.
                emit(event="sent", conn=self.id, t=time.monotonic(), what=kind)
                self.tls.unwrap()
                return False
            elif kind == "abort":
                emit(event="sent", conn=self.id, t=time.monotonic(), what=kind)
                self.tls.shutdown(socket.SHUT_RDWR)
                return False
            else:
                emit(event="error", message="unknown command " + str(kind))
                continue
            emit(event="sent", conn=self.id, t=time.monotonic(), what=kind)

    def handle(self, body):
        message = pb.CastMessage()
        parsed = True
        try:
            message.ParseFromString(body)
        except Exception:  # a frame that is no CastMessage is still reported
            parsed = False
        # Large frames are reported by size only: megabytes of events would slow the reader
        # on the other end of the pipe, and with it this connection's reading.
        large = len(body) > LARGE_FRAME
        event = {
            "event": "frame", "conn": self.id, "t": time.monotonic(), "size": len(body),
            "raw": "" if large else body.hex(), "truncated": large, "parsed": parsed,
            "source": message.source_id, "destination": message.destination_id,
            "namespace": message.namespace,
            "payload_type": "BINARY" if message.payload_type == pb.CastMessage.BINARY else "STRING",
            "has_payload_utf8": message.HasField("payload_utf8"),
            "payload_utf8": message.payload_utf8[:LARGE_FRAME] if large else message.payload_utf8,
            "has_payload_binary": message.HasField("payload_binary"),
            "payload_binary": "" if large else message.payload_binary.hex(),
        }
        emit(**event)
        if not parsed:
            return
        self.answer(message)

    def answer(self, message):
        receiver = self.receiver
        namespace = message.namespace
        reply_to = {"source": message.destination_id, "destination": message.source_id}
        if namespace == NS_DEVICE_AUTH:
            if receiver.auth_reply is not None:
                self.send(NS_DEVICE_AUTH, binary=receiver.auth_reply, **reply_to)
            return
        try:
            payload = json.loads(message.payload_utf8)
        except ValueError:
            return
        if not isinstance(payload, dict):
            return
        kind = payload.get("type")
        request_id = payload.get("requestId", 0)
        if namespace in (NS_RECEIVER, NS_MEDIA):
            with receiver.lock:
                silent = kind in receiver.silent
                reply = receiver.replies.get(kind)
                rejected = kind == "LAUNCH" and payload.get("appId") in receiver.reject_apps
            if silent:
                return
            if reply is not None:
                self.send(namespace, dict(reply, requestId=request_id), **reply_to)
                return
            if rejected:
                self.send(NS_RECEIVER, {"type": "LAUNCH_ERROR", "reason": "NOT_FOUND", "requestId": request_id},
                          **reply_to)
                return
        if namespace == NS_HEARTBEAT:
            if kind == "PING" and not receiver.args.no_pong:
                self.send(NS_HEARTBEAT, {"type": "PONG"}, **reply_to)
        elif namespace == NS_RECEIVER:
            if kind == "LAUNCH":
                with receiver.lock:
                    session = "session-%d" % int(time.monotonic() * 1000)
                    receiver.app = {
                        "appId": payload.get("appId", ""), "displayName": "Fake",
                        "sessionId": session, "transportId": "transport-" + session,
                        "statusText": "Ready", "isIdleScreen": False,
                        "namespaces": [{"name": NS_MEDIA}],
                    }
                    receiver.media = None
            elif kind == "STOP":
                with receiver.lock:
                    receiver.app = None
                    receiver.media = None
            if kind in ("GET_STATUS", "LAUNCH", "STOP"):
                self.send(NS_RECEIVER, receiver.receiver_status(request_id), **reply_to)
        elif namespace == NS_MEDIA:
            if kind == "LOAD":
                with receiver.lock:
                    receiver.media_session_id += 1
                    receiver.media = {
                        "mediaSessionId": receiver.media_session_id,
                        "playerState": "PLAYING" if payload.get("autoplay", True) else "PAUSED",
                        "currentTime": payload.get("currentTime", 0),
                        "playbackRate": 1, "supportedMediaCommands": 15,
                        "volume": {"level": 1.0, "muted": False},
                        "media": payload.get("media", {}),
                    }
            elif kind in ("PLAY", "PAUSE", "SEEK", "STOP"):
                with receiver.lock:
                    if receiver.media:
                        if kind == "PLAY":
                            receiver.media["playerState"] = "PLAYING"
                        elif kind == "PAUSE":
                            receiver.media["playerState"] = "PAUSED"
                        elif kind == "SEEK":
                            receiver.media["currentTime"] = payload.get("currentTime", 0)
            if kind == "STOP":
                # The stopped media is reported once as idle, then no longer.
                with receiver.lock:
                    stopped = receiver.media
                    receiver.media = None
                statuses = []
                if stopped:
                    statuses = [{"mediaSessionId": stopped["mediaSessionId"], "playerState": "IDLE",
                                 "idleReason": "CANCELLED", "currentTime": stopped.get("currentTime", 0)}]
                self.send(NS_MEDIA, {"type": "MEDIA_STATUS", "requestId": request_id, "status": statuses},
                          **reply_to)
            elif kind in ("GET_STATUS", "LOAD", "PLAY", "PAUSE", "SEEK"):
                self.send(NS_MEDIA, receiver.media_status(request_id), **reply_to)
            if kind == "SEEK" and receiver.args.player:
                with receiver.lock:
                    url = (receiver.media or {}).get("media", {}).get("contentId")
                if url:
                    position = payload.get("currentTime", 0)
                    threading.Thread(target=seek_read, args=(url, position), daemon=True).start()
            if kind == "LOAD" and receiver.args.player:
                url = payload.get("media", {}).get("contentId", "")
                start = payload.get("currentTime", 0)
                threading.Thread(target=play, args=(url, receiver.args.player_seconds, start),
                                 daemon=True).start()


def seek_read(url, position):
    """Reads from position on as a receiver does after a seek, and reports how that went."""
    emit(**hls_seek_read.read_at(url, position))


def play(url, seconds, start=0):
    """Reads what LOAD names as a receiver would, from the time LOAD gives, and reports how
    that went."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", url],
                           capture_output=True, text=True, timeout=120)
    try:
        probed = json.loads(probe.stdout)
    except ValueError:
        probed = {}
    try:
        start = float(start)
    except (TypeError, ValueError):
        start = 0.0
    seek = ["-ss", "%.3f" % start] if start > 0 else []
    fetch = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + seek + ["-i", url, "-t", str(seconds), "-f", "null",
                                                                           "-"],
                           capture_output=True, text=True, timeout=300)
    emit(event="player", url=url, ffprobe_exit=probe.returncode, ffprobe=probed, ffprobe_stderr=probe.stderr,
         start=start, ffmpeg_exit=fetch.returncode, ffmpeg_stderr=fetch.stderr,
         start_read=hls_seek_read.read_at(url, start))


def serve(receiver, server, context):
    while True:
        try:
            raw, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=handshake, args=(receiver, raw, context), daemon=True).start()


def handshake(receiver, raw, context):
    # Single-byte writes must leave as single segments.
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as error:
        emit(event="handshake_failed", error=str(error))
        raw.close()
        return
    connection = Connection(receiver, tls)
    conn_id = receiver.add(connection)
    emit(event="connected", conn=conn_id, t=time.monotonic())
    connection.run()


def command(receiver, line):
    request = json.loads(line)
    if request.get("cmd") == "quit":
        return False
    if request.get("cmd") == "set":
        with receiver.lock:
            if "reject_apps" in request:
                receiver.reject_apps = set(request["reject_apps"])
            if "silent" in request:
                receiver.silent = set(request["silent"])
            if "replies" in request:
                receiver.replies = dict(request["replies"])
        emit(event="sent", conn=0, t=time.monotonic(), what="set")
        return True
    connection = receiver.find(request.get("conn"))
    if connection is None:
        emit(event="error", message="no connection for " + line.strip())
    else:
        connection.submit(request)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="TLS certificate (PEM)")
    parser.add_argument("--key", required=True, help="TLS private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--player", action="store_true", help="read what LOAD names, as a receiver would")
    parser.add_argument("--player-seconds", type=float, default=10, help="how much of it the player reads")
    parser.add_argument("--no-pong", action="store_true", help="never answer a PING")
    parser.add_argument("--auth", choices=["none", "error", "signed", "bad-signature"], default="none",
                        help="how to answer the device-authentication challenge")
    parser.add_argument("--device-cert", help="device certificate (PEM) for --auth signed")
    parser.add_argument("--device-key", help="its private key (PEM)")
    parser.add_argument("--intermediate", action="append", help="intermediate certificate (PEM)")
    parser.add_argument("--receive-buffer", type=int, default=0,
                        help="fixed socket receive buffer in bytes (the system's grows to many MB)")
    args = parser.parse_args()

    receiver = Receiver(args)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.receive_buffer:
        # Set before listening, so accepted sockets start with it and never grow.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.receive_buffer)
    server.bind((args.host, args.port))
    server.listen()
    emit(event="listening", port=server.getsockname()[1])
    threading.Thread(target=serve, args=(receiver, server, context), daemon=True).start()

    for line in sys.stdin:
        if line.strip() and not command(receiver, line):
            break
    server.close()
    os._exit(0)  # the connection threads end with the process


if __name__ == "__main__":
    main()
