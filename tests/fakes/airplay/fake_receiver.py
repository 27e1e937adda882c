#!/usr/bin/env python3
"""A scripted AirPlay receiver for tests, on the Python standard library only.

It listens on 127.0.0.1 (an ephemeral port unless --port is given), prints one JSON line
{"event": "listening", "port": N} on standard output, then runs the commands it reads as
JSON lines on standard input, one at a time, reporting what it sees as JSON lines on
standard output. Every command may name a connection with "conn" (default "main").

Commands ("cmd"):
  accept         {"timeout": s}: take the next connection -> {"event": "accepted"}
  read_request   {"timeout": s}: read one request -> {"event": "request", "method", "path",
                 "version", "headers": [[name, value], ...] in wire order, "body"}
  respond        {"status", "reason", "headers": [[n, v]], "body", "event": {...}}: send an
                 answer; with "event", a POST /event request carrying that property list
                 goes out in the same sendall, and its answer is read as in send_event
  challenge      {"realm": "AirPlay"}: answer 401 with a Digest challenge (no qop)
  check_digest   {"password": p, "user": "AirPlay"}: checks the Authorization header of
                 the last request -> {"event": "digest", "valid": bool}
  send_event     {"plist": {...}, "path": "/event", "expect_continue": bool, "headers",
                 "content_length": n (overrides), "method": m, "raw_body": text,
                 "filler_bytes": n (a body of n letters)}: sends an
                 event request; -> {"event": "continue", "line"} when expected, then
                 {"event": "response", "status", "reason", "headers"} or
                 {"event": "no_response"} when nothing came within "timeout" (default 5 s)
  send_raw       {"data": text}: sends bytes as they are
  read_response  {"timeout": s}: -> {"event": "response", ...} or {"event": "no_response"}
  expect_silence {"timeout": s}: -> {"event": "silence"} or {"event": "data", "data"}
  wait_closed    {"timeout": s}: -> {"event": "closed"} when the peer closed, else
                 {"event": "still_open"}
  close          closes the connection
  sleep          {"seconds": s}
  quit           ends the program
Errors are reported as {"event": "error", "message"} and the script goes on.

With --auto the receiver answers by itself instead (--host picks the address to listen on).
Every connection is served on its own thread and named "c1", "c2", ... in accept order;
reports carry "time" (seconds, monotonic):
  {"event": "accepted", "conn"}, {"event": "closed", "conn"} when the peer closed it,
  {"event": "request", "conn", "method", "path", "version", "headers", "body", "digest"}
  ("digest": whether the Authorization header answers the challenge for the password set
  with "password", null without one).
A request for "/reverse" is answered 101 ("PTTH/1.0") and its connection then carries the
events of "event". Other requests take the first matching rule (added with "rule"), else
200 with an empty body. Commands on standard input:
  rule           {"path", "method", "times": n (default: every time), "status", "reason",
                 "headers", "body", "challenge": bool (401 with a Digest challenge),
                 "silent": bool (never answered), "close": bool (connection closed instead),
                 "delay": seconds to wait before answering, "hold": bool (answered only after
                 a "release" command)}
                 "path" matches the request path up to its "?"; "*" matches every path
  clear_rules
  release        answers the requests held by "hold" rules, and those still to come
  password       {"value"}
  event          {"plist", ...as send_event, "timeout"}: sends an event on the reverse
                 connection (waiting up to "timeout" for one) -> {"event": "response", ...}
  sync           {"tag"} -> {"event": "sync", "tag"}: the commands before it are in place
  close          {"conn"}: closes that connection
  wait_reverse_closed {"timeout"} (default 5 s): -> {"event": "reverse_closed", "conn"} once the
                 client has closed the reverse connection, {"event": "reverse_open", "conn"}
                 when it is still open at the time-out (nothing sent on it is consumed)
  quit
With --player the receiver also plays what a "/play" request names in its "Content-Location",
as a real one would fetch it, once the request is answered: {"event": "player", "url",
"ffprobe_exit", "ffprobe" (its JSON of -show_streams -show_format), "start" (seconds),
"ffmpeg_exit", "ffmpeg_stderr"} after `ffmpeg -v error -ss START -i URL -t 10 -f null -` has
ended, where START is the request's "Start-Position" (a fraction) of the duration ffprobe read
(--player-seconds sets the 10), with "start_read", the segment that holds START fetched and
probed as after a seek (below); and after each "/scrub?position=P" POST it fetches the segment
that holds P, as a receiver does first after a seek, and probes it: {"event": "seek_read", "url",
"position", "segment", "size", "ffprobe_exit", "ffprobe_stderr", "streams"}
(tests/fakes/hls_seek_read.py).
"""

import argparse
import hashlib
import http.client
import io
import json
import os
import plistlib
import select
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import hls_seek_read  # noqa: E402 (tests/fakes)


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.last_request = None

    def read_until(self, marker, timeout):
        self.sock.settimeout(timeout)
        while marker not in self.pending:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed by peer")
            self.pending += data
        head, _, self.pending = self.pending.partition(marker)
        return head

    def read_exact(self, count, timeout):
        self.sock.settimeout(timeout)
        while len(self.pending) < count:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("connection closed by peer")
            self.pending += data
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def read_request(self, timeout):
        head = self.read_until(b"\r\n\r\n", timeout).decode("latin-1")
        lines = head.split("\r\n")
        method, path, version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = self.read_exact(length, timeout) if length else b""
        self.last_request = {"method": method, "path": path, "version": version, "headers": headers,
                             "body": body.decode("utf-8", "replace")}
        return self.last_request

    def read_response(self, timeout):
        """One answer read with http.client; None when nothing arrived in time."""
        self.sock.settimeout(timeout)
        if not self.pending:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return None
        stream = _PrefixedSocketFile(self.pending, self.sock)
        self.pending = b""
        response = http.client.HTTPResponse(_FakeSocket(stream))
        response.begin()
        body = response.read()
        self.pending = stream.rest()
        return {"status": response.status, "reason": response.reason,
                "headers": [[n, v] for n, v in response.getheaders()], "body": body.decode("utf-8", "replace")}


class _PrefixedSocketFile(io.RawIOBase):
    """Serves bytes already read, then reads the socket one chunk at a time."""

    def __init__(self, prefix, sock):
        self.buffer = prefix
        self.sock = sock

    def readable(self):
        return True

    def readinto(self, target):
        if not self.buffer:
            self.buffer = self.sock.recv(len(target))
        count = min(len(target), len(self.buffer))
        target[:count] = self.buffer[:count]
        self.buffer = self.buffer[count:]
        return count

    def rest(self):
        return self.buffer


class _FakeSocket:
    def __init__(self, raw):
        # Unbuffered reads of one byte at a time would be slow; a small buffer keeps the
        # bytes behind the answer in raw.buffer only up to what http.client asks for.
        self.file = io.BufferedReader(raw, buffer_size=1)

    def makefile(self, *args, **kwargs):
        return self.file


def event_request(command):
    body = command.get("raw_body")
    if "filler_bytes" in command:
        body = "a" * command["filler_bytes"]
    if body is None:
        body = plistlib.dumps(command.get("plist", {})).decode()
    body = body.encode()
    method = command.get("method", "POST")
    path = command.get("path", "/event")
    headers = [["Content-Type", "text/x-apple-plist+xml"],
               ["Content-Length", str(command.get("content_length", len(body)))],
               ["X-Apple-Session-ID", command.get("session_id", "00000000-0000-0000-0000-000000000000")]]
    if command.get("expect_continue"):
        headers.append(["Expect", "100-continue"])
    headers += command.get("headers", [])
    head = "%s %s HTTP/1.1\r\n" % (method, path)
    head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
    return head.encode(), body


def exchange_event(conn, command, prefix=b""):
    head, body = event_request(command)
    timeout = command.get("timeout", 5.0)
    if command.get("expect_continue"):
        conn.sock.sendall(prefix + head)
        line = conn.read_until(b"\r\n\r\n", timeout).decode("latin-1")
        report(event="continue", line=line.split("\r\n")[0])
        conn.sock.sendall(body)
    else:
        conn.sock.sendall(prefix + head + body)
    answer = conn.read_response(timeout)
    if answer is None:
        report(event="no_response")
    else:
        report(event="response", **answer)


def check_digest(request, password, user):
    authorization = ""
    for name, value in request["headers"]:
        if name.lower() == "authorization":
            authorization = value
    if not authorization.startswith("Digest "):
        return False
    fields = {}
    for part in authorization[len("Digest "):].split(","):
        name, _, value = part.strip().partition("=")
        fields[name] = value.strip('"')
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    ha1 = md5("%s:%s:%s" % (user, fields.get("realm", ""), password))
    ha2 = md5("%s:%s" % (request["method"], fields.get("uri", "")))
    expected = md5("%s:%s:%s" % (ha1, fields.get("nonce", ""), ha2))
    return fields.get("username") == user and fields.get("response") == expected


def wait_peer_closed(sock, timeout):
    """Whether the peer closes sock within timeout seconds; reads nothing off it."""
    deadline = time.monotonic() + timeout
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        readable, _, _ = select.select([sock], [], [], remaining)
        if not readable:
            return False
        try:
            if not sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                return True
        except BlockingIOError:
            continue
        except OSError:
            return True
        # Bytes the client sent on the reverse connection stay for whoever reads them.
        time.sleep(0.05)


class AutoReceiver:
    """The --auto mode: answers every connection by itself from the rules it was given."""

    def __init__(self, listener, player=False, player_seconds=10):
        self.listener = listener
        self.player = player
        self.player_seconds = player_seconds
        self.playing = None  # the URL of the latest "/play"
        self.lock = threading.Lock()  # guards everything below and standard output
        self.rules = []
        self.password = None
        self.connections = {}
        self.reverse = None
        self.reverse_ready = threading.Condition(self.lock)
        self.released = threading.Event()
        self.count = 0

    def report(self, **fields):
        fields["time"] = time.monotonic()
        with self.lock:
            report(**fields)

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.count += 1
                name = "c%d" % self.count
                conn = Connection(sock)
                self.connections[name] = conn
            self.report(event="accepted", conn=name)
            threading.Thread(target=self.serve, args=(name, conn), daemon=True).start()

    def take_rule(self, request):
        path = request["path"].split("?", 1)[0]
        with self.lock:
            for rule in self.rules:
                if rule.get("path", "*") not in ("*", path):
                    continue
                if rule.get("method", request["method"]) != request["method"]:
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.rules.remove(rule)
                return dict(rule)
        return {}

    def serve(self, name, conn):
        try:
            while True:
                request = conn.read_request(None)
                digest = None
                if self.password is not None and any(n.lower() == "authorization" for n, _ in request["headers"]):
                    digest = check_digest(request, self.password, "AirPlay")
                self.report(event="request", conn=name, digest=digest, **request)
                if request["path"] == "/reverse":
                    conn.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: PTTH/1.0\r\n"
                                      b"Connection: Upgrade\r\n\r\n")
                    with self.lock:
                        self.reverse = conn
                        self.reverse_ready.notify_all()
                    return  # the connection now carries events, sent from the command loop
                rule = self.take_rule(request)
                if rule.get("silent"):
                    while conn.sock.recv(65536):
                        pass
                    raise ConnectionError("closed")
                if rule.get("close"):
                    conn.sock.close()
                    self.report(event="closed_here", conn=name)
                    return
                body = rule.get("body", "").encode()
                if rule.get("challenge"):
                    status, reason = 401, "Unauthorized"
                    headers = [["WWW-Authenticate", 'Digest realm="AirPlay", nonce="%s"' % uuid.uuid4().hex],
                               ["Content-Length", str(len(body))]]
                else:
                    status = rule.get("status", 200)
                    reason = rule.get("reason", http.client.responses.get(status, ""))
                    headers = rule.get("headers", [["Content-Length", str(len(body))]])
                if rule.get("delay"):
                    time.sleep(float(rule["delay"]))
                if rule.get("hold"):
                    self.released.wait()
                head = "HTTP/1.1 %d %s\r\n" % (status, reason)
                head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
                conn.sock.sendall(head.encode() + body)
                if self.player and request["path"] == "/play" and status == 200:
                    threading.Thread(target=self.play, args=(request["body"],), daemon=True).start()
                if (self.player and request["method"] == "POST" and request["path"].startswith("/scrub?")
                        and status == 200 and self.playing):
                    query = urllib.parse.parse_qs(request["path"].split("?", 1)[1])
                    position = float(query.get("position", ["0"])[0])
                    threading.Thread(target=self.seek_read, args=(self.playing, position), daemon=True).start()
        except (ConnectionError, OSError, ValueError):
            self.report(event="closed", conn=name)

    def seek_read(self, url, position):
        self.report(**hls_seek_read.read_at(url, position))

    def play(self, body):
        url = ""
        fraction = 0.0
        for line in body.splitlines():
            if line.lower().startswith("content-location:"):
                url = line.split(":", 1)[1].strip()
            elif line.lower().startswith("start-position:"):
                try:
                    fraction = float(line.split(":", 1)[1])
                except ValueError:
                    pass
        self.playing = url
        probe = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", url],
                               capture_output=True, text=True, timeout=120)
        try:
            probed = json.loads(probe.stdout)
        except ValueError:
            probed = {}
        try:
            start = fraction * float(probed.get("format", {}).get("duration", 0))
        except ValueError:
            start = 0.0
        # A resumed item starts where the sender said, as a receiver fetches it.
        seek = ["-ss", "%.3f" % start] if start > 0 else []
        fetch = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + seek +
                               ["-i", url, "-t", str(self.player_seconds), "-f", "null", "-"],
                               capture_output=True, text=True, timeout=300)
        self.report(event="player", url=url, ffprobe_exit=probe.returncode, ffprobe=probed,
                    ffprobe_stderr=probe.stderr, start=start, ffmpeg_exit=fetch.returncode,
                    ffmpeg_stderr=fetch.stderr, start_read=hls_seek_read.read_at(url, start))

    def command_loop(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            command = json.loads(line)
            kind = command.get("cmd")
            try:
                if kind == "quit":
                    return
                elif kind == "rule":
                    with self.lock:
                        self.rules.append(command)
                elif kind == "clear_rules":
                    with self.lock:
                        self.rules = []
                elif kind == "release":
                    self.released.set()
                elif kind == "password":
                    self.password = command.get("value")
                elif kind == "sync":
                    self.report(event="sync", tag=command.get("tag"))
                elif kind == "close":
                    with self.lock:
                        conn = self.connections.get(command.get("conn"))
                    if conn:
                        conn.sock.shutdown(socket.SHUT_RDWR)
                elif kind == "wait_reverse_closed":
                    with self.lock:
                        # The client may already see the upgrade before it is recorded here.
                        self.reverse_ready.wait_for(lambda: self.reverse is not None, command.get("timeout", 5.0))
                        conn = self.reverse
                        name = next((n for n, c in self.connections.items() if c is conn), None)
                    if conn is None:
                        self.report(event="error", message="no reverse connection")
                        continue
                    closed = wait_peer_closed(conn.sock, command.get("timeout", 5.0))
                    self.report(event="reverse_closed" if closed else "reverse_open", conn=name)
                elif kind == "event":
                    with self.lock:
                        self.reverse_ready.wait_for(lambda: self.reverse is not None, command.get("timeout", 10.0))
                        conn = self.reverse
                    if conn is None:
                        self.report(event="error", message="no reverse connection")
                        continue
                    head, body = event_request(command)
                    conn.sock.sendall(head + body)
                    answer = conn.read_response(command.get("timeout", 5.0))
                    if answer is None:
                        self.report(event="no_response")
                    else:
                        self.report(event="response", **answer)
                else:
                    self.report(event="error", message="unknown command %s" % kind)
            except Exception as error:  # report and go on: the test decides what it means
                self.report(event="error", message="%s: %s" % (type(error).__name__, error))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--auto", action="store_true")
    parser.add_argument("--player", action="store_true")
    parser.add_argument("--player-seconds", type=float, default=10)
    options = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.host, options.port))
    listener.listen(8)
    report(event="listening", port=listener.getsockname()[1])
    if options.auto:
        receiver = AutoReceiver(listener, options.player, options.player_seconds)
        threading.Thread(target=receiver.accept_loop, daemon=True).start()
        receiver.command_loop()
        return
    connections = {}

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        name = command.get("conn", "main")
        kind = command.get("cmd")
        try:
            if kind == "quit":
                break
            if kind == "sleep":
                select.select([], [], [], command.get("seconds", 0))
                continue
            if kind == "accept":
                listener.settimeout(command.get("timeout", 10.0))
                sock, _ = listener.accept()
                connections[name] = Connection(sock)
                report(event="accepted", conn=name)
                continue
            conn = connections[name]
            if kind == "read_request":
                report(event="request", conn=name, **conn.read_request(command.get("timeout", 10.0)))
            elif kind == "respond":
                status = command.get("status", 200)
                reason = command.get("reason", http.client.responses.get(status, ""))
                body = command.get("body", "").encode()
                head = "HTTP/1.1 %d %s\r\n" % (status, reason)
                headers = command.get("headers", [["Content-Length", str(len(body))]])
                head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
                if "event" in command:
                    exchange_event(conn, command["event"], head.encode() + body)
                else:
                    conn.sock.sendall(head.encode() + body)
            elif kind == "challenge":
                nonce = uuid.uuid4().hex
                realm = command.get("realm", "AirPlay")
                head = ("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n"
                        "Content-Length: 0\r\n\r\n" % (realm, nonce))
                conn.sock.sendall(head.encode())
            elif kind == "check_digest":
                valid = check_digest(conn.last_request, command["password"], command.get("user", "AirPlay"))
                report(event="digest", conn=name, valid=valid)
            elif kind == "send_event":
                exchange_event(conn, command)
            elif kind == "send_raw":
                conn.sock.sendall(command["data"].encode())
            elif kind == "read_response":
                answer = conn.read_response(command.get("timeout", 5.0))
                if answer is None:
                    report(event="no_response", conn=name)
                else:
                    report(event="response", conn=name, **answer)
            elif kind == "expect_silence":
                conn.sock.settimeout(command.get("timeout", 1.0))
                try:
                    data = conn.pending or conn.sock.recv(65536)
                    report(event="data", conn=name, data=data.decode("latin-1"))
                except socket.timeout:
                    report(event="silence", conn=name)
            elif kind == "wait_closed":
                conn.sock.settimeout(command.get("timeout", 5.0))
                try:
                    while conn.sock.recv(65536):
                        pass
                    report(event="closed", conn=name)
                except socket.timeout:
                    report(event="still_open", conn=name)
                except OSError:
                    report(event="closed", conn=name)
            elif kind == "close":
                conn.sock.close()
                del connections[name]
                report(event="closed_here", conn=name)
            else:
                report(event="error", message="unknown command %s" % kind)
        except Exception as error:  # report and go on: the test decides what it means
            report(event="error", conn=name, message="%s: %s" % (type(error).__name__, error))


if __name__ == "__main__":
    main()
