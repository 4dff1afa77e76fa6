// Overview: readiness, website connectivity, public addresses, egress, NAT,
// IPv6 and the interfaces, live from the "summary" event.
import { get, post } from './api.js';
import { $, h, fill, say, kv, statusBadge, busy, fmtMs } from './dom.js';

let root;
let painted = false;
const IPV6_GRADES = { fully_usable: '完全可用', outbound_only: '仅出站可用', address_only: '有地址但不通', no_global: '无公网 IPv6' };

export function init(el, bus) {
  root = el;
  bus.on('summary', render);
  $('#refresh').addEventListener('click', (ev) =>
    busy(ev.currentTarget, async () => {
      say(root, '正在重新采集，需要几秒钟…', 'info');
      try {
        render(await post('/api/v1/probe/run'));
        say(root, '');
        loadEgress();
      } catch (e) {
        say(root, `刷新失败：${e.message}`);
      }
    }),
  );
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

function place(loc) {
  if (!loc) return '';
  return [loc.country, loc.region, loc.city].filter(Boolean).join(' ') + (loc.isp ? ` · ${loc.isp}` : '');
}

function sitesColumn(title, status, list) {
  const items = (list || []).map((t) =>
    h(
      'li',
      { title: t.error || t.url || '' },
      h('span', { class: 'name' }, t.name),
      h('span', { class: 'lat' }, t.status === 'ok' ? `${t.latency_ms} ms` : t.error ? '失败' : ''),
      statusBadge(t.status),
    ),
  );
  return h(
    'div',
    {},
    h('h4', {}, title, ' ', statusBadge(status)),
    items.length ? h('ul', { class: 'sites' }, items) : h('p', { class: 'muted' }, '暂无结果'),
  );
}

function renderNAT(nat) {
  const types = { unknown: '未知', symmetric: '对称型', restricted_cone: '限制锥形', port_restricted_cone: '端口限制锥形', full_cone: '完全锥形' };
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
  const ready = $('#ready');
  ready.textContent = s.ready ? '就绪' : '启动中';
  ready.className = 'badge ' + (s.ready ? 'ok' : 'wait');
  const t = $('#refreshed');
  t.textContent = s.generated_at ? `最近采集 ${s.generated_at}` : '等待首次采集…';
  t.dataset.generatedAt = s.generated_at || '';
  t.dataset.ready = s.ready ? 'true' : 'false';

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
      h('td', {}, h('b', {}, i.name), i.label && i.label !== i.name ? h('div', { class: 'muted small' }, i.label) : null),
      h('td', {}, h('span', { class: 'badge ' + (i.oper_state === 'up' ? 'ok' : 'wait') }, i.oper_state || '未知')),
      h('td', { class: 'mono' }, (i.ipv4 || []).join('\n') || '—'),
      h('td', { class: 'mono' }, (i.ipv6 || []).join('\n') || '—'),
      h('td', { class: 'mono' }, i.hardware_addr || '—'),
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
            {},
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
    const line = (e) => (e && e.ip ? `${e.ip}${e.location ? ' · ' + e.location : ''}${e.isp ? ' · ' + e.isp : ''}` : e && e.error ? `失败：${e.error}` : '未获取');
    fill(
      $('#egress'),
      kv([
        ['国际', intl ? (intl.ip ? `${intl.ip} · ${place(intl)}` : `失败：${intl.error || '无结果'}`) : '未获取'],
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
