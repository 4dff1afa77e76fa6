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

const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400].map((s) => s * 1000);

// Time ticks on round steps (whole seconds, minutes, hours), as many as the
// axis has room for; with every set, that many milliseconds apart.
function timeTicks(scale, every) {
  const span = scale.max - scale.min;
  if (!(span > 0)) return;
  const room = Math.max(2, Math.floor(scale.width / (span > 86400000 ? 130 : 90)));
  const step = every || STEPS.find((s) => span / s <= room) || Math.ceil(span / room / 86400000) * 86400000;
  // Round steps in local time: the zone's offset moves the grid.
  const offset = new Date(scale.min).getTimezoneOffset() * 60000;
  const ticks = [];
  for (let v = Math.ceil((scale.min - offset) / step) * step + offset; v <= scale.max; v += step) ticks.push({ value: v });
  scale.ticks = ticks;
}

// A line chart with the house's look: no animation, muted grid, legend on
// top, and a time axis: x is milliseconds on a linear scale (Debian's
// Chart.js ships no date adapter), so a pause in the data is as wide as it
// lasted; points are {x, y} and a null y is a gap.
export async function lineChart(canvas, { yTitle, yTick } = {}) {
  const Chart = await loadChart();
  const p = palette();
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
      // Monotone curves never pass above or below the points they join, so
      // the line shows no value that was not measured.
      elements: { point: { radius: 0, hitRadius: 6 }, line: { borderWidth: 2, cubicInterpolationMode: 'monotone' } },
      plugins: {
        legend: { labels: { color: p.text, boxWidth: 12 } },
        tooltip: { callbacks: { title: (items) => (items.length ? timeLabel(items[0].parsed.x, true) : '') } },
      },
      scales: {
        x: {
          type: 'linear',
          afterBuildTicks: (scale) => timeTicks(scale, scale.options.ticks.stepSize),
          ticks: {
            color: p.muted,
            maxRotation: 0,
            autoSkip: false,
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
