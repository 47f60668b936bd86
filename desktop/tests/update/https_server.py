#!/usr/bin/env python3
"""A loopback HTTPS server that misbehaves on request, for the updater's transport tests.

    https_server.py CERT KEY ROOT

Prints its port on the first line once it accepts connections, then the path of each request,
one per line. Paths:
  /files/NAME         the file ROOT/NAME, whole
  /cut                announces 1000 bytes, sends 500, closes
  /reset              sends 500 bytes of a 1000-byte body, then resets the connection
  /endless            a chunked body that never ends
  /trickle            100 bytes, one per second
  /late-headers       waits 60 s before answering
  /big                announces and sends 5 MiB
  /to-http            redirects to http:// on the same port
  /to-files/NAME      redirects to /files/NAME
  /status/CODE        answers with that status
"""
import http.server
import os
import socket
import ssl
import struct
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status=200, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        path = self.path
        print(path, flush=True)
        if path.startswith("/files/"):
            name = os.path.basename(path[len("/files/"):])
            try:
                with open(os.path.join(ROOT, name), "rb") as f:
                    body = f.read()
            except OSError:
                self.head(404, 0)
                return
            self.head(200, len(body))
            self.wfile.write(body)
        elif path == "/cut":
            self.head(200, 1000)
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.close_connection = True
        elif path == "/reset":
            self.head(200, 1000)
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
        elif path == "/endless":
            self.head(200, None, [("Transfer-Encoding", "chunked")])
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                pass
        elif path == "/trickle":
            self.head(200, 100)
            try:
                for _ in range(100):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass
        elif path == "/late-headers":
            time.sleep(60)
            self.head(200, 0)
        elif path == "/big":
            size = 5 * 1024 * 1024
            self.head(200, size)
            try:
                self.wfile.write(b"x" * size)
            except OSError:
                pass
        elif path == "/to-http":
            port = self.server.server_address[1]
            self.head(302, 0, [("Location", "http://127.0.0.1:%d/files/a" % port)])
        elif path.startswith("/to-files/"):
            self.head(302, 0, [("Location", "/files/" + path[len("/to-files/"):])])
        elif path.startswith("/status/"):
            self.head(int(path[len("/status/"):]), 0)
        else:
            self.head(404, 0)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


if __name__ == "__main__":
    cert, key, ROOT = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
