// The local speed test as the browser measures it: small ping requests for
// the round trip, the server's timed stream of zeros for the download, and
// bodies of the configured payload for the upload. The browser does all the
// timing; the caller posts the result.
import { url } from './api.js';

const MiB = 1048576;
const PINGS = 10;
// The upload route takes bodies of at most 128 MiB.
const MAX_BODY_MB = 128;

const now = () => performance.now();

async function pingOnce(signal) {
  const t0 = now();
  const r = await fetch(url('/api/v1/speed/local/ping'), { cache: 'no-store', signal });
  await r.text();
  if (!r.ok) throw new Error(`延迟测试失败：HTTP ${r.status}`);
  return now() - t0;
}

// The download: reads the timed stream to its end, counting bytes.
async function download(seconds, signal, progress) {
  const t0 = now();
  const r = await fetch(url(`/api/v1/speed/local/download?sec=${seconds}`), { cache: 'no-store', signal });
  if (!r.ok || !r.body) throw new Error(`下载测试失败：HTTP ${r.status}`);
  const reader = r.body.getReader();
  let bytes = 0;
  let lastReport = t0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.byteLength;
    const t = now();
    if (t - lastReport > 250) {
      lastReport = t;
      progress((t - t0) / 1000 / seconds, (bytes * 8) / ((t - t0) / 1000) / 1e6);
    }
  }
  return { bytes, ms: now() - t0 };
}

// The upload: bodies one after another until the test's time is up, on two
// connections, so that the link never idles while one waits for its answer.
async function upload(seconds, payloadMB, signal, progress) {
  const body = new Uint8Array(Math.max(1, Math.min(payloadMB, MAX_BODY_MB)) * MiB);
  const t0 = now();
  let bytes = 0;
  const one = async () => {
    do {
      const r = await fetch(url('/api/v1/speed/local/upload'), { method: 'POST', body, cache: 'no-store', signal });
      const answer = await r.json().catch(() => ({}));
      if (!r.ok) throw new Error(`上传测试失败：${answer.error || 'HTTP ' + r.status}`);
      bytes += Number(answer.received_bytes) || body.byteLength;
      const t = now();
      progress((t - t0) / 1000 / seconds, (bytes * 8) / ((t - t0) / 1000) / 1e6);
    } while (now() - t0 < seconds * 1000);
  };
  await Promise.all([one(), one()]);
  return { bytes, ms: now() - t0 };
}

// cfg is the answer of /api/v1/speed/config. onProgress(stage, fraction 0..1,
// current Mbps). Returns the record the result route takes.
export async function measure(cfg, onProgress = () => {}, signal = undefined) {
  const seconds = Math.max(1, Number(cfg.local_transfer_duration_sec) || 0);
  const payloadMB = Math.max(1, Number(cfg.local_transfer_payload_mb) || 0);
  const started = now();

  const rtts = [];
  await pingOnce(signal); // opens the connection; not counted
  for (let i = 0; i < PINGS; i++) {
    rtts.push(await pingOnce(signal));
    onProgress('ping', ((i + 1) / PINGS) * 0.1, 0);
  }
  const down = await download(seconds, signal, (f, mbps) => onProgress('download', 0.1 + Math.min(f, 1) * 0.45, mbps));
  const up = await upload(seconds, payloadMB, signal, (f, mbps) => onProgress('upload', 0.55 + Math.min(f, 1) * 0.45, mbps));

  const sorted = [...rtts].sort((a, b) => a - b);
  const avg = rtts.reduce((a, b) => a + b, 0) / rtts.length;
  let jitter = 0;
  for (let i = 1; i < rtts.length; i++) jitter += Math.abs(rtts[i] - rtts[i - 1]);
  jitter /= Math.max(1, rtts.length - 1);
  const mbps = (r) => (r.ms > 0 ? (r.bytes * 8) / (r.ms / 1000) / 1e6 : 0);
  return {
    timestamp: '',
    download_mbps: Number(mbps(down).toFixed(2)),
    upload_mbps: Number(mbps(up).toFixed(2)),
    payload_mb: payloadMB,
    download_mb: Number((down.bytes / MiB).toFixed(2)),
    upload_mb: Number((up.bytes / MiB).toFixed(2)),
    duration_ms: Math.round(now() - started),
    round_trip_latency_ms: Math.round(sorted[Math.floor(sorted.length / 2)]),
    rtt_min_ms: Math.round(sorted[0]),
    rtt_avg_ms: Math.round(avg),
    rtt_max_ms: Math.round(sorted[sorted.length - 1]),
    jitter_ms: Math.round(jitter),
  };
}
