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
// Dollars arrive as exact decimal strings; shown to the cent, or to four places below a cent
// so that a small amount never reads as nothing.
function fmtUsd(v) {
  if (v === null || v === undefined) return '–';
  const n = Number(v);
  if (n === 0) return '$0.00';
  if (n < 0.0001) return '<$0.0001';
  if (n < 0.01) return `$${n.toFixed(4)}`;
  return `$${n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}
const plural = (n, one, many) => `${fmtInt(n)} ${n === 1 ? one : many}`;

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

// The headline: what was spent upstream and what answering locally saved, per period. Requests
// without a price are said apart, never counted as free.
function renderMoney(periods) {
  const box = document.getElementById('money');
  const order = [['today', 'Today'], ['7d', 'Last 7 days'], ['30d', 'Last 30 days']];
  box.replaceChildren(...order.map(([key, title]) => {
    const p = periods[key];
    const notes = [];
    if (p.unpriced_requests > 0) notes.push(`${plural(p.unpriced_requests, 'request', 'requests')} without a price`);
    if (p.saved_unknown_requests > 0) {
      notes.push(`${plural(p.saved_unknown_requests, 'local answer', 'local answers')} whose saving is unknown`);
    }
    // Nothing priced is not the same as free.
    const spent = p.requests > 0 && p.unpriced_requests === p.requests ? 'unpriced' : fmtUsd(p.spent_usd);
    const saved = Number(p.saved_usd) === 0 && p.saved_unknown_requests > 0 ? 'unknown' : fmtUsd(p.saved_usd);
    const c = el('div', { class: 'card money', 'data-money': key },
      el('h3', {}, title),
      el('div', { class: 'figures' },
        el('div', { class: 'figure' }, el('span', { class: 'label' }, 'spent'),
          el('span', { class: `value spent${spent === 'unpriced' ? ' unknown' : ''}` }, spent)),
        el('div', { class: 'figure' }, el('span', { class: 'label' }, 'saved'),
          el('span', { class: `value saved${saved === 'unknown' ? ' unknown' : ''}` }, saved))));
    if (notes.length) c.append(el('p', { class: 'muted note' }, notes.join('; ')));
    return c;
  }));
}

// Each budget as a bar of what its period has spent (and what requests in flight hold)
// against its limit; profiles without a budget with what they spent over the summary's span.
function renderProfiles(budgets, profiles) {
  const rows = [];
  const budgeted = new Set();
  for (const b of budgets) {
    const name = b.profile === null ? 'all requests' : b.profile;
    if (b.profile !== null) budgeted.add(b.profile);
    const limit = Number(b.limit_usd);
    const spent = Number(b.spent_usd);
    const held = Number(b.reserved_usd);
    const share = limit > 0 ? spent / limit : 0;
    const fill = el('div', { class: 'fill' });
    fill.style.width = `${Math.min(100, share * 100)}%`;
    const hold = el('div', { class: 'held' });
    hold.style.width = `${Math.max(0, Math.min(100 - Math.min(100, share * 100), (held / limit) * 100))}%`;
    const state = share >= 1 ? 'over' : share >= 0.8 ? 'near' : 'ok';
    const resets = new Date(b.resets_at_ms).toISOString().replace('T', ' ').replace(':00.000Z', ' UTC');
    rows.push(el('div', { class: `budget ${state}`, 'data-profile': name, 'data-period': b.period },
      el('div', { class: 'head' },
        el('span', { class: 'name' }, name),
        el('span', { class: 'muted' }, ` · per ${b.period} · at the limit: ${b.action === 'local' ? 'answer locally' : 'refuse'}`)),
      el('div', { class: 'bar' }, fill, hold),
      el('div', { class: 'amounts' },
        el('span', { class: 'spent' }, `${fmtUsd(b.spent_usd)} of ${fmtUsd(b.limit_usd)}`),
        el('span', { class: 'muted' }, `${fmtPct(share)}${held > 0 ? ` · ${fmtUsd(b.reserved_usd)} held` : ''} · renews ${resets}`))));
  }
  for (const p of profiles) {
    if (p.key === '(none)' || p.key === 'other' || budgeted.has(p.key)) continue;
    rows.push(el('div', { class: 'budget none', 'data-profile': p.key },
      el('div', { class: 'head' }, el('span', { class: 'name' }, p.key), el('span', { class: 'muted' }, ' · no budget')),
      el('div', { class: 'amounts' },
        el('span', { class: 'spent' }, `${fmtUsd(p.spent_usd)} in the last 7 days`),
        el('span', { class: 'muted' }, p.unpriced_requests ? `${plural(p.unpriced_requests, 'request', 'requests')} without a price` : ''))));
  }
  if (!rows.length) {
    rows.push(el('p', { class: 'muted empty' }, 'No budgets configured, and no requests with a key profile yet.'));
  }
  document.getElementById('profiles').replaceChildren(...rows);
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
function stackedChart(id, doc, format) {
  const box = document.getElementById(id);
  const keys = doc.series.map((s) => s.key);
  const signature = keys.join('\u0000');
  const empty = doc.series.every((s) => s.values.every((v) => Number(v) === 0));
  if (empty) {
    if (state.charts[id]) { state.charts[id].destroy(); delete state.charts[id]; }
    box.replaceChildren(el('div', { class: 'empty' }, 'nothing in this span yet'));
    box.setAttribute('data-drawn', '0');
    return;
  }
  const raw = doc.series.map((s) => s.values.map(Number));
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
    axes: [{}, { size: 72, values: (u, ticks) => ticks.map((t) => format.axis(t)) }],
    series: [
      { value: (u, v) => (v === null ? '–' : new Date(v * 1000).toLocaleString()) },
      ...order.map((i) => ({
        label: keys[i],
        stroke: PALETTE[i % PALETTE.length],
        fill: PALETTE[i % PALETTE.length] + 'cc',
        paths: bars,
        points: { show: false },
        value: (u, v, si, di) => (di === null || di === undefined ? '–' : format.value(u.raw[order[si - 1]][di])),
      })),
    ],
  };
  const chart = new uPlot(opts, data, box);
  chart.raw = raw;
  state.charts[id] = chart;
  state.keys[id] = signature;
  box.setAttribute('data-drawn', '1');
}

const counted = (unit) => ({ axis: fmtInt, value: (v) => `${fmtInt(v)} ${unit}` });
const dollars = { axis: (v) => `$${Number(v.toPrecision(3))}`, value: fmtUsd };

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
    num(r.cost_usd === null ? 'unpriced' : fmtUsd(r.cost_usd)),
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
    for (const id of ['money', 'totals', 'routes', 'upstreams', 'recent', 'chart-cost', 'chart-tokens', 'chart-requests']) {
      document.getElementById(id).closest('section').hidden = true;
    }
    return;
  }
  const [tokens, requests, recent, cost, budgets] = await Promise.all([
    getJson('/api/usage/series?bucket=day&since=30d&by=model&metric=tokens'),
    getJson('/api/usage/series?bucket=hour&since=24h&by=route&metric=requests'),
    getJson('/api/usage/recent?limit=50'),
    getJson('/api/usage/series?bucket=day&since=30d&by=model&metric=cost'),
    getJson('/api/usage/budgets'),
  ]);
  const s = summary.data;
  if (s.periods['30d'].requests === 0) {
    notice(['No requests yet. Point an OpenAI-compatible client at ', el('code', {}, base),
            ' and they will show here.']);
  } else {
    notice(null);
  }
  renderMoney(s.periods);
  stackedChart('chart-cost', cost.data, dollars);
  renderProfiles(budgets.budgets, s.profiles);
  renderTotals(s.periods);
  stackedChart('chart-tokens', tokens.data, counted('tokens'));
  stackedChart('chart-requests', requests.data, counted('requests'));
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
