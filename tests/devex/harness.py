"""Runs the real service on 127.0.0.1:7777 against the offline model stand-in, for tests.

The binaries come from the environment (set by CTest): NPC_RECALL_BINARY and
NPC_FAKE_LLM_BINARY. Each RunningService gets a fresh working directory, so its store root
starts empty, and both processes are stopped when it closes.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 7777
BASE_URL = f"http://{HOST}:{PORT}"
SOURCES = {"interpreter_llm_source": "openai", "response_llm_source": "openai"}


def port_answers(port=PORT):
    try:
        with socket.create_connection((HOST, port), timeout=0.2):
            return True
    except OSError:
        return False


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case names
        self.body = body

    def json(self):
        return json.loads(self.body)


def request(method, path, body=None, headers=None):
    """Sends one request to the service and returns its Reply; `body` may be bytes or JSON."""
    headers = dict(headers or {})
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    connection = http.client.HTTPConnection(HOST, PORT, timeout=60)
    try:
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, response.read())
    finally:
        connection.close()


class RunningService:
    """The stand-in on a free port and the service pointed at it, in a temporary directory."""

    def __enter__(self):
        self.binary = os.environ["NPC_RECALL_BINARY"]
        self.stand_in_binary = os.environ["NPC_FAKE_LLM_BINARY"]
        self.dir = tempfile.mkdtemp(prefix="npc-recall-devex-")
        self.stand_in = None
        self.service = None
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        # Another build's test may still hold the port for a moment.
        deadline = time.monotonic() + 60
        while port_answers() and time.monotonic() < deadline:
            time.sleep(0.2)
        if port_answers():
            raise RuntimeError("port 7777 is already in use: another service is running")

        self.stand_in = subprocess.Popen([self.stand_in_binary, "--port", "0", "--dimension", "256"],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.stand_in.stdout.readline()
        if "listening on" not in line:
            raise RuntimeError("the stand-in did not start: " + line)
        self.stand_in_url = line.strip().rsplit(" ", 1)[-1]

        env = dict(os.environ, OPENAI_BASE_URL=self.stand_in_url + "/v1", OLLAMA_HOST=self.stand_in_url)
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w")
        self.service = subprocess.Popen([self.binary, "sk-devex-test-key"], cwd=self.dir, env=env,
                                        stdout=self.stdout, stderr=self.stderr)
        deadline = time.monotonic() + 20
        while not port_answers():
            if self.service.poll() is not None:
                raise RuntimeError("the service exited at start: " + self.log())
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not start listening: " + self.log())
            time.sleep(0.05)

    def log(self):
        with open(os.path.join(self.dir, "stderr.txt")) as f:
            return f.read()

    def __exit__(self, *exc):
        for process in (self.service, self.stand_in):
            if process is None or process.poll() is not None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.stand_in is not None and self.stand_in.stdout:
            self.stand_in.stdout.close()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False
