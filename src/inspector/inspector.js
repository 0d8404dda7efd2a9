// The memory inspector's page script. It reads the service's read-only JSON routes and builds
// the page from DOM nodes. Every stored text is player input, so it only ever reaches the page
// through textContent: markup inside a memory is shown as the characters it is made of.
'use strict';

(() => {
  const PAGE_SIZE = 50;
  const $ = (id) => document.getElementById(id);

  // Creates an element with a class and, optionally, its text.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function segment(text) {
    return encodeURIComponent(text);
  }

  // A browser resolves "." and ".." path segments (encoded or not) before it sends a request,
  // so a pair with such an id is addressed with its ids in the query instead.
  function isDotSegment(id) {
    return id === '.' || id === '..';
  }

  function byQuery(player, npc) {
    return isDotSegment(player) || isDotSegment(npc);
  }

  function pairPath(player, npc) {
    if (byQuery(player, npc)) return '/pair?' + new URLSearchParams({ player_id: player, npc_id: npc });
    return '/pairs/' + segment(player) + '/' + segment(npc);
  }

  // The URL of the pair's JSON route `what` ("memories", "turns/7", ...) with `params`.
  function apiUrl(player, npc, what, params = {}) {
    const query = new URLSearchParams(params);
    if (byQuery(player, npc)) {
      const ids = new URLSearchParams({ player_id: player, npc_id: npc });
      for (const [name, value] of query) ids.append(name, value);
      return '/api/pair/' + what + '?' + ids;
    }
    const path = '/api/pairs/' + segment(player) + '/' + segment(npc) + '/' + what;
    const rest = query.toString();
    return rest === '' ? path : path + '?' + rest;
  }

  // Fetches JSON; resolves to {status, body}. Network failures and answers that are not JSON
  // reject with a readable message.
  async function getJson(url) {
    let response;
    try {
      response = await fetch(url, { headers: { Accept: 'application/json' } });
    } catch (e) {
      throw new Error('The service did not answer (' + e.message + ').');
    }
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      throw new Error('The service answered ' + response.status + ' without JSON.');
    }
    return { status: response.status, body };
  }

  function showFailure(message) {
    const box = $('failure');
    box.textContent = message;
    box.hidden = false;
  }

  function plural(count, one, many) {
    return count + ' ' + (count === 1 ? one : many);
  }

  // "2024-05-01T18:22:03.120045" reads as "2024-05-01 18:22:03.120045": memories stored within
  // one second still tell their order. The value stays in the tooltip and the datetime attribute.
  function timeNode(timestamp) {
    if (typeof timestamp !== 'string' || timestamp === '') return el('span', 'time muted', 'no timestamp');
    const node = el('time', 'time', timestamp.replace('T', ' '));
    node.dateTime = timestamp;
    node.title = timestamp;
    return node;
  }

  function chip(kind, label, value) {
    const node = el('span', 'chip chip-' + kind);
    node.appendChild(el('span', 'chip-label', label));
    node.appendChild(el('span', 'chip-value', value));
    return node;
  }

  const KNOWN = new Set(['speaker', 'timestamp', 'emotion', 'importance', 'type', 'tags']);

  // The tags of a memory's metadata: its "tags" text split at commas.
  function tagsOf(metadata) {
    if (!('tags' in metadata)) return [];
    const tags = String(metadata.tags).split(',').map((t) => t.trim()).filter((t) => t !== '');
    return tags.length === 0 ? [String(metadata.tags)] : tags;
  }

  // The metadata as compact chips: emotion, importance, type, then each tag.
  function chipsFor(metadata) {
    const chips = el('div', 'chips');
    if ('emotion' in metadata) chips.appendChild(chip('emotion', 'emotion', metadata.emotion));
    if ('importance' in metadata) {
      const importance = metadata.importance;
      const node = chip('importance', 'importance', importance);
      const level = Number.isInteger(importance) && importance >= 1 && importance <= 5 ? importance : 'x';
      node.classList.add('level-' + level);
      node.title = 'importance ' + importance + ' (1 low, 5 high)';
      chips.appendChild(node);
    }
    if ('type' in metadata) chips.appendChild(chip('type', 'type', metadata.type));
    for (const tag of tagsOf(metadata)) chips.appendChild(chip('tag', '#', tag));
    // Members a later version might add still show, after the known ones.
    for (const [name, value] of Object.entries(metadata)) {
      if (!KNOWN.has(name)) chips.appendChild(chip('other', name, typeof value === 'string' ? value : JSON.stringify(value)));
    }
    return chips;
  }

  // One memory as a list item: who said it, when, its row, the line itself, and its chips. A
  // memory outside the pair's view (listed with every branch) is marked as on another branch.
  function memoryItem(memory, similarity) {
    const metadata = memory.metadata && typeof memory.metadata === 'object' ? memory.metadata : {};
    const item = el('li', 'memory');
    item.dataset.row = String(memory.row);
    const speaker = 'speaker' in metadata ? String(metadata.speaker) : 'unknown speaker';
    item.classList.add(speaker === 'player' ? 'from-player' : speaker === 'npc' ? 'from-npc' : 'from-other');

    const head = el('div', 'memory-head');
    head.appendChild(el('span', 'speaker', speaker));
    head.appendChild(timeNode(metadata.timestamp));
    if (similarity !== undefined) {
      const score = el('span', 'similarity', 'similarity ' + similarity.toFixed(3));
      score.title = 'cosine similarity to the searched text';
      const bar = el('span', 'similarity-bar');
      bar.style.setProperty('--fill', Math.max(0, Math.min(1, similarity)).toFixed(3));
      score.prepend(bar);
      head.appendChild(score);
    }
    if (memory.in_view === false) {
      item.classList.add('other-branch');
      const mark = el('span', 'branch-mark', 'on another branch');
      mark.title = 'Outside the view the pair recalls now: a memory of a branch the game left by returning to a checkpoint';
      head.appendChild(mark);
    }
    head.appendChild(el('span', 'row', '#' + memory.row));
    item.appendChild(head);
    item.appendChild(el('p', 'text', memory.page_content));
    item.appendChild(chipsFor(metadata));
    return item;
  }

  // ---- One pair ------------------------------------------------------------------------------

  // Every memory the page lists (those of every branch when it lists them), newest first, read
  // a page at a time.
  async function allMemories(player, npc) {
    const memories = [];
    let cursor = null;
    let head = null;
    do {
      const params = { limit: 500 };
      if (cursor !== null) params.cursor = cursor;
      if (window.NpcSaves.everyBranch()) params.branches = 'all';
      const { status, body } = await getJson(apiUrl(player, npc, 'memories', params));
      if (status !== 200) throw new Error('Reading the memories failed: ' + (body && body.error ? body.error : status) + '.');
      head = head || body;
      memories.push(...body.memories);
      cursor = body.next_cursor;
    } while (cursor !== null);
    return { head, memories };
  }

  // The text, speaker, emotion, importance and tag filters over the loaded memories. Needs no
  // model: it reads only what the page holds, and loads the older pages once a filter is set.
  function memoryFilters(loadRest) {
    const text = $('memory-text-filter');
    const selects = {
      speaker: $('filter-speaker'),
      emotion: $('filter-emotion'),
      importance: $('filter-importance'),
      tag: $('filter-tag'),
    };
    const summary = $('filter-summary');
    const shown = [];
    const values = { speaker: new Set(), emotion: new Set(), importance: new Set(), tag: new Set() };

    function valuesOf(metadata) {
      return {
        speaker: 'speaker' in metadata ? [String(metadata.speaker)] : [],
        emotion: 'emotion' in metadata ? [String(metadata.emotion)] : [],
        importance: 'importance' in metadata ? [String(metadata.importance)] : [],
        tag: tagsOf(metadata),
      };
    }

    function refreshOptions() {
      for (const [name, select] of Object.entries(selects)) {
        const chosen = select.value;
        const sorted = [...values[name]].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
        select.replaceChildren(el('option', null, 'any'), ...sorted.map((v) => el('option', null, v)));
        select.options[0].value = '';
        select.value = values[name].has(chosen) ? chosen : '';
      }
    }

    function active() {
      return text.value.trim() !== '' || Object.values(selects).some((s) => s.value !== '');
    }

    function apply() {
      const needle = text.value.trim().toLowerCase();
      let matching = 0;
      for (const entry of shown) {
        let match = needle === '' || entry.haystack.includes(needle);
        for (const [name, select] of Object.entries(selects)) {
          if (select.value !== '' && !entry.values[name].includes(select.value)) match = false;
        }
        entry.item.hidden = !match;
        if (match) matching++;
      }
      summary.hidden = !active();
      summary.textContent = plural(matching, 'memory matches', 'memories match') + ' of ' + shown.length + ' loaded';
    }

    const changed = async () => {
      if (active()) await loadRest();
      apply();
    };
    text.addEventListener('input', changed);
    for (const select of Object.values(selects)) select.addEventListener('change', changed);

    return {
      add(memory, item) {
        const metadata = memory.metadata && typeof memory.metadata === 'object' ? memory.metadata : {};
        const entry = {
          item,
          values: valuesOf(metadata),
          haystack: (memory.page_content + '\u0000' + JSON.stringify(metadata)).toLowerCase(),
        };
        for (const [name, list] of Object.entries(entry.values)) for (const v of list) values[name].add(v);
        shown.push(entry);
      },
      refresh() {
        refreshOptions();
        apply();
      },
    };
  }

  // The Memories and Turns tabs; `?view=turns` opens on the turns.
  function tabs(onTurns) {
    const memoriesTab = $('tab-memories');
    const turnsTab = $('tab-turns');
    function select(turns) {
      memoriesTab.setAttribute('aria-selected', String(!turns));
      turnsTab.setAttribute('aria-selected', String(turns));
      $('memories-panel').hidden = turns;
      $('turns-panel').hidden = !turns;
      const address = new URL(location.href);
      if (turns) address.searchParams.set('view', 'turns');
      else address.searchParams.delete('view');
      history.replaceState(null, '', address);
      onTurns(turns);
    }
    memoriesTab.addEventListener('click', () => select(false));
    turnsTab.addEventListener('click', () => select(true));
    if (new URLSearchParams(location.search).get('view') === 'turns') select(true);
  }

  async function showPair(player, npc) {
    $('pair-view').hidden = false;
    $('pair-player').textContent = player;
    $('pair-npc').textContent = npc;
    document.title = player + ' and ' + npc + ' · memory inspector';

    const saves = window.NpcSaves;
    let cursor = null;
    let firstPage = true;
    const list = $('memory-list');
    const more = $('load-more');
    let filters = null;

    async function loadPage() {
      const params = { limit: PAGE_SIZE };
      if (cursor !== null) params.cursor = cursor;
      if (saves.everyBranch()) params.branches = 'all';
      const { status, body } = await getJson(apiUrl(player, npc, 'memories', params));
      if (status === 404) {
        $('pair-missing').hidden = false;
        $('pair-summary').textContent = '';
        return false;
      }
      if (status !== 200) throw new Error('Reading the memories failed: ' + (body && body.error ? body.error : status) + '.');
      $('pair-body').hidden = false;
      $('pair-summary').textContent = saves.summary(body) + ' · key ' + body.memory_key;
      for (const memory of body.memories) {
        const item = memoryItem(memory);
        list.appendChild(item);
        filters.add(memory, item);
      }
      filters.refresh();
      const empty = saves.emptyText(body);
      $('memories-empty').hidden = empty === null;
      if (empty !== null) $('memories-empty').textContent = empty;
      if (firstPage) saves.offerToggle(body);
      firstPage = false;
      cursor = body.next_cursor;
      more.hidden = cursor === null;
      return true;
    }

    let loadingRest = null;
    function loadRest() {
      if (cursor === null) return Promise.resolve();
      if (!loadingRest) {
        loadingRest = (async () => {
          while (cursor !== null) await loadPage();
        })().finally(() => {
          loadingRest = null;
        });
      }
      return loadingRest;
    }
    filters = memoryFilters(() => loadRest().catch((e) => showFailure(e.message)));

    more.addEventListener('click', async () => {
      more.disabled = true;
      try {
        await loadPage();
      } catch (e) {
        showFailure(e.message);
      } finally {
        more.disabled = false;
      }
    });

    $('export-json').addEventListener('click', async () => {
      const button = $('export-json');
      button.disabled = true;
      try {
        const { head, memories } = await allMemories(player, npc);
        const document_ = {
          player_id: head.player_id,
          npc_id: head.npc_id,
          memory_key: head.memory_key,
          exported_at: new Date().toISOString(),
          count: memories.length,
          memories,
        };
        const blob = new Blob([JSON.stringify(document_, null, 2) + '\n'], { type: 'application/json' });
        const link = el('a');
        link.href = URL.createObjectURL(blob);
        link.download = 'memories-' + head.memory_key + '.json';
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 10000);
      } catch (e) {
        showFailure(e.message);
      } finally {
        button.disabled = false;
      }
    });

    const form = $('search-form');
    const input = $('search-q');
    const searchError = $('search-error');
    // A failed search says why beside the box: the reason the service logged, or its status.
    async function search(text) {
      searchError.hidden = true;
      let answer;
      try {
        answer = await getJson(apiUrl(player, npc, 'search', { q: text }));
      } catch (e) {
        answer = { status: 0, body: { error: e.message } };
      }
      const { status, body } = answer;
      if (status !== 200) {
        const reason = body && body.error ? body.error : 'no reason given';
        searchError.textContent = 'The search failed' + (status ? ' (HTTP ' + status + ')' : '') + ': ' + reason;
        searchError.hidden = false;
        $('search-results').hidden = true;
        return;
      }
      const results = $('results-list');
      results.replaceChildren(...body.results.map((r) => memoryItem(r, r.similarity)));
      $('results-title').textContent = 'Nearest to “' + text + '”';
      $('results-empty').hidden = body.results.length > 0;
      $('search-results').hidden = false;
    }
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const text = input.value;
      if (text.trim() === '') return;
      const address = new URL(location.href);
      address.searchParams.set('q', text);
      history.replaceState(null, '', address);
      $('search-go').disabled = true;
      try {
        await search(text);
      } finally {
        $('search-go').disabled = false;
      }
    });

    if (await loadPage()) {
      saves.showCheckpoints(player);
      tabs((turns) => {
        if (window.NpcTurns) window.NpcTurns.show(player, npc, turns);
      });
      const asked = new URLSearchParams(location.search).get('q');
      if (asked) {
        input.value = asked;
        await search(asked);
      }
    }
  }

  // The helpers the turns view (turns.js) shares.
  window.NpcInspector = { el, getJson, timeNode, chipsFor, memoryItem, apiUrl, plural, showFailure };

  // ---- Which view ----------------------------------------------------------------------------

  async function start() {
    const parts = location.pathname.split('/');
    const query = new URLSearchParams(location.search);
    if (location.pathname === '/pair' && query.get('player_id') && query.get('npc_id')) {
      await showPair(query.get('player_id'), query.get('npc_id'));
    } else if (parts.length === 4 && parts[1] === 'pairs' && parts[2] !== '' && parts[3] !== '') {
      await showPair(decodeURIComponent(parts[2]), decodeURIComponent(parts[3]));
    } else {
      await window.npcInspector.showPairs();
    }
  }

  // What the page's other scripts share; pair_list.js adds showPairs.
  window.npcInspector = { $, el, getJson, plural, timeNode, pairPath, showFailure };

  // Every deferred script of the page has run by then.
  document.addEventListener('DOMContentLoaded', () => start().then(
    () => document.body.classList.add('ready'),
    (e) => {
      showFailure(e.message);
      document.body.classList.add('ready');
    },
  ));
})();
