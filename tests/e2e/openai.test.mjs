// The official OpenAI client library talking to tollmark, which relays to a fake upstream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

const binary = process.env.TOLLMARK_BINARY;
assert.ok(binary, 'TOLLMARK_BINARY must name the tollmark binary');

const seen = [];
let upstream;
let proxy;
let proxyPort;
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

function startUpstream() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const parsed = JSON.parse(body);
        seen.push({ url: req.url, headers: req.headers, body: parsed });
        if (!parsed.stream) {
          res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-e2e' });
          res.end(JSON.stringify({
            id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: parsed.model,
            choices: [{ index: 0, message: { role: 'assistant', content: 'Hello from upstream' }, finish_reason: 'stop' }],
            usage: { prompt_tokens: 11, completion_tokens: 4, total_tokens: 15 },
          }));
          return;
        }
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        const words = ['Hel', 'lo', ' str', 'eam'];
        const chunk = (delta, extra = {}) => ({
          id: 'chatcmpl-2', object: 'chat.completion.chunk', created: 1700000000, model: parsed.model,
          choices: delta === null ? [] : [{ index: 0, delta, finish_reason: null }], ...extra,
        });
        let i = 0;
        const tick = () => {
          if (i < words.length) {
            res.write(`data: ${JSON.stringify(chunk({ content: words[i++] }))}\n\n`);
            setTimeout(tick, 5);
            return;
          }
          if (parsed.stream_options && parsed.stream_options.include_usage) {
            res.write(`data: ${JSON.stringify(chunk(null, { usage: { prompt_tokens: 7, completion_tokens: 4, total_tokens: 11 } }))}\n\n`);
          }
          res.end('data: [DONE]\n\n');
        };
        tick();
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function waitForHealth(port, ms = 10000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/health`);
      if (r.ok) return;
    } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('tollmark did not come up');
}

before(async () => {
  upstream = await startUpstream();
  proxyPort = await freePort();
  workdir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollmark-e2e-'));
  const config = [
    'server:',
    `  bind: "127.0.0.1:${proxyPort}"`,
    `  upstream_url: "http://127.0.0.1:${upstream.address().port}/v1"`,
    'logging:',
    '  level: warn',
  ].join('\n');
  fs.writeFileSync(path.join(workdir, 'tollmark.yaml'), config);
  proxy = spawn(binary, [], { cwd: workdir, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitForHealth(proxyPort);
});

after(async () => {
  proxy?.kill('SIGKILL');
  await new Promise((r) => upstream.close(r));
  fs.rmSync(workdir, { recursive: true, force: true });
});

function client() {
  return new OpenAI({ apiKey: 'sk-client', baseURL: `http://127.0.0.1:${proxyPort}/v1`, maxRetries: 0 });
}

test('non-streaming completion through tollmark', async () => {
  const r = await client().chat.completions.create({
    model: 'gpt-e2e',
    messages: [{ role: 'user', content: 'Explain this code' }],
    temperature: 0.1,
  });
  assert.equal(r.choices[0].message.content, 'Hello from upstream');
  assert.equal(r.usage.prompt_tokens, 11);
  assert.equal(r.usage.completion_tokens, 4);
  const sent = seen.at(-1);
  assert.equal(sent.url, '/v1/chat/completions');
  assert.equal(sent.headers.authorization, 'Bearer sk-client');
  assert.equal(sent.body.model, 'gpt-e2e');
  assert.equal(sent.body.temperature, 0.1);
});

test('streaming completion through tollmark', async () => {
  const stream = await client().chat.completions.create({
    model: 'gpt-e2e',
    messages: [{ role: 'user', content: 'Explain this code' }],
    stream: true,
  });
  let text = '';
  let usage;
  for await (const chunk of stream) {
    if (chunk.choices[0]?.delta?.content) text += chunk.choices[0].delta.content;
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'Hello stream');
  assert.deepEqual(usage, { prompt_tokens: 7, completion_tokens: 4, total_tokens: 11 });
  assert.deepEqual(seen.at(-1).body.stream_options, { include_usage: true });
  const stats = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  assert.equal(stats.remote.stream_input_tokens, 7);
  assert.equal(stats.remote.stream_output_tokens, 4);
  assert.equal(stats.remote.input_tokens, 11);
});
