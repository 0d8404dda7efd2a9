// The inspector's list of pairs: pages of GET /api/pairs, filtered by the service, with a
// button for the next page. Stored ids are player input and reach the page through textContent.
'use strict';

(() => {
  const { $, el, getJson, plural, timeNode, pairPath } = window.npcInspector;
  const PAGE_SIZE = 50;

  function pairRow(pair) {
    const row = el('tr', 'pair-row');
    const link = el('a', 'pair-link', pair.player_id);
    link.href = pairPath(pair.player_id, pair.npc_id);
    const player = el('td', 'player');
    player.appendChild(link);
    row.appendChild(player);
    row.appendChild(el('td', 'npc', pair.npc_id));
    const count = el('td', 'num', pair.count === null ? '?' : pair.count);
    if (pair.error) {
      count.title = pair.error;
      row.classList.add('broken');
    }
    row.appendChild(count);
    const newest = el('td', 'newest');
    newest.appendChild(pair.error ? el('span', 'muted', 'store unreadable') : timeNode(pair.newest_timestamp));
    row.appendChild(newest);
    // The whole row opens the pair; the link keeps keyboard and middle-click working.
    row.addEventListener('click', (event) => {
      if (event.target !== link) link.click();
    });
    return row;
  }

  async function showPairs() {
    $('pairs-view').hidden = false;
    document.title = 'Pairs · memory inspector';
    const filter = $('pair-filter');
    const tbody = $('pairs-body');
    const more = $('pairs-more');
    const empty = $('pairs-empty');
    let cursor = null;
    let shown = 0;
    // Each new filter starts a new listing; answers to an older one are dropped.
    let listing = 0;

    async function loadPage(fresh) {
      const mine = fresh ? ++listing : listing;
      const needle = filter.value.trim();
      let url = '/api/pairs?limit=' + PAGE_SIZE;
      if (needle !== '') url += '&q=' + encodeURIComponent(needle);
      if (!fresh && cursor !== null) url += '&cursor=' + encodeURIComponent(cursor);
      const { status, body } = await getJson(url);
      if (mine !== listing) return;
      if (status !== 200) throw new Error('Listing the pairs failed: ' + (body && body.error ? body.error : status) + '.');
      if (fresh) {
        tbody.replaceChildren();
        shown = 0;
      }
      for (const pair of body.pairs) tbody.appendChild(pairRow(pair));
      shown += body.pairs.length;
      cursor = body.next_cursor;
      more.hidden = cursor === null;
      const matching = needle === '' ? '' : ' matching “' + needle + '”';
      $('pairs-summary').textContent = plural(shown, 'pair', 'pairs') + matching + (cursor === null ? '' : ' so far');
      empty.hidden = shown > 0;
      empty.textContent = needle === '' ? 'No pairs yet: the service stores a pair on its first request.' : 'No pair matches “' + needle + '”.';
      $('pairs-table').hidden = shown === 0;
    }

    const run = (fresh) => loadPage(fresh).catch((e) => window.npcInspector.showFailure(e.message));
    filter.addEventListener('input', () => {
      const address = new URL(location.href);
      if (filter.value.trim() === '') address.searchParams.delete('filter');
      else address.searchParams.set('filter', filter.value.trim());
      history.replaceState(null, '', address);
      run(true);
    });
    more.addEventListener('click', async () => {
      more.disabled = true;
      await run(false);
      more.disabled = false;
    });
    filter.value = new URLSearchParams(location.search).get('filter') || '';
    await loadPage(true);
  }

  window.npcInspector.showPairs = showPairs;
})();
