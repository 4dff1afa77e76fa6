// Settings: every setting the owner may change, in groups, each with its
// rule. The page GETs the record, edits it and PUTs the whole record back
// (a PUT replaces every key, so nothing is dropped), then shows the answer.
import { get, put } from './api.js';
import { $, h, fill, say } from './dom.js';

// [key, label, kind, rule text, check]; kinds: bool, int, text, secret, time,
// sites, list, map.
const min = (n) => [`不小于 ${n}`, (v) => v >= n];
const positive = ['大于 0', (v) => v > 0];
const GROUPS = [
  ['采集与图表', [
    ['refresh_interval_sec', '刷新间隔（秒）', 'int', ...positive],
    ['broadband_domestic_only', '宽带测速只用国内节点', 'bool'],
    ['chart_time_label_interval', '图表时间标签间隔（每几个点一个标签，0 为自动）', 'int', '任意整数'],
    ['domestic_sites', '国内网站（每行“名称 | 地址”）', 'sites', '至少一个；留空则保留当前列表', (v) => v.length > 0],
    ['global_sites', '国际网站（每行“名称 | 地址”）', 'sites', '至少一个；留空则保留当前列表', (v) => v.length > 0],
  ]],
  ['网卡实时速率', [
    ['nic_realtime_enabled', '开启实时采样', 'bool'],
    ['nic_realtime_interval_sec', '采样间隔（秒）', 'int', ...positive],
  ]],
  ['后台监测', [
    ['background_monitor_enabled', '开启后台监测', 'bool'],
    ['background_monitor_interval_sec', '监测间隔（秒）', 'int', ...min(10)],
    ['abnormal_traffic_threshold_mbps', '异常流量阈值（Mbps）', 'int', ...positive],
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
    ['dnd_start', '免打扰开始', 'time', '时:分，无效时为 22:00'],
    ['dnd_end', '免打扰结束', 'time', '时:分，无效时为 08:00'],
    ['scheduled_notify_enabled', '开启每日汇总', 'bool'],
    ['scheduled_notify_time', '每日汇总时间', 'time', '时:分，无效时为 09:00'],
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
    ['lan_device_offline_after_sec', '离线判定时间（秒）', 'int', ...min(10)],
    ['lan_device_online_after_sec', '上线确认时间（秒，0 为不等待）', 'int', ...min(0)],
    ['lan_device_offline_notify_delay_sec', '离线通知延迟（秒）', 'int', ...min(0)],
    ['lan_device_online_notify_delay_sec', '上线通知延迟（秒）', 'int', ...min(0)],
    ['lan_max_check_attempts', '离线前的检测次数', 'int', ...positive],
    ['lan_notify_cooldown_sec', '同一设备通知冷却（秒）', 'int', ...min(60)],
    ['lan_flapping_threshold', '频繁上下线阈值（次）', 'int', ...min(3)],
    ['lan_flapping_window_sec', '频繁上下线统计窗口（秒）', 'int', ...min(60)],
    ['lan_device_auto_remove_days', '自动清理离线设备（天，0 为不清理）', 'int', '任意整数'],
  ]],
  ['应用流量', [
    ['traffic_sampling_enabled', '开启应用流量采样', 'bool'],
    ['traffic_sampling_interval_sec', '采样间隔（秒）', 'int', ...min(5)],
    ['per_app_sampling_interval', '单个网桥的采样间隔（每行“网桥 = 秒”）', 'map', '留空则清除'],
    ['persistent_traffic_bridges', '持续采样的网桥（每行一个）', 'list'],
  ]],
];

let root;
let record = null;

export function init(el) {
  root = el;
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

function field([key, label, kind, rule]) {
  const id = `set-${key}`;
  const value = record[key];
  if (kind === 'bool') {
    return h('label', { class: 'check' }, h('input', { type: 'checkbox', id, name: key, checked: !!value }), label);
  }
  let input;
  if (kind === 'sites' || kind === 'list' || kind === 'map') {
    input = h('textarea', { id, name: key, rows: 4, spellcheck: 'false' });
    input.value = toText(kind, value);
  } else {
    const type = { int: 'number', secret: 'password', time: 'time' }[kind] || 'text';
    input = h('input', { type, id, name: key, step: kind === 'int' ? 1 : null, autocomplete: kind === 'secret' ? 'off' : null });
    input.value = value ?? '';
  }
  const ruleId = rule ? `${id}-rule` : null;
  if (ruleId) input.setAttribute('aria-describedby', ruleId);
  return h(
    'label',
    { class: kind === 'sites' || kind === 'list' || kind === 'map' ? 'sites-edit' : '' },
    label,
    input,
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
      h('span', { class: 'small muted' }, '密钥类字段显示为掩码，不修改即保留原值。'),
    ),
  );
}

// The edited record: the one read, with each field's value put in; keys the
// page does not show go back as they came.
function collect() {
  const out = structuredClone(record);
  const bad = [];
  for (const [, fields] of GROUPS) {
    for (const [key, label, kind, , check] of fields) {
      const el = $(`#set-${key}`);
      let v;
      if (kind === 'bool') v = el.checked;
      else if (kind === 'int') v = el.value.trim() === '' ? NaN : Number(el.value);
      else if (kind === 'sites')
        v = lines(el.value).map((l) => {
          const at = l.indexOf('|');
          return at < 0 ? { name: l, url: l } : { name: l.slice(0, at).trim(), url: l.slice(at + 1).trim() };
        });
      else if (kind === 'list') v = lines(el.value);
      else if (kind === 'map') {
        v = {};
        for (const l of lines(el.value)) {
          const [k, n] = l.split('=').map((s) => s.trim());
          if (!k || !Number.isInteger(Number(n))) bad.push(`${label}：“${l}”`);
          else v[k] = Number(n);
        }
        // An absent map keeps the current one; the record left it out when empty.
        if (!Object.keys(v).length && !(key in record)) {
          delete out[key];
          continue;
        }
      } else v = el.value;
      if (kind === 'int' && !Number.isInteger(v)) {
        bad.push(`${label}：需要整数`);
        el.setAttribute('aria-invalid', 'true');
        continue;
      }
      if (check && !check(v)) {
        bad.push(`${label}：${kind === 'sites' ? '至少需要一个网站' : '不符合规则'}`);
        el.setAttribute('aria-invalid', 'true');
        continue;
      }
      el.removeAttribute('aria-invalid');
      out[key] = v;
    }
  }
  return { out, bad };
}

async function save() {
  if (!record) return;
  const { out, bad } = collect();
  if (bad.length) {
    say(root, `未保存，请修改：${bad.join('；')}`);
    return;
  }
  const button = $('#settings-save');
  button.disabled = true;
  try {
    const answer = await put('/api/v1/settings', out);
    // Values the server did not take (its own rules) show as it answered.
    const differ = [];
    for (const [, fields] of GROUPS)
      for (const [key, label] of fields)
        if (key in out && JSON.stringify(answer[key] ?? null) !== JSON.stringify(out[key] ?? null) && !String(key).match(/key|token/)) differ.push(label);
    record = answer;
    build();
    say(root, differ.length ? `已保存。服务器调整了：${differ.join('、')}` : '设置已保存', differ.length ? 'info' : 'done');
  } catch (e) {
    say(root, `保存失败：${e.message}`);
  } finally {
    button.disabled = false;
  }
}
