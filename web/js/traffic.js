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

export function init(el, bus) {
  root = el;
  bus.on('nic_realtime', onSample);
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
  }
}
export function hide() {
  visible = false;
}

function timeOf(stamp) {
  return typeof stamp === 'string' && stamp.length >= 19 ? stamp.slice(11, 19) : stamp || '';
}

function onSample(s) {
  const nics = {};
  for (const n of s.nics || []) nics[n.name] = { rx: n.rx_bps, tx: n.tx_bps, state: n.oper_state };
  const now = Date.now();
  samples.push({ at: now, label: timeOf(s.timestamp), nics });
  while (samples.length && samples[0].at < now - KEEP_MS) samples.shift();
  fill(
    $('#nic-now'),
    Object.entries(nics).map(([name, v]) =>
      h('span', { class: 'chip', 'data-nic': name }, h('b', {}, name), ` ↓ ${fmtRate(v.rx)}  ↑ ${fmtRate(v.tx)}`),
    ),
  );
  if (visible) drawNIC();
}

function drawNIC() {
  if (!nicChart) return;
  const names = [...new Set(samples.flatMap((s) => Object.keys(s.nics)))];
  const p = palette();
  nicChart.data.labels = samples.map((s) => s.label);
  nicChart.data.datasets = names.flatMap((name, i) => [
    { label: `${name} 下行`, data: samples.map((s) => s.nics[name]?.rx ?? null), borderColor: p.series[(2 * i) % p.series.length], backgroundColor: 'transparent' },
    { label: `${name} 上行`, data: samples.map((s) => s.nics[name]?.tx ?? null), borderColor: p.series[(2 * i + 1) % p.series.length], backgroundColor: 'transparent' },
  ]);
  nicChart.update('none');
}

async function loadHistory() {
  const card = $('#ts-chart').closest('.card');
  try {
    const [points, settings] = await Promise.all([get('/api/v1/timeseries?limit=300'), get('/api/v1/settings')]);
    say(card, '');
    const list = points || [];
    // Every n-th point carries a time label; 0 leaves the choice to the chart.
    const every = Math.max(0, Number(settings && settings.chart_time_label_interval) || 0);
    if (!tsChart) tsChart = await lineChart($('#ts-chart'), { yTitle: 'ms', maxTicks: every ? 1000 : 0 });
    const labels = list.map((p) => timeOf(p.timestamp));
    const names = [...new Set(list.flatMap((p) => Object.keys(p.target_latency_ms || {})))];
    const pal = palette();
    tsChart.data.labels = labels;
    tsChart.data.datasets = names.map((name, i) => ({
      label: name,
      data: list.map((p) => (p.target_latency_ms || {})[name] ?? null),
      borderColor: pal.series[i % pal.series.length],
      backgroundColor: 'transparent',
      spanGaps: true,
    }));
    tsChart.options.scales.x.ticks.autoSkip = !every;
    tsChart.options.scales.x.ticks.callback = every
      ? (v, i) => (i % every === 0 ? labels[i] : null)
      : (v, i) => labels[i];
    tsChart.update('none');
    const last = list[list.length - 1];
    $('#ts-note').textContent = list.length
      ? `共 ${list.length} 个采样点，最近 ${last.timestamp}：国内${WORDS[last.domestic_status] || last.domestic_status}，国际${WORDS[last.global_status] || last.global_status}。`
      : '暂无状态历史：首次采集完成后出现。';
  } catch (e) {
    say(card, `状态历史载入失败：${e.message}`);
  }
}
