// Overview: readiness, website connectivity, public addresses, egress, NAT,
// IPv6 and the interfaces, live from the "summary" event.
import { get, post, put } from './api.js';
import { $, h, fill, say, kv, statusBadge, busy, fmtMs, announce, explain, reason } from './dom.js';

let root;
let bus;
let painted = false;
let summary = null;
let skew = null; // the server's clock minus this one, in ms
let monitor = null; // {enabled, interval} of the background monitor
let openChecked = false;
let stale = false;
// The page's own automatic refresh, and the refresh button, stamp this key:
// tabs of one browser share it, so together they stay within the interval.
const REFRESH_KEY = 'vantoro.refresh-at';
const IPV6_GRADES = { fully_usable: '完全可用', outbound_only: '仅出站可用', address_only: '有地址但不通', no_global: '无公网 IPv6' };

export function init(el, b) {
  root = el;
  bus = b;
  bus.on('summary', render);
  bus.on('stream', onStream);
  bus.on('settings', onSettings);
  bus.on('resync', () => {
    loadClock();
    loadSettings();
    loadEgress();
  });
  $('#refresh').addEventListener('click', (ev) =>
    busy(ev.currentTarget, () => {
      stamp();
      return refresh();
    }),
  );
  $('#monitor-on').addEventListener('click', (ev) => busy(ev.currentTarget, monitorOn));
  setInterval(paintAge, 1000);
  loadClock();
  loadSettings();
  $('#nat-run').addEventListener('click', (ev) =>
    busy(ev.currentTarget, async () => {
      fill($('#nat'), h('dd', { class: 'muted' }, '检测中…'));
      try {
        renderNAT(await post('/api/v1/network/nat/run'));
      } catch (e) {
        fill($('#nat'), h('dd', { class: 'msg small' }, `NAT 检测失败：${e.message}`));
      }
    }),
  );
  loadEgress();
}

async function refresh() {
  say(root, '正在重新采集，需要几秒钟…', 'info');
  try {
    const answer = await post('/api/v1/probe/run');
    // The stream may already have carried a newer collection than this answer.
    if (!summary || !(answer.generated_at < summary.generated_at)) render(answer);
    say(root, '');
    loadEgress();
  } catch (e) {
    say(root, `刷新失败：${e.message}`);
  }
}

function stamp() {
  try {
    localStorage.setItem(REFRESH_KEY, String(Date.now()));
  } catch {
    // no storage: this tab alone keeps to the interval
  }
}

// True (and stamped) when no tab of this browser asked for a refresh within
// the last interval; the lock keeps two tabs from both seeing "none".
async function mayRefresh(ms) {
  const check = () => {
    let last = 0;
    try {
      last = Number(localStorage.getItem(REFRESH_KEY)) || 0;
    } catch {
      return true;
    }
    if (Date.now() - last < ms) return false;
    stamp();
    return true;
  };
  return navigator.locks ? navigator.locks.request(REFRESH_KEY, check) : check();
}

// Both clocks read the server's local time stamps as if they were UTC, so
// the zone drops out of the age.
function stampMs(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text || '');
  return m ? Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : NaN;
}

async function loadClock() {
  try {
    const at = Date.now();
    const health = await get('/healthz');
    skew = stampMs(health.time) - (at + Date.now()) / 2;
    paintAge();
    checkOnOpen();
  } catch {
    // the age waits for the next try (a reopened stream)
  }
}

async function loadSettings() {
  try {
    onSettings(await get('/api/v1/settings'));
  } catch {
    // the banner waits for the next try
  }
}

function onSettings(s) {
  if (!s) return;
  monitor = { enabled: !!s.background_monitor_enabled, interval: Number(s.background_monitor_interval_sec) || 0 };
  $('#monitor-off').hidden = monitor.enabled;
  paintAge();
}

async function monitorOn() {
  const bar = $('#monitor-off');
  try {
    const s = await get('/api/v1/settings');
    s.background_monitor_enabled = true;
    const answer = await put('/api/v1/settings', s);
    bus.emit('settings', answer);
    if (!answer.background_monitor_enabled) throw new Error('服务器未开启后台监测');
    announce('后台监测已开启');
  } catch (e) {
    bar.querySelector('p').textContent = `开启后台监测失败：${e.message}`;
  }
}

// Seconds between two collections as things stand: the advertised interval,
// or the background monitor's when it runs and is slower.
function period() {
  const advertised = Number(summary && summary.refresh_interval_sec) || 10;
  if (!monitor || !monitor.enabled) return advertised;
  return Math.max(advertised, monitor.interval >= 10 ? monitor.interval : 60);
}

function ageMs() {
  if (!summary || !summary.generated_at || skew === null) return NaN;
  return Math.max(0, Date.now() + skew - stampMs(summary.generated_at));
}

function ago(ms) {
  const s = Math.round(ms / 1000);
  if (s < 10) return '刚刚';
  if (s < 60) return `${s} 秒前`;
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

function paintAge() {
  const t = $('#refreshed');
  if (!summary || !summary.generated_at) return;
  const age = ageMs();
  const old = age > 3 * period() * 1000;
  let text = `最近采集 ${summary.generated_at}`;
  if (!Number.isNaN(age)) text += ` · ${ago(age)}${old ? '，数据已过时' : ''}`;
  t.textContent = text;
  t.className = old ? 'stale' : 'muted';
  t.dataset.stale = old ? 'true' : 'false';
  if (old && !stale) announce(`数据已过时：最近采集在${ago(age)}`);
  stale = old;
}

// Data older than the advertised interval when the page opens: one refresh.
async function checkOnOpen() {
  if (openChecked || !summary || !summary.ready || skew === null) return;
  openChecked = true;
  const interval = (Number(summary.refresh_interval_sec) || 10) * 1000;
  if (ageMs() > interval && (await mayRefresh(interval))) refresh();
}

function onStream(state) {
  if (state !== 'retry') return;
  // Without the stream the page cannot know the server is still ready.
  const ready = $('#ready');
  ready.textContent = '未连接';
  ready.className = 'badge wait';
}

function place(loc) {
  if (!loc) return '';
  return [loc.country, loc.region, loc.city].filter(Boolean).join(' ') + (loc.isp ? ` · ${loc.isp}` : '');
}

function siteError(text) {
  const [zh, raw] = explain(text);
  return h('span', { class: 'why small' }, zh, raw ? h('span', { class: 'raw' }, raw) : null);
}

function sitesColumn(title, status, list) {
  const items = (list || []).map((t) =>
    h(
      'li',
      { title: t.error || t.url || '' },
      h('span', { class: 'name' }, t.name),
      h('span', { class: 'lat' }, t.status === 'ok' ? `${t.latency_ms} ms` : ''),
      statusBadge(t.status),
      t.error ? siteError(t.error) : null,
    ),
  );
  return h(
    'div',
    {},
    h('h4', {}, title, ' ', statusBadge(status)),
    items.length ? h('ul', { class: 'sites' }, items) : h('p', { class: 'muted' }, '暂无结果'),
  );
}

const OPER = { up: '已连接', down: '未连接', dormant: '休眠', lowerlayerdown: '下层断开', notpresent: '不存在', testing: '测试中', unknown: '未知' };
export const operText = (state) => OPER[state] || state || '未知';

function renderNAT(nat) {
  // The names the server's own note uses.
  const types = { unknown: '未知', symmetric: '对称型', restricted_cone: '受限锥形', port_restricted_cone: '端口受限锥形', full_cone: '全锥形' };
  fill(
    $('#nat'),
    kv([
      ['类型', nat && nat.type ? types[nat.type] || nat.type : '尚未检测'],
      ['STUN', nat && nat.generated_at ? (nat.reachable ? '可达' : '不可达') : ''],
      ['说明', nat && nat.note],
      ['检测时间', nat && nat.generated_at],
    ]),
  );
}

function render(s) {
  summary = s;
  const ready = $('#ready');
  ready.textContent = s.ready ? '就绪' : '启动中';
  ready.className = 'badge ' + (s.ready ? 'ok' : 'wait');
  const t = $('#refreshed');
  if (!s.generated_at) t.textContent = '等待首次采集…';
  t.dataset.generatedAt = s.generated_at || '';
  t.dataset.ready = s.ready ? 'true' : 'false';
  paintAge();
  checkOnOpen();

  const w = s.website_connectivity || {};
  fill($('#sites'), sitesColumn('国内', w.domestic_status, w.domestic), sitesColumn('国际', w.global_status, w.global));

  const n = s.network_info || {};
  fill(
    $('#public'),
    kv([
      ['IPv4', n.egress_ipv4 || '未获取'],
      ['位置', place(n.egress_ipv4_region)],
      ['IPv6', n.egress_ipv6 || '未获取'],
      ['位置', place(n.egress_ipv6_region)],
      ['主机名', n.hostname],
    ]),
  );
  renderNAT(n.nat);

  const ifaces = (n.interfaces || []).map((i) =>
    h(
      'tr',
      {},
      h('td', { 'data-label': '接口' }, h('b', {}, i.name), i.label && i.label !== i.name ? h('div', { class: 'muted small' }, i.label) : null),
      h('td', { 'data-label': '状态' }, h('span', { class: 'badge ' + (i.oper_state === 'up' ? 'ok' : 'wait'), title: i.oper_state || '' }, operText(i.oper_state))),
      h('td', { class: 'mono', 'data-label': 'IPv4' }, (i.ipv4 || []).join('\n') || '—'),
      h('td', { class: 'mono', 'data-label': 'IPv6' }, (i.ipv6 || []).join('\n') || '—'),
      h('td', { class: 'mono', 'data-label': 'MAC' }, i.hardware_addr || '—'),
    ),
  );
  const route = (r) => (r && r.interface ? `${r.interface}${r.gateway ? ' 经 ' + r.gateway : ''}` : '无');
  fill(
    $('#interfaces'),
    ifaces.length
      ? h(
          'div',
          { class: 'table-wrap' },
          h(
            'table',
            { class: 'cards' },
            h('thead', {}, h('tr', {}, ['接口', '状态', 'IPv4', 'IPv6', 'MAC'].map((c) => h('th', { scope: 'col' }, c)))),
            h('tbody', {}, ifaces),
          ),
        )
      : h('p', { class: 'muted' }, '未发现受监测的网络接口'),
    h('dl', { class: 'kv', style: 'margin-top:.6rem' }, kv([['IPv4 默认路由', route(n.default_ipv4)], ['IPv6 默认路由', route(n.default_ipv6)]])),
    (n.detection_notes || []).length ? h('p', { class: 'muted small' }, n.detection_notes.join(' ')) : null,
  );
  say(root, '');

  if (!painted) {
    painted = true;
    requestAnimationFrame(() => {
      performance.mark('summary-painted');
      document.body.dataset.summaryPainted = 'true';
    });
  }
}

async function loadEgress() {
  const card = $('#egress').closest('.card');
  try {
    const r = await get('/api/v1/network/egress-lookups');
    say(card, '');
    const intl = (r.lookups || [])[0];
    const d = r.domestic_ip || {};
    const failed = (text) => h('span', { title: text }, `失败：${reason(text) || text}`);
    const line = (e) => (e && e.ip ? `${e.ip}${e.location ? ' · ' + e.location : ''}${e.isp ? ' · ' + e.isp : ''}` : e && e.error ? failed(e.error) : '未获取');
    fill(
      $('#egress'),
      kv([
        ['国际', intl ? (intl.ip ? `${intl.ip} · ${place(intl)}` : intl.error ? failed(intl.error) : '失败：无结果') : '未获取'],
        ['国内 IPv4', line(d.ipv4)],
        ['国内 IPv6', line(d.ipv6)],
        ['查询时间', r.generated_at],
      ]),
    );
    const a = d.ipv6_availability || {};
    const yes = (b) => (b ? '是' : '否');
    fill(
      $('#ipv6'),
      kv([
        ['评级', IPV6_GRADES[a.summary] || a.summary || '未知'],
        ['全局地址', a.has_global_address ? a.global_address || '有' : '无'],
        ['出站连通', a.outbound_reachable ? `是${a.outbound_latency_ms ? ` · ${fmtMs(a.outbound_latency_ms)}` : ''}` : '否'],
        ['HTTPS', yes(a.https_reachable)],
        ['DNS 解析', yes(a.dns_resolvable)],
      ]),
    );
  } catch (e) {
    say(card, `出口查询失败：${e.message}`);
    fill($('#egress'));
    fill($('#ipv6'), h('dd', { class: 'muted' }, '出口查询失败，暂无 IPv6 评级'));
  }
}
