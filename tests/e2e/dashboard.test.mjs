// The dashboard as a person sees it: tollmark with fake servers, a scripted mix of requests,
// then the page in headless Chromium (the system's own browser, driven by puppeteer-core).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { freePort, waitForHealth } from './support.mjs';

const binary = process.env.TOLLMARK_BINARY;
assert.ok(binary, 'TOLLMARK_BINARY must name the tollmark binary');
const screenshots = process.env.TOLLMARK_SCREENSHOTS || path.dirname(binary);
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

let fake;
let workdir;
const proxies = [];
let browser;

// Answers like an upstream and like the local server: JSON with usage, or an event stream.
function startFake() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const parsed = JSON.parse(body);
        if (parsed.stream) {
          res.writeHead(200, { 'content-type': 'text/event-stream', 'x-ratelimit-remaining-requests': '42' });
          res.write('data: {"choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n');
          res.end('data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8}}\n\ndata: [DONE]\n\n');
          return;
        }
        res.writeHead(200, { 'content-type': 'application/json', 'x-ratelimit-remaining-requests': '41' });
        res.end(JSON.stringify({ id: 'x', choices: [], usage: { prompt_tokens: 10, completion_tokens: 5 } }));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function startProxy(extraYaml = []) {
  const port = await freePort();
  const dead = await freePort();
  const dir = fs.mkdtempSync(path.join(workdir, 'run-'));
  const up = `http://127.0.0.1:${fake.address().port}/v1`;
  fs.writeFileSync(path.join(dir, 'tollmark.yaml'), [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream_url: "${up}"`,
    'llm:',
    `  endpoint: "${up}/chat/completions"`,
    'logging:',
    '  level: warn',
    'upstreams:',
    '  - name: "down"',
    `    url: "http://127.0.0.1:${dead}/v1"`,
    '    models: ["gpt-down"]',
    ...extraYaml,
  ].join('\n'));
  const proc = spawn(binary, [], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, XDG_STATE_HOME: dir } });
  proxies.push(proc);
  await waitForHealth(port);
  return `http://127.0.0.1:${port}`;
}

function chat(base, model, text, extra = {}) {
  return fetch(`${base}/v1/chat/completions`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: text }], ...extra }),
  }).then(async (r) => { await r.arrayBuffer(); return r.status; });
}

// A page whose console and errors are collected.
async function openPage(url, width = 1280, height = 800) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warn') problems.push(`${m.type()}: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`requestfailed: ${r.url()}`));
  await page.setViewport({ width, height });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-refreshed]', { timeout: 10000 });
  return { page, problems };
}

const cardValue = (page, period, name) => page.$eval(`.card[data-period="${period}"]`, (c, n) => {
  const dts = [...c.querySelectorAll('dt')];
  const i = dts.findIndex((d) => d.textContent === n);
  return i < 0 ? null : c.querySelectorAll('dd')[i].textContent;
}, name);

before(async () => {
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollmark-dashboard-'));
  fake = await startFake();
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', `--user-data-dir=${path.join(workdir, 'profile')}`],
  });
});

after(async () => {
  await browser?.close();
  for (const p of proxies) p.kill('SIGKILL');
  await new Promise((r) => fake.close(r));
  fs.rmSync(workdir, { recursive: true, force: true });
});

test('the dashboard shows what the proxy did and keeps up', async () => {
  const base = await startProxy();
  {
    // Before any request: the friendly empty state with the base URL.
    const { page, problems } = await openPage(`${base}/dashboard`);
    const notice = await page.$eval('#notice', (n) => (n.hidden ? '' : n.textContent));
    assert.match(notice, /No requests yet/);
    assert.ok(notice.includes(`${base}/v1`), notice);
    assert.deepEqual(problems, []);
    await page.close();
  }

  assert.equal(await chat(base, 'gpt-remote', 'hello'), 200);                          // remote
  assert.equal(await chat(base, 'gpt-remote', 'hello again'), 200);                    // remote
  assert.equal(await chat(base, 'qwen2-vl-7b-instruct-q4_k_m', 'hello'), 200);         // local
  assert.equal(await chat(base, 'gpt-remote', 'list the files'), 200);                 // fast-local
  assert.equal(await chat(base, 'gpt-remote', 'hello', { stream: true }), 200);        // streamed
  assert.equal(await chat(base, 'gpt-down', 'hello'), 502);                            // failed

  const { page, problems } = await openPage(`${base}/dashboard`);
  await page.waitForFunction(() => document.querySelectorAll('#recent tbody tr').length === 6, { timeout: 10000 });
  assert.equal(await cardValue(page, 'today', 'requests'), '6');
  assert.equal(await cardValue(page, 'today', 'answered locally'), '33.3%');
  assert.equal(await cardValue(page, 'today', 'errors'), '1');
  assert.equal(await cardValue(page, '30d', 'prompt tokens'), String(10 * 4 + 20));

  const recent = await page.$$eval('#recent tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(recent.map((r) => r[1]), ['remote', 'remote', 'fast-local', 'local', 'remote', 'remote']);
  assert.equal(recent[0][2], 'gpt-down');
  assert.equal(recent[0][4], '502 (upstream)');
  assert.equal(recent[1][5], '20');  // the stream's tokens, read from its usage event

  const routes = await page.$$eval('#routes tbody tr', (rows) => rows.map((r) => r.cells[0].textContent));
  assert.deepEqual(routes, ['fast-local', 'local', 'remote']);
  const upstreams = await page.$$eval('#upstreams tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(upstreams.map((u) => u[0]), ['default', 'down']);
  assert.equal(upstreams[1][2], '1');  // the failed request
  assert.match(upstreams[0][3], /remaining-requests: 4[12]/);

  // Both charts drew bars on their canvas.
  for (const id of ['chart-tokens', 'chart-requests']) {
    assert.equal(await page.$eval(`#${id}`, (e) => e.getAttribute('data-drawn')), '1', id);
    const painted = await page.$eval(`#${id} canvas`, (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n += 1;
      return n;
    });
    assert.ok(painted > 500, `${id}: ${painted} pixels drawn`);
  }
  await page.screenshot({ path: path.join(screenshots, 'dashboard.png') });

  // A new request shows up without reloading the page.
  const before = await page.$eval('body', (b) => b.getAttribute('data-refreshed'));
  assert.equal(await chat(base, 'gpt-remote', 'one more'), 200);
  await page.waitForFunction((t) => document.body.getAttribute('data-refreshed') !== t
    && document.querySelectorAll('#recent tbody tr').length === 7, { timeout: 15000 }, before);
  assert.equal(await cardValue(page, 'today', 'requests'), '7');

  // Readable in a narrow window: nothing wider than the window but the scrolling tables.
  await page.setViewport({ width: 420, height: 900 });
  await new Promise((r) => setTimeout(r, 300));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 1, `page is ${overflow}px wider than a narrow window`);
  await page.screenshot({ path: path.join(screenshots, 'dashboard-narrow.png'), fullPage: true });

  assert.deepEqual(problems, []);
  await page.close();
});

test('without a ledger the page shows the totals since start and says why', async () => {
  const base = await startProxy(['usage:', '  ledger: false']);
  assert.equal(await chat(base, 'gpt-remote', 'hello'), 200);
  const { page, problems } = await openPage(`${base}/dashboard`);
  const notice = await page.$eval('#notice', (n) => n.textContent);
  assert.match(notice, /History needs the usage ledger/);
  assert.equal(await page.$eval('#totals', (e) => e.closest('section').hidden), true);
  const handled = await page.$$eval('#stats dd', (dds) => dds[0].textContent);
  assert.equal(handled, '1');
  assert.deepEqual(problems, []);
  await page.close();
});

// Needs each request priced and checked against budgets on its way (apply_prices on the ledger
// row, Budgets::admit before sending, the budgets document from the live state).
test('the page leads with spent and saved, and shows each budget against its limit',
  async () => {
    // $1000 and $2000 per million tokens: each answer of the fake (10 in, 5 out) costs $0.02.
    const base = await startProxy([
      'api_key_profiles:',
      '  - {name: team, key: team-key, chain: []}',
      'pricing:',
      '  - {model: gpt-remote, input: 1000, output: 2000}',
      'budgets:',
      '  - {limit_usd: 0.05, period: day, profile: team}',
    ]);
    const send = (text, key) => fetch(`${base}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...(key ? { authorization: `Bearer ${key}` } : {}) },
      body: JSON.stringify({ model: 'gpt-remote', messages: [{ role: 'user', content: text }] }),
    });
    for (const text of ['hello', 'list the files', 'hello again', 'and again']) {
      const r = await send(text, 'team-key');
      assert.equal(r.status, 200, text);
      await r.arrayBuffer();
    }
    // $0.06 spent by the team (the fast-local answer saved $0.02): the next one is refused.
    const refused = await send('one too many', 'team-key');
    assert.equal(refused.status, 429);
    assert.ok(Number(refused.headers.get('retry-after')) > 0);
    const body = await refused.json();
    assert.equal(body.error.type, 'insufficient_quota');
    assert.equal(body.error.code, 'budget_exceeded');
    assert.match(body.error.message, /daily budget of \$0\.05 for profile 'team'/);
    const other = await send('hello', null);
    assert.equal(other.status, 200);
    await other.arrayBuffer();

    const { page, problems } = await openPage(`${base}/dashboard`);
    await page.waitForFunction(() => document.querySelectorAll('#recent tbody tr').length >= 5, { timeout: 10000 });
    const money = (period, what) => page.$eval(`[data-money="${period}"] .${what}`, (e) => e.textContent);
    assert.equal(await money('today', 'spent'), '$0.08');
    assert.equal(await money('today', 'saved'), '$0.02');
    assert.equal(await money('30d', 'spent'), '$0.08');
    const bar = await page.$eval('.budget[data-profile="team"][data-period="day"]',
      (b) => ({ over: b.classList.contains('over'), text: b.querySelector('.spent').textContent }));
    assert.deepEqual(bar, { over: true, text: '$0.06 of $0.05' });
    assert.equal(await page.$eval('#chart-cost', (e) => e.getAttribute('data-drawn')), '1');
    await page.screenshot({ path: path.join(screenshots, 'dashboard-money.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });
