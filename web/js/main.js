// The page's wiring: one event stream shared by every section, and the
// navigation, which shows one section at a time (its name in the address).
import { openStream } from './api.js';
import { $, announce } from './dom.js';
import * as overview from './overview.js';
import * as traffic from './traffic.js';
import * as speed from './speed.js';
import * as lan from './lan.js';
import * as apps from './apps.js';
import * as notifications from './notifications.js';
import * as diagnostics from './diagnostics.js';
import * as settings from './settings.js';

const sections = { overview, traffic, speed, lan, apps, notifications, diagnostics, settings };

// A tiny event bus: sections listen for the stream's events by name.
const listeners = {};
const bus = {
  on(name, fn) {
    (listeners[name] ||= []).push(fn);
  },
  emit(name, data) {
    for (const fn of listeners[name] || []) {
      try {
        fn(data);
      } catch (e) {
        console.warn(`${name}:`, e);
      }
    }
  },
};

for (const [id, mod] of Object.entries(sections)) mod.init($('#' + id), bus);

const shown = new Set();
function route(ev) {
  if (ev) window.scrollTo(0, 0);
  const id = location.hash.slice(1);
  const current = sections[id] ? id : 'overview';
  for (const [name, mod] of Object.entries(sections)) {
    const el = $('#' + name);
    const on = name === current;
    el.hidden = !on;
    document.querySelector(`nav a[href="#${name}"]`).toggleAttribute('aria-current', on);
    if (on) {
      document.querySelector(`nav a[href="#${name}"]`).setAttribute('aria-current', 'page');
      if (mod.show) mod.show(!shown.has(name));
      shown.add(name);
    } else if (mod.hide) {
      mod.hide();
    }
  }
}
window.addEventListener('hashchange', route);
route();

const stream = $('#stream');
const streamText = {
  open: ['实时推送已连接', 'badge ok'],
  reopened: ['实时推送已连接', 'badge ok'],
  retry: ['推送中断，重连中', 'badge bad'],
  unsupported: ['浏览器不支持实时推送', 'badge bad'],
};
let opens = 0;
openStream(
  {
    summary: (d) => bus.emit('summary', d),
    notification: (d) => bus.emit('notification', d),
    nic_realtime: (d) => bus.emit('nic_realtime', d),
    lan_devices: (d) => bus.emit('lan_devices', d),
  },
  (state) => {
    const [text, cls] = streamText[state];
    if (state === 'retry' && stream.dataset.state !== 'retry') announce('实时推送中断，正在重连');
    if (state === 'reopened') announce('实时推送已恢复');
    stream.textContent = text;
    stream.className = cls;
    stream.dataset.state = state === 'reopened' ? 'open' : state;
    if (state === 'open' || state === 'reopened') stream.dataset.opens = String(++opens);
    bus.emit('stream', state);
    // What happened during the break: each section fetches its part again.
    if (state === 'reopened') bus.emit('resync');
  },
  () => notifications.streamQuery(),
);
