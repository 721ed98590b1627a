#!/usr/bin/env python3
"""A small Redfish service for tests, on 127.0.0.1 only.

Serves N independent hosts, each on a port of its own, with session login
and logout and the resources a metric poller reads: the service root, the
chassis collection with one chassis and its Thermal and Power resources, the
systems collection with one system and its processors, and their
ProcessorMetrics. Every resource but the root needs the session's
X-Auth-Token.

Each host counts its requests and can be told, through POST /_control with a
JSON object, to answer slowly ("delay_ms"), to refuse the login
("login_status"), to answer 404 for some paths ("missing") or broken JSON for
others ("broken"), to hand out the session's address as an absolute URL
("session_location", a template with {port} and {path}, such as
"http://127.0.0.1:{port}{path}"), to give the processors addresses ending
in "/" ("trailing_slash_ids") or to leave links out of the chassis
("drop_links", such as ["Thermal"]). GET /_stats gives the counts. With --tls-cert and
--tls-key it speaks HTTPS (control and statistics too). The ports are written, one a
line, to the file named by --ports-file once every host listens.
"""

import argparse
import json
import os
import secrets
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

V1 = "/redfish/v1"
SESSIONS = V1 + "/SessionService/Sessions"
CHASSIS = V1 + "/Chassis/1U"
SYSTEM = V1 + "/Systems/437XR1138R2"
PROCS = SYSTEM + "/Processors"


def resources():
    """The documents of one host, in the shapes real controllers send."""
    return {
        V1 + "/": {
            "@odata.type": "#ServiceRoot.v1_5_0.ServiceRoot",
            "@odata.id": V1 + "/",
            "Id": "RootService",
            "Name": "Root Service",
            "RedfishVersion": "1.6.0",
            "Chassis": {"@odata.id": V1 + "/Chassis"},
            "Systems": {"@odata.id": V1 + "/Systems"},
            "SessionService": {"@odata.id": V1 + "/SessionService"},
            "Links": {"Sessions": {"@odata.id": SESSIONS}},
        },
        V1 + "/Chassis": {
            "@odata.type": "#ChassisCollection.ChassisCollection",
            "@odata.id": V1 + "/Chassis",
            "Name": "Chassis Collection",
            "Members@odata.count": 1,
            "Members": [{"@odata.id": CHASSIS}],
        },
        CHASSIS: {
            "@odata.type": "#Chassis.v1_14_0.Chassis",
            "@odata.id": CHASSIS,
            "Id": "1U",
            "Name": "Computer System Chassis",
            "ChassisType": "RackMount",
            "Manufacturer": "Contoso",
            "Status": {"State": "Enabled", "Health": "OK"},
            "Thermal": {"@odata.id": CHASSIS + "/Thermal"},
            "Power": {"@odata.id": CHASSIS + "/Power"},
        },
        CHASSIS + "/Thermal": {
            "@odata.type": "#Thermal.v1_7_0.Thermal",
            "@odata.id": CHASSIS + "/Thermal",
            "Id": "Thermal",
            "Name": "Thermal",
            "Temperatures": [
                {"@odata.id": CHASSIS + "/Thermal#/Temperatures/0", "MemberId": "0", "Id": "CPU1Temp",
                 "Name": "CPU1 Temp", "SensorNumber": 5, "Status": {"State": "Enabled", "Health": "OK"},
                 "ReadingCelsius": 41.5, "UpperThresholdCritical": 45, "PhysicalContext": "CPU"},
                {"@odata.id": CHASSIS + "/Thermal#/Temperatures/1", "MemberId": "1", "Id": "CPU2Temp",
                 "Name": "CPU2 Temp", "SensorNumber": 6, "Status": {"State": "Disabled"},
                 "PhysicalContext": "CPU"},
                {"@odata.id": CHASSIS + "/Thermal#/Temperatures/2", "MemberId": "2", "Name": "Inlet Temp",
                 "ReadingCelsius": 22.1, "PhysicalContext": "Intake"},
            ],
            "Fans": [
                {"@odata.id": CHASSIS + "/Thermal#/Fans/0", "MemberId": "0", "Id": "Fan1",
                 "Name": "BaseBoard System Fan", "PhysicalContext": "Backplane",
                 "Status": {"State": "Enabled", "Health": "OK"}, "Reading": 2100, "ReadingUnits": "RPM"},
                {"@odata.id": CHASSIS + "/Thermal#/Fans/1", "MemberId": "1", "Name": "Spare Fan",
                 "Reading": 0, "ReadingUnits": "RPM"},
            ],
        },
        CHASSIS + "/Power": {
            "@odata.type": "#Power.v1_5_0.Power",
            "@odata.id": CHASSIS + "/Power",
            "Id": "Power",
            "Name": "Power",
            "PowerControl": [
                {"@odata.id": CHASSIS + "/Power#/PowerControl/0", "MemberId": "0", "Id": "0",
                 "Name": "System Power Control", "PowerConsumedWatts": 344, "PhysicalContext": "Chassis",
                 "PowerMetrics": {"IntervalInMin": 0.5, "MinConsumedWatts": 162, "MaxConsumedWatts": 489,
                                  "AverageConsumedWatts": 319},
                 "Status": {"State": "Enabled", "Health": "OK"}},
                {"@odata.id": CHASSIS + "/Power#/PowerControl/1", "MemberId": "1", "Name": "Standby",
                 "PowerConsumedWatts": 5, "Status": {"State": "StandbyOffline"}},
            ],
            "Voltages": [{"MemberId": "0", "Name": "VRM1 Voltage", "ReadingVolts": 12}],
        },
        V1 + "/Systems": {
            "@odata.type": "#ComputerSystemCollection.ComputerSystemCollection",
            "@odata.id": V1 + "/Systems",
            "Members@odata.count": 1,
            "Members": [{"@odata.id": SYSTEM}],
        },
        SYSTEM: {
            "@odata.type": "#ComputerSystem.v1_13_0.ComputerSystem",
            "@odata.id": SYSTEM,
            "Id": "437XR1138R2",
            "Name": "WebFrontEnd483",
            "Processors": {"@odata.id": PROCS},
        },
        PROCS: {
            "@odata.type": "#ProcessorCollection.ProcessorCollection",
            "@odata.id": PROCS,
            "Members@odata.count": 3,
            "Members": [{"@odata.id": PROCS + "/CPU1"}, {"@odata.id": PROCS + "/CPU2"},
                        {"@odata.id": PROCS + "/FPGA1"}],
        },
        PROCS + "/CPU1": {"@odata.id": PROCS + "/CPU1", "Id": "CPU1", "Name": "Processor",
                          "ProcessorType": "CPU", "Socket": "CPU 1", "TotalCores": 8},
        PROCS + "/CPU1/ProcessorMetrics": {"@odata.id": PROCS + "/CPU1/ProcessorMetrics", "Id": "Metrics",
                                           "TemperatureCelsius": 44, "ConsumedPowerWatt": 95.5,
                                           "AverageFrequencyMHz": 2400},
        PROCS + "/CPU2": {"@odata.id": PROCS + "/CPU2", "Id": "CPU2", "Name": "Processor",
                          "ProcessorType": "CPU", "Socket": "CPU 2"},
        PROCS + "/CPU2/ProcessorMetrics": {"@odata.id": PROCS + "/CPU2/ProcessorMetrics", "Id": "Metrics",
                                           "TemperatureCelsius": 43, "ConsumedPowerWatt": 65535},
        # FPGA1 has no ProcessorMetrics: its address answers 404.
        PROCS + "/FPGA1": {"@odata.id": PROCS + "/FPGA1", "Id": "FPGA1", "Name": "FPGA",
                           "ProcessorType": "FPGA"},
    }


class Host:
    def __init__(self, user, password):
        self.user, self.password = user, password
        self.docs = resources()
        self.lock = threading.Lock()
        self.control = {"delay_ms": 0, "login_status": 0, "missing": [], "broken": [], "session_location": "",
                        "trailing_slash_ids": False, "drop_links": [], "hostile": {}}
        self.requests = {}
        self.tokens = {}
        self.next_session = 1
        self.created = 0
        self.deleted = 0
        self.in_flight = 0
        self.port = 0


_hostile = {}


def hostile_body(kind):
    """Answers a controller should never send: 16 MiB of '[', a collection of
    200000 members, a member address with a line break and a forged entry,
    a temperature of 400 digits."""
    if kind not in _hostile:
        if kind == "deep":
            body = b"[" * (16 << 20)
        elif kind == "members":
            body = json.dumps({"Members": [{"@odata.id": CHASSIS + "/x%d" % i} for i in range(200000)]}).encode()
        elif kind == "crlf":
            body = json.dumps({"Members": [{"@odata.id": CHASSIS + "/1U\r\nFORGED [ERROR] injected entry"}]}).encode()
        elif kind == "hugenumber":
            body = json.dumps({"Temperatures": [
                {"Name": "Huge", "ReadingCelsius": 1, "Status": {"State": "Enabled"}},
                {"Name": "Fine", "ReadingCelsius": 21.5, "Status": {"State": "Enabled"}}]}).encode()
            body = body.replace(b'"ReadingCelsius": 1,', b'"ReadingCelsius": ' + b"9" * 400 + b",", 1)
        else:
            body = b"{}"
        _hostile[kind] = body
    return _hostile[kind]


def make_handler(host):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # One write per answer, sent at once: otherwise headers and body go
        # out as two segments and delayed acknowledgement costs 40 ms each.
        wbufsize = 1 << 16
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()  # a refused certificate ends the connection here
            super().setup()

        def answer(self, status, doc=None, raw=None, headers=None):
            body = raw if raw is not None else (json.dumps(doc).encode() if doc is not None else b"")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def redfish(self, method):
            path = self.path.split("?", 1)[0]
            if path == V1:
                path = V1 + "/"
            elif path != V1 + "/" and path.endswith("/") and not path.endswith("//"):
                path = path[:-1]  # "…/CPU1/" is "…/CPU1"
            with host.lock:
                key = method + " " + path
                host.requests[key] = host.requests.get(key, 0) + 1
                host.in_flight += 1
                ctl = dict(host.control)
            try:
                if ctl["delay_ms"]:
                    time.sleep(ctl["delay_ms"] / 1000.0)
                self.serve(method, path, ctl)
            finally:
                with host.lock:
                    host.in_flight -= 1

        def serve(self, method, path, ctl):
            data = self.body()
            if method == "POST" and path == SESSIONS:
                try:
                    creds = json.loads(data or b"{}")
                except ValueError:
                    return self.answer(400, {"error": "bad request"})
                ok = creds.get("UserName") == host.user and creds.get("Password") == host.password
                if ctl["login_status"] or not ok:
                    return self.answer(ctl["login_status"] or 401, {"error": {"code": "Base.1.0.NoValidSession"}})
                with host.lock:
                    sid = str(host.next_session)
                    host.next_session += 1
                    token = secrets.token_hex(16)
                    host.tokens[token] = sid
                    host.created += 1
                loc = SESSIONS + "/" + sid
                if ctl["session_location"]:
                    loc = ctl["session_location"].replace("{port}", str(host.port)).replace("{path}", loc)
                return self.answer(201, {"@odata.id": loc, "Id": sid, "UserName": host.user},
                                   headers={"X-Auth-Token": token, "Location": loc})
            token = self.headers.get("X-Auth-Token")
            if path != V1 + "/":
                with host.lock:
                    valid = token in host.tokens
                if not valid:
                    return self.answer(401, {"error": {"code": "Base.1.0.NoValidSession"}})
            if method == "DELETE" and path.startswith(SESSIONS + "/"):
                with host.lock:
                    if host.tokens.get(token) != path.rsplit("/", 1)[1]:
                        return self.answer(404, {"error": "no such session"})
                    del host.tokens[token]
                    host.deleted += 1
                return self.answer(204)
            if method != "GET":
                return self.answer(405, {"error": "method not allowed"})
            if path in ctl["missing"] or path not in host.docs:
                return self.answer(404, {"error": {"code": "Base.1.0.ResourceMissingAtURI"}})
            if path in ctl["hostile"]:
                return self.answer(200, raw=hostile_body(ctl["hostile"][path]))
            if path in ctl["broken"]:
                return self.answer(200, raw=b'{"Temperatures": [ {"Name": "CPU1 Temp", ')
            doc = host.docs[path]
            if ctl["drop_links"] and path == CHASSIS:
                doc = {k: v for k, v in doc.items() if k not in ctl["drop_links"]}
            if ctl["trailing_slash_ids"] and path.startswith(PROCS):
                doc = json.loads(json.dumps(doc))
                for d in [doc] + doc.get("Members", []):
                    if d["@odata.id"] != PROCS and not d["@odata.id"].endswith("/ProcessorMetrics"):
                        d["@odata.id"] += "/"
            return self.answer(200, doc)

        def do_GET(self):
            if self.path == "/_stats":
                with host.lock:
                    return self.answer(200, {"requests": host.requests, "sessions_created": host.created,
                                             "sessions_deleted": host.deleted, "sessions_open": len(host.tokens),
                                             "in_flight": host.in_flight})
            self.redfish("GET")

        def do_POST(self):
            if self.path == "/_control":
                ctl = json.loads(self.body() or b"{}")
                with host.lock:
                    host.control.update(ctl)
                return self.answer(200, host.control)
            self.redfish("POST")

        def do_DELETE(self):
            self.redfish("DELETE")

        def do_PATCH(self):
            self.redfish("PATCH")

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hosts", type=int, default=1)
    ap.add_argument("--ports-file", required=True)
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM) ...")
    ap.add_argument("--tls-key", help="... and this key")
    a = ap.parse_args()
    ctx = None
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
    servers = []
    for _ in range(a.hosts):
        host = Host(a.user, a.password)
        srv = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(host))
        host.port = srv.server_address[1]
        srv.daemon_threads = True
        if ctx:
            # The handshake happens in the handler's thread, so a client
            # that gives up on the certificate holds up no other client.
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    tmp = a.ports_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join("%d\n" % s.server_address[1] for s in servers))
    os.rename(tmp, a.ports_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
