#!/usr/bin/env python3
"""Scripted HTTP/1.0 server for the configuration source tests.

Binds 127.0.0.1 on a free port, prints the port on the first line of standard
output, and answers each request by its path with exactly the bytes a test
needs (redirect chains, cut-off bodies, bare line feeds). Exits after 60 s.
"""
import socket
import struct
import sys
import threading
import time

CONF = b"monitor_port 4100\n"


def ok(body, extra=b""):
    return (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n"
            % (len(body), extra)) + body


def moved(location, code=301):
    return b"HTTP/1.0 %d Moved\r\nLocation: %s\r\n\r\n" % (code, location)


def handle(conn, port):
    conn.settimeout(5)
    req = b""
    while b"\r\n\r\n" not in req and b"\n\n" not in req:
        chunk = conn.recv(1024)
        if not chunk:
            return
        req += chunk
    line = req.split(b"\n", 1)[0].decode()
    path = line.split(" ")[1]
    headers = req.decode(errors="replace").lower()
    if path.startswith("/r/"):
        n = int(path[3:])
        conn.sendall(ok(CONF) if n == 0 else moved(b"/r/%d" % (n - 1)))
    elif path == "/rel/a/start":
        conn.sendall(moved(b"next?x=1_%41&y=2", 302))
    elif path == "/rel/a/next?x=1_%41&y=2":
        conn.sendall(ok(b"monitor_port 4101\n"))
    elif path == "/abs":
        conn.sendall(moved(b"http://127.0.0.1:%d/r/0" % port, 307))
    elif path == "/other-scheme":
        conn.sendall(moved(b"https://127.0.0.1/x"))
    elif path == "/noloc":
        conn.sendall(b"HTTP/1.0 302 Found\r\nServer: script\r\n\r\n")
    elif path == "/host":
        want = "host: 127.0.0.1:%d\r\n" % port
        conn.sendall(ok(b"monitor_port 4102\n") if want in headers
                     else b"HTTP/1.0 400 Bad Request\r\n\r\n")
    elif path == "/barelf":
        conn.sendall(b"HTTP/1.0 200 OK\nContent-Type: text/plain\n\nmonitor_port 4103\n"
                     b"logrotate 0")
    elif path == "/nolength":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nmonitor_port 4104\n")
    elif path == "/truncated":
        # Announces 1000 bytes, sends a complete-looking first part, closes.
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\nmonitor_port 4105\n")
    elif path == "/reset":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nmonitor_port 4106\n")
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif path == "/stall":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nmonitor_port 4107\n")
        time.sleep(3)
    else:
        conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")


def serve(conn, port):
    try:
        handle(conn, port)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    port = srv.getsockname()[1]
    print(port, flush=True)
    srv.settimeout(1)
    end = time.time() + 60
    while time.time() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, port), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
