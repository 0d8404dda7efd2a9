#!/usr/bin/env python3
"""A first conversation with npc-recall, using only Python's standard library.

The player tells Brom the blacksmith something worth remembering, previews the prompt the
service would send to a model, then talks to him twice; the second turn recalls the first. A
third turn streams the reply, printing it as the model writes it.

    python3 examples/python/first_conversation.py [--url http://127.0.0.1:7777]
        [--player alice] [--npc brom] [--model openai|llama|mistral]
"""

import argparse
import json
import sys
import urllib.error
import urllib.parse
import urllib.request


class Client:
    """Posts dialogue lines for one player and one NPC."""

    def __init__(self, url, player, npc, model):
        self.url = url.rstrip("/")
        self.pair = urllib.request.quote(player, safe="") + "/" + urllib.request.quote(npc, safe="")
        self.sources = {"interpreter_llm_source": "openai", "response_llm_source": model}

    def _post(self, route, body, read=json.load, suffix=""):
        """POSTs `body` to the route and returns read(response)."""
        request = urllib.request.Request(
            f"{self.url}/{route}/{self.pair}{suffix}",
            data=json.dumps(body).encode("utf-8"),
            headers={"Content-Type": "application/json"},
            method="POST",
        )
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                return read(response)
        except urllib.error.HTTPError as e:
            # The body of a 500 is generic; the X-Error-Reason header says what went wrong.
            reason = e.headers.get("X-Error-Reason")
            detail = f" ({reason})" if reason else ""
            raise SystemExit(f"{route} failed with {e.code}: {e.read().decode(errors='replace')}{detail}")
        except urllib.error.URLError as e:
            raise SystemExit(f"cannot reach {self.url}: {e.reason} (is the service running?)")

    def save(self, speaker, message):
        """Stores one line as a memory; returns the stored memory."""
        return self._post("save", {"speaker": speaker, "message": message, "metadata": self.sources})["doc"]

    def prompt(self, system, scene, message, save=True):
        """Returns the filled reply prompt and its context, for a game that runs its own model."""
        return self._post("prompt", {"system_reaction_prompt": system, "scene_context": scene, "speaker": "player",
                                     "message": message, "save": save, "metadata": self.sources})

    def chat(self, system, scene, message, save=True):
        """Returns the NPC's reply; with save, both lines become memories."""
        return self._post("chat", {"system_reaction_prompt": system, "scene_context": scene, "speaker": "player",
                                   "message": message, "responder": "npc", "save": save,
                                   "metadata": self.sources})["response"]

    def chat_stream(self, system, scene, message, on_piece, save=True):
        """Like chat, with the reply streamed: calls on_piece(text) with each piece as the model
        writes it, and returns the whole reply once both lines are stored."""
        def read_events(response):
            event = None
            for raw in response:  # server-sent events, one field per line
                line = raw.decode("utf-8").rstrip("\r\n")
                if line.startswith("event: "):
                    event = line[len("event: "):]
                elif line.startswith("data: "):
                    data = json.loads(line[len("data: "):])
                    if event == "piece":
                        on_piece(data["text"])
                    elif event == "done":
                        return data["response"]
                    elif event == "error":
                        raise SystemExit(f"chat failed at its step {data['step']} (the service's log says why)")
            raise SystemExit("the stream ended before its last event")

        return self._post("chat", {"system_reaction_prompt": system, "scene_context": scene, "speaker": "player",
                                   "message": message, "responder": "npc", "save": save,
                                   "metadata": self.sources}, read=read_events, suffix="/stream")


def main():
    parser = argparse.ArgumentParser(description="A short conversation with an NPC through npc-recall.")
    parser.add_argument("--url", default="http://127.0.0.1:7777")
    parser.add_argument("--player", default="alice")
    parser.add_argument("--npc", default="brom")
    parser.add_argument("--model", default="openai", choices=["openai", "llama", "mistral"],
                        help="the model that writes the NPC's replies")
    args = parser.parse_args()

    npc = Client(args.url, args.player, args.npc, args.model)
    system = "You are Brom, a gruff but kind blacksmith in the village of Emberfall."
    scene = "The forge at dusk. Sparks drift from the anvil."

    memory = npc.save("player", "I lost my grandfather's sword in the marsh.")
    print(f"saved:  {memory['page_content']}  [{memory['metadata']['emotion']}, "
          f"importance {memory['metadata']['importance']}]")

    preview = npc.prompt(system, scene, "Do you remember my grandfather?")
    recalled = [doc["page_content"] for doc in preview["context"]["memory_docs"]]
    print(f"prompt: {len(preview['reaction_prompt'])} messages, recalling {recalled}")

    for line in ("Can you forge me a new blade before the raid?", "What did I lose in the marsh?"):
        print(f"player: {line}")
        print(f"npc:    {npc.chat(system, scene, line)}")

    line = "Will you walk me to the marsh at dawn?"
    print(f"player: {line}")
    print("npc:    ", end="", flush=True)
    npc.chat_stream(system, scene, line, lambda piece: print(piece, end="", flush=True))
    print()

    query = urllib.parse.urlencode({"player_id": args.player, "npc_id": args.npc})
    print(f"open {args.url}/pair?{query} to see what {args.npc} remembers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
