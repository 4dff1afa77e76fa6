// Speed: the broadband test as a task the page starts, polls and may cancel,
// with its history; and the local test measured here in the browser, its
// result posted to the server, with the local history.
import { get, post } from './api.js';
import { $, h, fill, say, figure, fmtMbps, fmtMs } from './dom.js';
import { measure } from './localspeed.js';

const POLL_MS = 1000;
const STAGES = {
  starting: '准备',
  node_selection: '选择节点',
  latency: '延迟测试',
  download: '下载测试',
  upload: '上传测试',
  finalizing: '汇总结果',
  complete: '完成',
  canceled: '已取消',
  error: '失败',
};
let root, bbCard, lsCard;
let pollTimer = null;
let localAbort = null;

export function init(el) {
  root = el;
  bbCard = $('#broadband');
  lsCard = $('#localspeed');
  $('#bb-start').addEventListener('click', startBroadband);
  $('#bb-cancel').addEventListener('click', cancelBroadband);
  $('#ls-start').addEventListener('click', runLocal);
  $('#ls-cancel').addEventListener('click', () => localAbort && localAbort.abort());
}

export function show(first) {
  if (first) {
    loadBroadbandHistory();
    loadLocalHistory();
  }
  pollBroadband();
}
export function hide() {
  clearTimeout(pollTimer);
  pollTimer = null;
}

// ---- broadband ----

function bbFigures(r) {
  const region = [r.provider, r.server_region].filter(Boolean).join(' · ');
  return [
    h('div', { class: 'figures' }, figure('下载', fmtMbps(r.download_mbps)), figure('上传', fmtMbps(r.upload_mbps)), figure('延迟', fmtMs(r.latency_ms)), figure('抖动', fmtMs(r.jitter_ms))),
    region ? h('p', { class: 'small muted' }, region, r.node_source ? ` · ${r.node_source}` : '') : null,
  ];
}

// What the task is doing comes from its flags; the stage word is only shown.
function taskState(t) {
  if (t.running) return 'running';
  if (t.finished) return 'finished';
  if (t.canceled) return 'canceled';
  // Before the first start there is no stage; a task that ended otherwise failed.
  return t.stage ? 'failed' : 'none';
}

function renderTask(t) {
  const state = taskState(t);
  const running = state === 'running';
  $('#bb-start').disabled = running;
  $('#bb-cancel').disabled = !running;
  $('#bb-progress').hidden = state === 'none';
  if (state === 'none') return;
  $('#bb-stage').textContent = `${STAGES[t.stage] || t.stage} · ${t.progress_percent || 0}%`;
  $('#bb-bar').value = t.progress_percent || 0;
  $('#bb-message').textContent = t.message || '';
  fill(
    $('#bb-steps'),
    (t.steps || []).map((s) => h('li', { class: s.status }, `${s.time.slice(11)} ${STAGES[s.stage] || s.stage}：${s.message}`)),
  );
  const steps = $('#bb-steps');
  steps.scrollTop = steps.scrollHeight;
  const r = t.result || {};
  if (state === 'finished') {
    say(bbCard, '');
    fill($('#bb-result'), bbFigures(r));
  } else if (state === 'failed') {
    say(bbCard, `宽带测速失败：${r.error || t.message || '未知原因'}${r.failure_reason && r.failure_reason !== r.error ? '（' + r.failure_reason + '）' : ''}`);
    fill($('#bb-result'));
  } else if (state === 'canceled') {
    say(bbCard, '宽带测速已取消', 'info');
    fill($('#bb-result'));
  } else if (running && (r.download_mbps || r.upload_mbps)) {
    fill($('#bb-result'), bbFigures(r));
  }
}

async function pollBroadband() {
  clearTimeout(pollTimer);
  try {
    const t = await get('/api/v1/speed/broadband/task');
    renderTask(t);
    const state = taskState(t);
    if (state === 'running') {
      pollTimer = setTimeout(pollBroadband, POLL_MS);
    } else if (state === 'finished') {
      loadBroadbandHistory();
    }
  } catch (e) {
    say(bbCard, `读取测速任务失败：${e.message}`);
    pollTimer = setTimeout(pollBroadband, POLL_MS * 5);
  }
}

async function startBroadband() {
  say(bbCard, '');
  $('#bb-start').disabled = true;
  try {
    renderTask(await post('/api/v1/speed/broadband/start'));
    pollTimer = setTimeout(pollBroadband, POLL_MS);
  } catch (e) {
    $('#bb-start').disabled = false;
    say(bbCard, `无法开始宽带测速：${e.message}`);
  }
}

async function cancelBroadband() {
  try {
    renderTask(await post('/api/v1/speed/broadband/cancel'));
  } catch (e) {
    say(bbCard, `取消失败：${e.message}`);
  }
}

function historyTable(list, cols) {
  if (!list || !list.length) return h('p', { class: 'muted small' }, '暂无记录');
  return h(
    'div',
    { class: 'table-wrap' },
    h(
      'table',
      { class: 'history' },
      h('thead', {}, h('tr', {}, cols.map(([name]) => h('th', { scope: 'col' }, name)))),
      h('tbody', {}, list.map((r) => h('tr', {}, cols.map(([, f]) => h('td', { class: 'num' }, f(r)))))),
    ),
  );
}

// One history route into its table, or the reason it could not be read.
async function loadHistory(route, el, cols) {
  try {
    fill(el, historyTable(await get(route), cols));
  } catch (e) {
    fill(el, h('p', { class: 'msg small' }, `历史载入失败：${e.message}`));
  }
}

function loadBroadbandHistory() {
  return loadHistory('/api/v1/speed/broadband/history', $('#bb-history'), [
    ['时间', (r) => r.timestamp],
    ['下载', (r) => fmtMbps(r.download_mbps)],
    ['上传', (r) => fmtMbps(r.upload_mbps)],
    ['延迟', (r) => fmtMs(r.latency_ms)],
    ['节点', (r) => r.provider || r.server_name || ''],
  ]);
}

// ---- local ----

const LOCAL_STAGES = { ping: '延迟测试', download: '下载测试', upload: '上传测试' };

function localFigures(r) {
  return h(
    'div',
    { class: 'figures' },
    figure('下载', fmtMbps(r.download_mbps)),
    figure('上传', fmtMbps(r.upload_mbps)),
    figure('延迟', `${r.round_trip_latency_ms} ms`),
    figure('抖动', `${r.jitter_ms} ms`),
  );
}

async function runLocal() {
  say(lsCard, '');
  const start = $('#ls-start');
  start.disabled = true;
  $('#ls-cancel').disabled = false;
  $('#ls-progress').hidden = false;
  fill($('#ls-result'));
  localAbort = new AbortController();
  try {
    const cfg = await get('/api/v1/speed/config');
    const result = await measure(
      cfg,
      (stage, f, mbps) => {
        $('#ls-bar').value = Math.round(f * 100);
        $('#ls-stage').textContent = `${LOCAL_STAGES[stage]}${mbps ? ' · ' + fmtMbps(mbps) : ''}`;
      },
      localAbort.signal,
    );
    const stored = await post('/api/v1/speed/local/result', result);
    fill($('#ls-result'), localFigures(stored));
    say(lsCard, `局域网测速完成 · ${stored.timestamp}`, 'done');
    loadLocalHistory();
  } catch (e) {
    say(lsCard, e.name === 'AbortError' ? '局域网测速已取消' : `局域网测速失败：${e.message}`, e.name === 'AbortError' ? 'info' : 'error');
  } finally {
    start.disabled = false;
    $('#ls-cancel').disabled = true;
    $('#ls-progress').hidden = true;
    localAbort = null;
  }
}

function loadLocalHistory() {
  return loadHistory('/api/v1/speed/local/history', $('#ls-history'), [
    ['时间', (r) => r.timestamp],
    ['下载', (r) => fmtMbps(r.download_mbps)],
    ['上传', (r) => fmtMbps(r.upload_mbps)],
    ['延迟', (r) => `${r.round_trip_latency_ms} ms`],
    ['抖动', (r) => `${r.jitter_ms} ms`],
  ]);
}
