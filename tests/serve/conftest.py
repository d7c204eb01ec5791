"""A real board with real node processes, and vxboard serve on it, for the server's tests.

Everything listens and connects on the loopback interface only.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

VXBOARD = os.environ.get("VXAPI_TEST_VXBOARD", "vxboard")
HERE = os.path.dirname(os.path.abspath(__file__))


def make_board():
    """Nodes 1 and 2 of a new board with one message area, in a short scratch directory."""
    root = tempfile.mkdtemp(prefix="vxsv", dir="/tmp")
    node1 = os.path.join(root, "node1")
    node2 = os.path.join(root, "node2")
    subprocess.run([VXBOARD, "init", "--new", node1], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([VXBOARD, "init", node2, node1], check=True, stdout=subprocess.DEVNULL)
    import vxapi
    with open(os.path.join(node1, "MWORK", "MCONF.DAT"), "wb") as mconf:
        mconf.write(bytes(vxapi.MCONFDATA(Name="General")))
    return root, node1, node2


class Node:
    """A node process of the board (node.py), driven line by line."""

    def __init__(self, directory):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "node.py"), directory],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1)
        assert self.process.stdout.readline().strip() == "ok"

    def do(self, line):
        self.process.stdin.write(line + "\n")
        answer = self.process.stdout.readline().strip()
        assert answer == "ok", f"{line}: {answer}"

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)


class Server:
    """vxboard serve on a board, started and ended for real."""

    def __init__(self, node, *options):
        self.node = node
        self.options = list(options)
        self.start()

    def start(self, options=None):
        if options is not None:
            self.options = list(options)
        self.process = subprocess.Popen([VXBOARD, "serve", self.node, *self.options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        assert "serving" in line, line + self.process.stderr.read()
        where = line.split(" on ", 1)[1].strip()
        self.url = where if where.startswith("http") else None
        if self.url:
            host_port = self.url.split("//", 1)[1].rstrip("/")
            host, port = host_port.rsplit(":", 1)
            self.host, self.port = host.strip("[]"), int(port)

    def stop(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
            self.process.wait(timeout=30)
        return self.process.returncode

    def request(self, path, method="GET", headers=None):
        """(status, headers, body) of one request."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, path, headers=None):
        status, _, body = self.request(path, headers=headers)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def raw(self, data, timeout=5):
        """What the server answers to bytes sent as they are; b"" when it drops the connection."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as sock:
            try:
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            answer = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                pass
            return answer

    def wait_for(self, path, predicate, seconds=5.0):
        """The document at `path` once `predicate` holds for it (polled; fails after `seconds`)."""
        deadline = time.monotonic() + seconds
        while True:
            document = self.json(path)
            if predicate(document) or time.monotonic() > deadline:
                assert predicate(document), document
                return document
            time.sleep(0.05)


@pytest.fixture(scope="module")
def board():
    root, node1, node2 = make_board()
    first = Node(node1)
    first.do("adduser Alice Liddell")
    first.stop()
    yield node1, node2
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def nodes(board):
    started = []

    def start(directory):
        node = Node(directory)
        started.append(node)
        return node

    yield start
    for node in started:
        node.stop()


@pytest.fixture(scope="module")
def server(board):
    running = Server(board[0], "--listen", "127.0.0.1:0")
    yield running
    running.stop()
