// How each agent runs headless against a base URL with a fake key (an OpenAI-compatible one,
// or the Messages API for claude). Every home, config and cache folder is under `home` (a
// temporary folder), never the user's.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = (name) => path.join(here, 'node_modules', '.bin', name);

export const FAKE_KEY = 'sk-fake-agents-test-key';
export const REMOTE_MODEL = 'gpt-4o-mini';
// The model claude asks for; its small model is set to it too, so that a side request, should
// it make one, names a model the upstream lists.
export const MESSAGES_MODEL = 'claude-sonnet-4-5';

// The environment of an agent run: nothing of the caller's home, no proxy, no telemetry.
function baseEnv(home) {
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    TMPDIR: path.join(home, 'tmp'),
    TERM: 'dumb',
    NO_COLOR: '1',
    CI: '1',
    LANG: 'C.UTF-8',
  };
  for (const d of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_STATE_HOME, env.XDG_CACHE_HOME, env.TMPDIR]) fs.mkdirSync(d, { recursive: true });
  return env;
}

// {command, args, env} for one agent. `baseUrl` ends in /v1.
export const AGENTS = {
  // Chat completions through its OpenAI auth type.
  qwen({ baseUrl, home, prompt, model = REMOTE_MODEL }) {
    const env = baseEnv(home);
    const settings = path.join(home, '.qwen');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'settings.json'), JSON.stringify({
      security: { auth: { selectedType: 'openai' } },
      privacy: { usageStatisticsEnabled: false },
      telemetry: { enabled: false },
      general: { disableAutoUpdate: true, disableUpdateNag: true },
    }));
    Object.assign(env, { OPENAI_API_KEY: FAKE_KEY, OPENAI_BASE_URL: baseUrl, OPENAI_MODEL: model });
    return {
      command: bin('qwen'),
      args: ['--auth-type', 'openai', '--openai-base-url', baseUrl, '--openai-api-key', FAKE_KEY, '-m', model,
        '--approval-mode', 'yolo', '--max-session-turns', '6', '-o', 'text', prompt],
      env,
    };
  },

  // Chat completions through an openai-compatible provider in its config file.
  opencode({ baseUrl, home, prompt, model = REMOTE_MODEL }) {
    const env = baseEnv(home);
    const config = path.join(home, 'opencode.json');
    fs.writeFileSync(config, JSON.stringify({
      $schema: 'https://opencode.ai/config.json',
      autoupdate: false,
      share: 'disabled',
      provider: {
        fake: {
          npm: '@ai-sdk/openai-compatible',
          name: 'Fake',
          options: { baseURL: baseUrl, apiKey: FAKE_KEY },
          models: { [model]: { name: model, tool_call: true, limit: { context: 128000, output: 4096 } } },
        },
      },
      model: `fake/${model}`,
      small_model: `fake/${model}`,
      permission: { edit: 'allow', bash: 'allow', webfetch: 'deny' },
    }));
    Object.assign(env, {
      OPENCODE_CONFIG: config,
      OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_AUTOUPDATE: '1',
      OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
      OPENCODE_DISABLE_SHARE: '1',
    });
    return { command: bin('opencode'), args: ['run', '-m', `fake/${model}`, prompt], env };
  },

  // The responses wire API through a custom model provider.
  codex({ baseUrl, home, prompt, model = REMOTE_MODEL }) {
    const env = baseEnv(home);
    env.CODEX_HOME = path.join(home, '.codex');
    fs.mkdirSync(env.CODEX_HOME, { recursive: true });
    env.FAKE_API_KEY = FAKE_KEY;
    return {
      command: bin('codex'),
      args: ['exec', '--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox', '--color', 'never',
        '-c', 'model_provider="fake"',
        '-c', `model_providers.fake={name="fake", base_url="${baseUrl}", env_key="FAKE_API_KEY", wire_api="responses"}`,
        '-c', 'model_providers.fake.request_max_retries=0',
        '-c', 'model_providers.fake.stream_max_retries=0',
        '-m', model, prompt],
      env,
    };
  },

  // The Messages API, streamed; its base URL has no /v1 (the client adds /v1/messages). Its
  // non-essential traffic (updates, telemetry, error reports) is off, so that it only talks
  // to the base URL.
  claude({ baseUrl, home, prompt, model = MESSAGES_MODEL }) {
    const env = baseEnv(home);
    Object.assign(env, {
      ANTHROPIC_BASE_URL: baseUrl.replace(/\/v1$/, ''),
      ANTHROPIC_API_KEY: FAKE_KEY,
      ANTHROPIC_MODEL: model,
      ANTHROPIC_SMALL_FAST_MODEL: model,
      ANTHROPIC_DEFAULT_HAIKU_MODEL: model,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      DISABLE_AUTOUPDATER: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1',
    });
    return {
      command: bin('claude'),
      args: ['-p', prompt, '--output-format', 'text', '--model', model, '--max-turns', '6'],
      env,
    };
  },
};

// Runs one agent to its end (or `timeoutMs`). Resolves to {code, stdout, stderr, ms}.
export function runAgent(name, opts, timeoutMs = 60000) {
  const { command, args, env } = AGENTS[name](opts);
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd: opts.workdir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr, ms: Date.now() - started });
    });
  });
}
