"""docs/openapi.json against the service: it is what the service serves, its examples and
schemas are valid JSON Schema 2020-12, every documented operation is answered as documented,
and the real answers, successes and errors alike, validate against their documented schemas."""

import copy
import json
import os
import socket
import sys
import unittest

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

DOCUMENT_PATH = os.path.join(os.environ.get("NPC_SOURCE_DIR", "."), "docs", "openapi.json")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load_document():
    with open(DOCUMENT_PATH, "rb") as f:
        raw = f.read()
    return raw, json.loads(raw)


def validator_for(document, schema):
    """A 2020-12 validator for `schema`, with the document's components reachable by $ref."""
    root = {"$schema": "https://json-schema.org/draft/2020-12/schema",
            "components": document.get("components", {}), "allOf": [schema]}
    return jsonschema.Draft202012Validator(root, format_checker=jsonschema.FormatChecker())


def resolve(document, node):
    """Follows a local $ref ("#/components/...") to the object it names."""
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


STREAM_PATH = "/chat/{player_id}/{npc_id}/stream"


def stream_events(text):
    """The (name, data) of each server-sent event of `text`, its data read as JSON."""
    events = []
    for block in text.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in block.split("\n") if ": " in line)
        if "event" in fields:
            events.append((fields["event"], json.loads(fields["data"])))
    return events


def media_examples(media):
    if "example" in media:
        yield "example", media["example"]
    for name, example in media.get("examples", {}).items():
        yield name, example["value"]


class DocumentTest(unittest.TestCase):
    """The document on its own: no service needed."""

    @classmethod
    def setUpClass(cls):
        cls.raw, cls.doc = load_document()

    def operations(self):
        for path, item in self.doc["paths"].items():
            for method in METHODS:
                if method in item:
                    yield path, method, item[method]

    def test_every_component_schema_is_a_valid_schema(self):
        for name, schema in self.doc["components"]["schemas"].items():
            with self.subTest(schema=name):
                jsonschema.Draft202012Validator.check_schema(schema)

    def test_every_example_validates_against_its_schema(self):
        checked = 0
        for path, method, operation in self.operations():
            places = []
            if "requestBody" in operation:
                places += [("request " + t, m) for t, m in operation["requestBody"]["content"].items()]
            for status, response in operation["responses"].items():
                response = resolve(self.doc, response)
                places += [(status + " " + t, m) for t, m in response.get("content", {}).items()]
                for header, header_object in response.get("headers", {}).items():
                    if "example" in header_object:
                        places.append((status + " header " + header, header_object))
            for parameter in operation.get("parameters", []):
                if "example" in parameter:
                    places.append(("parameter " + parameter["name"], parameter))
            for where, media in places:
                for name, value in media_examples(media):
                    with self.subTest(operation=method.upper() + " " + path, where=where, example=name):
                        validator_for(self.doc, media["schema"]).validate(value)
                        checked += 1
        self.assertGreater(checked, 0)

    def test_each_dialogue_route_has_a_request_and_an_answer_example(self):
        for path in ("/save/{player_id}/{npc_id}", "/prompt/{player_id}/{npc_id}", "/chat/{player_id}/{npc_id}"):
            with self.subTest(path=path):
                operation = self.doc["paths"][path]["post"]
                request = operation["requestBody"]["content"]["application/json"]
                answer = operation["responses"]["200"]["content"]["application/json"]
                self.assertTrue(list(media_examples(request)))
                self.assertTrue(list(media_examples(answer)))
                for status in ("403", "404", "405", "413", "500"):
                    self.assertIn(status, operation["responses"])

    def test_the_stream_examples_hold_only_documented_events(self):
        media = self.doc["paths"][STREAM_PATH]["post"]["responses"]["200"]["content"]["text/event-stream"]
        schemas = media["x-event-data"]
        for name, example in media_examples(media):
            with self.subTest(example=name):
                events = stream_events(example)
                self.assertIn(events[-1][0], ("done", "error"))
                for event, data in events:
                    validator_for(self.doc, schemas[event]).validate(data)

    def test_a_wrong_example_is_caught(self):
        # The check above is only worth something if the validator refuses what it should.
        example = copy.deepcopy(self.doc["paths"]["/save/{player_id}/{npc_id}"]["post"]["responses"]["200"]
                                ["content"]["application/json"]["examples"]["example"]["value"])
        example["doc"]["metadata"]["importance"] = "high"
        schema = self.doc["paths"]["/save/{player_id}/{npc_id}"]["post"]["responses"]["200"]["content"][
            "application/json"]["schema"]
        with self.assertRaises(jsonschema.ValidationError):
            validator_for(self.doc, schema).validate(example)


class ServedTest(unittest.TestCase):
    """The document against the running service."""

    @classmethod
    def setUpClass(cls):
        cls.raw, cls.doc = load_document()
        cls.service = harness.RunningService().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__(None, None, None)

    def validate(self, value, schema, what):
        errors = sorted(validator_for(self.doc, schema).iter_errors(value), key=lambda e: list(e.path))
        self.assertEqual([], [f"{list(e.path)}: {e.message}" for e in errors], what)

    def response_schema(self, path, method, status, media="application/json"):
        response = resolve(self.doc, self.doc["paths"][path][method]["responses"][status])
        return response["content"][media]["schema"]

    def request_example(self, path):
        media = self.doc["paths"][path]["post"]["requestBody"]["content"]["application/json"]
        return next(media_examples(media))[1]

    def test_the_document_is_served_as_stored(self):
        reply = harness.request("GET", "/openapi.json")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers["content-type"], "application/json")
        self.assertEqual(reply.body, self.raw)

    def test_every_operation_answers_as_documented(self):
        # The documented request examples, sent as they are, seed the pair alice/brom.
        for path in ("/save/{player_id}/{npc_id}", "/prompt/{player_id}/{npc_id}", "/chat/{player_id}/{npc_id}"):
            target = path.format(player_id="alice", npc_id="brom")
            with self.subTest(operation="POST " + path):
                reply = harness.request("POST", target, self.request_example(path))
                self.assertEqual(reply.status, 200, reply.body)
                self.validate(reply.json(), self.response_schema(path, "post", "200"), target)

        # The turns the three posts left; the newest is the chat turn.
        turns = harness.request("GET", "/api/pairs/alice/brom/turns").json()["turns"]
        self.assertEqual([t["route"] for t in turns], ["chat", "prompt"])
        turn_id = turns[0]["turn_id"]
        gets = {
            "/": "/",
            "/pairs/{player_id}/{npc_id}": "/pairs/alice/brom",
            "/api/pairs": "/api/pairs",
            "/api/pairs/{player_id}/{npc_id}/memories": "/api/pairs/alice/brom/memories?limit=2",
            "/api/pairs/{player_id}/{npc_id}/search": "/api/pairs/alice/brom/search?q=where%20is%20my%20sword",
            "/api/pairs/{player_id}/{npc_id}/turns": "/api/pairs/alice/brom/turns?limit=1",
            "/api/pairs/{player_id}/{npc_id}/turns/{turn_id}": "/api/pairs/alice/brom/turns/" + turn_id,
            "/pair": "/pair?player_id=alice&npc_id=brom",
            "/api/pair/memories": "/api/pair/memories?player_id=alice&npc_id=brom&limit=2",
            "/api/pair/search": "/api/pair/search?player_id=alice&npc_id=brom&q=sword",
            "/api/pair/turns": "/api/pair/turns?player_id=alice&npc_id=brom",
            "/api/pair/turns/{turn_id}": "/api/pair/turns/" + turn_id + "?player_id=alice&npc_id=brom",
            "/openapi.json": "/openapi.json",
            "/healthz": "/healthz",
            "/readyz": "/readyz",
            "/metrics": "/metrics",
            "/api/players/{player_id}/checkpoints": "/api/players/alice/checkpoints",
            "/api/players/{player_id}/export": "/api/players/alice/export",
        }
        # A checkpoint of alice recorded, returned to, pruned beside and forgotten.
        checkpoint_posts = [
            ("/api/players/{player_id}/checkpoints/{name}", "post", "/api/players/alice/checkpoints/slot-1"),
            ("/api/players/{player_id}/checkpoints/{name}/restore", "post",
             "/api/players/alice/checkpoints/slot-1/restore"),
            ("/api/players/{player_id}/checkpoints/prune", "post", "/api/players/alice/checkpoints/prune"),
            ("/api/players/{player_id}/checkpoints/{name}", "delete", "/api/players/alice/checkpoints/slot-1"),
        ]
        # Erased last, after the pairs they use have been read.
        deletes = {
            "/api/pairs/{player_id}/{npc_id}": "/api/pairs/alice/brom",
            "/api/players/{player_id}": "/api/players/dora",
        }
        for path, method, target in checkpoint_posts:
            with self.subTest(operation=method.upper() + " " + target):
                reply = harness.request(method.upper(), target)
                self.assertEqual(reply.status, 200, reply.body)
                self.validate(reply.json(), self.response_schema(path, method, "200"), target)
        files = self.doc["paths"]["/inspector/{file}"]["get"]["parameters"][0]["schema"]["enum"]
        posts = {p for p, item in self.doc["paths"].items() if "post" in item}
        # Every documented path is exercised here, so none can be documented and not served.
        self.assertEqual(set(self.doc["paths"]), posts | set(gets) | set(deletes) | {"/inspector/{file}"})
        for path, target in gets.items():
            with self.subTest(operation="GET " + target):
                reply = harness.request("GET", target)
                self.assertEqual(reply.status, 200, reply.body)
                content = resolve(self.doc, self.doc["paths"][path]["get"]["responses"]["200"])["content"]
                media = next(iter(content))
                self.assertTrue(reply.headers["content-type"].startswith(media), reply.headers["content-type"])
                if media == "application/json":
                    self.validate(reply.json(), content[media]["schema"], target)
        for name in files:
            with self.subTest(file=name):
                self.assertEqual(harness.request("GET", "/inspector/" + name).status, 200)

        memories = harness.request("GET", "/api/pairs/alice/brom/memories").json()
        self.assertEqual(memories["count"], 4)  # save, prompt, and chat's line and reply
        alice = harness.request("GET", "/api/players/alice/export").body

        harness.request("POST", "/save/dora/brom", self.request_example("/save/{player_id}/{npc_id}"))
        for path, target in deletes.items():
            with self.subTest(operation="DELETE " + target):
                reply = harness.request("DELETE", target)
                self.assertEqual(reply.status, 200, reply.body)
                self.validate(reply.json(), self.response_schema(path, "delete", "200"), target)
                self.assertEqual(harness.request("DELETE", target).status, 404, "erased twice")
        # Alice erased, her file puts her back.
        target = "/api/players/alice/import"
        with self.subTest(operation="POST " + target):
            reply = harness.request("POST", target, alice, {"Content-Type": "application/octet-stream"})
            self.assertEqual(reply.status, 200, reply.body)
            self.validate(reply.json(), self.response_schema("/api/players/{player_id}/import", "post", "200"), target)
            self.assertEqual(harness.request("GET", "/api/pairs/alice/brom/memories").json()["count"], 4)

    def test_the_streamed_chat_sends_the_documented_events(self):
        media = self.doc["paths"][STREAM_PATH]["post"]["responses"]["200"]["content"]
        self.assertEqual(list(media), ["text/event-stream"])
        reply = harness.request("POST", "/chat/erin/streamer/stream", self.request_example(STREAM_PATH))
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.headers["content-type"], "text/event-stream")
        events = stream_events(reply.body.decode())
        self.assertEqual([name for name, _ in events[:-1]], ["style"] + ["piece"] * (len(events) - 2))
        self.assertEqual(events[-1][0], "done")
        for name, data in events:
            self.validate(data, media["text/event-stream"]["x-event-data"][name], name)
        self.assertEqual("".join(data["text"] for _, data in events[1:-1]), events[-1][1]["response"])

    def test_other_methods_get_405_with_the_documented_methods_in_allow(self):
        for path, item in self.doc["paths"].items():
            documented = [m.upper() for m in METHODS if m in item]
            if "GET" in documented and "HEAD" not in documented:
                documented.append("HEAD")  # answered wherever GET is, as the document's description says
            documented.sort()
            target = path.format(player_id="alice", npc_id="brom", file="inspector.js", turn_id="1", name="slot-1")
            for method in ("GET", "POST", "PUT", "DELETE"):
                if method in documented:
                    continue
                with self.subTest(request=method + " " + target):
                    reply = harness.request(method, target, {})
                    self.assertEqual(reply.status, 405)
                    self.assertEqual(sorted(reply.headers["allow"].split(", ")), documented)
                    self.assertEqual(reply.json(), self.error_example(path, next(m for m in METHODS if m in item), "405"))

    def error_example(self, path, method, status):
        media = resolve(self.doc, self.doc["paths"][path][method]["responses"][status])["content"]["application/json"]
        return next(media_examples(media))[1]

    def test_error_answers_are_the_documented_ones(self):
        save = "/save/{player_id}/{npc_id}"
        body = self.request_example(save)
        raw_garbage = b"NOT HTTP AT ALL\r\n\r\n"
        cases = [
            ("500", lambda: harness.request("POST", "/save/erin/ward", b"{not json",
                                            {"Content-Type": "application/json"}), save),
            ("404", lambda: harness.request("POST", "/nowhere/alice/brom", body), save),
            # Refused on its Content-Length, before the body is sent.
            ("413", lambda: raw_request(b"POST /save/erin/ward HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n"
                                        b"Content-Type: application/json\r\nContent-Length: 1048577\r\n\r\n"), save),
            ("403", lambda: harness.request("POST", "/save/erin/ward", body, {"Origin": "http://evil.example"}), save),
            ("403", lambda: harness.request("GET", "/api/pairs", None, {"Host": "evil.example"}), "/api/pairs"),
            ("400", lambda: raw_request(raw_garbage), save),
            ("404", lambda: harness.request("GET", "/api/pairs/nobody/here/memories"),
             "/api/pairs/{player_id}/{npc_id}/memories"),
            ("400", lambda: harness.request("GET", "/api/pairs/erin/ward/memories?limit=0"),
             "/api/pairs/{player_id}/{npc_id}/memories"),
            ("400", lambda: harness.request("GET", "/api/pairs/erin/ward/search"),
             "/api/pairs/{player_id}/{npc_id}/search"),
            ("400", lambda: harness.request("GET", "/api/pairs/erin/ward/turns?limit=0"),
             "/api/pairs/{player_id}/{npc_id}/turns"),
            ("404", lambda: harness.request("GET", "/api/pairs/erin/ward/turns/999999"),
             "/api/pairs/{player_id}/{npc_id}/turns/{turn_id}"),
            ("400", lambda: harness.request("GET", "/api/pair/memories?player_id=erin"), "/api/pair/memories"),
            ("400", lambda: harness.request("GET", "/api/pair/turns/1?npc_id=ward"), "/api/pair/turns/{turn_id}"),
            ("404", lambda: harness.request("DELETE", "/api/pairs/nobody/here"), "/api/pairs/{player_id}/{npc_id}"),
            ("400", lambda: harness.request("DELETE", "/api/pairs/a%2Fb/c"), "/api/pairs/{player_id}/{npc_id}"),
            ("409", lambda: harness.request("DELETE", "/api/pairs/carol/x_smith"), "/api/pairs/{player_id}/{npc_id}"),
            ("403", lambda: harness.request("DELETE", "/api/pairs/erin/ward", None, {"Origin": "http://evil.example"}),
             "/api/pairs/{player_id}/{npc_id}"),
            ("404", lambda: harness.request("DELETE", "/api/players/nobody"), "/api/players/{player_id}"),
            ("400", lambda: harness.request("DELETE", "/api/players/a%2Fb"), "/api/players/{player_id}"),
            ("400", lambda: harness.request("POST", "/api/players/alice/checkpoints/.hidden"),
             "/api/players/{player_id}/checkpoints/{name}"),
            ("404", lambda: harness.request("POST", "/api/players/alice/checkpoints/slot-9/restore"),
             "/api/players/{player_id}/checkpoints/{name}/restore"),
            ("400", lambda: harness.request("GET", "/api/players/a%2Fb/checkpoints"), "/api/players/{player_id}/checkpoints"),
            ("400", lambda: harness.request("POST", "/api/players/erin/import", b"{not a file}"),
             "/api/players/{player_id}/import"),
            ("400", lambda: harness.request("GET", "/api/players/a%2Fb/export"), "/api/players/{player_id}/export"),
        ]
        harness.request("POST", "/save/erin/ward", body)  # the pair exists for the 400 cases
        # Two pairs whose keys agree share one store, which a pair's erasure does not take alone.
        harness.request("POST", "/save/carol/x_smith", body)
        harness.request("POST", "/save/carol_x/smith", body)
        for status, send, path in cases:
            method = next(m for m in ("post", "get", "delete") if m in self.doc["paths"][path])
            with self.subTest(status=status, path=path):
                reply = send()
                self.assertEqual(str(reply.status), status, reply.body)
                media = resolve(self.doc, self.doc["paths"][path][method]["responses"][status])["content"][
                    "application/json"]
                self.validate(reply.json(), media["schema"], status)
                self.assertEqual(reply.json(), self.error_example(path, method, status))


def raw_request(data):
    """Sends bytes that are not a valid request and parses the status line of the answer."""
    with socket.create_connection((harness.HOST, harness.PORT), timeout=10) as s:
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return harness.Reply(status, {}, body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
