// The official Messages API client library talking to tollmark's /v1/messages, which relays to
// a scripted fake upstream (and a fake local server) that speak the same API.
//
// What it expects from tollmark: POST /v1/messages and /v1/messages/count_tokens relayed byte
// for byte, both ways, to `<upstream url>/messages` and `<upstream url>/messages/count_tokens`;
// an `api: anthropic` upstream gets its key as x-api-key (no Authorization) and an
// anthropic-version (the client's, else the upstream's setting, else 2023-06-01); the client's
// credentials (x-api-key, or Authorization as this SDK sends its key) pass to an upstream
// without a key, and either selects a profile;
// llm.messages_endpoint answers shell requests locally; tollmark's own errors in the Messages
// API's shape; usage read from the answer and from the stream, cache reads and writes included,
// in /stats and in the ledger (rows of endpoint "messages").
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import { freePort, waitForHealth } from './support.mjs';

const binary = process.env.TOLLMARK_BINARY;
assert.ok(binary, 'TOLLMARK_BINARY must name the tollmark binary');

const seen = [];
let upstream;
let proxy;
let proxyPort;
let workdir;

// What the fake answers, kept as the exact bytes it writes so that the client's copy can be
// compared byte for byte. The counts: 12 uncached input tokens, 1000 read from the cache, 200
// written to it (1212 prompt tokens in all) and 30 output tokens.
const usage = { input_tokens: 12, cache_creation_input_tokens: 200, cache_read_input_tokens: 1000, output_tokens: 30 };
const message = (model, text, u = usage) => ({
  id: 'msg_e2e', type: 'message', role: 'assistant', model,
  content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null, usage: u,
});
const jsonAnswer = (model, text) => JSON.stringify(message(model, text));

// Events as a server writes them: ping and the content between message_start and
// message_delta, whose usage repeats the input and cache counts as newer servers do.
function streamEvents(model) {
  const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
  return [
    event('message_start', { message: { ...message(model, ''), content: [], stop_reason: null, usage: { ...usage, output_tokens: 1 } } }),
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    event('ping', {}),
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: 'Hello' } }),
    event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: ' stream' } }),
    event('content_block_stop', { index: 0 }),
    event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage }),
    event('message_stop', {}),
  ];
}

function startUpstream() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let raw = '';
      req.on('data', (c) => (raw += c));
      req.on('end', () => {
        const body = JSON.parse(raw);
        seen.push({ url: req.url, headers: req.headers, raw, body });
        if (req.url.endsWith('/messages/count_tokens')) {
          res.writeHead(200, { 'content-type': 'application/json', 'request-id': 'req_count' });
          res.end(JSON.stringify({ input_tokens: 14 }));
          return;
        }
        const text = req.url.startsWith('/llm/') ? 'Hello from local' : 'Hello from upstream';
        if (!body.stream) {
          res.writeHead(200, { 'content-type': 'application/json', 'request-id': 'req_json' });
          res.end(jsonAnswer(body.model, text));
          return;
        }
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        const events = streamEvents(body.model);
        let i = 0;
        const tick = () => {
          if (i === events.length) {
            res.end();
            return;
          }
          res.write(events[i]);
          i += 1;
          setTimeout(tick, 5);
        };
        tick();
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

before(async () => {
  upstream = await startUpstream();
  const up = `http://127.0.0.1:${upstream.address().port}`;
  const closed = await freePort();  // nothing listens there
  proxyPort = await freePort();
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollmark-messages-'));
  const config = [
    'server:',
    `  bind: "127.0.0.1:${proxyPort}"`,
    `  upstream_url: "${up}/v1"`,
    'llm:',
    `  messages_endpoint: "${up}/llm/messages"`,
    '  model: "local-e2e"',
    'upstreams:',
    '  - name: "keyed"',
    `    url: "${up}/v1"`,
    '    api: anthropic',
    '    api_key: "sk-upstream"',
    '    models: ["claude-e2e"]',
    '  - name: "passthrough"',
    `    url: "${up}/v1"`,
    '    api: anthropic',
    '    anthropic_version: "2024-10-22"',
    '    models: ["claude-pass"]',
    '  - name: "down"',
    `    url: "http://127.0.0.1:${closed}/v1"`,
    '    api: anthropic',
    '    models: ["claude-down"]',
    'api_key_profiles:',
    '  - { name: "team", key: "sk-team", chain: ["keyed"] }',
    'logging:',
    '  level: warn',
  ].join('\n');
  fs.writeFileSync(path.join(workdir, 'tollmark.yaml'), config);
  proxy = spawn(binary, [], { cwd: workdir, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, XDG_STATE_HOME: workdir } });
  await waitForHealth(proxyPort);
});

after(async () => {
  proxy?.kill('SIGKILL');
  await new Promise((r) => upstream.close(r));
  fs.rmSync(workdir, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${proxyPort}`;

function client(apiKey = 'sk-client') {
  return new Anthropic({ apiKey, baseURL: base(), maxRetries: 0 });
}

const ask = (model, extra = {}) => ({
  model,
  max_tokens: 64,
  system: [{ type: 'text', text: 'Be brief.', cache_control: { type: 'ephemeral' } }],
  messages: [{ role: 'user', content: 'Explain this code' }],
  ...extra,
});

async function stats() {
  return (await fetch(`${base()}/stats`)).json();
}

async function ledger() {
  return (await (await fetch(`${base()}/api/usage/recent?limit=100`)).json()).data.rows;
}

// The newest ledger row that `match` accepts. Rows are written in batches: wait for one.
async function ledgerRow(match) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const row = (await ledger()).find(match);
    if (row) return row;
    assert.ok(Date.now() < deadline, 'no such ledger row');
    await new Promise((done) => setTimeout(done, 100));
  }
}

// The usage a ledger row holds, in this program's terms: prompt_tokens counts every prompt
// token, cache reads and writes included; the two cache counts are parts of it.
const rowUsage = (row) => ({
  prompt_tokens: row.prompt_tokens,
  completion_tokens: row.completion_tokens,
  cached_tokens: row.cached_tokens,
  cache_write_tokens: row.cache_write_tokens,
});
const expectedUsage = { prompt_tokens: 1212, completion_tokens: 30, cached_tokens: 1000, cache_write_tokens: 200 };

test('a JSON answer, byte for byte, with the upstream key as x-api-key', async () => {
  const before = await stats();
  const params = ask('claude-e2e');
  const answer = await client().messages.create(params);
  assert.equal(answer.content[0].text, 'Hello from upstream');
  assert.deepEqual(answer.usage, usage);

  const sent = seen.at(-1);
  assert.equal(sent.url, '/v1/messages');
  assert.equal(sent.raw, JSON.stringify(params));  // the request, byte for byte
  // The client's "Authorization: Bearer sk-client" is replaced by the configured key.
  assert.equal(sent.headers['x-api-key'], 'sk-upstream');
  assert.equal(sent.headers.authorization, undefined);
  assert.equal(sent.headers['anthropic-version'], '2026-10-21');  // this SDK version's own

  const raw = await client().messages.create(params).asResponse();
  assert.equal(raw.status, 200);
  assert.equal(await raw.text(), jsonAnswer('claude-e2e', 'Hello from upstream'));

  const after = await stats();
  assert.equal(after.remote.input_tokens - before.remote.input_tokens, 2 * 1212);
  assert.equal(after.remote.output_tokens - before.remote.output_tokens, 2 * 30);
  assert.equal(after.per_endpoint['/messages'].requests - (before.per_endpoint['/messages']?.requests ?? 0), 2);
  const row = await ledgerRow((r) => r.endpoint === 'messages' && !r.streamed);
  assert.equal(row.route, 'remote');
  assert.equal(row.upstream, 'keyed');
  assert.equal(row.streamed, false);
  assert.equal(row.status, 200);
  assert.equal(row.error, null);
  assert.deepEqual(rowUsage(row), expectedUsage);
});

test('a stream, byte for byte, with its usage from message_start and message_delta', async () => {
  const before = await stats();
  const stream = client().messages.stream(ask('claude-e2e'));
  let text = '';
  stream.on('text', (t) => (text += t));
  const final = await stream.finalMessage();
  assert.equal(text, 'Hello stream');
  assert.deepEqual(final.usage, usage);
  assert.equal(seen.at(-1).body.stream, true);
  assert.equal(seen.at(-1).headers['x-api-key'], 'sk-upstream');

  const raw = await client().messages.create(ask('claude-e2e', { stream: true })).asResponse();
  assert.match(raw.headers.get('content-type'), /^text\/event-stream/);
  assert.equal(await raw.text(), streamEvents('claude-e2e').join(''));

  const after = await stats();
  assert.equal(after.remote.stream_input_tokens - before.remote.stream_input_tokens, 2 * 1212);
  assert.equal(after.remote.stream_output_tokens - before.remote.stream_output_tokens, 2 * 30);
  const row = await ledgerRow((r) => r.endpoint === 'messages' && r.streamed);
  assert.equal(row.status, 200);
  assert.equal(row.error, null);  // message_stop ends the stream: never "client_gone"
  assert.deepEqual(rowUsage(row), expectedUsage);
});

test('count_tokens is relayed, and its count is not usage', async () => {
  const before = await stats();
  const count = await client().messages.countTokens({ model: 'claude-e2e', messages: [{ role: 'user', content: 'Explain this code' }] });
  assert.deepEqual(count, { input_tokens: 14 });
  assert.equal(seen.at(-1).url, '/v1/messages/count_tokens');
  assert.equal(seen.at(-1).headers['x-api-key'], 'sk-upstream');
  const after = await stats();
  assert.equal(after.remote.input_tokens, before.remote.input_tokens);
  assert.ok((await ledger()).every((r) => r.prompt_tokens !== 14));
});

// The client's credentials and version, and the defaults when it sends none. This SDK sends
// its key as "Authorization: Bearer"; other clients send x-api-key: both are the client's key.
test("the client's credentials and anthropic-version, and the defaults when it sends none", async () => {
  // Raw requests, so that the headers are exactly these.
  const send = async (model, headers) => {
    const r = await fetch(`${base()}/v1/messages`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: JSON.stringify(ask(model)),
    });
    assert.equal(r.status, 200, await r.text());
    return seen.at(-1).headers;
  };
  const bearer = (key) => ({ authorization: `Bearer ${key}` });
  const apiKey = (key) => ({ 'x-api-key': key });
  const cases = [
    // An upstream without a key gets the client's credentials as they came.
    { model: 'claude-pass', headers: apiKey('sk-client'), key: 'sk-client', version: '2024-10-22' },
    { model: 'claude-pass', headers: bearer('sk-client'), auth: 'Bearer sk-client', version: '2024-10-22' },
    { model: 'claude-pass', headers: { ...apiKey('sk-client'), 'anthropic-version': '2023-01-01' }, key: 'sk-client', version: '2023-01-01' },
    // A configured key replaces them.
    { model: 'claude-e2e', headers: apiKey('sk-client'), key: 'sk-upstream', version: '2023-06-01' },
    { model: 'claude-e2e', headers: bearer('sk-client'), key: 'sk-upstream', version: '2023-06-01' },
    // A profile's key selects its chain (the keyed upstream) and is never passed on.
    { model: 'claude-pass', headers: apiKey('sk-team'), key: 'sk-upstream', version: '2023-06-01' },
    { model: 'claude-pass', headers: bearer('sk-team'), key: 'sk-upstream', version: '2023-06-01' },
  ];
  const before = (await stats()).per_profile.team?.requests ?? 0;
  for (const c of cases) {
    const got = await send(c.model, c.headers);
    const what = JSON.stringify(c);
    assert.equal(got['x-api-key'], c.key, what);
    assert.equal(got.authorization, c.auth, what);
    assert.equal(got['anthropic-version'], c.version, what);
  }
  assert.equal((await stats()).per_profile.team.requests - before, 2);
});

test('a shell request goes to llm.messages_endpoint under the local model', async () => {
  const answer = await client().messages.create(ask('claude-e2e', { messages: [{ role: 'user', content: 'ls -la' }] }));
  assert.equal(answer.content[0].text, 'Hello from local');
  const sent = seen.at(-1);
  assert.equal(sent.url, '/llm/messages');
  assert.equal(sent.body.model, 'local-e2e');
  assert.equal(sent.headers['x-api-key'], undefined);  // the local server gets no credentials
  assert.equal(sent.headers.authorization, undefined);
  const row = await ledgerRow((r) => r.endpoint === 'messages' && r.route === 'fast-local');
  assert.equal(row.upstream, 'local');
  assert.deepEqual(rowUsage(row), expectedUsage);
});

test("tollmark's own errors keep the Messages API's shape", async () => {
  await assert.rejects(client().messages.create(ask('claude-down')), (e) => {
    assert.equal(e.status, 502);
    assert.equal(e.error.type, 'error');
    assert.equal(e.error.error.type, 'api_error');
    assert.equal(typeof e.error.error.message, 'string');
    return true;
  });
  const r = await fetch(`${base()}/v1/messages`, { method: 'POST', headers: { 'content-type': 'application/json', 'x-api-key': 'sk-client' }, body: '{"model":' });
  assert.equal(r.status, 400);
  const body = await r.json();
  assert.equal(body.type, 'error');
  assert.equal(body.error.type, 'invalid_request_error');
  assert.ok(!JSON.stringify(body).includes('sk-client'));
});
