"""The status page in a real browser: Debian's chromium, headless, driven by selenium through
chromium-driver, against a real board with real node processes. Each state the page reaches is
saved as a screenshot in the test's output directory (VXAPI_TEST_OUTPUT)."""

import os
import shutil
import signal
import time

import pytest

from conftest import Server

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
OUTPUT = os.environ.get("VXAPI_TEST_OUTPUT", os.path.join(os.getcwd(), "serve-output"))
HOSTILE = "<script>pwned=1</script><img src=x onerror=pwned=2>\u00c4\u2592"


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed")
    if not os.access(CHROMIUM, os.X_OK) or not os.access(DRIVER, os.X_OK):
        pytest.skip("chromium or chromium-driver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--window-size=1280,1000", "--no-first-run",
                     "--disable-background-networking", "--disable-extensions"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    driver.set_page_load_timeout(30)
    os.makedirs(OUTPUT, exist_ok=True)
    yield driver
    driver.quit()


def shoot(driver, name):
    driver.save_screenshot(os.path.join(OUTPUT, name + ".png"))


def until(driver, script, seconds=10.0):
    """The value of `script` (JavaScript returning a value) once it is true."""
    deadline = time.monotonic() + seconds
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        assert time.monotonic() < deadline, "never became true: " + script
        time.sleep(0.02)


NODE_CELL = "const r = document.querySelector('#nodes tr[data-node=\"%d\"] td.who'); " \
            "return r ? r.textContent : null;"


def test_the_page_follows_the_board(browser, board, nodes):
    node1, node2 = board
    server = Server(node1, "--listen", "127.0.0.1:0")
    try:
        browser.get(server.url)
        until(browser, "return document.body.dataset.connection === 'live'")
        # A mark the page keeps for as long as it is not loaded again.
        browser.execute_script("window.sameLoad = true;")
        shoot(browser, "01-live")

        second = nodes(node2)
        second.do("logon 2 Bob Mbeki")
        began = time.monotonic()
        until(browser, ("return (function () { %s })() === 'Bob Mbeki';" % (NODE_CELL % 2)))
        with open(os.path.join(OUTPUT, "logon-latency.txt"), "w") as out:
            out.write("%.3f s from the write to the page\n" % (time.monotonic() - began))
        shoot(browser, "02-logon-node-2")

        first = nodes(node1)
        first.do("logon 1 " + HOSTILE)
        shown = until(browser, "return (function () { %s })() === %r ? 'yes' : null;" % (
            NODE_CELL % 1, HOSTILE))
        assert shown == "yes"
        assert browser.execute_script(
            "return document.querySelectorAll('#nodes script, #nodes img').length") == 0
        assert browser.execute_script("return window.pwned === undefined")
        shoot(browser, "03-hostile-name-as-text")

        second.do("hold users 1")
        holder = until(browser, (
            "for (const r of document.querySelectorAll('#locks tbody tr')) {"
            "  if (r.querySelector('td.name').textContent === 'Alice Liddell')"
            "    return r.querySelector('td.holder').textContent; }"
            "return null;"))
        assert "pid %d " % second.process.pid in holder
        shoot(browser, "04-record-held")
        second.do("release")
        until(browser, ("for (const r of document.querySelectorAll('#locks tbody tr')) {"
                        "  if (r.querySelector('td.name').textContent === 'Alice Liddell')"
                        "    return false; }"
                        "return true;"))
        shoot(browser, "05-record-released")

        index = os.path.join(node1, "MWORK", "USERS.IDX")
        with open(index, "r+b") as damaged:
            damaged.write(b"\x01garbage\xff" * 8)
        browser.find_element("id", "check-now").click()
        finding = until(browser, (
            "for (const li of document.querySelectorAll('#findings li.problem')) {"
            "  if (li.textContent.includes('USERS.IDX')) return li.textContent; }"
            "return null;"))
        assert "problem: " in finding
        shoot(browser, "06-damaged-index-in-health")

        # The server goes and comes back on the same port: the page says so, and reconnects.
        port = server.port
        assert server.stop() == 0
        until(browser, "return document.body.dataset.connection === 'lost'")
        assert "lost the server" in browser.find_element("id", "connection").text
        shoot(browser, "07-server-lost")
        server.start(["--listen", "127.0.0.1:%d" % port])
        until(browser, "return document.body.dataset.connection === 'live'")
        assert browser.execute_script("return window.sameLoad === true")
        first.do("logoff 1")
        until(browser, ("return (function () { %s })() === '(nobody)';" % (NODE_CELL % 1)))
        shoot(browser, "08-reconnected")
        # A phone's width: one column, nothing wider than the window but the tables' own scroll.
        browser.set_window_size(390, 844)
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shoot(browser, "08-phone")
        browser.set_window_size(1280, 1000)
    finally:
        server.stop()


def test_a_listener_with_a_token_answers_401_without_it(browser, board, tmp_path):
    token = tmp_path / "token"
    token.write_text("br0wser-t0ken-0123456789\n")
    token.chmod(0o600)
    server = Server(board[0], "--listen", "127.0.0.1:0", "--token-file", str(token))
    try:
        browser.delete_all_cookies()
        browser.get(server.url)
        assert "a token is needed" in browser.find_element("tag name", "body").text
        shoot(browser, "09-no-token-401")
        browser.get(server.url + "login?token=br0wser-t0ken-0123456789")
        until(browser, "return document.body.dataset.connection === 'live'")
        shoot(browser, "10-after-login")
    finally:
        server.stop()
