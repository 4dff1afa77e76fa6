// Chart.js (Debian's copy, put into web/vendor by the build) is loaded on
// first use, so the summary never waits for it.
import { url } from './api.js';

let loading = null;

export function loadChart() {
  if (window.Chart) return Promise.resolve(window.Chart);
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = url('vendor/chart.min.js');
      s.onload = () => (window.Chart ? resolve(window.Chart) : reject(new Error('图表库不可用')));
      s.onerror = () => {
        loading = null;
        reject(new Error('图表库未能载入（vendor/chart.min.js）'));
      };
      document.head.append(s);
    });
  }
  return loading;
}

// The palette of the current colour scheme, from the style sheet's variables.
export function palette() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  return {
    text: v('--text'),
    muted: v('--muted'),
    line: v('--line'),
    rx: v('--rx'),
    tx: v('--tx'),
    bad: v('--bad'),
    series: v('--series').split(',').map((s) => s.trim()),
  };
}

const pad = (n) => String(n).padStart(2, '0');
// A time of day for the axis; a day in front once the span passes midnight.
export function timeLabel(ms, withDay = false) {
  const d = new Date(ms);
  const t = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  return withDay ? `${d.getMonth() + 1}-${pad(d.getDate())} ${t}` : t;
}

// A line chart with the house's look: no animation, muted grid, legend on
// top, and a time axis: x is milliseconds on a linear scale (Debian's
// Chart.js ships no date adapter), so a pause in the data is as wide as it
// lasted; points are {x, y} and a null y is a gap.
export async function lineChart(canvas, { yTitle, yTick } = {}) {
  const Chart = await loadChart();
  const p = palette();
  const narrow = window.matchMedia('(max-width: 40rem)').matches;
  return new Chart(canvas, {
    type: 'line',
    data: { datasets: [] },
    options: {
      animation: false,
      maintainAspectRatio: false,
      parsing: false,
      normalized: true,
      spanGaps: false,
      interaction: { mode: 'nearest', axis: 'x', intersect: false },
      elements: { point: { radius: 0, hitRadius: 6 }, line: { borderWidth: 2, tension: 0.25 } },
      plugins: {
        legend: { labels: { color: p.text, boxWidth: 12 } },
        tooltip: { callbacks: { title: (items) => (items.length ? timeLabel(items[0].parsed.x, true) : '') } },
      },
      scales: {
        x: {
          type: 'linear',
          ticks: {
            color: p.muted,
            maxRotation: 0,
            autoSkip: true,
            autoSkipPadding: 16,
            maxTicksLimit: narrow ? 4 : 8,
            callback(v) {
              const span = this.max - this.min;
              return timeLabel(v, span > 86400000);
            },
          },
          grid: { color: p.line },
        },
        y: {
          beginAtZero: true,
          ticks: { color: p.muted, callback: yTick || ((v) => v) },
          grid: { color: p.line },
          title: yTitle ? { display: true, text: yTitle, color: p.muted } : undefined,
        },
      },
    },
  });
}
