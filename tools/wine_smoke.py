#!/usr/bin/env python3
"""Black-box run of the Windows executable under wine, compared with the Linux build.

    tools/wine_smoke.py build-win/Tarvelo.exe build/tarvelo

Serves from a data folder with "João" in its name: registers, creates a room, posts a
message, polls it back, stops the server, starts it again and reads the message back.
Then checks that a --stdio request and /rtc.json and web assets come out byte for byte as
the Linux build gives them.
"""
import http.cookiejar
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


class Server:
    def __init__(self, command, data):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command + ["--no-open", "--listen=127.0.0.1:0", "--data=" + data],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode("utf-8", "replace")
        m = re.match(r"Tarvelo: http://(127\.0\.0\.1:\d+)", line)
        if not m:
            self.stop()
            self.err.seek(0)
            fail("no address line: %r %r" % (line, self.err.read()))
        self.base = "http://" + m.group(1)
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def get(self, path):
        with self.opener.open(self.base + path, timeout=60) as r:
            return r.status, r.read()

    def post(self, path, body, headers=None):
        req = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with self.opener.open(req, timeout=120) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=60)


def expect(cond, message):
    if not cond:
        fail(message)
    print("ok: " + message, flush=True)


def main():
    exe, linux = sys.argv[1], sys.argv[2]
    windows = [WINE_RUN, exe]
    tmp = tempfile.mkdtemp(prefix="tarvelo-smoke-")
    try:
        folder = os.path.join(tmp, "Dados de João")
        os.mkdir(folder)
        data = os.path.join(folder, "servidores.json")
        tab = {"X-Tarvelo-Session": secrets.token_hex(16)}
        account = {"email": "joao@example.com", "password": "uma senha longa ç", "name": "João", "tag": "0042"}

        s = Server(windows, data)
        status, me = s.post("/account", {"action": "register", **account})
        expect(status == 200 and me.get("name") == "João", "register (%s %s)" % (status, me))
        status, room = s.post("/api", {"action": "create", "name": "Sala do João"}, tab)
        expect(status == 200, "create a room (%s)" % status)
        status, servers = s.post("/api", {"action": "servers"}, tab)
        keys = list(servers.keys()) if isinstance(servers, dict) else []
        expect(status == 200 and len(keys) == 1, "the room is listed (%s)" % servers)
        key = keys[0]
        text = "Olá do Windows, João! ✓"
        status, _ = s.post("/api", {"action": "message", "room": key, "text": text}, tab)
        expect(status == 200, "post a message (%s)" % status)
        status, poll = s.post("/api", {"action": "poll", "room": key}, tab)
        expect(status == 200 and text in json.dumps(poll, ensure_ascii=False), "poll shows the message")
        # Changes go to the journals first; the files of record follow a second after the last
        # change (the stop below ends the process without a clean stop).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (os.path.isfile(data) and os.path.isfile(data + ".contas")):
            time.sleep(0.2)
        s.stop()
        expect(os.path.isfile(data) and os.path.isfile(data + ".contas"), "data files in the \"João\" folder")

        s = Server(windows, data)
        status, _ = s.post("/account", {"action": "login", "email": account["email"], "password": account["password"]})
        expect(status == 200, "log in after a restart (%s)" % status)
        status, poll = s.post("/api", {"action": "poll", "room": key}, tab)
        expect(status == 200 and text in json.dumps(poll, ensure_ascii=False), "the message is read back after a restart")
        index = s.get("/")[1].decode()
        app = re.search(r'"(/assets/[0-9a-f]+/main\.js)"', index)
        expect(app is not None, "the page names its hashed main.js")
        win_assets = {p: s.get(p)[1] for p in ("/rtc.json", "/", app.group(1), "/livekit.js")}
        s.stop()

        # The same requests to the Linux build, with empty data of its own.
        other = os.path.join(tmp, "linux")
        os.mkdir(other)
        s = Server([linux], os.path.join(other, "servidores.json"))
        for path, body in win_assets.items():
            expect(s.get(path)[1] == body, "%s byte for byte as on Linux (%d bytes)" % (path, len(body)))
        s.stop()

        request = b'{"ID":7,"Method":"GET","Path":"/rtc.json"}\n'
        answers = []
        for command in (windows, [linux]):
            out = subprocess.run(command + ["--stdio", "--listen=0.0.0.0:8744", "--data=" + data], input=request,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
            answers.append(re.sub(rb'"Date":\["[^"]*"\]', b'"Date":[]', out))
        expect(answers[0] == answers[1] and answers[0].endswith(b"\n") and b"\r" not in answers[0],
               "--stdio answer byte for byte as on Linux (%r)" % answers[0][:80])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("wine smoke: all passed")


if __name__ == "__main__":
    main()
