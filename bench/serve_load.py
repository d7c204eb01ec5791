#!/usr/bin/python3
"""vxboard serve under load, on a board of 65,534 users, all on the loopback interface.

    bench/serve_load.py BUILD_DIR [SECONDS] > bench/serve.md

1. Eight node processes run Update loops on SYSDAT1.DAT record 1 for SECONDS (30) alone, then
   again while vxboard serve answers 50 open pages (event streams) and 500 JSON requests a second:
   the nodes' updates per second both times, every request's outcome, the server's peak RSS and
   CPU, and whether it was ever seen holding a write lock (its /proc/PID/fdinfo, sampled).
2. The server's CPU per open page: 50 idle pages against none, while a node changes the board.
3. /api/locks and /metrics response times (p50, p99) on that board.
4. Where chromium, chromium-driver and python3-selenium are installed: the time from a write of
   the who's-on file to the page's DOM change, p50 and p99.
Writes a Markdown section for docs/performance.md on standard output.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
VXBOARD = os.path.join(BUILD, "vxboard")
sys.path.insert(0, os.path.join(BUILD, "python", "module"))
os.environ["PYTHONPATH"] = os.path.join(BUILD, "python", "module")
import vxapi  # noqa: E402

USERS = 65534
NODES = 8
PAGES = 50
RATE = 500

NODE_LOOP = """
import sys, time, vxapi
board = vxapi.start_node(sys.argv[1])
def count(record):
    # A 16-bit count of today's calls starts again where the loops would overflow it.
    record.CallsToday = record.CallsToday + 1 if record.CallsToday < 32767 else 0
    record.TotalCalls += 1
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(sys.argv[2])
updates = 0
while time.monotonic() < end:
    board.sysdat1.update(count)
    updates += 1
print(updates, flush=True)
"""


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def make_board():
    root = tempfile.mkdtemp(prefix="vxld", dir="/tmp")
    node1 = os.path.join(root, "node1")
    subprocess.run([VXBOARD, "init", "--new", node1], check=True, stdout=subprocess.DEVNULL)
    nodes = [node1]
    for n in range(2, NODES + 1):
        node = os.path.join(root, "node%d" % n)
        subprocess.run([VXBOARD, "init", node, node1], check=True, stdout=subprocess.DEVNULL)
        nodes.append(node)
    with open(os.path.join(node1, "MWORK", "MCONF.DAT"), "wb") as mconf:
        mconf.write(bytes(vxapi.MCONFDATA(Name="General")))
    # The users written at once. Their indexes stay empty (building them takes minutes): the
    # server's check then reads all of USERS.DAT and reports every user missing from them.
    with open(os.path.join(node1, "MWORK", "USERS.DAT"), "wb") as users:
        for u in range(1, USERS + 1):
            users.write(bytes(vxapi.USERSDATA(Name="User %05d" % u)))
    return root, nodes


def run_nodes(nodes, seconds):
    """Updates per second of each node's loop, all started at once."""
    children = [subprocess.Popen([sys.executable, "-c", NODE_LOOP, node, str(seconds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                for node in nodes]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:
        child.stdin.write("go\n")
        child.stdin.flush()
    counts = [int(child.stdout.readline()) for child in children]
    for child in children:
        child.wait()
    return sum(counts) / seconds


class Server:
    def __init__(self, node):
        self.process = subprocess.Popen([VXBOARD, "serve", node, "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
        self.write_locks_seen = 0
        self.samples = 0
        self._watching = True
        self._watcher = threading.Thread(target=self._watch_locks, daemon=True)
        self._watcher.start()

    def _watch_locks(self):
        pid = self.process.pid
        while self._watching:
            try:
                for fd in os.listdir("/proc/%d/fdinfo" % pid):
                    try:
                        with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                            for line in info:
                                if line.startswith("lock:") and " WRITE " in line:
                                    self.write_locks_seen += 1
                    except OSError:
                        pass
            except OSError:
                return
            self.samples += 1
            time.sleep(0.01)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self._watching = False
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)
        return self.process.returncode


def open_pages(port, count, stop):
    """`count` event streams read until `stop` is set; the events each received."""
    received = [0] * count
    failures = []

    def page(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                head = sock.recv(65536)
                if not head.startswith(b"HTTP/1.1 200"):
                    failures.append(head[:60])
                    return
                received[i] += head.count(b"event: board")
                sock.settimeout(1)
                while not stop.is_set():
                    try:
                        chunk = sock.recv(1 << 20)
                    except socket.timeout:
                        continue
                    if not chunk:
                        failures.append(b"stream ended")
                        return
                    received[i] += chunk.count(b"event: board")
        except OSError as error:
            failures.append(str(error).encode())

    threads = [threading.Thread(target=page, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    return threads, received, failures


def json_load(port, rate, seconds):
    """`rate` requests a second over the four documents for `seconds`: (done, failed, times)."""
    paths = ["/api/nodes", "/api/locks", "/api/check", "/api/activity", "/metrics"]
    workers = 16
    per_worker = rate / workers
    done, failed, times = [0], [], []
    lock = threading.Lock()

    def worker(w):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        start = time.monotonic()
        n = 0
        while True:
            due = start + n / per_worker
            now = time.monotonic()
            if now - start >= seconds:
                break
            if due > now:
                time.sleep(due - now)
            path = paths[(w + n) % len(paths)]
            began = time.monotonic()
            try:
                connection.request("GET", path)
                response = connection.getresponse()
                body = response.read()
                ok = response.status == 200 and (path == "/metrics" or
                                                 json.loads(body)["version"] == 1)
                if response.getheader("Connection", "").lower() == "close":
                    connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            except Exception as error:  # counted, never raised
                ok = False
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                body = str(error)
            with lock:
                times.append(time.monotonic() - began)
                if ok:
                    done[0] += 1
                else:
                    failed.append((path, body[:80] if isinstance(body, (bytes, str)) else body))
            n += 1

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return done[0], failed, times


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def response_times(port, path, count=200):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    for _ in range(count):
        began = time.monotonic()
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        times.append(time.monotonic() - began)
        if response.getheader("Connection", "").lower() == "close":
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    return percentile(times, 50) * 1000, percentile(times, 99) * 1000


def browser_latency(node1, port, samples=40):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        return None
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")),
                              options=options)
    node = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "..", "tests",
                                                          "serve", "node.py"), node1],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
    assert node.stdout.readline().strip() == "ok"
    latencies = []
    try:
        driver.get("http://127.0.0.1:%d/" % port)
        deadline = time.monotonic() + 30
        while driver.execute_script("return document.body.dataset.connection") != "live":
            assert time.monotonic() < deadline
            time.sleep(0.05)
        # The moment the page's table shows each name, by the page's own clock (the same host's).
        driver.execute_script("""
            window.seen = {};
            new MutationObserver(() => {
              const cell = document.querySelector('#nodes tr[data-node="1"] td.who');
              if (cell && !(cell.textContent in window.seen))
                window.seen[cell.textContent] = Date.now();
            }).observe(document.getElementById('nodes'), {childList: true, subtree: true});""")
        for i in range(samples):
            name = "Caller %d" % i
            written = time.time() * 1000
            node.stdin.write("logon 1 %s\n" % name)
            assert node.stdout.readline().strip() == "ok"
            deadline = time.monotonic() + 10
            while True:
                shown = driver.execute_script("return window.seen[arguments[0]]", name)
                if shown:
                    latencies.append(shown - written)
                    break
                assert time.monotonic() < deadline
                time.sleep(0.01)
    finally:
        node.stdin.close()
        node.wait()
        driver.quit()
    return percentile(latencies, 50), percentile(latencies, 99), len(latencies)


def main():
    log("making a board of %d users and %d nodes" % (USERS, NODES))
    root, nodes = make_board()
    try:
        log("nodes alone, %.0f s" % SECONDS)
        alone = run_nodes(nodes, SECONDS)

        server = Server(nodes[0])
        cpu_before = server.cpu_seconds()
        stop = threading.Event()
        pages, received, page_failures = open_pages(server.port, PAGES, stop)
        time.sleep(1)
        log("nodes with the server, %d pages and %d requests a second, %.0f s" % (
            PAGES, RATE, SECONDS))
        results = {}
        loader = threading.Thread(target=lambda: results.update(
            zip(("done", "failed", "times"), json_load(server.port, RATE, SECONDS))))
        loader.start()
        served = run_nodes(nodes, SECONDS)
        loader.join()
        stop.set()
        for page in pages:
            page.join()
        cpu_load = server.cpu_seconds() - cpu_before
        rss = server.peak_rss_kib()

        # CPU per open page: 50 idle pages against none, while one node counts a call a second
        # (every page then gets an event a second).
        def cpu_over(pages_open, seconds=10.0):
            stop_pages = threading.Event()
            threads = open_pages(server.port, pages_open, stop_pages)[0] if pages_open else []
            time.sleep(1)
            before = server.cpu_seconds()
            ticker = subprocess.Popen([sys.executable, "-c", NODE_LOOP.replace(
                "board.sysdat1.update(count)", "board.sysdat1.update(count); time.sleep(1)"),
                nodes[1], str(seconds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ticker.stdout.readline()
            ticker.stdin.write("go\n")
            ticker.stdin.flush()
            ticker.stdout.readline()
            ticker.wait()
            used = server.cpu_seconds() - before
            stop_pages.set()
            for thread in threads:
                thread.join()
            return used / seconds

        idle = cpu_over(0)
        busy = cpu_over(PAGES)
        locks_p50, locks_p99 = response_times(server.port, "/api/locks")
        metrics_p50, metrics_p99 = response_times(server.port, "/metrics")
        latency = browser_latency(nodes[0], server.port)
        write_locks, samples = server.write_locks_seen, server.samples
        code = server.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    times = results["times"]
    print("## vxboard serve under load")
    print()
    print("Measured by `bench/serve_load.py %s %.0f` (not part of the benchmarks' run): a board of "
          "%d users (their indexes left empty, so that the check reads every user and finds each "
          "missing) and %d nodes, everything on the loopback interface." % (
              os.path.relpath(BUILD), SECONDS, USERS, NODES))
    print()
    print("| | |")
    print("|---|---|")
    print("| %d nodes' `Update` loops on `SYSDAT1.DAT` record 1, alone | %.0f updates/s |" % (
        NODES, alone))
    print("| the same while the server answers %d open pages and %d JSON requests/s | %.0f "
          "updates/s (%+.1f %%) |" % (PAGES, RATE, served, 100 * (served - alone) / alone))
    print("| requests answered / failed | %d / %d (%.0f/s); open pages that failed: %d; events "
          "received by the pages: %d |" % (results["done"], len(results["failed"]),
                                            results["done"] / SECONDS, len(page_failures),
                                            sum(received)))
    print("| request time under that load, p50 / p99 | %.2f ms / %.2f ms |" % (
        percentile(times, 50) * 1000, percentile(times, 99) * 1000))
    print("| the server's CPU during the load, its peak RSS | %.1f s in %.0f s (%.0f %% of one "
          "core); %.1f MiB |" % (cpu_load, SECONDS, 100 * cpu_load / SECONDS, rss / 1024))
    print("| write locks seen held by the server (its fdinfo, %d samples) | %d |" % (
        samples, write_locks))
    print("| the server's CPU with no page and with %d idle pages, one change a second | %.2f %% "
          "and %.2f %% of one core: %.3f %% per page |" % (
              PAGES, 100 * idle, 100 * busy, 100 * (busy - idle) / PAGES))
    print("| `/api/locks`, %d users, p50 / p99 | %.2f ms / %.2f ms |" % (USERS, locks_p50,
                                                                         locks_p99))
    print("| `/metrics`, %d users, p50 / p99 | %.2f ms / %.2f ms |" % (USERS, metrics_p50,
                                                                      metrics_p99))
    if latency:
        print("| a write of `WHOSON.DAT` to the page's DOM change (headless chromium, %d writes), "
              "p50 / p99 | %.0f ms / %.0f ms |" % (latency[2], latency[0], latency[1]))
    else:
        print("| a write to the page's DOM change | not measured: chromium, chromium-driver or "
              "python3-selenium missing |")
    print("| the server's exit status on SIGTERM | %d |" % code)
    print()
    print("The server looks at the board every 250 ms, so a change waits 125 ms on average and "
          "at most 250 ms before it is sent; the rest is the look itself (the lock listing walks "
          "`/proc`) and the page's work.")


main()
