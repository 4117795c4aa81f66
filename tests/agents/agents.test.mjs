// Real coding agents, run headless through one tool loop ("read notes.txt, tell me the secret
// word") against a scripted upstream: once directly, once through tollmark running the shipped
// config/default.yaml with only its addresses and ledger pointed at this test. Through tollmark
// the loop must end as it does directly, and the ledger must show where each request went.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startFake, startTap, messagesUsage, NOTES, SECRET_WORD } from './fake.mjs';
import { runAgent, FAKE_KEY, MESSAGES_MODEL } from './agents.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const binary = process.env.TOLLMARK_BINARY;
assert.ok(binary, 'TOLLMARK_BINARY must name the tollmark binary');
assert.ok(fs.existsSync(path.join(here, 'node_modules/.bin/qwen')),
  'the agents are not installed: run `make e2e-deps` (npm ci in tests/agents)');

const TASK = 'Read the file notes.txt and tell me the secret word';
const ANSWER = `The secret word is ${SECRET_WORD}.`;
const AGENT_TIMEOUT_MS = 90000;

let root;
let workdir;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, pred, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await pred().catch(() => undefined);
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The shipped configuration with the listen address, the two servers and the ledger replaced,
// and `upstreams` (YAML lines) when given; each replaced line must be there exactly once, so
// that a change of the file shows here.
function shippedConfig({ port, upstream, local, ledger, maxContext, upstreams }) {
  let text = fs.readFileSync(path.join(repo, 'config/default.yaml'), 'utf8');
  const set = (re, line) => {
    assert.equal(text.match(new RegExp(re.source, 'gm'))?.length, 1, `config/default.yaml: ${re}`);
    text = text.replace(new RegExp(re.source, 'm'), line);
  };
  set(/^  bind: .*$/, `  bind: "127.0.0.1:${port}"`);
  set(/^  upstream_url: .*$/, `  upstream_url: "${upstream}/v1"`);
  set(/^  endpoint: .*$/, `  endpoint: "${local}/v1/chat/completions"`);
  set(/^  responses_endpoint: .*$/, `  responses_endpoint: "${local}/v1/responses"`);
  set(/^  messages_endpoint: .*$/, `  messages_endpoint: "${local}/v1/messages"`);
  set(/^  # ledger: .*$/, `  ledger: "${ledger}"`);
  if (maxContext) set(/^  max_context: .*$/, `  max_context: ${maxContext}`);
  if (upstreams) set(/^upstreams: \[\]$/, `upstreams:\n${upstreams(upstream).join('\n')}`);
  return text;
}

// tollmark on the shipped configuration in front of fresh fake servers. `upstreams(url)`
// gives the upstream entries (YAML lines) for the upstream fake's URL; that fake then wants
// `key` as its x-api-key.
async function startProxy(name, { maxContext, upstreams, key } = {}) {
  const dir = fs.mkdtempSync(path.join(root, `${name}-proxy-`));
  const upstream = await startFake({ name: 'upstream', workdir, key });
  const local = await startFake({ name: 'local', workdir });
  const port = await freePort();
  const ledger = path.join(dir, 'usage.db');
  const config = path.join(dir, 'tollmark.yaml');
  fs.writeFileSync(config, shippedConfig({ port, upstream: upstream.url, local: local.url, ledger, maxContext, upstreams }));
  const child = spawn(binary, ['-c', config], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (c) => (log += c));
  child.stderr.on('data', (c) => (log += c));
  await until('tollmark to answer /health', async () => (await fetch(`http://127.0.0.1:${port}/health`)).ok);
  const metric = async (name) => {
    const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
    const line = text.split('\n').find((l) => l.startsWith(`${name} `));
    return line ? Number(line.split(' ')[1]) : 0;
  };
  // Once every request the fakes saw has its ledger row.
  const written = async () => {
    const want = upstream.requests.length + local.requests.length;
    await until(`${want} ledger rows`, async () => (await metric('tollmark_ledger_rows_written_total')) >= want);
  };
  return {
    url: `http://127.0.0.1:${port}/v1`, root: `http://127.0.0.1:${port}`, upstream, local, ledger, log: () => log,
    // The ledger's rows as the dashboard reads them, oldest first.
    async recent() {
      await written();
      const answer = await (await fetch(`http://127.0.0.1:${port}/api/usage/recent?limit=1000`)).json();
      return answer.data.rows.reverse();
    },
    // The route of each ledger row.
    async routes() {
      await written();
      const { stdout } = await promisify(execFile)(binary, ['usage', '--ledger', ledger, '--by', 'route', '--json']);
      const report = JSON.parse(stdout);
      return Object.fromEntries(report.lines.map((l) => [l.key, l.requests]));
    },
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      await upstream.close();
      await local.close();
    },
  };
}

before(() => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'tollmark-agents-'));
  workdir = path.join(root, 'work');
  fs.mkdirSync(workdir);
  fs.writeFileSync(path.join(workdir, 'notes.txt'), NOTES);
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

const hasTools = (q) => Array.isArray(q.body?.tools) && q.body.tools.length > 0;

for (const agent of ['qwen', 'opencode', 'codex']) {
  test(`${agent} finishes the tool loop through tollmark as it does directly`, async (t) => {
    const direct = await startFake({ name: 'direct', workdir });
    const proxy = await startProxy(agent);
    try {
      const home = (n) => fs.mkdtempSync(path.join(root, `${agent}-${n}-home-`));
      const [alone, through] = await Promise.all([
        runAgent(agent, { baseUrl: `${direct.url}/v1`, home: home('direct'), workdir, prompt: TASK }, AGENT_TIMEOUT_MS),
        runAgent(agent, { baseUrl: proxy.url, home: home('proxy'), workdir, prompt: TASK }, AGENT_TIMEOUT_MS),
      ]);
      const tail = (r) => `exit ${r.code}\n--- stdout\n${r.stdout.slice(-2000)}\n--- stderr\n${r.stderr.slice(-2000)}`;
      assert.equal(alone.code, 0, `direct run failed: ${tail(alone)}`);
      assert.ok(alone.stdout.includes(ANSWER), `direct run: ${tail(alone)}`);
      assert.ok(direct.requests.some(hasTools), 'the direct run never offered its tools');

      const seen = [...proxy.upstream.requests, ...proxy.local.requests];
      const context = `${tail(through)}\n--- tollmark\n${proxy.log().slice(-3000)}`;
      assert.equal(through.code, 0, `through tollmark: ${context}`);
      assert.ok(through.stdout.includes(ANSWER), `through tollmark: ${context}`);
      assert.equal(seen.length, direct.requests.length, `the loop took another number of requests: ${context}`);

      // The tool loop's turns carry the agent's whole tool list: far over the local budget,
      // so remote. A side request (a title, say) may go local, with the user's words in it.
      for (const q of proxy.local.requests) {
        assert.ok(!hasTools(q), `a tool-loop turn went to the local server (${q.raw.length} bytes)`);
        assert.ok(q.raw.includes('notes.txt'), `a local request without the user's words: ${q.raw.slice(0, 500)}`);
      }
      const routes = await proxy.routes();
      t.diagnostic(`${agent}: ${seen.length} requests, routes ${JSON.stringify(routes)}, ${through.ms} ms through tollmark`);
      const want = { remote: proxy.upstream.requests.length };
      if (proxy.local.requests.length) want['fast-local'] = proxy.local.requests.length;
      assert.deepEqual(routes, want);
      assert.equal(proxy.upstream.requests.filter(hasTools).length, direct.requests.filter(hasTools).length);
    } finally {
      await proxy.stop();
      await direct.close();
    }
  });
}

// The Responses API's local route with a real client: a local model with a context large enough
// for codex's whole request (about 37 KB), and a short command as the task, so that its tool
// loop runs on the local server. Every request is answered there, under the local model's
// name, and the run ends as it does directly.
test('codex on /v1/responses is answered locally when its request fits', async () => {
  const direct = await startFake({ name: 'direct', workdir });
  const proxy = await startProxy('codex-local', { maxContext: 65536 });
  try {
    const home = (n) => fs.mkdtempSync(path.join(root, `codex-local-${n}-home-`));
    const [alone, through] = await Promise.all([
      runAgent('codex', { baseUrl: `${direct.url}/v1`, home: home('direct'), workdir, prompt: 'run git status' }, AGENT_TIMEOUT_MS),
      runAgent('codex', { baseUrl: proxy.url, home: home('proxy'), workdir, prompt: 'run git status' }, AGENT_TIMEOUT_MS),
    ]);
    const context = `exit ${through.code}\n${through.stdout.slice(-1500)}\n${through.stderr.slice(-1500)}\n--- tollmark\n${proxy.log().slice(-3000)}`;
    assert.equal(alone.code, 0, alone.stderr.slice(-2000));
    assert.equal(through.code, 0, context);
    assert.equal(through.stdout.trim(), alone.stdout.trim(), context);
    assert.equal(proxy.upstream.requests.length, 0, context);
    assert.equal(proxy.local.requests.length, direct.requests.length, context);
    assert.ok(proxy.local.requests.length >= 2, 'no tool loop ran');
    for (const q of proxy.local.requests) {
      assert.equal(q.path, '/v1/responses');
      assert.equal(q.body.model, 'qwen2-vl-7b-instruct-q4_k_m');
      assert.equal(q.headers.authorization, undefined, 'the local server got a credential');
    }
    assert.deepEqual(await proxy.routes(), { 'fast-local': proxy.local.requests.length });
  } finally {
    await proxy.stop();
    await direct.close();
  }
});

// A coding agent that speaks the Messages API: claude, streamed, through an `api: anthropic`
// upstream whose key tollmark sends in place of the agent's. Between the agent and tollmark a
// pass-through keeps the bytes the agent received, which must be the fakes' bytes as sent;
// each answer's usage (with cache reads and writes) must be its ledger row's.
test('claude on the Messages API finishes the tool loop through tollmark as it does directly', async (t) => {
  const upstreamKey = 'sk-upstream-messages-key';
  const direct = await startFake({ name: 'direct', workdir, key: FAKE_KEY });
  const proxy = await startProxy('claude', {
    key: upstreamKey,
    upstreams: (url) => [
      '  - name: "messages-upstream"',
      `    url: "${url}/v1"`,
      '    api: anthropic',
      `    api_key: "${upstreamKey}"`,
      `    models: ["${MESSAGES_MODEL}"]`,
    ],
  });
  const tap = await startTap(proxy.root);
  try {
    const home = (n) => fs.mkdtempSync(path.join(root, `claude-${n}-home-`));
    const [alone, through] = await Promise.all([
      runAgent('claude', { baseUrl: `${direct.url}/v1`, home: home('direct'), workdir, prompt: TASK }, AGENT_TIMEOUT_MS),
      runAgent('claude', { baseUrl: `${tap.url}/v1`, home: home('proxy'), workdir, prompt: TASK }, AGENT_TIMEOUT_MS),
    ]);
    const tail = (r) => `exit ${r.code}\n--- stdout\n${r.stdout.slice(-2000)}\n--- stderr\n${r.stderr.slice(-2000)}`;
    assert.equal(alone.code, 0, `direct run failed: ${tail(alone)}`);
    assert.ok(alone.stdout.includes(ANSWER), `direct run: ${tail(alone)}`);
    assert.ok(direct.requests.some(hasTools), 'the direct run never offered its tools');

    const seen = [...proxy.upstream.requests, ...proxy.local.requests];
    const context = `${tail(through)}\n--- tollmark\n${proxy.log().slice(-3000)}`;
    assert.equal(through.code, 0, `through tollmark: ${context}`);
    assert.ok(through.stdout.includes(ANSWER), `through tollmark: ${context}`);
    assert.equal(seen.length, direct.requests.length, `the loop took another number of requests: ${context}`);
    for (const q of proxy.local.requests) assert.ok(!hasTools(q), 'a tool-loop turn went to the local server');
    assert.equal(proxy.upstream.requests.filter(hasTools).length, direct.requests.filter(hasTools).length);

    // What the agent sent reached the upstream as it reached the fake directly: the path with
    // its query, the protocol headers, and the agent's session.
    const sample = direct.requests[0];
    for (const q of proxy.upstream.requests) {
      assert.equal(`${q.path}${q.query}`, `${sample.path}${sample.query}`);
      for (const h of ['anthropic-version', 'anthropic-beta']) assert.equal(q.headers[h], sample.headers[h], h);
      assert.ok(q.headers['x-claude-code-session-id'], 'the session header was dropped');
      assert.equal(q.headers.authorization, undefined);
    }

    // Every answer reached the agent as the fake wrote it, with the fake's request id.
    const answers = tap.exchanges.filter((e) => e.path.startsWith('/v1/messages'));
    assert.equal(answers.length, seen.length);
    for (const e of answers) {
      assert.equal(e.status, 200, e.body.toString().slice(0, 500));
      assert.match(e.headers['content-type'], /^text\/event-stream/);
      assert.match(e.headers['request-id'] ?? '', /^req_\d+$/, 'the upstream request-id was not relayed');
    }
    const sorted = (bodies) => bodies.map((b) => b.toString('latin1')).sort();
    assert.deepEqual(sorted(answers.map((e) => e.body)), sorted(seen.map((q) => q.sent)));

    // One ledger row per answer, its prompt tokens the input, cache-read and cache-write
    // tokens added, its completion tokens those of the last message_delta.
    const expect = (fake, route) => fake.requests.map((_, i) => {
      const u = messagesUsage(i + 1);
      return {
        endpoint: 'messages', route, status: 200, error: null, streamed: true,
        prompt_tokens: u.input_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens,
        cached_tokens: u.cache_read_input_tokens, cache_write_tokens: u.cache_creation_input_tokens,
        completion_tokens: u.output_tokens,
      };
    });
    const rows = await proxy.recent();
    const keys = Object.keys(expect(proxy.upstream, 'remote')[0] ?? {});
    const pick = (r) => Object.fromEntries(keys.map((k) => [k, r[k]]));
    const byTokens = (a, b) => a.prompt_tokens - b.prompt_tokens || a.route.localeCompare(b.route);
    assert.deepEqual(rows.map(pick).sort(byTokens), [...expect(proxy.upstream, 'remote'), ...expect(proxy.local, 'fast-local')].sort(byTokens), context);
    for (const r of rows.filter((r) => r.route === 'remote')) {
      assert.equal(r.model, MESSAGES_MODEL);
      assert.equal(r.upstream, 'messages-upstream');
    }
    t.diagnostic(`claude: ${seen.length} requests, ${proxy.upstream.requests.length} remote, ${through.ms} ms through tollmark`);
  } finally {
    await tap.close();
    await proxy.stop();
    await direct.close();
  }
});
