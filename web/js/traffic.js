// Traffic: the monitored interfaces' rates, live from "nic_realtime" (the
// last five minutes kept here), and the status history as latency lines.
import { get } from './api.js';
import { $, h, fill, say, fmtRate } from './dom.js';
import { lineChart, palette } from './charts.js';

const KEEP_MS = 5 * 60 * 1000;
const WORDS = { ok: '正常', down: '不可达', degraded: '降级', unknown: '未知' };
let root;
const samples = []; // {at, label, nics: {name: {rx, tx}}}
let nicChart = null;
let tsChart = null;
let visible = false;
let scopes = { domestic: new Set(), global: new Set() };
let reloadTimer = null;

export function init(el, bus) {
  root = el;
  bus.on('nic_realtime', onSample);
  // Each stored summary adds a point to the history.
  bus.on('summary', (s) => {
    const w = s.website_connectivity || {};
    scopes = { domestic: new Set((w.domestic || []).map((t) => t.name)), global: new Set((w.global || []).map((t) => t.name)) };
    if (visible && tsChart) {
      clearTimeout(reloadTimer);
      reloadTimer = setTimeout(loadHistory, 500);
    }
  });
  bus.on('resync', () => visible && loadHistory());
  $('#ts-reload').addEventListener('click', loadHistory);
}

export async function show(first) {
  visible = true;
  if (first) {
    try {
      nicChart = await lineChart($('#nic-chart'), { yTick: (v) => fmtRate(v) });
      drawNIC();
    } catch (e) {
      say(root, e.message);
    }
    loadHistory();
  } else {
    drawNIC();
    loadHistory();
  }
}
export function hide() {
  visible = false;
}

function onSample(s) {
  const nics = {};
  for (const n of s.nics || []) nics[n.name] = { rx: n.rx_bps, tx: n.tx_bps, state: n.oper_state };
  const now = Date.now();
  samples.push({ at: now, nics });
  while (samples.length && samples[0].at < now - KEEP_MS) samples.shift();
  fill(
    $('#nic-now'),
    Object.entries(nics).map(([name, v]) =>
      h('span', { class: 'chip', 'data-nic': name }, h('b', {}, name), ` ↓ ${fmtRate(v.rx)}  ↑ ${fmtRate(v.tx)}`),
    ),
  );
  if (visible) drawNIC();
}

// The window the page has seen since it opened, whichever tab was showing;
// a pause of the stream is a gap, not a straight line.
function drawNIC() {
  if (!nicChart) return;
  const names = [...new Set(samples.flatMap((s) => Object.keys(s.nics)))];
  const p = palette();
  const now = Date.now();
  const series = (name, dir) => samples.map((s) => ({ x: s.at, y: s.nics[name]?.[dir] ?? null }));
  nicChart.options.scales.x.min = now - KEEP_MS;
  nicChart.options.scales.x.max = now;
  nicChart.data.datasets = names.flatMap((name, i) => [
    { label: `${name} 下行`, data: series(name, 'rx'), borderColor: p.series[(2 * i) % p.series.length], backgroundColor: 'transparent', spanGaps: 5000 },
    { label: `${name} 上行`, data: series(name, 'tx'), borderColor: p.series[(2 * i + 1) % p.series.length], backgroundColor: 'transparent', spanGaps: 5000 },
  ]);
  nicChart.update('none');
}

function median(list) {
  const v = [...list].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : 0;
}

async function loadHistory() {
  const card = $('#ts-chart').closest('.card');
  try {
    const [points, settings] = await Promise.all([get('/api/v1/timeseries?limit=300'), get('/api/v1/settings')]);
    say(card, '');
    const list = (points || []).filter((p) => Number(p.unix_ms) > 0);
    if (!tsChart) tsChart = await lineChart($('#ts-chart'), { yTitle: 'ms' });
    const names = [...new Set(list.flatMap((p) => Object.keys(p.target_latency_ms || {})))];
    const pal = palette();
    // A site of a scope that was down has no latency to draw: a gap, and a
    // mark of its own at the foot of the chart.
    const down = (p, name) =>
      (scopes.domestic.has(name) && p.domestic_status === 'down') ||
      (scopes.global.has(name) && p.global_status === 'down') ||
      (p.domestic_status === 'down' && p.global_status === 'down');
    const latency = (p, name) => {
      const v = (p.target_latency_ms || {})[name];
      return typeof v === 'number' && !down(p, name) ? v : null;
    };
    const steps = list.slice(1).map((p, i) => p.unix_ms - list[i].unix_ms);
    const gap = Math.max(30000, 3 * median(steps));
    // Every n-th point's spacing between two time labels; 0 leaves it to the chart.
    const every = Math.max(0, Number(settings && settings.chart_time_label_interval) || 0);
    tsChart.options.scales.x.ticks.stepSize = every && steps.length ? every * median(steps) : undefined;
    tsChart.options.scales.x.min = list.length ? list[0].unix_ms : undefined;
    tsChart.options.scales.x.max = list.length ? list[list.length - 1].unix_ms : undefined;
    tsChart.data.datasets = names.map((name, i) => ({
      label: name,
      data: list.map((p) => ({ x: p.unix_ms, y: latency(p, name) })),
      borderColor: pal.series[i % pal.series.length],
      backgroundColor: pal.series[i % pal.series.length],
      pointRadius: 2,
      spanGaps: gap,
    }));
    const downs = list.filter((p) => p.domestic_status === 'down' || p.global_status === 'down');
    if (downs.length)
      tsChart.data.datasets.push({
        label: '不可达',
        data: downs.map((p) => ({ x: p.unix_ms, y: 0 })),
        showLine: false,
        pointStyle: 'crossRot',
        pointRadius: 6,
        borderColor: pal.bad,
        backgroundColor: pal.bad,
      });
    tsChart.update('none');
    const last = list[list.length - 1];
    $('#ts-note').textContent = list.length
      ? `共 ${list.length} 个采样点，最近 ${last.timestamp}：国内${WORDS[last.domestic_status] || last.domestic_status}，国际${WORDS[last.global_status] || last.global_status}。`
      : '暂无状态历史：首次采集完成后出现。';
  } catch (e) {
    say(card, `状态历史载入失败：${e.message}`);
  }
}
