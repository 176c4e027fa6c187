#!/usr/bin/env python3
"""Loopback HTTPS server for the updater tests.

Serves the files below --root by request path over TLS on 127.0.0.1 (a free
port, printed on the first line of stdout). Misbehaves on purpose:
  --redirect PATH=URL   answer PATH with 302 and Location URL
  --no-length PATH      send PATH's file without Content-Length, then close
  --fail PATH           answer PATH with 500 and the file's content as the body
Each request path is appended to --log.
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
    ap.add_argument("--redirect", action="append", default=[])
    ap.add_argument("--no-length", action="append", default=[])
    ap.add_argument("--fail", action="append", default=[])
    args = ap.parse_args()
    redirects = dict(r.split("=", 1) for r in args.redirect)
    no_length = set(args.no_length)
    failing = set(args.fail)
    lock = threading.Lock()
    root = os.path.realpath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with lock:
                with open(args.log, "a") as f:
                    f.write(path + "\n")
            if path in redirects:
                self.send_response(302)
                self.send_header("Location", redirects[path])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            full = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = open(full, "rb").read()
            self.send_response(500 if path in failing else 200)
            if path in no_length:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
