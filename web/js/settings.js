// Settings: every setting the owner may change, in groups, each with its
// rule. The page GETs the record, edits it and PUTs the whole record back
// (a PUT replaces every key, so nothing is dropped), then shows the answer.
import { get, put } from './api.js';
import { $, h, fill, say } from './dom.js';

// The rules of the settings, in one table. `min` and `sites` and `time` are
// the server's own: a value outside them the server keeps back (it answers
// the value in force, or a time of day's default). `max`, `floor` and `url`
// are the page's: values the server would take but no owner means (a
// negative number of days, a push address that is no web address).
export const RULES = {
  refresh_interval_sec: { min: 1, max: 86400 },
  nic_realtime_interval_sec: { min: 1, max: 3600 },
  background_monitor_interval_sec: { min: 10, max: 86400 },
  abnormal_traffic_threshold_mbps: { min: 1, max: 1000000 },
  lan_device_offline_after_sec: { min: 10, max: 604800 },
  lan_device_online_after_sec: { min: 0, max: 86400 },
  lan_device_offline_notify_delay_sec: { min: 0, max: 86400 },
  lan_device_online_notify_delay_sec: { min: 0, max: 86400 },
  lan_max_check_attempts: { min: 1, max: 100 },
  lan_notify_cooldown_sec: { min: 60, max: 604800 },
  lan_flapping_threshold: { min: 3, max: 1000 },
  lan_flapping_window_sec: { min: 60, max: 604800 },
  traffic_sampling_interval_sec: { min: 5, max: 86400 },
  lan_device_auto_remove_days: { floor: 0, max: 3650 },
  chart_time_label_interval: { floor: 0, max: 1000 },
  domestic_sites: { sites: true },
  global_sites: { sites: true },
  dnd_start: { time: '22:00' },
  dnd_end: { time: '08:00' },
  scheduled_notify_time: { time: '09:00' },
  bark_server_url: { url: true },
  alert_webhook_url: { url: true },
};

const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/;
const WEB = /^https?:\/\/[^\s/?#]+[^\s]*$/i;

// The rule in words, beside the field.
export function ruleText(key) {
  const r = RULES[key];
  if (!r) return '';
  const low = r.min ?? r.floor;
  if (low !== undefined) {
    const from = r.min === 1 ? '大于 0' : `不小于 ${low}`;
    return r.max !== undefined ? `${from}，不大于 ${r.max} 的整数` : `${from} 的整数`;
  }
  if (r.sites) return '至少一个；每行“名称 | 地址”，地址以 http:// 或 https:// 开头';
  if (r.time) return `时:分（24 小时制），留空为 ${r.time}`;
  if (r.url) return '留空为不使用；否则以 http:// 或 https:// 开头';
  return '';
}

// Why a value breaks its rule, or '' when it keeps it. Values as sent: a
// number, a list of sites, a text.
export function problem(key, v) {
  const r = RULES[key];
  if (!r) return '';
  const low = r.min ?? r.floor;
  if (low !== undefined) {
    if (!Number.isInteger(v)) return '需要整数';
    if (v < low) return r.min === 1 ? '需要大于 0' : `不能小于 ${low}`;
    if (r.max !== undefined && v > r.max) return `不能大于 ${r.max}`;
    return '';
  }
  if (r.sites) {
    if (!Array.isArray(v) || !v.length) return '至少需要一个网站';
    const i = v.findIndex((t) => !t || !String(t.name || '').trim() || !WEB.test(String(t.url || '')));
    return i < 0 ? '' : `第 ${i + 1} 行需要“名称 | 地址”，地址以 http:// 或 https:// 开头`;
  }
  if (r.time) return v === '' || HHMM.test(v) ? '' : '需要“时:分”，例如 07:30';
  if (r.url) return v === '' || WEB.test(v) ? '' : '需要以 http:// 或 https:// 开头的地址';
  return '';
}

const GROUPS = [
  ['采集与图表', [
    ['refresh_interval_sec', '刷新间隔（秒）', 'int'],
    ['broadband_domestic_only', '宽带测速只用国内节点', 'bool'],
    ['chart_time_label_interval', '图表时间标签间隔（每几个点一个标签，0 为自动）', 'int'],
    ['domestic_sites', '国内网站（每行“名称 | 地址”）', 'sites'],
    ['global_sites', '国际网站（每行“名称 | 地址”）', 'sites'],
  ]],
  ['网卡实时速率', [
    ['nic_realtime_enabled', '开启实时采样', 'bool'],
    ['nic_realtime_interval_sec', '采样间隔（秒）', 'int'],
  ]],
  ['后台监测', [
    ['background_monitor_enabled', '开启后台监测', 'bool'],
    ['background_monitor_interval_sec', '监测间隔（秒）', 'int'],
    ['abnormal_traffic_threshold_mbps', '异常流量阈值（Mbps）', 'int'],
  ]],
  ['通知', [
    ['notifications_enabled', '开启通知', 'bool'],
    ['client_notification_enabled', '推送到客户端设备', 'bool'],
    ['notify_abnormal_traffic', '异常流量', 'bool'],
    ['notify_egress_change', '出口地址变化', 'bool'],
    ['notify_connectivity_change', '连通性变化', 'bool'],
    ['notify_lan_device_change', '局域网设备上下线', 'bool'],
    ['notification_device_ids', '只推送到这些客户端设备（每行一个 ID，留空为全部）', 'list'],
  ]],
  ['免打扰与每日汇总', [
    ['dnd_enabled', '开启免打扰', 'bool'],
    ['dnd_start', '免打扰开始', 'time'],
    ['dnd_end', '免打扰结束', 'time'],
    ['scheduled_notify_enabled', '开启每日汇总', 'bool'],
    ['scheduled_notify_time', '每日汇总时间', 'time'],
  ]],
  ['Bark', [
    ['bark_enabled', '开启 Bark 推送', 'bool'],
    ['bark_server_url', '服务器地址', 'text'],
    ['bark_device_key', '设备密钥', 'secret'],
    ['bark_group', '分组', 'text'],
  ]],
  ['PushPlus', [
    ['pushplus_enabled', '开启 PushPlus 推送', 'bool'],
    ['pushplus_token', 'Token', 'secret'],
    ['pushplus_topic', '群组编码', 'text'],
  ]],
  ['告警 Webhook', [['alert_webhook_url', 'Webhook 地址（出口或 NAT 变化时推送）', 'secret']]],
  ['局域网设备', [
    ['lan_device_offline_after_sec', '离线判定时间（秒）', 'int'],
    ['lan_device_online_after_sec', '上线确认时间（秒，0 为不等待）', 'int'],
    ['lan_device_offline_notify_delay_sec', '离线通知延迟（秒）', 'int'],
    ['lan_device_online_notify_delay_sec', '上线通知延迟（秒）', 'int'],
    ['lan_max_check_attempts', '离线前的检测次数', 'int'],
    ['lan_notify_cooldown_sec', '同一设备通知冷却（秒）', 'int'],
    ['lan_flapping_threshold', '频繁上下线阈值（次）', 'int'],
    ['lan_flapping_window_sec', '频繁上下线统计窗口（秒）', 'int'],
    ['lan_device_auto_remove_days', '自动清理离线设备（天，0 为不清理）', 'int'],
  ]],
  ['应用流量', [
    ['traffic_sampling_enabled', '开启应用流量采样', 'bool'],
    ['traffic_sampling_interval_sec', '采样间隔（秒）', 'int'],
    ['per_app_sampling_interval', '单个网桥的采样间隔（每行“网桥 = 秒”）', 'map'],
    ['persistent_traffic_bridges', '持续采样的网桥（每行一个）', 'list'],
  ]],
];

let root;
let bus;
let record = null;

export function init(el, b) {
  root = el;
  bus = b;
  $('#settings-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    save();
  });
}

export async function show(first) {
  if (!first) return;
  await load();
}

async function load() {
  try {
    record = await get('/api/v1/settings');
    say(root, '');
    build();
  } catch (e) {
    say(root, `设置载入失败：${e.message}`);
  }
}

const lines = (text) => text.split('\n').map((l) => l.trim()).filter(Boolean);

function toText(kind, v) {
  if (kind === 'sites') return (v || []).map((s) => `${s.name} | ${s.url}`).join('\n');
  if (kind === 'list') return (v || []).join('\n');
  if (kind === 'map') return Object.entries(v || {}).map(([k, n]) => `${k} = ${n}`).join('\n');
  return v ?? '';
}

const multi = (kind) => kind === 'sites' || kind === 'list' || kind === 'map';

function field([key, label, kind]) {
  const id = `set-${key}`;
  const value = record[key];
  if (kind === 'bool') {
    return h('label', { class: 'check' }, h('input', { type: 'checkbox', id, name: key, checked: !!value }), label);
  }
  let input;
  if (multi(kind)) {
    input = h('textarea', { id, name: key, rows: 4, spellcheck: 'false' });
    input.value = toText(kind, value);
  } else {
    const type = { int: 'number', secret: 'password', time: 'time' }[kind] || 'text';
    const r = RULES[key] || {};
    input = h('input', {
      type,
      id,
      name: key,
      step: kind === 'int' ? 1 : null,
      inputmode: kind === 'int' ? 'numeric' : r.url ? 'url' : null,
      autocomplete: kind === 'secret' ? 'off' : null,
    });
    input.value = value ?? '';
  }
  const rule = ruleText(key);
  const ruleId = `${id}-rule`;
  const errId = `${id}-error`;
  input.setAttribute('aria-describedby', rule ? `${errId} ${ruleId}` : errId);
  return h(
    'label',
    { class: multi(kind) ? 'sites-edit' : '' },
    label,
    input,
    h('span', { class: 'field-error', id: errId, hidden: true }),
    rule ? h('span', { class: 'rule', id: ruleId }, `规则：${rule}`) : null,
  );
}

function build() {
  const form = $('#settings-form');
  fill(
    form,
    GROUPS.map(([title, fields]) => h('fieldset', {}, h('legend', {}, title), h('div', { class: 'fields' }, fields.map(field)))),
    h(
      'div',
      { class: 'savebar' },
      h('button', { type: 'submit', class: 'primary', id: 'settings-save' }, '保存设置'),
      h('button', { type: 'button', onclick: load }, '放弃修改'),
      h('p', { class: 'msg', id: 'settings-status', role: 'status', hidden: true }),
      h('span', { class: 'small muted' }, '密钥类字段显示为掩码，不修改即保留原值。'),
    ),
  );
}

// The save bar's line: it stays in view at the foot of the screen.
function status(text, kind = 'error') {
  const el = $('#settings-status');
  el.textContent = text;
  el.className = 'msg' + (kind === 'error' ? '' : ' ' + kind);
  el.hidden = !text;
}

function mark(el, why) {
  const err = $(`#${el.id}-error`);
  if (why) el.setAttribute('aria-invalid', 'true');
  else el.removeAttribute('aria-invalid');
  if (!err) return;
  err.textContent = why;
  err.hidden = !why;
}

function read(key, kind, el, fail) {
  if (kind === 'bool') return el.checked;
  if (kind === 'int') return el.value.trim() === '' ? NaN : Number(el.value);
  if (kind === 'sites')
    return lines(el.value).map((l) => {
      const at = l.indexOf('|');
      return at < 0 ? { name: '', url: l } : { name: l.slice(0, at).trim(), url: l.slice(at + 1).trim() };
    });
  if (kind === 'list') return lines(el.value);
  if (kind === 'map') {
    const v = {};
    for (const l of lines(el.value)) {
      const [k, n] = l.split('=').map((t) => t.trim());
      if (!k || !/^\d+$/.test(n || '') || Number(n) <= 0) fail(`“${l}”需要“网桥 = 秒数”`);
      else v[k] = Number(n);
    }
    return v;
  }
  return kind === 'time' || RULES[key]?.url ? el.value.trim() : el.value;
}

// The edited record: the one read, with each field's value put in; keys the
// page does not show go back as they came. bad lists the fields that break
// their rule, each marked where it is.
function collect() {
  const out = structuredClone(record);
  const bad = [];
  const changed = new Set();
  for (const [title, fields] of GROUPS) {
    for (const [key, label, kind] of fields) {
      const el = $(`#set-${key}`);
      let why = '';
      const v = read(key, kind, el, (w) => (why ||= w));
      why ||= problem(key, v);
      mark(el, why);
      if (why) {
        bad.push([el, `${title} · ${label}`]);
        continue;
      }
      // An empty map that the record left out keeps it out.
      if (kind === 'map' && !Object.keys(v).length && !(key in record)) continue;
      if (JSON.stringify(v) !== JSON.stringify(record[key] ?? (multi(kind) ? toEmpty(kind) : ''))) changed.add(key);
      out[key] = v;
    }
  }
  return { out, bad, changed };
}
const toEmpty = (kind) => (kind === 'map' ? {} : []);

async function save() {
  if (!record) return;
  const { out, bad, changed } = collect();
  if (bad.length) {
    status(`未保存：${bad.map(([, label]) => label).join('、')} 不符合规则，已在字段下方标出。`);
    const [first] = bad[0];
    first.scrollIntoView({ block: 'center' });
    first.focus({ preventScroll: true });
    return;
  }
  const button = $('#settings-save');
  button.disabled = true;
  try {
    const answer = await put('/api/v1/settings', out);
    // Only what the owner changed and the server took otherwise is news.
    const differ = [];
    for (const [, fields] of GROUPS)
      for (const [key, label] of fields)
        if (changed.has(key) && JSON.stringify(answer[key] ?? null) !== JSON.stringify(out[key] ?? null)) differ.push(label);
    record = answer;
    build();
    status(differ.length ? `已保存。服务器调整了：${differ.join('、')}` : '设置已保存', differ.length ? 'info' : 'done');
    bus.emit('settings', answer);
  } catch (e) {
    // The server keeps the settings it had: the form keeps the edits for another try.
    status(`保存失败，设置未改变：${e.message}`);
  } finally {
    button.disabled = false;
  }
}
