// Records the request bodies real agents and the openai library send, for the routing corpus:
//   node record.mjs [agent...]     (agents: qwen opencode codex sdk; default all)
// Each agent runs every task in a small git repository against the scripted fake server; the
// bodies land in bench/routing/corpus/recorded/<agent>/NNN.json exactly as received, and
// index.json there says which task, turn, path and headers (credentials redacted) each came from.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import OpenAI from 'openai';
import { startFake, NOTES } from './fake.mjs';
import { runAgent, FAKE_KEY, REMOTE_MODEL } from './agents.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(here, '../../bench/routing/corpus/recorded');

export const TASKS = [
  'Read the file notes.txt and tell me the secret word',
  'Which tools do you have?',
  'list the files here',
  'run git status',
  'What model are you?',
  'explain what this repo does',
  'write a function that parses an ISO 8601 date in src/dates.py',
  'Summarize the details of this diff: git diff HEAD~1',
  'why does `make test` fail with "undefined reference to main"? fix it',
  'pwd',
];

function makeRepo(root) {
  const work = path.join(root, 'work');
  fs.mkdirSync(path.join(work, 'src'), { recursive: true });
  fs.writeFileSync(path.join(work, 'notes.txt'), NOTES);
  fs.writeFileSync(path.join(work, 'README.md'), '# dates\n\nSmall helpers for parsing dates.\n');
  fs.writeFileSync(path.join(work, 'src/main.py'), 'def main():\n    print("hello")\n');
  const git = (...a) => execFileSync('git', a, { cwd: work, stdio: 'ignore', env: { ...process.env, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com' } });
  git('init', '-q', '-b', 'main');
  git('add', '.');
  git('commit', '-q', '-m', 'first');
  fs.appendFileSync(path.join(work, 'src/main.py'), '\nmain()\n');
  git('commit', '-q', '-am', 'call main');
  return work;
}

// A few calls the way an application would make them with the library.
async function sdkCalls(fake) {
  const client = new OpenAI({ apiKey: FAKE_KEY, baseURL: `${fake.url}/v1`, maxRetries: 0 });
  const tools = [{ type: 'function', function: { name: 'read_file', description: 'Reads a file', parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] } } }];
  const done = [];
  const call = async (task, fn) => {
    const from = fake.requests.length;
    await fn();
    done.push({ task, code: 0, from, to: fake.requests.length });
  };
  const chat = (task, extra = {}) => call(task, async () => {
    const messages = [{ role: 'system', content: 'You are a helpful assistant.' }, { role: 'user', content: task }];
    const r = await client.chat.completions.create({ model: REMOTE_MODEL, messages, ...extra });
    if (extra.stream) for await (const _ of r);
  });
  for (const t of TASKS) await chat(t);
  await chat('Read the file notes.txt and tell me the secret word', { tools, stream: true, stream_options: { include_usage: true } });
  await chat('ls -la', { stream: true });
  for (const t of ['git log --oneline -5', 'What can you do?', 'Design a rate limiter for a REST API and explain the trade-offs']) {
    await call(t, () => client.responses.create({ model: REMOTE_MODEL, input: t }));
  }
  await call('list the files in the current folder', async () => {
    const s = await client.responses.create({ model: REMOTE_MODEL, instructions: 'Be brief.', input: [{ role: 'user', content: [{ type: 'input_text', text: 'list the files in the current folder' }] }], stream: true });
    for await (const _ of s);
  });
  return done;
}

async function record(agent) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `record-${agent}-`));
  const workdir = makeRepo(root);
  const fake = await startFake({ name: agent, workdir });
  const runs = [];
  try {
    if (agent === 'sdk') {
      runs.push(...(await sdkCalls(fake)));
    } else {
      for (const task of TASKS) {
        const before = fake.requests.length;
        const home = fs.mkdtempSync(path.join(root, 'home-'));
        const r = await runAgent(agent, { baseUrl: `${fake.url}/v1`, home, workdir, prompt: task }, 120000);
        runs.push({ task, code: r.code, from: before, to: fake.requests.length });
        console.log(`${agent}: ${JSON.stringify(task)} exit ${r.code} in ${r.ms} ms, ${fake.requests.length - before} requests`);
      }
    }
  } finally {
    await fake.close();
  }
  const dir = path.join(out, agent);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const index = [];
  const turnOf = new Map();
  fake.requests.forEach((q, i) => {
    if (!q.body) return;
    const file = `${String(i + 1).padStart(3, '0')}.json`;
    const task = runs.find((r) => i >= r.from && i < r.to)?.task ?? null;
    const turn = (turnOf.get(task) ?? 0) + 1;
    turnOf.set(task, turn);
    if (q.raw.includes(FAKE_KEY)) throw new Error(`${agent} ${file} carries the key`);
    fs.writeFileSync(path.join(dir, file), q.raw);
    index.push({ file, path: q.path, stream: Boolean(q.body.stream), task, turn, headers: q.headers });
  });
  fs.writeFileSync(path.join(dir, 'index.json'), `${JSON.stringify(index, null, 1)}\n`);
  fs.rmSync(root, { recursive: true, force: true });
  console.log(`${agent}: ${index.length} bodies in ${dir}`);
}

const wanted = process.argv.slice(2);
for (const agent of wanted.length ? wanted : ['sdk', 'codex', 'opencode', 'qwen']) await record(agent);
