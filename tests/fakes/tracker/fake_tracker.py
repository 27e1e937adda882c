#!/usr/bin/python3
"""A stand-in for the maker's tracker and its configuration server, on one loopback address.

Serves POST "/method" over plain HTTP (--plain-port) and over TLS (--secure-port, with
--cert/--key), and "/trackerService2.plist" over plain HTTP (--config-port). Every request is
appended as one JSON line to <control>/requests.jsonl. What it answers is read afresh at each
request from files the test writes into <control>:

  replies.json  {"<method name>": {"status": 200, "content_type": "application/json",
                                    "body": "<text>", "hold_ms": 0}}
                (a method without an entry gets 200, "application/json" and "{}")
  config.json   {"plist": <object written with plistlib>, "last_modified": "<HTTP date>"}
                (missing: 404)
  resolve.json  {"status": 200, "content_type": "text/plain; charset=utf-8", "body": "<text>",
                 "hold_ms": 0}  (the "/resolve" answer; missing: 404)

Prints "ready" on standard output once all three ports listen.
"""

import argparse
import http.server
import json
import os
import plistlib
import ssl
import threading
import time

LOCK = threading.Lock()
HOLD_LIMIT_S = 10


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError):
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_kind = "plain"
    control = "."

    def log_message(self, *args):
        pass

    def record(self, entry):
        entry.update({"server": self.server_kind, "method": self.command, "path": self.path,
                      "time": time.time()})
        with LOCK:
            with open(os.path.join(self.control, "requests.jsonl"), "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")

    def reply(self, status, content_type, body, headers=None, send_body=True):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if send_body:
            self.wfile.write(data)

    def configuration(self, send_body):
        self.record({})
        config = read_json(os.path.join(self.control, "config.json"), None)
        if self.path != "/trackerService2.plist" or config is None:
            self.reply(404, "text/plain", "not found", send_body=send_body)
            return
        data = plistlib.dumps(config.get("plist", {}), fmt=plistlib.FMT_XML)
        headers = {"Last-Modified": config["last_modified"]} if "last_modified" in config else {}
        self.reply(200, "application/xml", data, headers, send_body)

    def do_HEAD(self):
        self.configuration(False)

    def do_GET(self):
        if self.server_kind == "plain" and self.path == "/resolve":
            self.resolve()
            return
        self.configuration(True)

    def resolve(self):
        self.record({})
        reply = read_json(os.path.join(self.control, "resolve.json"), None)
        if reply is None:
            self.reply(404, "text/plain", "not found")
            return
        hold = min(reply.get("hold_ms", 0) / 1000.0, HOLD_LIMIT_S)
        if hold > 0:
            time.sleep(hold)
        self.reply(reply.get("status", 200), reply.get("content_type", "text/plain; charset=utf-8"),
                   reply.get("body", ""))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "replace")
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        self.record({"raw": raw, "body": body,
                     "content_type": self.headers.get("Content-Type")})
        name = body.get("name") if isinstance(body, dict) else None
        reply = read_json(os.path.join(self.control, "replies.json"), {}).get(name, {})
        hold = min(reply.get("hold_ms", 0) / 1000.0, HOLD_LIMIT_S)
        if hold > 0:
            time.sleep(hold)
        self.reply(reply.get("status", 200), reply.get("content_type", "application/json"),
                   reply.get("body", "{}"))


def serve(address, port, kind, control, context=None):
    handler = type("Handler_" + kind, (Handler,), {"server_kind": kind, "control": control})
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((address, port), handler)
    server.daemon_threads = True
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    return server, thread


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--plain-port", type=int, default=1112)
    parser.add_argument("--secure-port", type=int, default=1113)
    parser.add_argument("--config-port", type=int, default=1114)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    servers = [serve(args.address, args.plain_port, "plain", args.control),
               serve(args.address, args.secure_port, "secure", args.control, context),
               serve(args.address, args.config_port, "config", args.control)]
    for _, thread in servers:
        thread.start()
    print("ready", flush=True)
    # Runs until the test stops it by its process id.
    threading.Event().wait()


if __name__ == "__main__":
    main()
