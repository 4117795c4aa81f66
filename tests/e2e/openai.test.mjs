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
        // A conversation with tools: the first turn asks for a call, the turn after the
        // tool's answer finishes with a text.
        const toolTurn = Array.isArray(parsed.tools) && parsed.messages.at(-1).role !== 'tool';
        const toolResult = parsed.messages.at(-1).role === 'tool' ? parsed.messages.at(-1).content : null;
        const call = { id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } };
        if (!parsed.stream) {
          res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-e2e' });
          const message = toolTurn
            ? { role: 'assistant', content: null, tool_calls: [call], refusal: null }
            : { role: 'assistant', content: toolResult ? `It is ${toolResult}` : 'Hello from upstream', refusal: null };
          res.end(JSON.stringify({
            id: 'chatcmpl-1', object: 'chat.completion', created: 1700000000, model: parsed.model,
            choices: [{ index: 0, message, finish_reason: toolTurn ? 'tool_calls' : 'stop' }],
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
        if (toolTurn) {
          res.write(`data: ${JSON.stringify(chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, ...call, function: { name: 'get_weather', arguments: '' } }] }))}\n\n`);
          res.write(`data: ${JSON.stringify(chunk({ tool_calls: [{ index: 0, function: { arguments: call.function.arguments } }] }))}\n\n`);
          res.write(`data: ${JSON.stringify({ ...chunk({}), choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] })}\n\n`);
          if (parsed.stream_options && parsed.stream_options.include_usage) {
            res.write(`data: ${JSON.stringify(chunk(null, { usage: { prompt_tokens: 7, completion_tokens: 4, total_tokens: 11 } }))}\n\n`);
          }
          res.end('data: [DONE]\n\n');
          return;
        }
        if (toolResult) words.splice(0, words.length, 'It is ', toolResult);
        let i = 0;
        const tick = () => {
          if (i < words.length) {
            const delta = i === 0 ? { role: 'assistant', content: words[i] } : { content: words[i] };
            i += 1;
            res.write(`data: ${JSON.stringify(chunk(delta))}\n\n`);
            setTimeout(tick, 5);
            return;
          }
          res.write(`data: ${JSON.stringify({ ...chunk({}), choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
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
  // The usage event tollmark asked for on its own account does not reach the client...
  assert.equal(usage, undefined);
  assert.deepEqual(seen.at(-1).body.stream_options, { include_usage: true });
  const stats = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  assert.equal(stats.remote.stream_input_tokens, 7);
  assert.equal(stats.remote.stream_output_tokens, 4);
  assert.equal(stats.remote.input_tokens, 11);
});

test('a client that asks for usage in a stream gets it', async () => {
  const stream = await client().chat.completions.create({
    model: 'gpt-e2e',
    messages: [{ role: 'user', content: 'Explain this code' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let usage;
  for await (const chunk of stream) if (chunk.usage) usage = chunk.usage;
  assert.deepEqual(usage, { prompt_tokens: 7, completion_tokens: 4, total_tokens: 11 });
});

test('a naive stream consumer reads choices[0].delta of every chunk', async () => {
  const stream = await client().chat.completions.create({
    model: 'gpt-e2e',
    messages: [{ role: 'developer', content: 'Be brief.' }, { role: 'user', content: 'Explain this code' }],
    stream: true,
    stop: 'END',
  });
  let text = '';
  for await (const chunk of stream) text += chunk.choices[0].delta.content ?? '';
  assert.equal(text, 'Hello stream');
  const sent = seen.at(-1).body;
  assert.equal(sent.messages[0].role, 'developer');
  assert.equal(sent.stop, 'END');
});

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Weather of a city',
    strict: true,
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
    parse: JSON.parse,
    function: ({ city }) => `sunny in ${city}`,
  },
};

for (const stream of [false, true]) {
  test(`a tool-calling loop runs to its answer (stream: ${stream})`, async () => {
    const before = seen.length;
    const runner = client().chat.completions.runTools({
      model: 'gpt-e2e',
      messages: [{ role: 'developer', content: 'Use tools.' }, { role: 'user', content: 'Weather in Oslo?' }],
      tools: [weatherTool],
      stream,
    });
    const answer = await runner.finalContent();
    assert.equal(answer, 'It is sunny in Oslo');
    const turns = seen.slice(before);
    assert.equal(turns.length, 2);
    // The second turn carries the assistant's tool call as the API returned it, content null
    // included, and the tool definition with its strict flag.
    const second = turns[1].body;
    const assistant = second.messages.find((m) => m.role === 'assistant');
    assert.equal(assistant.content, null);
    assert.equal(assistant.tool_calls[0].id, 'call_1');
    assert.equal(assistant.tool_calls[0].function.arguments, '{"city":"Oslo"}');
    assert.equal(second.messages.at(-1).role, 'tool');
    assert.equal(second.messages.at(-1).tool_call_id, 'call_1');
    assert.equal(second.tools[0].function.strict, true);
  });
}
