"""Debian's InfluxDB 1.x client (python3-influxdb) against the HTTP receiver:
ping, database creation, writes in every precision, each form of
credentials, and a batch with one malformed line.

Usage: influx1_client.py PORT RUN HOUR
HOUR is a whole hour (Unix seconds) all points are stamped with, so that
every precision carries the same instant exactly. Prints one line per step;
exits 1 at the first step that does not behave."""
import sys

from influxdb import InfluxDBClient
from influxdb.exceptions import InfluxDBClientError, InfluxDBServerError

port, run, hour = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
HOST = "127.0.0.1"


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)
    print("ok:", what)


def client(username=None, password=None, **kw):
    # The client's default credentials are root/root, sent as basic
    # credentials over any Authorization header: None sends none. Its
    # retries concern connection errors only.
    return InfluxDBClient(HOST, port, username=username, password=password, database="metrics", timeout=30, **kw)


basic = client(username="metrics", password="s3cret")
check(basic.ping() == "1.8.10", "ping answers with the version")
basic.create_database("metrics")
check(True, "create_database")

stamps = {"n": hour * 10**9, "u": hour * 10**6, "ms": hour * 1000, "s": hour, "m": hour // 60, "h": hour // 3600}
for p, ts in stamps.items():
    point = {"measurement": "py_prec", "tags": {"prec": p, "run": run}, "fields": {"value": 1.0}, "time": ts}
    check(basic.write_points([point], time_precision=p), "write_points precision " + p)

line = "py_auth,form={},run=" + run + " value=1 " + str(hour)
check(basic.write_points([line.format("basic")], protocol="line", time_precision="s"), "basic credentials")
anon = client()
check(anon.write([line.format("query")], protocol="line",
                 params={"db": "metrics", "u": "metrics", "p": "s3cret", "precision": "s"}),
      "u and p query parameters")
for form, header in (("userpass", "Token metrics:s3cret"), ("token", "Token t0ken")):
    c = client(headers={"Authorization": header})
    check(c.write_points([line.format(form)], protocol="line", time_precision="s"), "Authorization: " + form)

for what, c in (("wrong password", client(username="metrics", password="wrong")), ("no credentials", anon)):
    try:
        c.write_points([line.format("refused")], protocol="line", time_precision="s")
        check(False, what + " refused")
    except InfluxDBClientError as e:
        check(e.code == 401, what + " refused with 401")

batch = ["py_batch,line=1,run={0} value=1 {1}", "py_batch,line=2,run={0} value= {1}",
         "py_batch,line=3,run={0} value=3 {1}"]
try:
    basic.write_points([b.format(run, hour) for b in batch], protocol="line", time_precision="s")
    check(False, "malformed line reported")
except InfluxDBServerError as e:
    check(False, "malformed line answered as a server error (clients resend those): %s" % e)
except InfluxDBClientError as e:
    text = e.content.decode() if isinstance(e.content, bytes) else str(e.content)
    check(e.code == 400 and "partial write" in text and "line 2" in text,
          "malformed line reported as a partial write: %s" % text)
