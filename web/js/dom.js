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

// The message line of a section (or of a card): a failure in red, a note
// in amber, a success in green; no text hides it.
export function say(scope, text, kind = 'error') {
  const el = scope.querySelector(':scope > .msg');
  if (!el) return;
  el.textContent = text || '';
  el.className = 'msg' + (kind === 'error' ? '' : ' ' + kind) + (scope.matches('section') ? '' : ' small');
  el.hidden = !text;
}

export function kv(pairs) {
  const out = [];
  for (const [k, v] of pairs) {
    if (v === null || v === undefined || v === '') continue;
    out.push(h('dt', {}, k), h('dd', {}, v));
  }
  return out;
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
