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

  function pairPath(player, npc) {
    return '/pairs/' + segment(player) + '/' + segment(npc);
  }

  function apiPath(player, npc, what) {
    return '/api/pairs/' + segment(player) + '/' + segment(npc) + '/' + what;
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

  // "2024-05-01T18:22:03.120045" reads as "2024-05-01 18:22:03"; the exact value stays in the
  // tooltip and the datetime attribute.
  function timeNode(timestamp) {
    if (typeof timestamp !== 'string' || timestamp === '') return el('span', 'time muted', 'no timestamp');
    const node = el('time', 'time', timestamp.replace('T', ' ').replace(/\.\d+$/, ''));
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
    if ('tags' in metadata) {
      const tags = String(metadata.tags).split(',').map((t) => t.trim()).filter((t) => t !== '');
      if (tags.length === 0) tags.push(String(metadata.tags));
      for (const tag of tags) chips.appendChild(chip('tag', '#', tag));
    }
    // Members a later version might add still show, after the known ones.
    for (const [name, value] of Object.entries(metadata)) {
      if (!KNOWN.has(name)) chips.appendChild(chip('other', name, typeof value === 'string' ? value : JSON.stringify(value)));
    }
    return chips;
  }

  // One memory as a list item: who said it, when, its row, the line itself, and its chips.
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
    head.appendChild(el('span', 'row', '#' + memory.row));
    item.appendChild(head);
    item.appendChild(el('p', 'text', memory.page_content));
    item.appendChild(chipsFor(metadata));
    return item;
  }

  // ---- One pair ------------------------------------------------------------------------------

  async function showPair(player, npc) {
    $('pair-view').hidden = false;
    $('pair-player').textContent = player;
    $('pair-npc').textContent = npc;
    document.title = player + ' and ' + npc + ' · memory inspector';

    let cursor = null;
    const list = $('memory-list');
    const more = $('load-more');

    async function loadPage() {
      let url = apiPath(player, npc, 'memories') + '?limit=' + PAGE_SIZE;
      if (cursor !== null) url += '&cursor=' + encodeURIComponent(cursor);
      const { status, body } = await getJson(url);
      if (status === 404) {
        $('pair-missing').hidden = false;
        $('pair-summary').textContent = '';
        return false;
      }
      if (status !== 200) throw new Error('Reading the memories failed: ' + (body && body.error ? body.error : status) + '.');
      $('pair-body').hidden = false;
      $('pair-summary').textContent = plural(body.count, 'memory', 'memories') + ' · key ' + body.memory_key;
      for (const memory of body.memories) list.appendChild(memoryItem(memory));
      $('memories-empty').hidden = body.count > 0;
      cursor = body.next_cursor;
      more.hidden = cursor === null;
      return true;
    }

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

    const form = $('search-form');
    const input = $('search-q');
    async function search(text) {
      const { status, body } = await getJson(apiPath(player, npc, 'search') + '?q=' + encodeURIComponent(text));
      if (status !== 200) throw new Error('The search failed: ' + (body && body.error ? body.error : status) + '.');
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
      } catch (e) {
        showFailure(e.message);
      } finally {
        $('search-go').disabled = false;
      }
    });

    if (await loadPage()) {
      const asked = new URLSearchParams(location.search).get('q');
      if (asked) {
        input.value = asked;
        await search(asked);
      }
    }
  }

  // ---- Which view ----------------------------------------------------------------------------

  async function start() {
    const parts = location.pathname.split('/');
    if (parts.length === 4 && parts[1] === 'pairs' && parts[2] !== '' && parts[3] !== '') {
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
