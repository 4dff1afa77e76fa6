// Small helpers shared by the sections: element building, messages and the
// formats of rates, sizes and status words.

export const $ = (sel, root = document) => root.querySelector(sel);

// h('td', {class: 'num'}, 'text', child...): attributes set as given,
// children as text or nodes; null and false children are skipped.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'text') el.textContent = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

export function fill(el, ...children) {
  el.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
}

// Puts rows (each with data-key and data-sig) into a table body: a row whose
// key and signature are already there stays as it is, and only rows out of
// place move, so live updates keep the keyboard's focus and a screen
// reader's place; a control whose row was rebuilt gets the focus back.
export function patchRows(body, rows) {
  const active = document.activeElement;
  const activeRow = active && body.contains(active) ? active.closest('[data-key]') : null;
  const focusKey = activeRow && activeRow.dataset.key;
  const focusAct = active && active.dataset ? active.dataset.act : '';
  const old = new Map();
  for (const r of body.children) if (r.dataset.key) old.set(r.dataset.key, r);
  const out = rows.map((r) => {
    const o = r.dataset.key && old.get(r.dataset.key);
    return o && o.dataset.sig === r.dataset.sig ? o : r;
  });
  out.forEach((r, i) => {
    if (body.children[i] !== r) body.insertBefore(r, body.children[i] || null);
  });
  while (body.children.length > out.length) body.lastElementChild.remove();
  if (focusKey && document.activeElement !== active) {
    const row = out.find((r) => r.dataset.key === focusKey);
    const el = row && focusAct ? row.querySelector(`[data-act="${focusAct}"]`) : null;
    if (el) el.focus({ preventScroll: true });
  }
}

// The message line of a section (or of a card): a failure in red, a note
// in amber, a success in green; no text hides it.
// raw, when given, is the server's own text, shown small after the words.
export function say(scope, text, kind = 'error', raw = '') {
  const el = scope.querySelector(':scope > .msg');
  if (!el) return;
  el.textContent = text || '';
  if (text && raw) el.append(' ', h('span', { class: 'raw' }, raw));
  el.className = 'msg' + (kind === 'error' ? '' : ' ' + kind) + (scope.matches('section') ? '' : ' small');
  el.hidden = !text;
}

// Tells a screen reader what changed, once: the same words are not repeated.
let announced = '';
export function announce(text) {
  if (!text || text === announced) return;
  announced = text;
  const el = $('#announce');
  if (el) el.textContent = text;
}

export function kv(pairs) {
  const out = [];
  for (const [k, v] of pairs) {
    if (v === null || v === undefined || v === '') continue;
    out.push(h('dt', {}, k), h('dd', {}, v));
  }
  return out;
}

// A short Chinese reason for the common failures of probes and pushes; the
// server's own text stays beside it for the curious.
const REASONS = [
  [/connection refused/i, '连接被拒绝'],
  [/could not contact dns|no such host|name or service not known|dns|resolv|lookup/i, '域名解析失败'],
  [/timed? ?out|timeout|deadline/i, '连接超时'],
  [/network is unreachable|no route to host|host is unreachable/i, '网络不可达'],
  [/connection reset|reset by peer|broken pipe/i, '连接被中断'],
  [/certificate|x509|ssl|tls/i, '证书或加密连接错误'],
  [/empty reply|eof/i, '服务器没有回应'],
  [/bark device key is empty/i, '未填写 Bark 设备密钥'],
  [/bark server url is empty/i, '未填写 Bark 服务器地址'],
  [/pushplus token is empty/i, '未填写 PushPlus Token'],
  [/(?:status|http)[ :]*(\d{3})/i, (m) => `服务器返回 HTTP ${m[1]}`],
];
export function reason(text) {
  const t = String(text || '');
  if (!t || /[\u4e00-\u9fff]/.test(t)) return t;
  for (const [re, zh] of REASONS) {
    const m = re.exec(t);
    if (m) return typeof zh === 'function' ? zh(m) : zh;
  }
  return '';
}
// [Chinese words, the server's text when it says more]; unknown texts stay as they are.
export function explain(text) {
  const zh = reason(text);
  return zh ? [zh, zh === text ? '' : String(text)] : [String(text || ''), ''];
}

const STATUS = { ok: ['正常', 'ok'], down: ['不可达', 'bad'], degraded: ['降级', 'wait'], unknown: ['未知', 'wait'] };
export function statusBadge(word) {
  const [text, cls] = STATUS[word] || [word || '未知', 'wait'];
  return h('span', { class: 'badge ' + cls }, text);
}

// Bytes per second as bits per second, the unit owners read.
export function fmtRate(bytesPerSec) {
  return fmtBits((Number(bytesPerSec) || 0) * 8);
}
export function fmtBits(bits) {
  const units = ['bps', 'Kbps', 'Mbps', 'Gbps'];
  let v = Math.max(0, bits);
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${v.toFixed(v >= 100 || i === 0 ? 0 : 1)} ${units[i]}`;
}
export function fmtMbps(mbps) {
  const v = Number(mbps) || 0;
  return v >= 1000 ? `${(v / 1000).toFixed(2)} Gbps` : `${v.toFixed(v >= 100 ? 0 : 1)} Mbps`;
}
export function fmtBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = Math.max(0, Number(n) || 0);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}
export const fmtMs = (ms) => (ms ? `${ms} ms` : '—');

export function figure(label, value) {
  return h('div', { class: 'figure' }, h('div', { class: 'v' }, value), h('div', { class: 'k' }, label));
}

// Runs fn while the button shows it is busy; the button is freed afterwards.
export async function busy(button, fn) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await fn();
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}
