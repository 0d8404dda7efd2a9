#!/usr/bin/env python3
"""Rounds of the real service against the offline stand-in, for the Windows build under Wine and
for the Linux build in the same run:

  conversation  a UTF-8 pair through /save, /prompt, /chat and the streamed chat (the Python
                client example), every line kept;
  restart       a clean stop (Ctrl+C under Wine, SIGINT on Linux), then a start that finds every
                memory;
  kill          concurrent saves, the process terminated mid-load (TerminateProcess through
                `wine taskkill /F` under Wine, SIGKILL on Linux), then a start that finds every
                memory whose save was acknowledged;
  latency       sequential saves and chats, timed from the client: the median and the 95th
                percentile per build, and the Windows build's ratio to the Linux build's.

    service_rounds.py --stand-in BIN --source-dir DIR [--windows EXE] [--linux BIN]
                      [--port N] [--wine wine]

Exits 1 when a round fails. Run it in a network namespace of its own; under Wine, with a
WINEPREFIX of its own.
"""

import argparse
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
import urllib.parse

SOURCES = {"interpreter_llm_source": "openai", "response_llm_source": "openai"}
KEY = "sk-windows-rounds-key"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def request(port, method, path, body=None, timeout=60):
    """One request; returns (status, body bytes)."""
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def pair_path(player, npc):
    return urllib.parse.quote(player, safe="") + "/" + urllib.parse.quote(npc, safe="")


def memories_of(port, player, npc):
    """Every memory text of the pair, oldest first, read a page at a time."""
    texts = []
    cursor = None
    while True:
        query = "?limit=500" + (f"&cursor={cursor}" if cursor else "")
        status, body = request(port, "GET", f"/api/pairs/{pair_path(player, npc)}/memories{query}")
        check(status == 200, f"listing {player}/{npc} answered {status}: {body[:200]!r}")
        page = json.loads(body)
        texts.extend(m["page_content"] for m in page["memories"])
        cursor = page["next_cursor"]
        if cursor is None:
            return list(reversed(texts))


class Build:
    """One build of the service: how to start it, stop it and kill it."""

    def __init__(self, name, command, wine=None):
        self.name = name
        self.command = command
        self.wine = wine

    def start(self, directory, port, stand_in_url):
        env = dict(os.environ, OPENAI_BASE_URL=stand_in_url + "/v1", OLLAMA_HOST=stand_in_url,
                   NPC_RECALL_PORT=str(port), NPC_RECALL_LOG_LEVEL="info")
        env.pop("NPC_RECALL_STORE_DIR", None)  # ./vector_stores in `directory`
        log = open(os.path.join(directory, f"{self.name}.log"), "ab")
        process = subprocess.Popen(self.command + [KEY], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 120  # Wine's first start in a new prefix takes a while
        while not port_answers(port):
            check(process.poll() is None, f"{self.name}: the service exited at start:\n{self.log(directory)}")
            check(time.monotonic() < deadline, f"{self.name}: the service did not listen:\n{self.log(directory)}")
            time.sleep(0.05)
        return process

    def log(self, directory):
        with open(os.path.join(directory, f"{self.name}.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, process):
        """A clean stop: Ctrl+C (Wine turns SIGINT into the console's Ctrl+C event)."""
        process.send_signal(signal.SIGINT)
        try:
            return process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure(f"{self.name}: the service did not stop on Ctrl+C within 30 s")

    def kill(self, process):
        if self.wine:
            # TerminateProcess, as the task manager's "End task" does.
            subprocess.run([self.wine, "taskkill", "/F", "/IM", os.path.basename(self.command[-1])],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            try:
                process.wait(timeout=30)
                return
            except subprocess.TimeoutExpired:
                pass
        process.send_signal(signal.SIGKILL)
        process.wait()


def conversation_round(build, directory, port, stand_in_url, source_dir):
    player, npc = "jöran-ß", "brom-été"
    process = build.start(directory, port, stand_in_url)
    try:
        example = os.path.join(source_dir, "examples", "python", "first_conversation.py")
        result = subprocess.run([sys.executable, example, "--url", f"http://127.0.0.1:{port}", "--player", player,
                                 "--npc", npc], capture_output=True, text=True, timeout=300)
        check(result.returncode == 0, f"{build.name}: the conversation failed:\n{result.stdout}{result.stderr}")
        replies = [line.split(":", 1)[1].strip() for line in result.stdout.splitlines() if line.startswith("npc:")]
        check(len(replies) == 3, f"{build.name}: expected three replies:\n{result.stdout}")
        before = memories_of(port, player, npc)
        check(len(before) == 8, f"{build.name}: expected 8 memories, found {len(before)}: {before}")
        check(replies[-1] in before, f"{build.name}: the streamed reply was not kept")
        # Keys Windows cannot use as a directory name are refused there, before anything is made;
        # the Linux build takes them.
        for refused_player, refused_npc in (("a:b", "npc"), ("nul.x", "npc"), ("p", "brom.")):
            status, _ = request(port, "POST", "/save/" + pair_path(refused_player, refused_npc),
                                {"speaker": "player", "message": "x", "metadata": SOURCES})
            expected = 500 if build.wine else 200  # refused as a key holding a slash is
            check(status == expected, f"{build.name}: the pair {refused_player}/{refused_npc} answered {status}")
            made = os.path.exists(os.path.join(directory, "vector_stores", f"{refused_player}_{refused_npc}"))
            check(made == (not build.wine), f"{build.name}: {refused_player}_{refused_npc} made: {made}")
        status = build.stop(process)
        check(status == 0, f"{build.name}: the stop exited with {status}:\n{build.log(directory)}")
        check("stopping" in build.log(directory), f"{build.name}: the stop was not the clean one")
        names = os.listdir(os.path.join(directory, "vector_stores"))
        check(f"{player}_{npc}" in names, f"{build.name}: no directory named {player}_{npc} in {names}")
        process = build.start(directory, port, stand_in_url)
        after = memories_of(port, player, npc)
        check(after == before, f"{build.name}: after the restart {after} != {before}")
        build.stop(process)
        process = None
    finally:
        if process is not None and process.poll() is None:
            build.kill(process)


def kill_round(build, directory, port, stand_in_url, writers=8, seconds=4.0):
    process = build.start(directory, port, stand_in_url)
    acknowledged = {w: [] for w in range(writers)}
    stop = threading.Event()

    def write(w):
        i = 0
        while not stop.is_set():
            text = f"line {w}-{i}"
            try:
                status, _ = request(port, "POST", "/save/" + pair_path(f"load{w}", "brom"),
                                    {"speaker": "player", "message": text, "metadata": SOURCES}, timeout=30)
            except OSError:
                return  # the service is gone
            if status == 200:
                acknowledged[w].append(text)
            i += 1

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    build.kill(process)
    stop.set()
    for t in threads:
        t.join()
    total = sum(len(texts) for texts in acknowledged.values())
    check(total > 0, f"{build.name}: no save was acknowledged before the kill")
    process = build.start(directory, port, stand_in_url)
    try:
        for w, texts in acknowledged.items():
            kept = set(memories_of(port, f"load{w}", "brom"))
            lost = [t for t in texts if t not in kept]
            check(not lost, f"{build.name}: {len(lost)} acknowledged memories lost after the kill: {lost[:5]}")
    finally:
        build.stop(process)
    return total


def latency_round(build, directory, port, stand_in_url, saves=60, chats=30):
    process = build.start(directory, port, stand_in_url)
    try:
        path = pair_path("timed", "brom")
        request(port, "POST", "/save/" + path, {"speaker": "player", "message": "warm-up", "metadata": SOURCES})
        timings = {"save": [], "chat": []}
        for i in range(saves):
            start = time.perf_counter()
            status, body = request(port, "POST", "/save/" + path,
                                   {"speaker": "player", "message": f"timed line {i}", "metadata": SOURCES})
            timings["save"].append(time.perf_counter() - start)
            check(status == 200, f"{build.name}: save answered {status}: {body[:200]!r}")
        for i in range(chats):
            start = time.perf_counter()
            status, body = request(port, "POST", "/chat/" + path,
                                   {"system_reaction_prompt": "You are Brom.", "scene_context": "The forge.",
                                    "speaker": "player", "message": f"question {i}", "responder": "npc",
                                    "save": True, "metadata": SOURCES})
            timings["chat"].append(time.perf_counter() - start)
            check(status == 200, f"{build.name}: chat answered {status}: {body[:200]!r}")
        return {route: (statistics.median(values) * 1000, sorted(values)[int(len(values) * 0.95) - 1] * 1000)
                for route, values in timings.items()}
    finally:
        build.stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--windows")
    parser.add_argument("--linux")
    parser.add_argument("--port", type=int, default=17777)
    parser.add_argument("--wine", default="wine")
    args = parser.parse_args()

    builds = []
    if args.windows:
        builds.append(Build("windows", [args.wine, args.windows], wine=args.wine))
    if args.linux:
        builds.append(Build("linux", [args.linux]))
    check(builds, "name --windows, --linux or both")

    stand_in = subprocess.Popen([args.stand_in, "--port", "0", "--dimension", "256"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
    line = stand_in.stdout.readline()
    stand_in_url = line.strip().rsplit(" ", 1)[-1]
    failed = False
    latencies = {}
    try:
        for build in builds:
            for name, round_ in (("conversation", conversation_round), ("kill", kill_round),
                                 ("latency", latency_round)):
                directory = tempfile.mkdtemp(prefix=f"npc-rounds-{build.name}-")
                started = time.monotonic()
                try:
                    if name == "conversation":
                        result = round_(build, directory, args.port, stand_in_url, args.source_dir)
                    else:
                        result = round_(build, directory, args.port, stand_in_url)
                    detail = ""
                    if name == "kill":
                        detail = f": {result} acknowledged saves, none lost"
                    if name == "latency":
                        latencies[build.name] = result
                    print(f"PASS {build.name} {name} ({time.monotonic() - started:.1f} s){detail}", flush=True)
                except Failure as e:
                    failed = True
                    print(f"FAIL {build.name} {name}: {e}", flush=True)
                finally:
                    shutil.rmtree(directory, ignore_errors=True)
    finally:
        stand_in.send_signal(signal.SIGTERM)
        stand_in.wait(timeout=15)

    for name, result in latencies.items():
        for route, (median, p95) in result.items():
            print(f"latency {name} {route}: median {median:.2f} ms, p95 {p95:.2f} ms")
    if "windows" in latencies and "linux" in latencies:
        for route in ("save", "chat"):
            ratio = latencies["windows"][route][0] / latencies["linux"][route][0]
            print(f"latency ratio windows/linux {route}: {ratio:.2f} (median)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
