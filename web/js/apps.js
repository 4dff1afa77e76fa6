// App traffic: each app's bridge with its counters, the ranking over the
// chosen range, a live view of one bridge and the persistent-bridge switch.
import { get, post } from './api.js';
import { $, h, fill, say, busy, fmtBytes, fmtRate } from './dom.js';
import { lineChart, palette } from './charts.js';

const LIVE_MS = 5000;
let root;
let liveBridge = '';
let liveTimer = null;
let chart = null;
let visible = false;

export function init(el) {
  root = el;
  $('#apps-reload').addEventListener('click', (ev) => busy(ev.currentTarget, load));
  $('#apps-range').addEventListener('change', () => {
    load();
    if (liveBridge) live();
  });
  $('#apps-live-stop').addEventListener('click', stopLive);
}

export function show() {
  visible = true;
  load();
  if (liveBridge) live();
}
export function hide() {
  visible = false;
  clearTimeout(liveTimer);
}

const range = () => $('#apps-range').value;
const nameOf = (b) => b.app_title || b.project || b.bridge;

async function load() {
  let snap, top, settings;
  try {
    [snap, top, settings] = await Promise.all([
      get('/api/v1/network/app-traffic'),
      get(`/api/v1/network/app-traffic/top?range=${range()}&limit=5`),
      get('/api/v1/settings'),
    ]);
    say(root, '');
  } catch (e) {
    say(root, `应用流量载入失败：${e.message}`);
    return;
  }
  const bridges = snap.bridges || [];
  const titles = Object.fromEntries(bridges.map((b) => [b.bridge, nameOf(b)]));
  fill(
    $('#apps-top'),
    (top || []).length
      ? top.map((t) => h('li', {}, h('b', {}, titles[t.bridge] || t.bridge), ` ${fmtBytes(t.total_delta)}`, h('span', { class: 'muted small' }, ` ↓${fmtBytes(t.rx_delta)} ↑${fmtBytes(t.tx_delta)} · 峰值 ${fmtRate(t.peak_bps)}`)))
      : h('li', { class: 'muted' }, '所选范围内暂无采样'),
  );
  const persistent = new Set((settings && settings.persistent_traffic_bridges) || []);
  const rows = bridges.map((b) => {
    const id = `persist-${b.bridge}`;
    const box = h('input', { type: 'checkbox', id, checked: persistent.has(b.bridge) });
    box.addEventListener('change', () => togglePersistent(b.bridge, box));
    return h(
      'tr',
      {},
      h('td', { 'data-label': '应用' }, h('div', {}, h('b', {}, nameOf(b)), h('div', { class: 'muted small mono' }, b.bridge), b.status_text ? h('div', { class: 'muted small' }, b.status_text) : null)),
      h('td', { class: 'num', 'data-label': '累计流量' }, h('div', {}, `↓ ${fmtBytes(b.rx_bytes)}`, h('br'), `↑ ${fmtBytes(b.tx_bytes)}`)),
      h('td', { class: 'small', 'data-label': '子网' }, b.subnet_v4 || '—'),
      h('td', { 'data-label': '采样' }, h('label', { class: 'check', for: id }, box, '持续采样')),
      h('td', { 'data-label': '' }, h('button', { type: 'button', class: 'link', onclick: () => startLive(b.bridge, nameOf(b)) }, '实时')),
    );
  });
  fill(
    $('#apps-list'),
    rows.length
      ? h('div', { class: 'table-wrap' }, h('table', { class: 'bridges cards' }, h('thead', {}, h('tr', {}, ['应用', '累计流量', '子网', '采样', ''].map((c) => h('th', { scope: 'col' }, c)))), h('tbody', {}, rows)))
      : h('p', { class: 'muted' }, '没有发现应用网桥'),
  );
  $('#apps-note').textContent = snap.note || (snap.generated_at ? `更新于 ${snap.generated_at}` : '');
}

async function togglePersistent(bridge, box) {
  box.disabled = true;
  try {
    const s = await post('/api/v1/settings/persistent-traffic-bridges', { bridge, enabled: box.checked });
    box.checked = (s.persistent_traffic_bridges || []).includes(bridge);
  } catch (e) {
    box.checked = !box.checked;
    say(root, `保存失败：${e.message}`);
  } finally {
    box.disabled = false;
  }
}

function startLive(bridge, title) {
  liveBridge = bridge;
  $('#apps-live-card').hidden = false;
  $('#apps-live-h').textContent = `实时 · ${title}`;
  live();
}

function stopLive() {
  liveBridge = '';
  clearTimeout(liveTimer);
  $('#apps-live-card').hidden = true;
}

// The history's counters are running totals: the chart shows the rate
// between two neighbouring points.
async function live() {
  clearTimeout(liveTimer);
  const card = $('#apps-live-card');
  const bridge = liveBridge;
  try {
    const r = await post(`/api/v1/network/app-traffic/live?bridge=${encodeURIComponent(bridge)}&range=${range()}`);
    if (bridge !== liveBridge) return;
    say(card, r.note || '', 'info');
    if (!chart) chart = await lineChart($('#apps-chart'), { yTick: (v) => fmtRate(v) });
    const pts = r.history || [];
    const rx = [], tx = [];
    const at = (p) => Date.parse(p.timestamp.replace(' ', 'T'));
    for (let i = 1; i < pts.length; i++) {
      const x = at(pts[i]);
      const dt = (x - at(pts[i - 1])) / 1000;
      if (!(dt > 0)) continue;
      rx.push({ x, y: Math.max(0, (pts[i].rx_bytes - pts[i - 1].rx_bytes) / dt) });
      tx.push({ x, y: Math.max(0, (pts[i].tx_bytes - pts[i - 1].tx_bytes) / dt) });
    }
    const p = palette();
    chart.data.datasets = [
      { label: '下行', data: rx, borderColor: p.rx, backgroundColor: 'transparent' },
      { label: '上行', data: tx, borderColor: p.tx, backgroundColor: 'transparent' },
    ];
    chart.update('none');
  } catch (e) {
    say(card, `实时采样失败：${e.message}`);
  }
  if (visible && liveBridge === bridge) liveTimer = setTimeout(live, LIVE_MS);
}
