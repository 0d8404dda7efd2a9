// The memory inspector in a real browser: Debian's chromium, headless, driven by
// playwright-core. The service runs on 127.0.0.1:7777 against the offline stand-in; the test
// seeds a pair through the dialogue routes, then reads it as a developer would.
//
// Environment (set by CTest): NPC_RECALL_BINARY, NPC_FAKE_LLM_BINARY, NPC_BROWSER_MODULES (the
// node_modules that holds playwright-core; tests/browser/node_modules, where scripts/install-deps
// puts it, by default), NPC_CHROMIUM, NPC_ARTEFACT_DIR (for the screenshot).
//
// Without playwright-core every test is skipped and the run prints "inspector_browser: NOT RUN"
// with the reason, which CTest reports as a skipped test: never a silent pass.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const modules = process.env.NPC_BROWSER_MODULES || join(dirname(fileURLToPath(import.meta.url)), 'node_modules');
let chromium;
let notRun = false;
try {
  ({ chromium } = createRequire(join(modules, '..', 'package.json'))('playwright-core'));
} catch (e) {
  notRun = `playwright-core cannot be loaded from ${modules} (${e.code ?? e.message}); scripts/install-deps installs it`;
  console.log(`inspector_browser: NOT RUN: ${notRun}`);
}
// Every test of this file: skipped, with the reason, when the browser cannot be driven.
const browserTest = (name, body) => test(name, { skip: notRun }, body);

const BASE = 'http://127.0.0.1:7777';
const SOURCES = { interpreter_llm_source: 'openai', response_llm_source: 'openai' };
const SCRIPT_LINE = '<script>window.__ran = "script"</script><img src="x" onerror="window.__ran = \'img\'"> is what I said';

let workDir;
let standIn;
let service;
let browser;

function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the stand-in on a free port, reading the port from its first line.
function startStandIn() {
  const child = spawn(process.env.NPC_FAKE_LLM_BINARY, ['--port', '0', '--dimension', '256'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const found = seen.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (found) resolve({ child, url: found[1] });
    });
    child.once('exit', (code) => reject(new Error(`the stand-in exited with ${code}: ${seen}`)));
  });
}

async function startService(standInUrl) {
  for (let i = 0; i < 150 && (await portAnswers(7777)); i++) await sleep(200);
  if (await portAnswers(7777)) throw new Error('port 7777 is already in use');
  const child = spawn(process.env.NPC_RECALL_BINARY, ['sk-browser-test-key'], {
    cwd: workDir,
    env: { ...process.env, OPENAI_BASE_URL: `${standInUrl}/v1`, OLLAMA_HOST: standInUrl },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 400; i++) {
    if (child.exitCode !== null) throw new Error(`the service exited with ${child.exitCode}`);
    if (await portAnswers(7777)) return child;
    await sleep(50);
  }
  throw new Error('the service did not start listening');
}

async function stop(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(15000).then(() => child.kill('SIGKILL'))]);
}

async function post(route, body) {
  const response = await fetch(`${BASE}${route}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${route}: ${await response.clone().text()}`);
  return response.json();
}

const save = (player, npc, speaker, message) => post(`/save/${player}/${npc}`, { speaker, message, metadata: SOURCES });

before(async () => {
  if (notRun) return;
  workDir = mkdtempSync(join(tmpdir(), 'npc-recall-browser-'));
  const started = await startStandIn();
  standIn = started.child;
  service = await startService(started.url);

  await save('alice', 'brom', 'player', 'I lost my sword in the marsh.');
  await save('alice', 'brom', 'player', 'The raid on the mill starts at dawn.');
  await post('/chat/alice/brom', {
    system_reaction_prompt: 'You are Brom, a gruff blacksmith.', scene_context: 'The forge, at dusk.',
    speaker: 'player', message: 'Can you forge me a blade before the raid?', responder: 'npc', save: true,
    metadata: SOURCES,
  });
  await save('alice', 'brom', 'player', SCRIPT_LINE);
  await save('bob', 'mara', 'player', 'Where is the old mill?');
  // Enough memories for a second page in the pair bob/mara.
  for (let i = 0; i < 52; i++) await save('bob', 'mara', 'player', `Filler line number ${i}.`);

  browser = await chromium.launch({ executablePath: process.env.NPC_CHROMIUM || 'chromium', headless: true });
});

after(async () => {
  await browser?.close();
  await stop(service);
  await stop(standIn);
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// A fresh page that fails the test on any script error, dialog or request that leaves the service.
async function openPage(t) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  page.on('request', (r) => { if (!r.url().startsWith(`${BASE}/`)) problems.push(`outside request: ${r.url()}`); });
  t.after(() => context.close());
  return { page, problems };
}

async function ready(page) {
  await page.waitForSelector('body.ready', { timeout: 15000 });
}

browserTest('the pair list shows every pair with its count and filters by text', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/`);
  await ready(page);
  const rows = page.locator('#pairs-body tr');
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await rows.nth(0).locator('td').allTextContents().then((c) => c.slice(0, 3)), ['alice', 'brom', '5']);
  assert.deepEqual(await rows.nth(1).locator('td').allTextContents().then((c) => c.slice(0, 3)), ['bob', 'mara', '53']);
  assert.match(await rows.nth(0).locator('td.newest').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?$/);

  assert.ok(await page.locator('#pairs-more').isHidden());

  // The service filters: the rows shown are the answer for the text typed.
  await page.fill('#pair-filter', 'MAR');
  await page.waitForFunction(() => document.querySelectorAll('#pairs-body tr').length === 1);
  assert.deepEqual(await page.locator('#pairs-body tr td.npc').allTextContents(), ['mara']);
  assert.equal(new URL(page.url()).searchParams.get('filter'), 'MAR');
  await page.fill('#pair-filter', 'nobody');
  await page.waitForSelector('#pairs-empty:not([hidden])');
  assert.equal(await page.locator('#pairs-body tr').count(), 0);
  assert.match(await page.locator('#pairs-empty').textContent(), /No pair matches/);
  assert.deepEqual(problems, []);
});

browserTest('a long list of pairs loads page by page, and a filter in the address is applied', async (t) => {
  // 60 more pairs: the first page of 50 leaves a second one.
  for (let i = 0; i < 60; i++) await save(`zed${String(i).padStart(2, '0')}`, 'guard', 'player', 'Halt!');
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/`);
  await ready(page);
  assert.equal(await page.locator('#pairs-body tr').count(), 50);
  await page.click('#pairs-more');
  await page.waitForFunction(() => document.querySelectorAll('#pairs-body tr').length === 62);
  assert.ok(await page.locator('#pairs-more').isHidden());
  const players = await page.locator('#pairs-body td.player').allTextContents();
  assert.equal(new Set(players).size, 62);
  assert.deepEqual(players.slice(-2), ['zed58', 'zed59']);

  await page.goto(`${BASE}/?filter=zed0`);
  await ready(page);
  assert.deepEqual(await page.locator('#pairs-body td.player').allTextContents(),
    ['zed00', 'zed01', 'zed02', 'zed03', 'zed04', 'zed05', 'zed06', 'zed07', 'zed08', 'zed09']);
  assert.equal(await page.locator('#pair-filter').inputValue(), 'zed0');
  assert.deepEqual(problems, []);
});

browserTest('a pair opens from the list with its memories newest first, its chips and a search', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/`);
  await ready(page);
  await page.click('text=alice');
  await page.waitForURL(`${BASE}/pairs/alice/brom`);
  await ready(page);

  const texts = await page.locator('#memory-list .memory .text').allTextContents();
  assert.equal(texts.length, 5);
  assert.equal(texts[0], SCRIPT_LINE);
  assert.equal(texts[4], 'I lost my sword in the marsh.');
  const speakers = await page.locator('#memory-list .memory .speaker').allTextContents();
  assert.deepEqual(speakers, ['player', 'npc', 'player', 'player', 'player']);
  assert.match(await page.locator('#pair-summary').textContent(), /5 memories/);

  const chips = page.locator('#memory-list .memory').last().locator('.chip');
  const kinds = await chips.evaluateAll((nodes) => nodes.map((n) => n.className.split(' ')[1]));
  assert.deepEqual(kinds.slice(0, 3), ['chip-emotion', 'chip-importance', 'chip-type']);
  assert.ok(kinds.slice(3).length >= 1 && kinds.slice(3).every((k) => k === 'chip-tag'), kinds.join());
  assert.equal(await page.locator('#memory-list .memory').last().locator('.chip-importance .chip-value').textContent(), '3');

  await page.fill('#search-q', 'where is my sword');
  await page.click('#search-go');
  await page.waitForSelector('#search-results:not([hidden]) .memory');
  const results = page.locator('#results-list .memory');
  assert.equal(await results.count(), 5);
  assert.equal(await results.first().locator('.text').textContent(), 'I lost my sword in the marsh.');
  const scores = (await results.locator('.similarity').allTextContents()).map((s) => Number(s.replace('similarity ', '')));
  assert.deepEqual([...scores].sort((a, b) => b - a), scores);
  assert.ok(new URL(page.url()).searchParams.get('q') === 'where is my sword');

  mkdirSync(process.env.NPC_ARTEFACT_DIR ?? '.', { recursive: true });
  await page.screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-pair.png'), fullPage: true });
  assert.deepEqual(problems, []);
});

browserTest('a memory holding markup is shown as its text and runs nothing', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/pairs/alice/brom?q=${encodeURIComponent('what I said')}`);
  await ready(page);
  await page.waitForSelector('#search-results:not([hidden])');
  for (const list of ['#memory-list', '#results-list']) {
    const shown = await page.locator(`${list} .memory .text`).allTextContents();
    assert.ok(shown.includes(SCRIPT_LINE), `${list}: ${shown.join(' | ')}`);
    assert.equal(await page.locator(`${list} script, ${list} img`).count(), 0);
  }
  await sleep(300);  // time for an image error handler, had one been made
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(problems, []);
});

browserTest('older memories load page by page until the first', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/pairs/bob/mara`);
  await ready(page);
  assert.equal(await page.locator('#memory-list .memory').count(), 50);
  await page.click('#load-more');
  await page.waitForFunction(() => document.querySelectorAll('#memory-list .memory').length === 53);
  assert.ok(await page.locator('#load-more').isHidden());
  assert.equal(await page.locator('#memory-list .memory .text').last().textContent(), 'Where is the old mill?');
  const rows = await page.locator('#memory-list .memory').evaluateAll((nodes) => nodes.map((n) => Number(n.dataset.row)));
  assert.deepEqual(rows, Array.from({ length: 53 }, (_, i) => 52 - i));
  assert.deepEqual(problems, []);
});

browserTest('an unknown pair says so and leaves nothing behind', async (t) => {
  const { page, problems } = await openPage(t);
  const response = await page.goto(`${BASE}/pairs/nobody/here`);
  assert.equal(response.status(), 404);
  await ready(page);
  assert.ok(await page.locator('#pair-missing').isVisible());
  assert.ok(await page.locator('#pair-body').isHidden());
  const listed = await (await fetch(`${BASE}/api/pairs?limit=500`)).json();
  assert.deepEqual(listed.pairs.map((p) => p.memory_key).filter((key) => !key.startsWith('zed')), ['alice_brom', 'bob_mara']);
  // The page's own 404 answer to its data request is the only console complaint it may raise.
  assert.deepEqual(problems.filter((p) => !p.includes('404')), []);
});

// A POST whose path is sent exactly as written: fetch would resolve "%2E%2E" as a path step.
function postRaw(path, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = httpRequest({ host: '127.0.0.1', port: 7777, method: 'POST', path,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const chat = (player, npc, message) => post(`/chat/${player}/${npc}`, {
  system_reaction_prompt: 'You are Brom, a gruff blacksmith.', scene_context: 'The forge, at dusk.',
  speaker: 'player', message, responder: 'npc', save: true, metadata: SOURCES,
});

browserTest('the turns view follows a conversation and opens a turn whole', async (t) => {
  const { page, problems } = await openPage(t);
  await chat('carol', 'brom', 'I lost my hammer at the mill.');
  await page.goto(`${BASE}/pairs/carol/brom?view=turns`);
  await ready(page);
  await page.waitForSelector('#turn-list .turn');
  assert.equal(await page.locator('#turn-list .turn').count(), 1);

  // Turns that end while the page is open appear without a reload, newest first.
  await chat('carol', 'brom', 'Have you seen my hammer?');
  await chat('carol', 'brom', SCRIPT_LINE);
  await page.waitForFunction(() => document.querySelectorAll('#turn-list .turn').length === 3, null, { timeout: 10000 });
  const lines = await page.locator('#turn-list .turn .from-player .text').allTextContents();
  assert.deepEqual(lines, [SCRIPT_LINE, 'Have you seen my hammer?', 'I lost my hammer at the mill.']);
  const replies = await page.locator('#turn-list .turn .from-npc .text').allTextContents();
  assert.ok(replies.every((r) => r.length > 0), replies.join(' | '));

  // The newest turn, opened: it recalls the earlier lines, with their similarity.
  await page.locator('#turn-list .turn').first().locator('button').click();
  await page.waitForFunction((id) => document.querySelector('#turn-detail h2')?.textContent === 'Turn ' + id,
    await page.locator('#turn-list .turn').first().getAttribute('data-turn'));
  const detail = page.locator('#turn-detail');
  assert.ok((await detail.locator('.recalled .memory').count()) >= 2);
  assert.ok((await detail.locator('.recalled .similarity-bar').count()) >= 2);
  assert.deepEqual((await detail.locator('.analysis').evaluateAll((n) => n.map((a) => a.dataset.step))).sort(),
    ['line_metadata', 'memory_insights', 'reply_metadata', 'speech_style']);
  const prompt = await detail.locator('.prompt-message .prompt-role').allTextContents();
  assert.deepEqual(prompt, ['system', 'user']);
  assert.ok((await detail.locator('.prompt-message.role-user .prompt-text').textContent()).includes(SCRIPT_LINE));
  assert.equal(await detail.locator('.stored .memory').count(), 2);
  // The waterfall: a bar per step (nine for a saved chat turn), a bar per model call under them.
  assert.equal(await detail.locator('.wf-step').count(), 9);
  assert.equal(await detail.locator('.wf-call').count(), 8);

  // The player's markup is shown as text in the timeline and the turn, and runs nothing.
  assert.equal(await page.locator('#turns-panel script, #turns-panel img').count(), 0);
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__ran), undefined);

  mkdirSync(process.env.NPC_ARTEFACT_DIR ?? '.', { recursive: true });
  await page.screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-turns.png'), fullPage: true });
  await page.setViewportSize({ width: 1366, height: 860 });
  await page.screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-turns-top.png') });
  await detail.locator('.waterfall').screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-turn-waterfall.png') });
  assert.deepEqual(problems, []);
});

browserTest('the memories filter by text, speaker and tag without a model, and export as JSON', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/pairs/bob/mara`);
  await ready(page);
  assert.equal(await page.locator('#memory-list .memory').count(), 50);
  // The matching line is on the second page: a filter reads every page first.
  await page.fill('#memory-text-filter', 'OLD MILL');
  await page.waitForFunction(() => document.querySelectorAll('#memory-list .memory').length === 53);
  assert.deepEqual(await page.locator('#memory-list .memory:visible .text').allTextContents(), ['Where is the old mill?']);
  assert.match(await page.locator('#filter-summary').textContent(), /1 memory matches of 53/);
  await page.fill('#memory-text-filter', '');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-json')]);
  const exported = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(exported.memory_key, 'bob_mara');
  assert.equal(exported.count, 53);
  assert.equal(exported.memories[52].page_content, 'Where is the old mill?');

  // Times show to the microsecond, as stored: memories saved within one second keep their order.
  const times = await page.locator('#memory-list .memory time').evaluateAll((n) => n.map((t) => [t.textContent, t.dateTime]));
  for (const [shown, stored] of times) assert.equal(shown, stored.replace('T', ' '));

  await page.goto(`${BASE}/pairs/alice/brom`);
  await ready(page);
  await page.selectOption('#filter-speaker', 'npc');
  assert.deepEqual(await page.locator('#memory-list .memory:visible .speaker').allTextContents(), ['npc']);
  await page.selectOption('#filter-speaker', '');
  const tag = (await page.locator('#filter-tag option').allTextContents())[1];
  await page.selectOption('#filter-tag', tag);
  const tagged = await page.locator('#memory-list .memory:visible').count();
  assert.ok(tagged >= 1 && tagged <= 5);
  for (const chips of await page.locator('#memory-list .memory:visible').evaluateAll((n) =>
    n.map((m) => [...m.querySelectorAll('.chip-tag .chip-value')].map((c) => c.textContent)))) {
    assert.ok(chips.includes(tag), chips.join());
  }
  assert.deepEqual(problems, []);
});

browserTest('a pair whose player id is ".." opens from the list', async (t) => {
  const { page, problems } = await openPage(t);
  assert.equal(await postRaw('/save/%2E%2E/brom', { speaker: 'player', message: 'Dots all the way down.', metadata: SOURCES }), 200);
  await page.goto(`${BASE}/`);
  await ready(page);
  await page.locator('#pairs-body tr', { hasText: '..' }).locator('a').click();
  await page.waitForURL(`${BASE}/pair?player_id=..&npc_id=brom`);
  await ready(page);
  assert.equal(await page.locator('#pair-player').textContent(), '..');
  assert.deepEqual(await page.locator('#memory-list .memory .text').allTextContents(), ['Dots all the way down.']);
  assert.deepEqual(problems, []);
});

browserTest('after a return to a checkpoint the pair shows its branch, the checkpoints and, on request, the rest', async (t) => {
  const { page, problems } = await openPage(t);
  await save('dana', 'brom', 'player', 'Kept line one.');
  await save('dana', 'brom', 'player', 'Kept line two.');
  await post('/api/players/dana/checkpoints/slot-1', {});
  await save('dana', 'brom', 'player', 'A line of the abandoned branch.');
  await post('/api/players/dana/checkpoints/slot-1/restore', {});
  await save('dana', 'brom', 'player', 'A line of the new branch.');

  await page.goto(`${BASE}/pairs/dana/brom`);
  await ready(page);
  const texts = () => page.locator('#memory-list .memory .text').allTextContents();
  assert.deepEqual(await texts(), ['A line of the new branch.', 'Kept line two.', 'Kept line one.']);
  assert.match(await page.locator('#pair-summary').textContent(), /^current branch: 3 of 4 stored memories · key dana_brom$/);
  assert.deepEqual(await page.locator('#checkpoint-list .checkpoint .checkpoint-name').allTextContents(), ['slot-1']);
  assert.match(await page.locator('#checkpoint-list .checkpoint').textContent(), /2 memories in 1 pair/);
  assert.equal(await page.locator('#memory-list .other-branch').count(), 0);

  await page.check('#show-branches');
  await page.waitForURL(`${BASE}/pairs/dana/brom?branches=all`);
  await ready(page);
  assert.deepEqual(await texts(),
    ['A line of the new branch.', 'A line of the abandoned branch.', 'Kept line two.', 'Kept line one.']);
  const other = page.locator('#memory-list .memory.other-branch');
  assert.deepEqual(await other.locator('.text').allTextContents(), ['A line of the abandoned branch.']);
  assert.equal(await other.locator('.branch-mark').textContent(), 'on another branch');
  assert.match(await page.locator('#pair-summary').textContent(), /^every branch: 4 stored memories, 3 on the current branch/);
  // Visibly apart from the memories of the current branch.
  const look = (item) => item.evaluate((n) => { const s = getComputedStyle(n); return [s.borderTopStyle, s.opacity]; });
  assert.deepEqual(await look(other), ['dashed', '0.7']);
  assert.deepEqual(await look(page.locator('#memory-list .memory').first()), ['solid', '1']);
  mkdirSync(process.env.NPC_ARTEFACT_DIR ?? '.', { recursive: true });
  await page.screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-branches.png'), fullPage: true });

  await page.uncheck('#show-branches');
  await page.waitForURL(`${BASE}/pairs/dana/brom`);
  await ready(page);
  assert.deepEqual(await texts(), ['A line of the new branch.', 'Kept line two.', 'Kept line one.']);
  assert.deepEqual(problems, []);
});

browserTest('a failed search says why beside the search box', async (t) => {
  const { page, problems } = await openPage(t);
  await page.goto(`${BASE}/pairs/alice/brom`);
  await ready(page);
  await stop(standIn);  // the models go down: the search's embedding call fails
  await page.fill('#search-q', 'where is my sword');
  await page.click('#search-go');
  await page.waitForSelector('#search-error:not([hidden])', { timeout: 20000 });
  const said = await page.locator('#search-error').textContent();
  assert.match(said, /^The search failed \(HTTP 502\): the search's embedding failed: .+/);
  // Beside the box: right under the form, above the memories.
  const box = await page.locator('#search-form').boundingBox();
  const error = await page.locator('#search-error').boundingBox();
  assert.ok(error.y - (box.y + box.height) < 40, JSON.stringify({ box, error }));
  mkdirSync(process.env.NPC_ARTEFACT_DIR ?? '.', { recursive: true });
  await page.screenshot({ path: join(process.env.NPC_ARTEFACT_DIR ?? '.', 'inspector-search-error.png') });
  assert.deepEqual(problems.filter((p) => !p.includes('502')), []);
});

browserTest('a turn whose recall failed says so where errors go, not as a reply or an empty pair', async (t) => {
  const { page, problems } = await openPage(t);
  await stop(standIn);  // the models are down (stopping twice is harmless): the recall's embedding fails
  assert.equal(await postRaw('/chat/alice/brom', {
    system_reaction_prompt: 'You are Brom, a gruff blacksmith.', scene_context: 'The forge, at dusk.',
    speaker: 'player', message: 'Do you still have my sword?', responder: 'npc', save: true, metadata: SOURCES,
  }), 500);
  await page.goto(`${BASE}/pairs/alice/brom?view=turns`);
  await ready(page);
  const failed = page.locator('#turn-list .turn.failed').first();
  await failed.waitFor();
  // The NPC's column holds no reply, and the failure is on a line of its own.
  assert.equal(await failed.locator('.from-npc .text').textContent(), 'no reply');
  assert.match(await failed.locator('.turn-error').textContent(), /^Failed at recall .*: .+/);

  await failed.locator('button').click();
  const detail = page.locator('#turn-detail');
  await detail.locator('.recall-failed').waitFor();
  assert.match(await detail.locator('.recall-failed').textContent(), /^The recall failed, so nothing was recalled: .+/);
  assert.equal(await detail.getByText('Nothing recalled: the pair had no memories yet.').count(), 0);
  assert.deepEqual(problems, []);
});
