// The dashboard: polls the usage endpoints and /stats, and draws what they say. Every text that
// comes from requests (model names above all) goes in through textContent, never as markup.
'use strict';

const REFRESH_MS = 5000;
const PALETTE = ['#2563eb', '#16a34a', '#ea580c', '#9333ea', '#0891b2', '#ca8a04', '#db2777', '#4b5563',
                 '#65a30d', '#7c3aed'];

const state = { charts: {}, keys: {} };

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return e;
}

const fmtInt = (n) => (n === null || n === undefined ? '–' : Number(n).toLocaleString('en-US'));
const fmtPct = (x) => `${(x * 100).toFixed(1)}%`;
const fmtMs = (x) => (x === null || x === undefined ? '–' : Math.round(x).toLocaleString('en-US'));

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${url}: ${r.status}`);
  return r.json();
}

function card(title, rows) {
  const dl = el('dl');
  for (const [name, value, cls] of rows) {
    dl.append(el('dt', {}, name), el('dd', cls ? { class: cls } : {}, value));
  }
  return el('div', { class: 'card' }, el('h3', {}, title), dl);
}

function renderTotals(periods) {
  const box = document.getElementById('totals');
  const order = [['today', 'Today'], ['7d', 'Last 7 days'], ['30d', 'Last 30 days']];
  box.replaceChildren(...order.map(([key, title]) => {
    const p = periods[key];
    return card(title, [
      ['requests', fmtInt(p.requests)],
      ['prompt tokens', fmtInt(p.prompt_tokens)],
      ['completion tokens', fmtInt(p.completion_tokens)],
      ['answered locally', fmtPct(p.local_share)],
      ['tokens answered locally', fmtPct(p.local_token_share)],
      ['errors', fmtInt(p.errors), p.errors > 0 ? 'bad' : ''],
    ]);
  }));
  box.querySelectorAll('.card').forEach((c, i) => c.setAttribute('data-period', order[i][0]));
}

function renderStats(stats) {
  const local = stats.llm.requests + stats.llm.stream_requests;
  const remote = stats.remote.requests + stats.remote.stream_requests + stats.remote.bypass_requests;
  const tokens = stats.llm.total_tokens + stats.remote.total_tokens;
  document.getElementById('stats').replaceChildren(
    card('Requests', [
      ['handled', fmtInt(stats.requests_processed)],
      ['local', fmtInt(local)],
      ['remote', fmtInt(remote)],
      ['broken streams', fmtInt(stats.remote.stream_mid_errors), stats.remote.stream_mid_errors ? 'bad' : ''],
    ]),
    card('Tokens', [
      ['local', fmtInt(stats.llm.total_tokens)],
      ['remote', fmtInt(stats.remote.total_tokens)],
      ['answered locally', tokens ? fmtPct(stats.llm.total_tokens / tokens) : '–'],
    ]),
  );
}

// Stacked bars: each series is drawn as the running sum up to it, the tallest first, so that
// every model's (or route's) share shows as its own band; the legend shows the plain values.
function stackedChart(id, doc, unit) {
  const box = document.getElementById(id);
  const keys = doc.series.map((s) => s.key);
  const signature = keys.join('\u0000');
  const empty = doc.series.every((s) => s.values.every((v) => v === 0));
  if (empty) {
    if (state.charts[id]) { state.charts[id].destroy(); delete state.charts[id]; }
    box.replaceChildren(el('div', { class: 'empty' }, 'nothing in this span yet'));
    box.setAttribute('data-drawn', '0');
    return;
  }
  const raw = doc.series.map((s) => s.values);
  const sums = [];
  raw.forEach((values, i) => sums.push(values.map((v, j) => v + (i ? sums[i - 1][j] : 0))));
  const order = keys.map((_, i) => keys.length - 1 - i);  // tallest first
  // A model with nothing in a bucket gets no bar there (a zero-height bar would still be drawn).
  const data = [doc.x, ...order.map((i) => sums[i].map((v, j) => (raw[i][j] === 0 ? null : v)))];
  const width = Math.max(280, box.clientWidth);
  if (state.charts[id] && state.keys[id] === signature) {
    state.charts[id].setData(data);
    state.charts[id].raw = raw;
    return;
  }
  if (state.charts[id]) state.charts[id].destroy();
  box.replaceChildren();
  const bars = uPlot.paths.bars({ size: [0.7, 60] });
  const opts = {
    width,
    height: 260,
    cursor: { points: { show: false } },
    // Bars stand on zero, whatever the smallest value in view.
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] } },
    axes: [{}, { size: 60, values: (u, ticks) => ticks.map((t) => fmtInt(t)) }],
    series: [
      { value: (u, v) => (v === null ? '–' : new Date(v * 1000).toLocaleString()) },
      ...order.map((i) => ({
        label: keys[i],
        stroke: PALETTE[i % PALETTE.length],
        fill: PALETTE[i % PALETTE.length] + 'cc',
        paths: bars,
        points: { show: false },
        value: (u, v, si, di) => (di === null || di === undefined ? '–' : `${fmtInt(u.raw[order[si - 1]][di])} ${unit}`),
      })),
    ],
  };
  const chart = new uPlot(opts, data, box);
  chart.raw = raw;
  state.charts[id] = chart;
  state.keys[id] = signature;
  box.setAttribute('data-drawn', '1');
}

// Cells are [text, class]; numbers are right-aligned with class "num".
function row(cells) {
  return el('tr', {}, ...cells.map(([v, cls]) => el('td', cls ? { class: cls } : {}, v)));
}
const num = (v, bad) => [v, bad ? 'num bad' : 'num'];

function renderRoutes(routes) {
  document.querySelector('#routes tbody').replaceChildren(...routes.map((r) => row([
    [r.key], num(fmtInt(r.requests)), num(fmtMs(r.ttfb_ms.p50)), num(fmtMs(r.ttfb_ms.p95)),
    num(fmtMs(r.total_ms.p50)), num(fmtMs(r.total_ms.p95)),
  ])));
}

// The latest rate-limit headers of each upstream: /stats keeps them per model, and the model
// list says which upstream serves each model.
function rateLimitsByUpstream(stats, models) {
  const owner = new Map(models.data.map((m) => [m.id, m.owned_by]));
  const out = new Map();
  for (const [model, m] of Object.entries(stats.per_model)) {
    const upstream = owner.get(model) || 'default';
    for (const [name, value] of Object.entries(m.rate_limits)) {
      if (!out.has(upstream)) out.set(upstream, new Map());
      out.get(upstream).set(name.replace(/^x-ratelimit-/, ''), value);
    }
  }
  return out;
}

function renderUpstreams(upstreams, limits) {
  const names = new Set([...upstreams.map((u) => u.key), ...limits.keys()]);
  names.delete('local');
  const byKey = new Map(upstreams.map((u) => [u.key, u]));
  document.querySelector('#upstreams tbody').replaceChildren(...[...names].sort().map((name) => {
    const u = byKey.get(name) || { requests: 0, errors: 0 };
    const l = limits.get(name);
    const text = l ? [...l.entries()].map(([k, v]) => `${k}: ${v}`).join(', ') : '–';
    return row([[name], num(fmtInt(u.requests)), num(fmtInt(u.errors), u.errors > 0), [text]]);
  }));
}

function renderRecent(rows) {
  document.querySelector('#recent tbody').replaceChildren(...rows.map((r) => row([
    [new Date(r.time_ms).toLocaleTimeString()], [r.route], [r.model], [r.upstream],
    num(String(r.status) + (r.error ? ` (${r.error})` : ''), r.status >= 400 || r.error),
    num(fmtInt(r.prompt_tokens)), num(fmtInt(r.completion_tokens)), num(fmtMs(r.ttfb_ms)), num(fmtMs(r.total_ms)),
  ])));
}

function notice(parts) {
  const n = document.getElementById('notice');
  if (!parts) { n.hidden = true; return; }
  n.replaceChildren(...parts);
  n.hidden = false;
}

async function refresh() {
  const base = `${location.origin}/v1`;
  document.getElementById('base').textContent = `base URL ${base}`;
  const [stats, models, summary] = await Promise.all([
    getJson('/stats'), getJson('/v1/models'), getJson('/api/usage/summary?since=7d'),
  ]);
  renderStats(stats);
  document.body.setAttribute('data-ledger', summary.ledger ? 'on' : 'off');
  if (!summary.ledger) {
    notice(['History needs the usage ledger; it is turned off (', el('code', {}, 'usage.ledger: false'),
            '). The totals below are what this run has seen since it started.']);
    for (const id of ['totals', 'routes', 'upstreams', 'recent', 'chart-tokens', 'chart-requests']) {
      document.getElementById(id).closest('section').hidden = true;
    }
    return;
  }
  const [tokens, requests, recent] = await Promise.all([
    getJson('/api/usage/series?bucket=day&since=30d&by=model&metric=tokens'),
    getJson('/api/usage/series?bucket=hour&since=24h&by=route&metric=requests'),
    getJson('/api/usage/recent?limit=50'),
  ]);
  const s = summary.data;
  if (s.periods['30d'].requests === 0) {
    notice(['No requests yet. Point an OpenAI-compatible client at ', el('code', {}, base),
            ' and they will show here.']);
  } else {
    notice(null);
  }
  renderTotals(s.periods);
  stackedChart('chart-tokens', tokens.data, 'tokens');
  stackedChart('chart-requests', requests.data, 'requests');
  renderRoutes(s.routes);
  renderUpstreams(s.upstreams, rateLimitsByUpstream(stats, models));
  renderRecent(recent.data.rows);
}

async function loop() {
  try {
    await refresh();
    document.getElementById('updated').textContent = `updated ${new Date().toLocaleTimeString()}`;
    document.body.setAttribute('data-refreshed', String(Date.now()));
  } catch (e) {
    document.getElementById('updated').textContent = `update failed: ${e.message}`;
  }
  setTimeout(loop, REFRESH_MS);
}

window.addEventListener('resize', () => {
  for (const [id, chart] of Object.entries(state.charts)) {
    chart.setSize({ width: Math.max(280, document.getElementById(id).clientWidth), height: 260 });
  }
});

loop();
