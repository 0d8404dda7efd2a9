#!/usr/bin/env node
// A first conversation with npc-recall, using Node's built-in fetch (Node 18 or later).
//
// The player tells Brom the blacksmith something worth remembering, previews the prompt the
// service would send to a model, then talks to him twice; the second turn recalls the first. A
// third turn streams the reply, printing it as the model writes it.
//
//   node examples/javascript/first_conversation.mjs [--url http://127.0.0.1:7777]
//       [--player alice] [--npc brom] [--model openai|llama|mistral]

import { parseArgs } from 'node:util';

const USAGE = `usage: node examples/javascript/first_conversation.mjs [--url URL] [--player ID] [--npc ID]
                                                    [--model openai|llama|mistral]

Holds a first conversation with an NPC through npc-recall: saves a line, previews a prompt,
chats twice and streams a third reply.

  --url URL      where the service answers (default http://127.0.0.1:7777)
  --player ID    the player's id (default alice)
  --npc ID       the NPC's id (default brom)
  --model NAME   the model that writes the NPC's replies: openai, llama or mistral (default openai)
  --help         show this text`;
const MODELS = ['openai', 'llama', 'mistral'];

// Reads the command line; prints the usage and exits on --help (status 0) or on a mistake
// (status 2), before anything is sent.
function readArgs() {
  let parsed;
  try {
    parsed = parseArgs({
      options: {
        url: { type: 'string', default: 'http://127.0.0.1:7777' },
        player: { type: 'string', default: 'alice' },
        npc: { type: 'string', default: 'brom' },
        model: { type: 'string', default: 'openai' },
        help: { type: 'boolean', default: false },
      },
    }).values;
  } catch (e) {
    console.error(`${e.message}\n\n${USAGE}`);
    process.exit(2);
  }
  if (parsed.help) {
    console.log(USAGE);
    process.exit(0);
  }
  if (!MODELS.includes(parsed.model)) {
    console.error(`--model must be one of ${MODELS.join(', ')}, not "${parsed.model}"\n\n${USAGE}`);
    process.exit(2);
  }
  return parsed;
}

const args = readArgs();

// Posts dialogue lines for one player and one NPC.
class Client {
  constructor(url, player, npc, model) {
    this.url = url.replace(/\/+$/, '');
    this.pair = `${encodeURIComponent(player)}/${encodeURIComponent(npc)}`;
    this.sources = { interpreter_llm_source: 'openai', response_llm_source: model };
  }

  async post(route, body, suffix = '') {
    let response;
    try {
      response = await fetch(`${this.url}/${route}/${this.pair}${suffix}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw new Error(`cannot reach ${this.url}: ${e.cause?.code ?? e.message} (is the service running?)`);
    }
    if (!response.ok) {
      // The body of a 500 is generic; the X-Error-Reason header says what went wrong.
      const reason = response.headers.get('x-error-reason');
      throw new Error(`${route} failed with ${response.status}: ${await response.text()}${reason ? ` (${reason})` : ''}`);
    }
    return response;
  }

  // Stores one line as a memory; resolves to the stored memory.
  async save(speaker, message) {
    return (await (await this.post('save', { speaker, message, metadata: this.sources })).json()).doc;
  }

  // Resolves to the filled reply prompt and its context, for a game that runs its own model.
  async prompt(system, scene, message, save = true) {
    const response = await this.post('prompt', {
      system_reaction_prompt: system, scene_context: scene, speaker: 'player', message, save,
      metadata: this.sources,
    });
    return response.json();
  }

  // Resolves to the NPC's reply; with save, both lines become memories.
  async chat(system, scene, message, save = true) {
    const response = await this.post('chat', {
      system_reaction_prompt: system, scene_context: scene, speaker: 'player', message,
      responder: 'npc', save, metadata: this.sources,
    });
    return (await response.json()).response;
  }

  // Like chat, with the reply streamed: calls onPiece(text) with each piece as the model writes
  // it, and resolves to the whole reply once both lines are stored.
  async chatStream(system, scene, message, onPiece, save = true) {
    const response = await this.post('chat', {
      system_reaction_prompt: system, scene_context: scene, speaker: 'player', message,
      responder: 'npc', save, metadata: this.sources,
    }, '/stream');
    const decoder = new TextDecoder();
    let pending = '';
    for await (const bytes of response.body) {
      pending += decoder.decode(bytes, { stream: true });
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {  // server-sent events end with a blank line
        const block = pending.slice(0, end);
        pending = pending.slice(end + 2);
        const field = (name) => block.split('\n').find((line) => line.startsWith(`${name}: `))?.slice(name.length + 2);
        const data = JSON.parse(field('data'));
        const event = field('event');
        if (event === 'piece') onPiece(data.text);
        else if (event === 'done') return data.response;
        else if (event === 'error') throw new Error(`chat failed at its step ${data.step} (the service's log says why)`);
      }
    }
    throw new Error('the stream ended before its last event');
  }
}

async function main() {
  const npc = new Client(args.url, args.player, args.npc, args.model);
  const system = 'You are Brom, a gruff but kind blacksmith in the village of Emberfall.';
  const scene = 'The forge at dusk. Sparks drift from the anvil.';

  const memory = await npc.save('player', "I lost my grandfather's sword in the marsh.");
  console.log(`saved:  ${memory.page_content}  [${memory.metadata.emotion}, importance ${memory.metadata.importance}]`);

  const preview = await npc.prompt(system, scene, 'Do you remember my grandfather?');
  const recalled = preview.context.memory_docs.map((doc) => doc.page_content);
  console.log(`prompt: ${preview.reaction_prompt.length} messages, recalling ${JSON.stringify(recalled)}`);

  for (const line of ['Can you forge me a new blade before the raid?', 'What did I lose in the marsh?']) {
    console.log(`player: ${line}`);
    console.log(`npc:    ${await npc.chat(system, scene, line)}`);
  }

  const line = 'Will you walk me to the marsh at dawn?';
  console.log(`player: ${line}`);
  process.stdout.write('npc:    ');
  await npc.chatStream(system, scene, line, (piece) => process.stdout.write(piece));
  process.stdout.write('\n');
  const query = new URLSearchParams({ player_id: args.player, npc_id: args.npc });
  console.log(`open ${npc.url}/pair?${query} to see what ${args.npc} remembers`);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
