#!/usr/bin/env python3
"""Loopback HTTPS file server for tests (velmur::testing::HttpsServer).

Serves the files below --root by request path over TLS on 127.0.0.1 (a free
port, printed on the first line of stdout), honours "Range: bytes=N-", and
can misbehave on purpose:
  --cut PATH=BYTES      the first GET of PATH announces the full length but
                        sends only BYTES of the body, then drops the connection
  --status PATH=CODE    every GET of PATH answers CODE with a short body
  --no-range            ignore Range headers (always the whole file)
  --redirect PATH=URL   answer PATH with 302 and Location URL
  --no-length PATH      send PATH's file without Content-Length, then close
  --fail PATH           answer PATH with 500 and the file's content as the body
Each request is appended to --log as "PATH RANGE" (RANGE "-" when absent).
"""
import argparse
import http.server
import os
import ssl
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cut", action="append", default=[])
    ap.add_argument("--status", action="append", default=[])
    ap.add_argument("--no-range", action="store_true")
    ap.add_argument("--redirect", action="append", default=[])
    ap.add_argument("--no-length", action="append", default=[])
    ap.add_argument("--fail", action="append", default=[])
    args = ap.parse_args()
    cuts = {p: int(n) for p, n in (c.rsplit("=", 1) for c in args.cut)}
    statuses = {p: int(n) for p, n in (c.rsplit("=", 1) for c in args.status)}
    redirects = dict(r.split("=", 1) for r in args.redirect)
    no_length = set(args.no_length)
    failing = set(args.fail)
    lock = threading.Lock()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def empty(self, status, headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            rng = self.headers.get("Range")
            with lock:
                with open(args.log, "a") as f:
                    f.write(f"{path} {rng or '-'}\n")
            if path in redirects:
                self.empty(302, [("Location", redirects[path])])
                return
            if path in statuses:
                body = b"nope"
                self.send_response(statuses[path])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            full = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                self.empty(404)
                return
            data = open(full, "rb").read()
            start = 0
            if path in failing:
                self.send_response(500)
            elif rng and not args.no_range and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
                if start >= len(data):
                    self.empty(416)
                    return
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
            else:
                self.send_response(200)
            body = data[start:]
            if path in no_length:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            with lock:
                cut = cuts.pop(path, None)
            if cut is not None:
                self.wfile.write(body[:cut])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
