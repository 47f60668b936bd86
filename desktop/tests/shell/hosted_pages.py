#!/usr/bin/env python3
"""Serves one folder as every host's pages, for a browser that uses this as its proxy.

hosted_pages.py ROOT CERT KEY: the folder over HTTPS (any host name, one certificate) and over
plain HTTP, both on loopback, behind an HTTP proxy on loopback whose port is the first line
printed. A CONNECT to any host reaches the HTTPS server; a plain request for any host is served
from the folder.
"""
import functools
import http.server
import socket
import socketserver
import ssl
import sys
import threading

root, cert, key = sys.argv[1:4]
files = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), files)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
https.socket = tls.wrap_socket(https.socket, server_side=True)
https_port = serve(https)
plain_port = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), files))


def pipe(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Proxy(socketserver.StreamRequestHandler):
    rbufsize = 0  # unbuffered: nothing after the request's head is read ahead

    def handle(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = self.rfile.readline(65536)
            if not line:
                return
            head += line
        method, target, rest = head.split(b" ", 2)
        if method == b"CONNECT":
            upstream = socket.create_connection(("127.0.0.1", https_port))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
        else:
            # "http://host/path" becomes "/path" for the folder's server.
            path = b"/" + target.split(b"/", 3)[3] if target.count(b"/") >= 3 else b"/"
            upstream = socket.create_connection(("127.0.0.1", plain_port))
            upstream.sendall(method + b" " + path + b" " + rest)
        back = threading.Thread(target=pipe, args=(upstream, self.connection), daemon=True)
        back.start()
        pipe(self.connection, upstream)
        back.join()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


proxy = ProxyServer(("127.0.0.1", 0), Proxy)
print(proxy.server_address[1], flush=True)
proxy.serve_forever()
