// Diagnostics: a traceroute whose hops appear as the server finds them; the
// page polls the trace task while it runs.
import { get, post } from './api.js';
import { $, h, fill, say } from './dom.js';

const POLL_MS = 500;
let root;
let timer = null;
let watching = false;

export function init(el) {
  root = el;
  $('#trace-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    start();
  });
  // The server ends a trace by itself within ten seconds; a new one replaces it.
  $('#trace-stop').addEventListener('click', () => {
    stopWatching();
    $('#trace-state').textContent = '已停止查看（追踪最多 10 秒，会在服务器上自行结束）';
  });
}

export async function show(first) {
  if (!first) return;
  try {
    render(await get('/api/v1/diagnostics/trace/task'));
  } catch (e) {
    say(root, `读取追踪结果失败：${e.message}`);
  }
}
export function hide() {
  stopWatching();
}

function stopWatching() {
  watching = false;
  clearTimeout(timer);
  $('#trace-stop').disabled = true;
  $('#trace-start').disabled = false;
}

function render(t) {
  if (!t || !t.target) {
    $('#trace-state').textContent = '输入目标主机后开始追踪。';
    return;
  }
  const state = t.running ? '追踪中…' : t.error ? `失败：${t.error}` : '已完成';
  $('#trace-state').textContent = `${t.target} · ${t.timestamp} · ${state}`;
  const hops = t.hops || [];
  fill(
    $('#trace-table tbody'),
    hops.map((p) =>
      h(
        'tr',
        { 'data-hop': p.hop },
        h('td', { class: 'num' }, p.hop),
        h('td', { class: 'mono' }, p.ip || '*'),
        h('td', { class: 'num' }, p.latency_ms ? `${p.latency_ms} ms` : '—'),
        h('td', {}, p.location || ''),
      ),
    ),
  );
}

async function start() {
  const host = $('#trace-host').value.trim();
  if (!host) {
    say(root, '请输入目标主机');
    return;
  }
  say(root, '');
  const hops = Number($('#trace-hops').value) || 20;
  try {
    render(await post(`/api/v1/diagnostics/trace?host=${encodeURIComponent(host)}&hops=${hops}`));
  } catch (e) {
    say(root, `无法开始追踪：${e.message}`);
    return;
  }
  watching = true;
  $('#trace-start').disabled = true;
  $('#trace-stop').disabled = false;
  timer = setTimeout(poll, POLL_MS);
}

async function poll() {
  if (!watching) return;
  try {
    const t = await get('/api/v1/diagnostics/trace/task');
    render(t);
    if (!t.running) {
      stopWatching();
      return;
    }
  } catch (e) {
    say(root, `读取追踪进度失败：${e.message}`);
  }
  if (watching) timer = setTimeout(poll, POLL_MS);
}
