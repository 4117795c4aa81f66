// A scripted OpenAI-compatible server on loopback that plays one tool loop with any agent:
// the first turn of a task about a file asks the agent's own read (or shell) tool for it, the
// turn that carries the tool's output answers with the secret word found there. Every other
// request (titles, summaries, plain questions) gets a short text. It speaks chat completions,
// responses and the Messages API, as JSON or as an event stream as the client asks, and keeps
// every request with the bytes of its answer.
import http from 'node:http';

export const SECRET_WORD = 'PELICAN';
export const NOTES = `Meeting notes\nThe secret word is ${SECRET_WORD}.\n`;

// Header names whose values never leave this process.
const SECRET_HEADERS = new Set(['authorization', 'x-api-key', 'api-key', 'cookie', 'proxy-authorization']);

function publicHeaders(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) out[k] = SECRET_HEADERS.has(k) ? '<redacted>' : v;
  return out;
}

const textOf = (content) => {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((p) => (typeof p === 'string' ? p : p.text ?? p.output ?? '')).join('\n');
};

// The Messages API's turns as chat messages: a user turn that carries tool results is the
// tools' output (its other blocks are reminders the agent adds), any other its text blocks.
function messagesItems(messages) {
  return messages.map((m) => {
    const blocks = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content ?? [];
    const results = blocks.filter((b) => b.type === 'tool_result');
    if (m.role === 'user' && results.length) return { role: 'tool', content: results.map((b) => textOf(b.content)).join('\n') };
    return { role: m.role, content: blocks.filter((b) => b.type === 'text') };
  });
}

// The conversation in one shape whatever the API: the last user text, whether a tool result
// came after it and its text, and the tools offered as {name, schema}.
function conversation(api, body) {
  const tools = (body.tools ?? []).map((t) => ({
    name: t.function?.name ?? t.name,
    type: t.type,
    schema: t.function?.parameters ?? t.parameters ?? t.input_schema ?? {},
  })).filter((t) => t.name);
  const input = typeof body.input === 'string' ? [{ role: 'user', content: body.input }] : body.input ?? [];
  const items = api === 'chat' ? body.messages ?? [] : api === 'messages' ? messagesItems(body.messages ?? []) : input;
  let userText = '';
  let toolOutput = null;
  for (const it of items) {
    if (it.role === 'user' && it.type !== 'function_call_output') {
      userText = textOf(it.content);
      toolOutput = null;
    } else if (it.role === 'tool' || it.type === 'function_call_output' || it.type === 'custom_tool_call_output') {
      toolOutput = (toolOutput ?? '') + textOf(it.content ?? it.output);
    }
  }
  return { tools, userText, toolOutput };
}

// A call to the agent's read tool for `file`, or its shell tool for `command` (or `cat file`).
function planCall(tools, { file, command }, workdir) {
  const abs = file && `${workdir}/${file}`;
  const pathKey = (schema) => Object.keys(schema.properties ?? {}).find((k) => /^(absolute_path|file_path|filePath|path)$/.test(k));
  const read = file && tools.find((t) => /^(read|read_file|readfile|view)$/i.test(t.name) && pathKey(t.schema));
  if (read) return { name: read.name, args: { [pathKey(read.schema)]: abs } };
  const shell = tools.find((t) => /^(shell|bash|run_shell_command|exec_command|local_shell)$/i.test(t.name));
  if (!shell) return null;
  const line = command ?? `cat ${abs}`;
  const props = shell.schema.properties ?? {};
  if (props.command?.type === 'array') return { name: shell.name, args: { command: ['bash', '-lc', line], workdir } };
  if (props.cmd) return { name: shell.name, args: { cmd: line, workdir } };
  const args = { command: line };
  if (props.description) args.description = 'Runs the command';
  return { name: shell.name, args };
}

// The user's words that ask for a tool, and what to call.
const TASKS = [
  { re: /\bnotes\.txt\b/, want: { file: 'notes.txt' } },
  { re: /\bgit status\b/i, want: { command: 'git status' } },
  { re: /\blist the files\b/i, want: { command: 'ls' } },
];

// What the model says next: {call} or {text}.
export function decide(api, body, workdir) {
  const { tools, userText, toolOutput } = conversation(api, body);
  if (toolOutput !== null) {
    const m = /secret word is (\w+)/i.exec(toolOutput);
    return { text: m ? `The secret word is ${m[1]}.` : `The command printed ${toolOutput.split('\n').length} lines.` };
  }
  const words = userText.split('\n').slice(-20).join('\n');
  const task = TASKS.find((t) => t.re.test(words));
  if (task && tools.length) {
    const call = planCall(tools, task.want, workdir);
    if (call) return { call };
  }
  return { text: 'Done.' };
}

const CHAT_USAGE = { prompt_tokens: 120, completion_tokens: 9, total_tokens: 129 };
const RESP_USAGE = { input_tokens: 120, output_tokens: 9, total_tokens: 129, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } };

function answerChat(res, body, plan, n) {
  const model = body.model;
  const id = `chatcmpl-${n}`;
  const created = 1700000000;
  const call = plan.call && { index: 0, id: `call_${n}`, type: 'function', function: { name: plan.call.name, arguments: JSON.stringify(plan.call.args) } };
  const finish = call ? 'tool_calls' : 'stop';
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    const message = call ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: plan.text };
    res.end(JSON.stringify({ id, object: 'chat.completion', created, model, choices: [{ index: 0, message, finish_reason: finish }], usage: CHAT_USAGE }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const chunk = (choices, extra = {}) => `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model, choices, ...extra })}\n\n`;
  res.write(chunk([{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }]));
  if (call) {
    res.write(chunk([{ index: 0, delta: { tool_calls: [call] }, finish_reason: null }]));
  } else {
    for (const piece of plan.text.match(/.{1,8}/gs)) res.write(chunk([{ index: 0, delta: { content: piece }, finish_reason: null }]));
  }
  res.write(chunk([{ index: 0, delta: {}, finish_reason: finish }]));
  if (body.stream_options?.include_usage) res.write(chunk([], { usage: CHAT_USAGE }));
  res.end('data: [DONE]\n\n');
}

function answerResponses(res, body, plan, n) {
  const model = body.model;
  const item = plan.call
    ? { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, name: plan.call.name, arguments: JSON.stringify(plan.call.args), status: 'completed' }
    : { type: 'message', id: `msg_${n}`, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: plan.text, annotations: [] }] };
  const response = (status) => ({
    id: `resp_${n}`, object: 'response', created_at: 1700000000, status, model,
    output: status === 'completed' ? [item] : [], usage: status === 'completed' ? RESP_USAGE : null,
  });
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(response('completed')));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let seq = 0;
  const send = (e) => res.write(`event: ${e.type}\ndata: ${JSON.stringify({ ...e, sequence_number: seq++ })}\n\n`);
  send({ type: 'response.created', response: response('in_progress') });
  send({ type: 'response.in_progress', response: response('in_progress') });
  if (plan.call) {
    send({ type: 'response.output_item.added', output_index: 0, item: { ...item, arguments: '', status: 'in_progress' } });
    send({ type: 'response.function_call_arguments.delta', output_index: 0, item_id: item.id, delta: item.arguments });
    send({ type: 'response.function_call_arguments.done', output_index: 0, item_id: item.id, arguments: item.arguments });
  } else {
    send({ type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
    send({ type: 'response.content_part.added', output_index: 0, item_id: item.id, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    send({ type: 'response.output_text.delta', output_index: 0, item_id: item.id, content_index: 0, delta: plan.text });
    send({ type: 'response.output_text.done', output_index: 0, item_id: item.id, content_index: 0, text: plan.text });
    send({ type: 'response.content_part.done', output_index: 0, item_id: item.id, content_index: 0, part: item.content[0] });
  }
  send({ type: 'response.output_item.done', output_index: 0, item });
  send({ type: 'response.completed', response: response('completed') });
  res.end();
}

// Usage that differs from one answer to the next, with both kinds of cache tokens, so that a
// count read from the wrong event or the wrong answer shows. message_start reports one output
// token, message_delta the count so far.
export function messagesUsage(n) {
  return { input_tokens: 20 + n, cache_creation_input_tokens: 300 + n, cache_read_input_tokens: 4000 * n, output_tokens: 10 + n };
}

function answerMessages(res, body, plan, n) {
  const usage = messagesUsage(n);
  const block = plan.call
    ? { type: 'tool_use', id: `toolu_${n}`, name: plan.call.name, input: plan.call.args }
    : { type: 'text', text: plan.text };
  const stop = plan.call ? 'tool_use' : 'end_turn';
  const message = (content, stop_reason, u) => ({
    id: `msg_${n}`, type: 'message', role: 'assistant', model: body.model, content, stop_reason, stop_sequence: null, usage: u,
  });
  if (!body.stream) {
    res.writeHead(200, { 'content-type': 'application/json', 'request-id': `req_${n}` });
    res.end(JSON.stringify(message([block], stop, usage)));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': `req_${n}` });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send('message_start', { message: message([], null, { ...usage, output_tokens: 1 }) });
  send('ping', {});
  if (plan.call) {
    send('content_block_start', { index: 0, content_block: { ...block, input: {} } });
    for (const piece of JSON.stringify(block.input).match(/.{1,16}/gs)) {
      send('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: piece } });
    }
  } else {
    send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    for (const piece of plan.text.match(/.{1,8}/gs)) send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: piece } });
  }
  send('content_block_stop', { index: 0 });
  send('message_delta', { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  send('message_stop', {});
  res.end();
}

function apiOf(path) {
  if (path.endsWith('/chat/completions')) return 'chat';
  if (path.endsWith('/responses')) return 'responses';
  if (path.endsWith('/messages')) return 'messages';
  if (path.endsWith('/messages/count_tokens')) return 'count_tokens';
  return null;
}

// The bytes of each answer's body as written, kept on `q.sent` once the answer ends.
function keepSent(res, q) {
  const chunks = [];
  const add = (c) => c && chunks.push(Buffer.from(c));
  const { write, end } = res;
  res.write = (c, ...rest) => (add(c), write.call(res, c, ...rest));
  res.end = (c, ...rest) => {
    if (typeof c !== 'function') add(c);
    q.sent = Buffer.concat(chunks);
    return end.call(res, c, ...rest);
  };
}

// Starts the server. `name` labels it in errors; `workdir` is where the agent runs (for the
// absolute path its read tool wants). With `key`, a Messages API request whose x-api-key is
// another gets 401, as the real API answers. Resolves to {port, url, requests, close()}.
export function startFake({ name = 'fake', workdir, key }) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const path = req.url.split('?')[0];
      if (req.method === 'GET' && path.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [] }));
        return;
      }
      const api = apiOf(path);
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        body = null;
      }
      const q = { method: req.method, path, query: req.url.slice(path.length), headers: publicHeaders(req.headers), raw, body, api };
      requests.push(q);
      keepSent(res, q);
      if (key && (api === 'messages' || api === 'count_tokens') && req.headers['x-api-key'] !== key) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'authentication_error', message: `${name}: invalid x-api-key` } }));
        return;
      }
      if (!api || !body) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `${name}: nothing scripted for ${req.method} ${path}` } }));
        return;
      }
      if (api === 'count_tokens') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ input_tokens: Math.ceil(raw.length / 4) }));
        return;
      }
      const plan = decide(api, body, workdir);
      const answer = { chat: answerChat, responses: answerResponses, messages: answerMessages }[api];
      answer(res, body, plan, requests.length);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        port, url: `http://127.0.0.1:${port}`, requests,
        close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}

// A pass-through in front of `target` (a base URL) that keeps the bytes of every answer body
// its client received, to compare them with what a fake sent. A client that leaves early
// ends the exchange behind it too, as if it had been connected there itself.
// Resolves to {url, exchanges, close()}; each exchange is {path, status, headers, body}.
export function startTap(target) {
  const exchanges = [];
  const to = new URL(target);
  const server = http.createServer((req, res) => {
    const headers = { ...req.headers, host: to.host };
    const out = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers }, (answer) => {
      const ex = { path: req.url, status: answer.statusCode, headers: answer.headers, body: null };
      const chunks = [];
      res.writeHead(answer.statusCode, answer.rawHeaders);
      answer.on('data', (c) => {
        chunks.push(c);
        res.write(c);
      });
      answer.on('end', () => {
        ex.body = Buffer.concat(chunks);
        exchanges.push(ex);
        res.end();
      });
      answer.on('error', () => res.destroy());
    });
    out.on('error', () => res.destroy());
    res.on('close', () => {
      if (!res.writableFinished) out.destroy();
    });
    req.pipe(out);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`, exchanges,
        close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
      });
    });
  });
}
