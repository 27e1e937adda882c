#!/usr/bin/python3
"""A home gateway for port-mapping tests: NAT-PMP on UDP 5351, a UPnP Internet Gateway Device
(SSDP on 239.255.255.250:1900 and SOAP over HTTP) and a TCP forwarder for every mapping, all
sharing one table of mappings. Runs inside the gateway namespace of gateway-netns.sh.

    fake_gateway.py serve <lan address> <external address> <control socket>
    fake_gateway.py control <control socket> <json command>
    fake_gateway.py mappings <control socket>   the table, one tab-separated line a mapping:
                                                protocol, external, client, internal, description

Commands (one JSON object per line on the control socket, one JSON answer):
    {"cmd": "set", "natpmp": "on|deny|silent|closed", "upnp": "on|off|garbage",
     "reverse_port_offset": 0}
    {"cmd": "add", "external": 8000, "client": "10.78.0.3", "internal": 8000,
     "description": "...", "protocol": "TCP"}
    {"cmd": "mappings"}        -> {"mappings": [{...}, ...]} in table order
    {"cmd": "clear"}
    {"cmd": "reset"}           no mappings, both protocols on, true reverse look-ups
"""
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
NATPMP_PORT = 5351
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
START = time.time()


class Gateway:
    def __init__(self, lan, external):
        self.lan = lan
        self.external = external
        self.lock = threading.Lock()
        self.mappings = []  # dicts: protocol, external, client, internal, description
        self.forwarders = {}
        self.natpmp = "on"
        self.upnp = "on"
        self.reverse_port_offset = 0
        self.natpmp_socket = None

    # --- table ---------------------------------------------------------------------------
    def find(self, protocol, external):
        for mapping in self.mappings:
            if mapping["protocol"] == protocol and mapping["external"] == external:
                return mapping
        return None

    def add(self, protocol, external, client, internal, description):
        with self.lock:
            existing = self.find(protocol, external)
            if existing and existing["client"] != client:
                return False
            if existing:
                self.mappings.remove(existing)
                self.stop_forwarder(existing)
            mapping = dict(protocol=protocol, external=external, client=client, internal=internal,
                           description=description)
            self.mappings.append(mapping)
            if protocol == "TCP" and client and internal:
                self.start_forwarder(mapping)
            return True

    def delete(self, protocol, external):
        with self.lock:
            existing = self.find(protocol, external)
            if not existing:
                return False
            self.mappings.remove(existing)
            self.stop_forwarder(existing)
            return True

    def start_forwarder(self, mapping):
        try:
            listener = socket.create_server((self.external, mapping["external"]), reuse_port=False)
        except OSError:
            return
        self.forwarders[(mapping["protocol"], mapping["external"])] = listener
        target = (mapping["client"], mapping["internal"])
        threading.Thread(target=forward_loop, args=(listener, target), daemon=True).start()

    def stop_forwarder(self, mapping):
        listener = self.forwarders.pop((mapping["protocol"], mapping["external"]), None)
        if listener:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    # --- NAT-PMP -------------------------------------------------------------------------
    def set_natpmp(self, mode):
        self.natpmp = mode
        if mode == "closed" and self.natpmp_socket:
            self.natpmp_socket.close()
            self.natpmp_socket = None
        elif mode != "closed" and not self.natpmp_socket:
            self.natpmp_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.natpmp_socket.bind((self.lan, NATPMP_PORT))
            threading.Thread(target=self.natpmp_loop, args=(self.natpmp_socket,), daemon=True).start()

    def natpmp_loop(self, sock):
        while True:
            try:
                request, peer = sock.recvfrom(64)
            except OSError:
                return
            answer = self.natpmp_answer(request, peer[0])
            if answer is not None:
                try:
                    sock.sendto(answer, peer)
                except OSError:
                    return

    def natpmp_answer(self, request, client):
        if self.natpmp == "silent" or len(request) < 2:
            return None
        epoch = int(time.time() - START)
        version, op = request[0], request[1]
        if version != 0:
            return struct.pack("!BBHI", 0, 128 + op, 1, epoch)
        if op == 0:
            return struct.pack("!BBHI4s", 0, 128, 0, epoch, socket.inet_aton(self.external))
        if op not in (1, 2) or len(request) < 12:
            return struct.pack("!BBHI", 0, 128 + op, 5, epoch)
        private, public, lifetime = struct.unpack("!HHI", request[4:12])
        protocol = "TCP" if op == 2 else "UDP"
        if self.natpmp == "deny":
            return struct.pack("!BBHIHHI", 0, 128 + op, 2, epoch, private, 0, 0)
        if lifetime == 0:
            with self.lock:
                mine = [m for m in self.mappings if m["protocol"] == protocol and m["client"] == client
                        and m["internal"] == private]
            for mapping in mine:
                self.delete(protocol, mapping["external"])
            return struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private, 0, 0)
        port = public or private
        while True:
            with self.lock:
                taken = self.find(protocol, port)
            if not taken or taken["client"] == client:
                break
            port += 1
        self.add(protocol, port, client, private, "NAT-PMP %d %s" % (port, protocol.lower()))
        return struct.pack("!BBHIHHI", 0, 128 + op, 0, epoch, private, port, lifetime)


def forward_loop(listener, target):
    while True:
        try:
            incoming, _ = listener.accept()
        except OSError:
            return
        try:
            outgoing = socket.create_connection(target, timeout=5)
        except OSError:
            incoming.close()
            continue
        for source, sink in ((incoming, outgoing), (outgoing, incoming)):
            threading.Thread(target=pipe, args=(source, sink), daemon=True).start()


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


# --- UPnP IGD ------------------------------------------------------------------------------
DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName>
<UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def soap_body(action, values):
    members = "".join("<%s>%s</%s>" % (k, escape(str(v)), k) for k, v in values)
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>'
            % (action, WANIP, members, action))


def soap_fault(code, text):
    return ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
            '<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>'
            '</s:Envelope>' % (code, text))


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def soap_arguments(body):
    arguments = {}
    root = ElementTree.fromstring(body)
    for element in root.iter():
        if len(element) == 0 and "}" not in element.tag:
            arguments[element.tag] = (element.text or "").strip()
    return arguments


class IgdHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    gateway = None

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type='text/xml; charset="utf-8"'):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        if self.gateway.upnp == "garbage":
            self.reply(200, "<root><device><deviceType>urn:schemas-upnp-org:device:Internet" + "\x00<<" * 2000)
        elif self.path == "/rootDesc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        action = self.headers.get("SOAPAction", "").strip('"').split("#")[-1]
        try:
            arguments = soap_arguments(body)
        except ElementTree.ParseError:
            self.reply(500, soap_fault(402, "Invalid Args"))
            return
        status, text = self.action(action, arguments)
        self.reply(status, text)

    def action(self, action, a):
        g = self.gateway
        if action == "GetStatusInfo":
            return 200, soap_body(action, [("NewConnectionStatus", "Connected"), ("NewLastConnectionError",
                                           "ERROR_NONE"), ("NewUptime", int(time.time() - START))])
        if action == "GetExternalIPAddress":
            return 200, soap_body(action, [("NewExternalIPAddress", g.external)])
        if action == "GetConnectionTypeInfo":
            return 200, soap_body(action, [("NewConnectionType", "IP_Routed"),
                                           ("NewPossibleConnectionTypes", "IP_Routed")])
        if action == "GetGenericPortMappingEntry":
            index = int(a.get("NewPortMappingIndex", "-1") or -1)
            with g.lock:
                mapping = g.mappings[index] if 0 <= index < len(g.mappings) else None
            if not mapping:
                return 500, soap_fault(713, "SpecifiedArrayIndexInvalid")
            return 200, soap_body(action, [("NewRemoteHost", ""), ("NewExternalPort", mapping["external"]),
                                           ("NewProtocol", mapping["protocol"]),
                                           ("NewInternalPort", mapping["internal"]),
                                           ("NewInternalClient", mapping["client"]), ("NewEnabled", 1),
                                           ("NewPortMappingDescription", mapping["description"]),
                                           ("NewLeaseDuration", 0)])
        if action == "GetSpecificPortMappingEntry":
            with g.lock:
                mapping = g.find(a.get("NewProtocol", ""), int(a.get("NewExternalPort", "0") or 0))
            if not mapping:
                return 500, soap_fault(714, "NoSuchEntryInArray")
            return 200, soap_body(action, [("NewInternalPort", mapping["internal"] + g.reverse_port_offset),
                                           ("NewInternalClient", mapping["client"]), ("NewEnabled", 1),
                                           ("NewPortMappingDescription", mapping["description"]),
                                           ("NewLeaseDuration", 0)])
        if action == "AddPortMapping":
            external = int(a.get("NewExternalPort", "0") or 0)
            if external == 0:
                return 500, soap_fault(716, "WildCardNotPermittedInExtPort")
            if not g.add(a.get("NewProtocol", ""), external, a.get("NewInternalClient", ""),
                         int(a.get("NewInternalPort", "0") or 0), a.get("NewPortMappingDescription", "")):
                return 500, soap_fault(718, "ConflictInMappingEntry")
            return 200, soap_body(action, [])
        if action == "DeletePortMapping":
            if not g.delete(a.get("NewProtocol", ""), int(a.get("NewExternalPort", "0") or 0)):
                return 500, soap_fault(714, "NoSuchEntryInArray")
            return 200, soap_body(action, [])
        return 500, soap_fault(401, "Invalid Action")


class IgdServer(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # No reverse lookup of the own address: the namespaces have no name server.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def ssdp_loop(gateway, http_port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", SSDP_PORT))
    membership = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(gateway.lan)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    while True:
        data, peer = sock.recvfrom(4096)
        if gateway.upnp == "off" or not data.startswith(b"M-SEARCH"):
            continue
        target = ""
        for line in data.decode(errors="replace").split("\r\n"):
            if line.lower().startswith("st:"):
                target = line[3:].strip()
        if target not in ("ssdp:all", "upnp:rootdevice", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                          WANIP, "urn:schemas-upnp-org:service:WANIPConnection:2"):
            continue
        answer = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                  "USN: uuid:00000000-0000-0000-0000-000000000001::%s\r\nEXT:\r\nSERVER: Linux UPnP/1.1 fake/1\r\n"
                  "LOCATION: http://%s:%d/rootDesc.xml\r\n\r\n" % (target, target, gateway.lan, http_port))
        sock.sendto(answer.encode(), peer)


class ControlHandler(socketserver.StreamRequestHandler):
    gateway = None

    def handle(self):
        for line in self.rfile:
            try:
                command = json.loads(line)
                answer = self.run(command)
            except (ValueError, KeyError, TypeError) as error:
                answer = {"error": str(error)}
            self.wfile.write((json.dumps(answer) + "\n").encode())

    def run(self, c):
        g = self.gateway
        if c["cmd"] == "set":
            if "natpmp" in c:
                g.set_natpmp(c["natpmp"])
            g.upnp = c.get("upnp", g.upnp)
            g.reverse_port_offset = int(c.get("reverse_port_offset", g.reverse_port_offset))
            return {"ok": True}
        if c["cmd"] == "add":
            return {"ok": g.add(c.get("protocol", "TCP"), int(c["external"]), c["client"], int(c["internal"]),
                                c["description"])}
        if c["cmd"] == "mappings":
            with g.lock:
                return {"mappings": list(g.mappings)}
        if c["cmd"] in ("clear", "reset"):
            with g.lock:
                for mapping in list(g.mappings):
                    g.stop_forwarder(mapping)
                g.mappings = []
            if c["cmd"] == "reset":
                g.set_natpmp("on")
                g.upnp = "on"
                g.reverse_port_offset = 0
            return {"ok": True}
        raise ValueError("unknown command")


def serve(lan, external, control_path):
    gateway = Gateway(lan, external)
    gateway.set_natpmp("on")
    IgdHandler.gateway = gateway
    http = IgdServer((lan, 0), IgdHandler)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    threading.Thread(target=ssdp_loop, args=(gateway, http.server_address[1]), daemon=True).start()
    ControlHandler.gateway = gateway
    if os.path.exists(control_path):
        os.unlink(control_path)
    control = socketserver.ThreadingUnixStreamServer(control_path, ControlHandler)
    control.daemon_threads = True
    control.serve_forever()


def query(path, command):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    sock.sendall(command.encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        data = sock.recv(65536)
        if not data:
            break
        answer += data
    sock.close()
    return answer.decode()


def control(path, command):
    answer = query(path, command)
    sys.stdout.write(answer)
    return 0 if answer and '"error"' not in answer else 1


def list_mappings(path):
    for m in json.loads(query(path, '{"cmd": "mappings"}'))["mappings"]:
        print("\t".join(str(m[k]) for k in ("protocol", "external", "client", "internal", "description")))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 4 and sys.argv[1] == "control":
        sys.exit(control(sys.argv[2], sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "mappings":
        sys.exit(list_mappings(sys.argv[2]))
    else:
        sys.exit(__doc__)
