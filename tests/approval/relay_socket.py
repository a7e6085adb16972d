#!/usr/bin/env python3
"""Listens at one address and relays every connection to another, as a
stranger's program that holds a display's name would:
   relay_socket.py LISTEN TARGET
An address is @NAME (a socket in Linux's abstract namespace), a path (a socket
file) or tcp:PORT (on the loopback address). With TARGET "-" connections are
accepted and never answered. Writes "ready" once it listens."""
import os
import socket
import sys
import threading


def endpoint(address):
    if address.startswith("tcp:"):
        return socket.AF_INET, ("127.0.0.1", int(address[4:]))
    if address.startswith("@"):
        return socket.AF_UNIX, "\0" + address[1:]
    return socket.AF_UNIX, address


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client, target):
    if target == "-":
        return  # held open, never answered
    family, address = endpoint(target)
    server = socket.socket(family, socket.SOCK_STREAM)
    server.connect(address)
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    threading.Thread(target=pump, args=(server, client), daemon=True).start()


family, address = endpoint(sys.argv[1])
listener = socket.socket(family, socket.SOCK_STREAM)
if family == socket.AF_INET:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(address)
listener.listen(16)
os.write(1, b"ready\n")
held = []
while True:
    connection, _ = listener.accept()
    held.append(connection)
    serve(connection, sys.argv[2])
