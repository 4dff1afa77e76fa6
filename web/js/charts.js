// Chart.js (Debian's copy, put into web/vendor by the build) is loaded on
// first use, so the summary never waits for it.
let loading = null;

export function loadChart() {
  if (window.Chart) return Promise.resolve(window.Chart);
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = 'vendor/chart.min.js';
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
    series: v('--series').split(',').map((s) => s.trim()),
  };
}

// A line chart with the house's look: no animation, muted grid, legend on top.
export async function lineChart(canvas, { yTitle, yTick, maxTicks } = {}) {
  const Chart = await loadChart();
  const p = palette();
  return new Chart(canvas, {
    type: 'line',
    data: { labels: [], datasets: [] },
    options: {
      animation: false,
      maintainAspectRatio: false,
      interaction: { mode: 'index', intersect: false },
      elements: { point: { radius: 0 }, line: { borderWidth: 2, tension: 0.25 } },
      plugins: { legend: { labels: { color: p.text, boxWidth: 12 } } },
      scales: {
        x: { ticks: { color: p.muted, maxRotation: 0, autoSkip: !maxTicks, maxTicksLimit: maxTicks || 8 }, grid: { color: p.line } },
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
