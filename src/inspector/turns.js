// The inspector's turns view: a pair's recent turns as a timeline, the player's line beside the
// NPC's reply, and one turn opened whole: what was recalled, what the analyses made of it, the
// prompt as sent, the reply, and a waterfall of its steps and model calls. It polls the turns
// while it is shown, so a conversation in progress appears without a reload. Like the rest of
// the page it builds DOM nodes and sets only textContent: stored text never runs.
'use strict';

(() => {
  const POLL_MS = 2000;
  const LIST_SIZE = 50;
  const $ = (id) => document.getElementById(id);

  // What each step is, in the words of a writer.
  const STEP_LABELS = {
    reply_model: 'response model',
    search: 'recall (embed the line, search the memories)',
    memory_insights: 'memory insights',
    speech_style: 'speech style',
    line_metadata: "the line's metadata",
    save_line: 'store the line',
    reply: 'reply',
    reply_metadata: "the reply's metadata",
    save_reply: 'store the reply',
  };
  const label = (step) => STEP_LABELS[step] || step;

  let view = null; // { player, npc, timer, polling, signature, selected }

  function ms(value) {
    return (value >= 100 ? Math.round(value) : value.toFixed(1)) + ' ms';
  }

  function section(title, ...children) {
    const { el } = window.NpcInspector;
    const node = el('section', 'turn-part');
    node.appendChild(el('h3', null, title));
    for (const child of children) node.appendChild(child);
    return node;
  }

  function failureText(outcome) {
    return 'Failed at ' + label(outcome.failed_step || 'an unknown step') + ': ' + (outcome.error || 'no reason kept');
  }

  function outcomeText(outcome) {
    if (outcome.ok) return 'answered';
    return 'failed' + (outcome.failed_step ? ' at ' + label(outcome.failed_step) : '');
  }

  // ---- The timeline ---------------------------------------------------------------------------

  function turnRow(turn) {
    const { el, timeNode } = window.NpcInspector;
    const item = el('li', 'turn' + (turn.outcome.ok ? '' : ' failed'));
    item.dataset.turn = turn.turn_id;
    if (view.selected === turn.turn_id) item.classList.add('selected');
    const button = el('button', 'turn-open');
    button.type = 'button';

    const meta = el('div', 'turn-meta');
    meta.appendChild(timeNode(turn.started_at));
    meta.appendChild(el('span', 'route route-' + turn.route, turn.route));
    meta.appendChild(el('span', 'duration', ms(turn.duration_ms)));
    meta.appendChild(el('span', 'outcome', outcomeText(turn.outcome)));
    button.appendChild(meta);

    const line = el('div', 'turn-line from-player');
    line.appendChild(el('span', 'speaker', turn.speaker));
    line.appendChild(el('p', 'text', turn.message));
    const reply = el('div', 'turn-line from-npc');
    if (turn.reply !== null) {
      reply.appendChild(el('span', 'speaker', turn.responder || view.npc));
      reply.appendChild(el('p', 'text', turn.reply));
    } else {
      reply.appendChild(el('p', 'text muted', turn.outcome.ok ? 'prompt preview: no reply written' : 'no reply'));
    }
    const pair = el('div', 'turn-pair');
    pair.appendChild(line);
    pair.appendChild(reply);
    button.appendChild(pair);
    // A failure goes on a line of its own, never into the NPC's column.
    if (!turn.outcome.ok) button.appendChild(el('p', 'failure-text turn-error', failureText(turn.outcome)));
    button.addEventListener('click', () => openTurn(turn.turn_id));
    item.appendChild(button);
    return item;
  }

  async function refresh() {
    if (!view || view.polling) return;
    view.polling = true;
    const { getJson, apiUrl, plural } = window.NpcInspector;
    try {
      const { status, body } = await getJson(apiUrl(view.player, view.npc, 'turns', { limit: LIST_SIZE }));
      if (status !== 200) throw new Error('Reading the turns failed: ' + (body && body.error ? body.error : status) + '.');
      const signature = body.turns.map((t) => t.turn_id).join(',') + '/' + body.traced_turns_per_pair;
      if (signature === view.signature) return;
      view.signature = signature;
      const kept = body.traced_turns_per_pair;
      $('turns-summary').textContent =
        kept === 0
          ? 'Turns are not traced: the service runs with NPC_RECALL_TRACE_TURNS=0.'
          : plural(body.count, 'turn', 'turns') + ' kept · the last ' + kept +
            ' of each pair, in memory only: a restart forgets them. Updates while a conversation runs.';
      $('turn-list').replaceChildren(...body.turns.map(turnRow));
      const empty = $('turns-empty');
      empty.hidden = body.turns.length > 0;
      empty.textContent = kept === 0 ? '' : 'No turns yet: a prompt or chat request of this pair shows here as it ends.';
      if (view.selected === null && body.turns.length > 0) {
        const asked = new URLSearchParams(location.search).get('turn');
        await openTurn(asked && body.turns.some((t) => t.turn_id === asked) ? asked : body.turns[0].turn_id);
      }
    } catch (e) {
      $('turns-summary').textContent = e.message;
    } finally {
      if (view) view.polling = false;
    }
  }

  // ---- One turn --------------------------------------------------------------------------------

  function valueNode(value) {
    const { el } = window.NpcInspector;
    if (Array.isArray(value)) {
      const list = el('ul', 'values');
      for (const item of value) list.appendChild(el('li', null, typeof item === 'string' ? item : JSON.stringify(item)));
      return list;
    }
    return el('span', null, typeof value === 'string' ? value : JSON.stringify(value));
  }

  function analysisNode(analysis) {
    const { el, chipsFor } = window.NpcInspector;
    const node = el('div', 'analysis' + (analysis.parsed === null ? ' unparsed' : ''));
    node.dataset.step = analysis.step;
    node.appendChild(el('h4', null, label(analysis.step)));
    if (analysis.parsed === null) {
      node.appendChild(el('p', 'failure-text', 'The answer did not parse: ' + analysis.parse_error + '. The turn went on with {}.'));
      node.appendChild(el('pre', 'raw', analysis.raw_answer));
      return node;
    }
    if (analysis.step.endsWith('metadata')) {
      node.appendChild(chipsFor(analysis.parsed));
      return node;
    }
    const fields = el('dl', 'fields');
    for (const [name, value] of Object.entries(analysis.parsed)) {
      fields.appendChild(el('dt', null, name.replace(/_/g, ' ')));
      const dd = el('dd');
      dd.appendChild(valueNode(value));
      fields.appendChild(dd);
    }
    node.appendChild(fields);
    return node;
  }

  function promptNode(prompt) {
    const { el } = window.NpcInspector;
    const node = el('div', 'prompt');
    for (const message of prompt) {
      const part = el('div', 'prompt-message role-' + message.role);
      part.appendChild(el('span', 'prompt-role', message.role));
      part.appendChild(el('pre', 'prompt-text', message.content));
      node.appendChild(part);
    }
    return node;
  }

  function storedNode(doc) {
    const { el, chipsFor, timeNode } = window.NpcInspector;
    const item = el('li', 'memory');
    const head = el('div', 'memory-head');
    head.appendChild(el('span', 'speaker', doc.metadata.speaker));
    head.appendChild(timeNode(doc.metadata.timestamp));
    item.appendChild(head);
    item.appendChild(el('p', 'text', doc.page_content));
    item.appendChild(chipsFor(doc.metadata));
    return item;
  }

  // The steps and, under each, its model calls, as bars on one time axis.
  function waterfallNode(turn) {
    const { el } = window.NpcInspector;
    let total = turn.duration_ms;
    for (const span of [...turn.steps, ...turn.calls]) total = Math.max(total, span.start_ms + span.duration_ms);
    total = Math.max(total, 0.001);
    const node = el('div', 'waterfall');
    const bar = (span, kind, text, detail) => {
      const row = el('div', 'wf-row wf-' + kind + (span.ok ? '' : ' wf-failed'));
      row.appendChild(el('span', 'wf-label', text));
      const track = el('span', 'wf-track');
      const fill = el('span', 'wf-bar');
      fill.style.setProperty('--start', (span.start_ms / total).toFixed(4));
      fill.style.setProperty('--width', Math.max(span.duration_ms / total, 0.003).toFixed(4));
      track.appendChild(fill);
      row.appendChild(track);
      row.appendChild(el('span', 'wf-time', '+' + ms(span.start_ms) + ' · ' + ms(span.duration_ms)));
      if (detail) row.title = detail;
      node.appendChild(row);
    };
    for (const step of turn.steps) {
      bar(step, 'step', label(step.name) + (step.ok ? '' : ' ✕'));
      for (const call of turn.calls.filter((c) => c.step === step.name)) {
        const tokens = call.prompt_tokens + call.completion_tokens > 0
          ? ' · ' + call.prompt_tokens + '+' + call.completion_tokens + ' tokens' : '';
        const retries = call.retries > 0 ? ' · ' + call.retries + (call.retries === 1 ? ' retry' : ' retries') : '';
        bar(call, 'call', call.kind + ' · ' + call.model + retries + tokens + (call.ok ? '' : ' ✕'),
          call.kind + ' call to ' + call.model + ', ' + call.retries + ' retries, ' + call.prompt_tokens +
            ' prompt and ' + call.completion_tokens + ' completion tokens');
      }
    }
    node.appendChild(el('p', 'wf-total muted', 'whole turn ' + ms(turn.duration_ms)));
    return node;
  }

  function detailNode(turn) {
    const { el, memoryItem, timeNode } = window.NpcInspector;
    const parts = [];
    const head = el('div', 'turn-head');
    head.appendChild(el('h2', null, 'Turn ' + turn.turn_id));
    head.appendChild(el('span', 'route route-' + turn.route, turn.route));
    head.appendChild(timeNode(turn.started_at));
    head.appendChild(el('span', 'duration', ms(turn.duration_ms)));
    parts.push(head);
    if (!turn.outcome.ok) parts.push(el('p', 'notice error turn-failure', failureText(turn.outcome)));

    const request = turn.request;
    const said = el('div', 'turn-pair');
    const line = el('div', 'turn-line from-player');
    line.appendChild(el('span', 'speaker', request.speaker));
    line.appendChild(el('p', 'text', request.message));
    said.appendChild(line);
    const reply = el('div', 'turn-line from-npc');
    reply.appendChild(el('span', 'speaker', request.responder || turn.npc_id));
    reply.appendChild(el('p', 'text' + (turn.reply === null ? ' muted' : ''),
      turn.reply !== null ? turn.reply : turn.route === 'prompt' ? 'prompt preview: no reply written' : 'no reply'));
    said.appendChild(reply);
    const sources = el('p', 'muted small',
      'save ' + request.save + ' · analyses by ' + JSON.stringify(request.interpreter_llm_source) +
        (turn.route === 'chat' ? ' · reply by ' + JSON.stringify(request.response_llm_source) : ''));
    parts.push(section('The line and the reply', said, sources));

    const recalled = el('ol', 'memories recalled');
    for (const memory of turn.recalled) recalled.appendChild(memoryItem(memory, memory.similarity));
    const recalledPart = section('Recalled memories (' + turn.recalled.length + ')', recalled);
    if (turn.outcome.failed_step === 'search') {
      // The recall itself failed: the pair's memories were never searched.
      recalledPart.appendChild(el('p', 'notice error recall-failed',
        'The recall failed, so nothing was recalled: ' + (turn.outcome.error || 'no reason kept')));
    } else if (turn.recalled.length === 0) {
      recalledPart.appendChild(el('p', 'empty', 'Nothing recalled: the pair had no memories yet.'));
    }
    const memoryText = el('details', 'memory-text');
    memoryText.appendChild(el('summary', null, 'The memory text the analyses read'));
    memoryText.appendChild(el('pre', 'raw', turn.memory_text === '' ? '(empty)' : turn.memory_text));
    recalledPart.appendChild(memoryText);
    parts.push(recalledPart);

    const analyses = el('div', 'analyses');
    for (const analysis of turn.analyses) analyses.appendChild(analysisNode(analysis));
    parts.push(section('Analyses', analyses));

    if (turn.reply_prompt !== null) {
      parts.push(section(turn.route === 'chat' ? 'The prompt as sent' : 'The prompt a chat turn would send',
        promptNode(turn.reply_prompt)));
    }

    const stored = el('ol', 'memories stored');
    for (const doc of turn.stored) stored.appendChild(storedNode(doc));
    const storedPart = section('Stored (' + turn.stored.length + ')', stored);
    if (turn.stored.length === 0) storedPart.appendChild(el('p', 'empty', 'Nothing stored by this turn.'));
    parts.push(storedPart);

    parts.push(section('Where the time went', waterfallNode(turn)));
    return parts;
  }

  async function openTurn(id) {
    if (!view) return;
    const { getJson, apiUrl } = window.NpcInspector;
    view.selected = id;
    for (const row of $('turn-list').children) row.classList.toggle('selected', row.dataset.turn === id);
    const address = new URL(location.href);
    address.searchParams.set('turn', id);
    history.replaceState(null, '', address);
    const detail = $('turn-detail');
    const { status, body } = await getJson(apiUrl(view.player, view.npc, 'turns/' + id));
    if (view.selected !== id) return;
    detail.hidden = false;
    if (status !== 200) {
      detail.replaceChildren(window.NpcInspector.el('p', 'notice', body && body.error ? body.error : 'HTTP ' + status));
      return;
    }
    detail.replaceChildren(...detailNode(body));
  }

  window.NpcTurns = {
    // Shows or hides the turns of the pair; polls only while shown.
    show(player, npc, visible) {
      if (!view) view = { player, npc, timer: null, polling: false, signature: null, selected: null };
      if (!visible) {
        clearInterval(view.timer);
        view.timer = null;
        return;
      }
      if (view.timer === null) view.timer = setInterval(refresh, POLL_MS);
      refresh();
    },
  };
})();
