"""vxboard serve over HTTP: its documents, what it refuses, and how it starts and ends."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import VXBOARD, Server


def test_documents_follow_the_board(server, board, nodes):
    node1, node2 = board
    node = nodes(node2)
    node.do("logon 2 Bob Mbeki")
    node.do("chat 2 hello")
    node.do("call")
    found = server.wait_for("/api/nodes", lambda d: any(
        n["node"] == 2 and n["name"] == "Bob Mbeki" for n in d["nodes"]))
    assert found["version"] == 1 and found["online"] == 1
    bob = [n for n in found["nodes"] if n["node"] == 2][0]
    assert bob["chat"] == {"intact": True, "waiting": 5, "text": "hello"}
    assert bob["since"].endswith("Z") and bob["sinceStart"] is False
    activity = server.wait_for("/api/activity", lambda d: d["counters"]["totalCalls"] == 1)
    assert activity["version"] == 1 and activity["areas"][0]["name"] == "General"
    assert sum(hour["calls"] for hour in activity["callsPerHour"]) == 1

    node.do("hold users 1")
    locks = server.wait_for("/api/locks", lambda d: any(
        l["record"] == "1" and l["file"].endswith("USERS.DAT") and not l["open"]
        for l in d["locks"]))
    held = [l for l in locks["locks"] if l["record"] == "1" and not l["open"]][0]
    assert held["pid"] == str(node.process.pid) and held["write"] and not held["waiting"]
    metrics = server.request("/metrics")[2].decode()
    assert re.search(r'^vxboard_locks\{file="[^"]*USERS\.DAT"\} 1$', metrics, re.M)
    node.do("release")
    server.wait_for("/api/locks", lambda d: not any(not l["open"] for l in d["locks"]))
    node.do("logoff 2")
    server.wait_for("/api/nodes", lambda d: d["online"] == 0)


def test_metrics_follow_the_exposition_format(server):
    status, headers, body = server.request("/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    names = set()
    for line in body.decode().splitlines():
        if line.startswith("# TYPE "):
            name, kind = line.split()[2:4]
            assert re.fullmatch(r"vxboard_[a-z_]+", name) and kind in ("gauge", "counter")
            assert (kind == "counter") == name.endswith("_total")
            names.add(name)
        elif not line.startswith("# HELP "):
            assert re.fullmatch(r'vxboard_[a-z_]+(\{[a-z]+="(\\.|[^"\\])*"\})? -?\d+', line), line
    for name in ("vxboard_nodes_online", "vxboard_locks", "vxboard_lock_wait_seconds",
                 "vxboard_check_problems", "vxboard_calls_total"):
        assert name in names


def test_every_document_has_a_version_and_the_page_its_headers(server):
    for path in ("/api/nodes", "/api/locks", "/api/check", "/api/activity"):
        assert server.json(path)["version"] == 1
    status, headers, body = server.request("/")
    assert status == 200 and b"<script src=\"/app.js\"" in body
    policy = headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert server.request("/app.js", method="HEAD")[0] == 200


SLOW_LORIS = object()

BAD_REQUESTS = [
    # (what, bytes sent, statuses accepted; b"" in them: dropping the connection is right too)
    ("POST", b"POST /api/nodes HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {405}),
    ("PUT", b"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", {405}),
    ("DELETE", b"DELETE /api/locks HTTP/1.1\r\nHost: x\r\n\r\n", {405}),
    ("OPTIONS", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", {405, 400}),
    ("TRACE", b"TRACE / HTTP/1.1\r\nHost: x\r\n\r\n", {405}),
    ("CONNECT", b"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: x\r\n\r\n", {405, 400}),
    ("unknown method", b"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", {405, 400}),
    ("path traversal", b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", {404, 400}),
    ("encoded traversal", b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
     {404, 400}),
    ("traversal under api", b"GET /api/../../../etc/shadow HTTP/1.1\r\nHost: x\r\n\r\n",
     {404, 400}),
    ("huge header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n",
     {431, 413, 414, 400, b""}),
    ("huge path", b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     {414, 431, 400, b""}),
    ("many headers", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(
        b"X-%d: 1\r\n" % i for i in range(200)) + b"\r\n", {431, 400}),
    ("garbage", b"\x00\xff\x16\x03\x01 hello\r\n\r\n", {400, b""}),
    ("no version", b"GET /\r\n\r\n", {400, 505, b""}),
    ("bad version", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", {400, 505}),
    ("header without colon", b"GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", {400}),
    ("no host", b"GET / HTTP/1.1\r\n\r\n", {400}),
    ("slow-loris clients", SLOW_LORIS, None),
]


def status_of(answer):
    if not answer:
        return b""
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    assert match, answer[:200]
    return int(match.group(1))


@pytest.mark.parametrize("what,data,accepted", BAD_REQUESTS, ids=[r[0] for r in BAD_REQUESTS])
def test_a_bad_request_is_refused_and_the_server_goes_on(server, what, data, accepted):
    if data is SLOW_LORIS:
        # Clients that send half a request and then nothing keep their connection for a while,
        # never the server from answering the others.
        hanging = []
        for _ in range(20):
            sock = socket.create_connection((server.host, server.port))
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            hanging.append(sock)
        assert server.json("/api/nodes")["version"] == 1
        for sock in hanging:
            sock.close()
    else:
        answer = server.raw(data)
        assert status_of(answer) in accepted, answer[:300]
        assert b"root:" not in answer
    assert server.process.poll() is None
    assert server.json("/api/nodes")["version"] == 1


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text("k3y-for-the-t3st-board-0123456789\n")
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("headers", [
    {},
    {"Authorization": "Bearer wrong"},
    {"Authorization": "Bearer k3y-for-the-t3st-board-012345678"},  # one character short
    {"Authorization": "Bearer k3y-for-the-t3st-board-0123456789x"},
    {"Authorization": "Basic azN5LWZvci10aGUtdDNzdC1ib2FyZC0wMTIzNDU2Nzg5"},
    {"Authorization": "bearer k3y-for-the-t3st-board-0123456789 "},
    {"Cookie": "vxboard_token=wrong"},
    {"Cookie": "other=k3y-for-the-t3st-board-0123456789"},
], ids=["none", "wrong", "short", "long", "basic", "mangled", "wrong-cookie", "other-cookie"])
def test_a_bad_token_is_refused(board, token_file, headers):
    running = Server(board[0], "--listen", "127.0.0.1:0", "--token-file", str(token_file))
    try:
        for path in ("/", "/api/nodes", "/metrics", "/events"):
            status, answer_headers, _ = running.request(path, headers=headers)
            assert status == 401 and "WWW-Authenticate" in answer_headers
        assert running.request("/login?token=wrong")[0] == 401
        assert running.process.poll() is None
    finally:
        running.stop()


def test_a_token_opens_it_and_sighup_reads_it_again(board, token_file):
    running = Server(board[0], "--listen", "127.0.0.1:0", "--token-file", str(token_file))
    try:
        good = {"Authorization": "Bearer k3y-for-the-t3st-board-0123456789"}
        assert running.request("/api/nodes", headers=good)[0] == 200
        status, headers, _ = running.request("/login?token=k3y-for-the-t3st-board-0123456789")
        assert status == 303 and headers["Location"] == "/"
        cookie = headers["Set-Cookie"].split(";")[0]
        assert "HttpOnly" in headers["Set-Cookie"]
        assert running.request("/api/nodes", headers={"Cookie": cookie})[0] == 200

        token_file.write_text("an0ther-t0ken-for-the-b0ard\n")
        running.process.send_signal(signal.SIGHUP)
        new = {"Authorization": "Bearer an0ther-t0ken-for-the-b0ard"}
        deadline = time.monotonic() + 5
        while running.request("/api/nodes", headers=new)[0] != 200:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert running.request("/api/nodes", headers=good)[0] == 401
        assert running.stop() == 0
        assert "k3y-for" not in running.process.stderr.read()
    finally:
        running.stop()


@pytest.mark.parametrize("arguments,why", [
    (["--listen", "0.0.0.0:0"], "needs --token-file"),
    (["--listen", "[::]:0"], "needs --token-file"),
    (["--listen", "localhost"], "not ADDR:PORT"),
    (["--listen", "127.0.0.1:70000"], "not ADDR:PORT"),
    (["--listen", "127.0.0.1:0", "--socket", "/tmp/x.sock"], "cannot both"),
])
def test_unsafe_or_wrong_settings_are_refused(board, arguments, why):
    done = subprocess.run([VXBOARD, "serve", board[0], *arguments], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 2 and why in done.stderr


def test_a_token_file_others_may_read_is_refused(board, token_file):
    token_file.chmod(0o644)
    done = subprocess.run([VXBOARD, "serve", board[0], "--token-file", str(token_file),
                           "--listen", "127.0.0.1:0"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1 and "chmod 600" in done.stderr


def test_a_unix_socket_needs_no_token_and_goes_with_the_server(board, tmp_path):
    path = str(tmp_path / "serve.sock")
    running = Server(board[0], "--socket", path)
    try:
        assert os.stat(path).st_mode & 0o777 == 0o660
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(path)
            sock.sendall(b"GET /api/nodes HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        assert answer.startswith(b"HTTP/1.1 200")
        assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["version"] == 1
    finally:
        assert running.stop() == 0
    assert not os.path.exists(path)


def test_sigterm_ends_it_with_open_pages(board):
    running = Server(board[0], "--listen", "127.0.0.1:0")
    pages = []
    for _ in range(3):
        sock = socket.create_connection((running.host, running.port))
        sock.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        seen = b""
        while b"event: board" not in seen:
            chunk = sock.recv(65536)
            assert chunk, seen
            seen += chunk
        pages.append(sock)
    assert running.stop() == 0
    assert running.process.stdout.read().strip() == "vxboard: stopped"
    for sock in pages:
        sock.close()
