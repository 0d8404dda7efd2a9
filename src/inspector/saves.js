// The pair page's part of the game's saves: which view of the pair's memories the page shows,
// the toggle that lists the other branches too, and the player's checkpoints. A game that
// returned to a checkpoint left the memories of the abandoned branch stored, outside the view;
// they are listed only on request, marked. The page only reads: it restores nothing.
'use strict';

(() => {
  const { $, el, getJson, plural, timeNode } = window.npcInspector;

  // True when the address asks for every branch (?branches=all).
  function everyBranch() {
    return new URLSearchParams(location.search).get('branches') === 'all';
  }

  // What the pair page's summary says of the memories it lists, from a page's head:
  // "5 memories" for a pair whose view holds every stored memory, else which view it shows.
  function summary(head) {
    if (everyBranch()) {
      return 'every branch: ' + plural(head.stored, 'stored memory', 'stored memories') + ', ' +
        head.count + ' on the current branch';
    }
    if (head.count === head.stored) return plural(head.count, 'memory', 'memories');
    return 'current branch: ' + head.count + ' of ' + plural(head.stored, 'stored memory', 'stored memories');
  }

  // What the list says when it holds nothing; null when it holds something.
  function emptyText(head) {
    if (head.stored === 0) return 'No memories stored yet.';
    if (everyBranch() || head.count > 0) return null;
    return 'No memories on the current branch; ' + plural(head.stored, 'memory', 'memories') + ' on other branches.';
  }

  // The toggle "show other branches", once the first page's head is known: offered when the
  // store holds memories outside the view (or the page lists them already). Changing it loads
  // the page again with or without ?branches=all.
  function offerToggle(head) {
    const toggle = $('branch-toggle');
    const box = $('show-branches');
    box.checked = everyBranch();
    toggle.hidden = !(box.checked || head.stored > head.count);
    toggle.title = 'The view the pair recalls now, as positions: ' + head.view;
    box.addEventListener('change', () => {
      const address = new URL(location.href);
      if (box.checked) address.searchParams.set('branches', 'all');
      else address.searchParams.delete('branches');
      location.assign(address);
    });
  }

  // The player's checkpoints, listed under the pair's head; nothing when the player has none or
  // the service keeps none. A player id a browser would read as a path step has no such route.
  async function showCheckpoints(player) {
    if (player === '.' || player === '..') return;
    let answer;
    try {
      answer = await getJson('/api/players/' + encodeURIComponent(player) + '/checkpoints');
    } catch (e) {
      return;  // the list is an extra: the memories are shown without it
    }
    const { status, body } = answer;
    if (status !== 200 || !body || !Array.isArray(body.checkpoints) || body.checkpoints.length === 0) return;
    const list = $('checkpoint-list');
    for (const checkpoint of body.checkpoints) {
      const item = el('li', 'checkpoint');
      item.dataset.name = checkpoint.name;
      item.appendChild(el('span', 'checkpoint-name', checkpoint.name));
      item.appendChild(timeNode(checkpoint.created_at));
      item.appendChild(el('span', 'muted', plural(checkpoint.memories, 'memory', 'memories') + ' in ' +
        plural(checkpoint.pairs, 'pair', 'pairs')));
      item.title = 'A game returns to it with POST /api/players/' + encodeURIComponent(player) + '/checkpoints/' +
        encodeURIComponent(checkpoint.name) + '/restore';
      list.appendChild(item);
    }
    $('checkpoints-title').textContent = 'Checkpoints of ' + player;
    $('checkpoints').hidden = false;
  }

  window.NpcSaves = { everyBranch, summary, emptyText, offerToggle, showCheckpoints };
})();
