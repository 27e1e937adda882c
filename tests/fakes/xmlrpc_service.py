#!/usr/bin/python3
"""Fake XML-RPC peers for the client and the subtitle search, on 127.0.0.1 and a free port.

    xmlrpc_service.py echo                       SimpleXMLRPCServer: echo, fault, slow
    xmlrpc_service.py raw                        canned HTTP answers chosen by the request path
    xmlrpc_service.py subtitles SCENARIO FILE    the subtitle service, FILE the subtitle bytes

Prints "PORT <n>" first; then, one line per request, "CALL <method> <JSON of the params>"
(subtitles) or "REQUEST <JSON>" (raw: path, headers, whether the body parses). Every answer
of echo and subtitles is gzip-compressed when the client accepts it. Runs until terminated.
"""
import base64
import gzip
import http.server
import json
import socketserver
import sys
import time
import xmlrpc.client
import xmlrpc.server


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xml-rpc", "/RPC2")
    encode_threshold = 0

    def log_message(self, *args):
        pass


class ThreadedServer(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True


def plain(value):
    """A JSON-friendly copy of an unmarshalled value."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (xmlrpc.client.Binary, xmlrpc.client.DateTime)):
        return str(value)
    return value


def serve_echo():
    server = ThreadedServer(("127.0.0.1", 0), requestHandler=Handler, allow_none=True, logRequests=False)

    def echo(*args):
        return list(args)

    def fault(code, text):
        raise xmlrpc.client.Fault(code, text)

    def slow(seconds):
        time.sleep(seconds)
        return "late"

    server.register_function(echo, "echo")
    server.register_function(fault, "fault")
    server.register_function(slow, "slow")
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


RAW_ANSWERS = {
    "/404-phrase": (b"HTTP/1.1 404 Gone Fishing\r\n", b"text/plain", b"nothing", None),
    "/404-bare": (b"HTTP/1.1 404\r\n", b"text/plain", b"nothing", None),
    "/not-xml": (b"HTTP/1.1 200 OK\r\n", b"text/xml", b"this is { not xml", None),
    "/gzip-caps": (b"HTTP/1.1 200 OK\r\n", b"text/xml",
                   gzip.compress(b"<?xml version='1.0'?><methodResponse><params><param><value><int>7</int>"
                                 b"</value></param></params></methodResponse>"), b"GZIP"),
    "/empty-params": (b"HTTP/1.1 200 OK\r\n", b"text/xml",
                      b"<?xml version='1.0'?><methodResponse><params></params></methodResponse>", None),
    "/empty-value": (b"HTTP/1.1 200 OK\r\n", b"text/xml",
                     b"<?xml version='1.0'?><methodResponse><params><param><value></value></param>"
                     b"<param><value>  </value></param></params></methodResponse>", None),
    "/fault-string": (b"HTTP/1.1 200 OK\r\n", b"text/xml",
                      b"<?xml version='1.0'?><methodResponse><fault><value><string>oops</string></value>"
                      b"</fault></methodResponse>", None),
}


def entity_answer(secret_path):
    return (b"<?xml version='1.0'?>\n<!DOCTYPE methodResponse [\n<!ENTITY secret SYSTEM \"file://" +
            secret_path.encode() + b"\">\n]>\n<methodResponse><params><param><value><string>&secret;</string>"
            b"</value></param></params></methodResponse>")


class RawHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        try:
            params, method = xmlrpc.client.loads(body)
            parsed = {"method": method, "params": plain(params)}
        except Exception as e:  # the test reports what did not parse
            parsed = {"error": str(e)}
        say("REQUEST " + json.dumps({"path": self.path, "headers": dict(self.headers.items()), "body": parsed}))
        path = self.path.split("?")[0]
        if path.startswith("/entity"):
            answer = (b"HTTP/1.1 200 OK\r\n", b"text/xml", entity_answer(path[len("/entity"):]), None)
        else:
            answer = RAW_ANSWERS.get(path, RAW_ANSWERS["/404-phrase"])
        status, content_type, content, encoding = answer
        head = status + b"Content-Type: " + content_type + b"\r\nContent-Length: " + str(len(content)).encode()
        if encoding:
            head += b"\r\nContent-Encoding: " + encoding
        self.wfile.write(head + b"\r\nConnection: close\r\n\r\n" + content)
        self.wfile.flush()
        self.close_connection = True


def serve_raw():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RawHandler)
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


def gzip_base64(data):
    return base64.b64encode(gzip.compress(data)).decode("ascii")


def serve_subtitles(scenario, subtitle_file):
    with open(subtitle_file, "rb") as f:
        subtitle = f.read()
    server = ThreadedServer(("127.0.0.1", 0), requestHandler=Handler, allow_none=True, logRequests=False)
    ok = "200 OK"

    def record(method, *params):
        say("CALL %s %s" % (method, json.dumps(plain(params))))

    def row(file_id, name, code, fmt, encoding="CP1251", release="Film.2010.720p"):
        return {"IDSubtitleFile": file_id, "LanguageName": name, "ISO639": code, "SubFormat": fmt,
                "SubEncoding": encoding, "MovieReleaseName": release, "Other": 1}

    def LogIn(user, password, language, agent):
        record("LogIn", user, password, language, agent)
        if scenario == "refused":
            return {"status": "401 Unauthorized", "seconds": 0.1}
        return {"status": ok, "token": "tok-42", "seconds": 0.1}

    def NoOperation(token):
        record("NoOperation", token)
        return {"status": ok}

    def LogOut(token):
        record("LogOut", token)
        return {"status": ok}

    def SearchSubtitles(token, queries, options):
        record("SearchSubtitles", token, queries, options)
        if scenario == "nothing":
            return {"status": ok, "data": False}
        if scenario == "hostile-language":
            return {"status": ok, "data": [row("1", "English", "../../x", "srt")]}
        if scenario == "hostile-format":
            return {"status": ok, "data": [row("1", "English", "en", "/../../evil")]}
        return {"status": ok, "data": [
            row("2", "Russian", "ru", "srt"),
            row("1", " English ", " en ", " srt ", "CP1251|UTF-8"),
            row("3", "Albanian", "sq", "vtt"),
            row("4", "Danish", "da", " vtt "),
        ]}

    def DownloadSubtitles(token, ids):
        record("DownloadSubtitles", token, ids)
        data = subtitle
        if scenario == "bomb":
            data = b"\0" * (40 * 1024 * 1024)
        return {"status": ok, "data": [{"idsubtitlefile": ids[0], "data": gzip_base64(data)}]}

    for function in (LogIn, NoOperation, LogOut, SearchSubtitles, DownloadSubtitles):
        server.register_function(function, function.__name__)
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


def main():
    mode = sys.argv[1]
    if mode == "echo":
        serve_echo()
    elif mode == "raw":
        serve_raw()
    elif mode == "subtitles":
        serve_subtitles(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
