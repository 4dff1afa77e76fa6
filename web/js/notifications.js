// Notifications: the newest events (live from "notification" events) and
// the Bark and PushPlus tests.
import { get, post } from './api.js';
import { $, h, fill, say, busy, explain } from './dom.js';

const KEEP = 100;
let root;
let events = [];

export function init(el, bus) {
  root = el;
  bus.on('notification', (ev) => {
    if (events.some((e) => e.id === ev.id)) return;
    events.push(ev);
    events.sort((a, b) => a.id - b.id);
    render();
  });
  $('#test-bark').addEventListener('click', (ev) => busy(ev.currentTarget, () => pushTest('Bark', '/api/v1/notifications/bark/test')));
  $('#test-pushplus').addEventListener('click', (ev) => busy(ev.currentTarget, () => pushTest('PushPlus', '/api/v1/notifications/pushplus/test')));
  bus.on('resync', load);
  load();
}

// Each connection of the stream replays what came after the newest event
// held here, so a break in the stream loses none.
export function streamQuery() {
  return `since=${events.reduce((m, e) => Math.max(m, Number(e.id) || 0), 0)}`;
}

async function load() {
  try {
    const r = await get('/api/v1/notifications/events');
    const seen = new Set(events.map((e) => e.id));
    events = [...(r.events || []).filter((e) => !seen.has(e.id)), ...events].sort((a, b) => a.id - b.id);
    say(root, '');
    render();
  } catch (e) {
    say(root, `通知载入失败：${e.message}`);
  }
}

function render() {
  events = events.slice(-KEEP);
  const list = [...events].reverse();
  fill(
    $('#events'),
    list.length
      ? list.map((e) =>
          h(
            'li',
            { 'data-id': e.id },
            h('div', {}, h('span', { class: 'badge ' + (e.severity === 'warn' ? 'bad' : 'ok') }, e.severity === 'warn' ? '警告' : '信息'), ' ', h('span', { class: 'title' }, e.title)),
            h('div', { class: 'body' }, e.body),
            h('div', { class: 'muted small' }, e.created_at),
          ),
        )
      : h('li', { class: 'muted' }, '暂无通知：开启通知后，设备上下线、接口与出口变化等事件会出现在这里。'),
  );
}

async function pushTest(name, path) {
  const out = $('#push-result');
  out.textContent = `正在发送 ${name} 测试…`;
  out.className = 'small';
  try {
    await post(path);
    out.textContent = `${name} 测试消息已发送`;
    out.className = 'small msg done';
  } catch (e) {
    const [zh, raw] = explain(e.message);
    out.textContent = `${name} 测试失败：${zh}`;
    if (raw) out.append(h('span', { class: 'raw' }, raw));
    out.className = 'small msg';
  }
}
