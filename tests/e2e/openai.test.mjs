// The official OpenAI client library talking to tollmark, which relays to a fake upstream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';
import { freePort, waitForHealth } from './support.mjs';

const binary = process.env.TOLLMARK_BINARY;
assert.ok(binary, 'TOLLMARK_BINARY must name the tollmark binary');

const seen = [];
let upstream;
let proxy;
let proxyPort;
let workdir;

function startUpstream() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        const parsed = JSON.parse(body);
        seen.push({ url: req.url, headers: req.headers, body: parsed });
        if (req.url.endsWith('/embeddings')) {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ object: 'list', model: parsed.model, data: [{ object: 'embedding', index: 0, embedding: [0.5, -0.25] }], usage: { prompt_tokens: 3, total_tokens: 3 } }));
          return;
        }
        if (req.url.endsWith('/v1/completions')) {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ id: 'cmpl-1', object: 'text_completion', created: 1700000000, model: parsed.model, choices: [{ index: 0, text: 'legacy text', finish_reason: 'stop', logprobs: null }], usage: { prompt_tokens: 2, completion_tokens: 2, total_tokens: 4 } }));
          return;
        }
        if (req.url.endsWith('/responses')) {
          const response = (status, usage) => ({ id: 'resp_1', object: 'response', created_at: 1700000000, status, model: parsed.model, output: status === 'completed' ? [{ type: 'message', id: 'msg_1', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: 'responses text', annotations: [] }] }] : [], usage });
          const usage = { input_tokens: 6, output_tokens: 2, total_tokens: 8, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } };
          if (!parsed.stream) {
            res.writeHead(200, { 'content-type': 'application/json' });
            res.end(JSON.stringify(response('completed', usage)));
            return;
          }
          res.writeHead(200, { 'content-type': 'text/event-stream' });
          const events = [
            { type: 'response.created', sequence_number: 0, response: response('in_progress', null) },
            { type: 'response.output_text.delta', sequence_number: 1, item_id: 'msg_1', output_index: 0, content_index: 0, delta: 'responses text' },
            { type: 'response.completed', sequence_number: 2, response: response('completed', usage) },
          ];
          for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
          res.end();
          return;
        }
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
  proxy = spawn(binary, [], { cwd: workdir, stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, XDG_STATE_HOME: workdir } });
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

test('embeddings, legacy completions, responses and model look-up through tollmark', async () => {
  const c = client();
  const before = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  const emb = await c.embeddings.create({ model: 'text-embedding-e2e', input: 'hello', encoding_format: 'float' });
  assert.deepEqual(emb.data[0].embedding, [0.5, -0.25]);
  assert.equal(seen.at(-1).url, '/v1/embeddings');
  assert.equal(seen.at(-1).headers.authorization, 'Bearer sk-client');

  const legacy = await c.completions.create({ model: 'gpt-e2e-instruct', prompt: 'say' });
  assert.equal(legacy.choices[0].text, 'legacy text');
  assert.equal(seen.at(-1).url, '/v1/completions');

  const resp = await c.responses.create({ model: 'gpt-e2e', input: 'hi' });
  assert.equal(resp.output_text, 'responses text');

  const stream = await c.responses.create({ model: 'gpt-e2e', input: 'hi', stream: true });
  const types = [];
  let text = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.output_text.delta') text += event.delta;
  }
  assert.deepEqual(types, ['response.created', 'response.output_text.delta', 'response.completed']);
  assert.equal(text, 'responses text');

  const local = await c.models.retrieve('qwen2-vl-7b-instruct-q4_k_m');
  assert.equal(local.owned_by, 'tollmark-local');
  await assert.rejects(c.models.retrieve('no-such-model'), (e) => e.status === 404);

  const after = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  // 3 (embeddings) + 2 (completion) + 6 (response) prompt tokens; the stream's 6 and 2 go to the stream totals
  assert.equal(after.remote.input_tokens - before.remote.input_tokens, 11);
  assert.equal(after.remote.output_tokens - before.remote.output_tokens, 4);
  assert.equal(after.remote.stream_input_tokens - before.remote.stream_input_tokens, 6);
  assert.equal(after.per_model['text-embedding-e2e'].input_tokens, 3);
  assert.equal(after.per_endpoint['/responses'].requests, 2);
});
