// LAN devices: counts, a sortable and filterable table, live from the
// "lan_devices" event, the manual scan and the user's marks on a device.
import { get, post } from './api.js';
import { $, h, fill, say, busy, patchRows, announce } from './dom.js';

const STATUS = {
  online: ['在线', 'ok'],
  offline: ['离线', 'bad'],
  online_pending: ['待确认', 'wait'],
  interface_down: ['接口断开', 'bad'],
  interface_pending: ['接口恢复中', 'wait'],
};
let root;
let snapshot = null;
let sortKey = 'status';
let sortDir = 1;
let editing = null;

export function init(el, bus) {
  root = el;
  bus.on('lan_devices', (s) => {
    snapshot = s;
    render();
  });
  bus.on('resync', () => snapshot && show(true));
  $('#lan-scan').addEventListener('click', (ev) =>
    busy(ev.currentTarget, async () => {
      say(root, '正在扫描局域网，可能需要十几秒…', 'info');
      try {
        snapshot = await post('/api/v1/lan/devices');
        say(root, '');
        render();
      } catch (e) {
        say(root, `扫描失败：${e.message}`);
      }
    }),
  );
  for (const id of ['#lan-filter', '#lan-status', '#lan-show-ignored']) $(id).addEventListener('input', render);
  for (const b of root.querySelectorAll('th button[data-sort]')) {
    b.addEventListener('click', () => {
      sortDir = sortKey === b.dataset.sort ? -sortDir : 1;
      sortKey = b.dataset.sort;
      render();
    });
  }
  // The cards of a phone have no header: the same order from two controls.
  $('#lan-sort').addEventListener('change', (ev) => {
    sortKey = ev.target.value;
    render();
  });
  $('#lan-sort-desc').addEventListener('change', (ev) => {
    sortDir = ev.target.checked ? -1 : 1;
    render();
  });
  $('#lan-edit').addEventListener('close', saveMarks);
}

export async function show(first) {
  if (!first && snapshot) return;
  try {
    snapshot = await get('/api/v1/lan/devices');
    say(root, '');
    render();
  } catch (e) {
    say(root, `设备列表载入失败：${e.message}`);
  }
}

const displayName = (d) => (d.note || '').trim() || (d.hostname || '').trim() || '';

function ipKey(ip) {
  const parts = String(ip || '').split('.').map(Number);
  return parts.length === 4 && parts.every((n) => n >= 0) ? parts.reduce((a, n) => a * 256 + n, 0) : Infinity;
}

function compare(a, b) {
  let x, y;
  if (sortKey === 'ip') {
    x = ipKey(a.ip);
    y = ipKey(b.ip);
  } else if (sortKey === 'name') {
    x = displayName(a) || '\uffff';
    y = displayName(b) || '\uffff';
  } else if (sortKey === 'status') {
    x = a.status === 'online' ? 0 : 1;
    y = b.status === 'online' ? 0 : 1;
    if (x === y) {
      x = ipKey(a.ip);
      y = ipKey(b.ip);
    }
  } else {
    x = a[sortKey] || '';
    y = b[sortKey] || '';
  }
  return (x < y ? -1 : x > y ? 1 : 0) * sortDir;
}

const METHODS = { arp_neighbor: 'ARP 邻居表', ndp_ipv6: 'IPv6 邻居表' };
const keyed = (d, kind, tr) => {
  tr.dataset.key = `${kind}:${d.mac}`;
  tr.dataset.sig = JSON.stringify(d);
  return tr;
};

const cell = (label, ...content) => h('td', { 'data-label': label }, ...content);

// The cells both tables share, from IP to the last sighting.
function deviceCells(d) {
  const [stText, stCls] = STATUS[d.status] || [d.status || '未知', 'wait'];
  return [
    cell('IP', h('span', { class: 'mono' }, d.ip || '—'), (d.ipv6 || []).length ? h('div', { class: 'muted small mono', title: d.ipv6.join('\n') }, `+${d.ipv6.length} IPv6`) : null),
    cell('MAC', h('span', { class: 'mono' }, d.mac)),
    cell('厂商', d.vendor_hint || '—'),
    cell('接口', d.interface || '—'),
    cell('状态', h('span', { class: 'badge ' + stCls }, stText)),
    cell('首次发现', h('span', { class: 'small' }, d.first_seen || '—')),
    cell('最后在线', h('span', { class: 'small' }, d.last_seen || '—')),
  ];
}

function row(d, ignored) {
  const name = displayName(d);
  const edit = h('button', { type: 'button', class: 'link', 'data-act': 'edit', 'aria-label': `编辑 ${name || d.mac} 的标记`, onclick: () => openEdit(d) }, '编辑');
  const how = (d.detection_methods || []).map((m) => METHODS[m] || m).join('、');
  const tr = h(
    'tr',
    { class: ignored ? 'dim' : '', 'data-mac': d.mac, title: how ? `发现方式：${how}` : null },
    cell('名称', h('div', {}, name ? h('b', {}, name) : h('span', { class: 'muted' }, '未命名')), d.note && d.hostname ? h('div', { class: 'muted small' }, d.hostname) : null),
    deviceCells(d),
    cell(
      '标记',
      h(
        'div',
        { class: 'buttons' },
        d.new_device ? h('span', { class: 'badge wait' }, '新') : null,
        ignored ? h('span', { class: 'badge' }, '已忽略') : null,
        d.pinned ? h('span', { class: 'badge' }, '固定') : null,
        edit,
      ),
    ),
  );
  return keyed(d, ignored ? 'ignored' : 'device', tr);
}

// A stranger: named through the marks dialog, or dismissed in one tap.
function unknownRow(d) {
  const ignore = (ev) => busy(ev.currentTarget, () => mark(d, { ignored: true }, '已忽略该设备'));
  const tr = h(
    'tr',
    { 'data-mac': d.mac },
    deviceCells(d),
    cell(
      '操作',
      h(
        'div',
        { class: 'buttons' },
        h('button', { type: 'button', class: 'link', 'data-act': 'name', 'aria-label': `给 ${d.mac} 起名`, onclick: () => openEdit(d) }, '命名'),
        h('button', { type: 'button', class: 'link', 'data-act': 'ignore', 'aria-label': `忽略 ${d.mac}`, onclick: ignore }, '忽略'),
      ),
    ),
  );
  return keyed(d, 'unknown', tr);
}

function render() {
  if (!snapshot) return;
  const devices = snapshot.devices || [];
  const ignored = snapshot.ignored_devices || [];
  const unknown = snapshot.unknown_devices || [];
  fill(
    $('#lan-counts'),
    h('span', { class: 'chip' }, '在线 ', h('b', { 'data-count': 'online' }, snapshot.online ?? 0)),
    h('span', { class: 'chip' }, '离线 ', h('b', { 'data-count': 'offline' }, snapshot.offline ?? 0)),
    h('span', { class: 'chip' }, '新设备 ', h('b', {}, snapshot.new_count ?? 0)),
    h('span', { class: 'chip' }, '共 ', h('b', {}, devices.length)),
    unknown.length ? h('span', { class: 'chip' }, '未识别 ', h('b', { 'data-count': 'unknown' }, unknown.length)) : null,
    ignored.length ? h('span', { class: 'chip' }, '已忽略 ', h('b', {}, ignored.length)) : null,
    snapshot.generated_at ? h('span', { class: 'chip muted' }, `更新于 ${snapshot.generated_at}`) : null,
  );
  const q = $('#lan-filter').value.trim().toLowerCase();
  const st = $('#lan-status').value;
  const match = (d) =>
    (!q || [d.note, d.hostname, d.ip, d.mac, d.vendor_hint, d.interface, ...(d.ipv6 || [])].some((v) => (v || '').toLowerCase().includes(q))) &&
    (!st || (st === 'other' ? d.status !== 'online' && d.status !== 'offline' : d.status === st));
  const rows = [...devices].filter(match).sort(compare).map((d) => row(d, false));
  if ($('#lan-show-ignored').checked) rows.push(...[...ignored].filter(match).sort(compare).map((d) => row(d, true)));
  const body = $('#lan-table tbody');
  if (rows.length) patchRows(body, rows);
  else fill(body, h('tr', {}, h('td', { colspan: 9, class: 'muted' }, devices.length ? '没有符合筛选条件的设备' : '尚未发现设备，可点击“立即扫描”')));
  $('#lan-unknown-card').hidden = !unknown.length;
  $('#lan-unknown-h').textContent = `未识别设备 ${unknown.length}`;
  patchRows($('#lan-unknown tbody'), [...unknown].filter(match).sort(compare).map(unknownRow));
  $('#lan-sort').value = sortKey;
  $('#lan-sort-desc').checked = sortDir < 0;
  for (const th of root.querySelectorAll('th')) {
    const b = th.querySelector('button[data-sort]');
    if (b) th.setAttribute('aria-sort', b.dataset.sort === sortKey ? (sortDir > 0 ? 'ascending' : 'descending') : 'none');
  }
  const nets = (snapshot.networks || []).map((n) => `${n.interface} ${n.cidr || ''}${n.skipped ? '（' + (n.reason || '跳过') + '）' : ''}`);
  $('#lan-note').textContent = [snapshot.note, nets.length ? `网段：${nets.join('，')}` : ''].filter(Boolean).join(' ');
}

function openEdit(d) {
  editing = d;
  const dlg = $('#lan-edit');
  say(dlg.querySelector('form'), '');
  $('#lan-edit-mac').textContent = `${d.mac}${d.ip ? ' · ' + d.ip : ''}`;
  $('#lan-edit-note').value = d.note || '';
  $('#lan-edit-ignored').checked = !!d.ignored;
  $('#lan-edit-pinned').checked = !!d.pinned;
  dlg.returnValue = '';
  dlg.showModal();
  $('#lan-edit-note').focus();
}

async function saveMarks() {
  const dlg = $('#lan-edit');
  const d = editing;
  editing = null;
  if (!d || dlg.returnValue !== 'save') return;
  await mark(
    d,
    { note: $('#lan-edit-note').value.trim(), ignored: $('#lan-edit-ignored').checked, pinned: $('#lan-edit-pinned').checked },
    '设备标记已保存',
  );
}

// A mark the server could not store is a failure, whatever it answered before.
async function mark(d, marks, done) {
  try {
    snapshot = await post('/api/v1/lan/devices/meta', { mac: d.mac, ...marks });
    say(root, done, 'done');
    announce(done);
    render();
  } catch (e) {
    say(root, `保存标记失败：${e.message}`);
  }
}
