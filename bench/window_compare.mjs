// The window benchmark (run by bench/window_compare inside a namespace under Xvfb): start to
// first contentful paint, memory after start, and idle CPU and wake-ups (context switches of
// every thread of the process tree) with the window shown and hidden, for the program
// (tavrel-dev, signed in and connected; hidden = closed to the tray) and for a bare Qt
// WebEngine window showing the same page (the floor; hidden = unmapped). Figures come from
// one run on one machine; read the ratios.
import { createServer } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import {
  Proc, build, top, tempDir, startProgram, programEnv, openPage, mainWindowMapped, xdotool, pressCloseButton,
} from '../tests/window/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '1' },
    'idle-seconds': { type: 'string', default: '60' },
    'settle-seconds': { type: 'string', default: '10' },
    // The floor with a tray icon and menu as well (Qt Widgets, as the program's tray needs).
    'floor-tray': { type: 'boolean', default: false },
  },
});
const runs = +opt.runs;
const idleSeconds = +opt['idle-seconds'];
// Idle begins this long after the last step (the first paint, the connect, the hide): what
// a step sets off (its events, the page's transitions, the engine's own start-up work) is
// not idleness.
const settleSeconds = +opt['settle-seconds'];
const email = 'bench@tavrel.test';
const password = 'bench-password';
const tick = 100; // clock ticks per second in /proc (USER_HZ)

// Every process of the tree under `pid` (the web engine runs helpers of its own).
function tree(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(+name, +stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [p, pp] of parent) if (pp === out[i]) out.push(p);
  return out;
}
function rssMiB(pid) {
  try {
    return +readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1] / 1024;
  } catch {
    return 0;
  }
}
function cpuTicks(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const v = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return +v[11] + +v[12]; // utime + stime
  } catch {
    return 0;
  }
}
// Context switches of every thread of `pid` (each is a wake-up or a preemption), by
// "pid/tid name".
function switches(pid, into = new Map()) {
  try {
    for (const t of readdirSync(`/proc/${pid}/task`)) {
      try {
        const s = readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
        const n = +s.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1] + +s.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)[1];
        into.set(`${pid}/${t} ${s.match(/^Name:\s+(.*)$/m)[1]}`, n);
      } catch {}
    }
  } catch {}
  return into;
}
// The switches of the threads alive at the end, less what they had at the start.
function switchesSince(pids, before) {
  const after = new Map();
  for (const p of pids) switches(p, after);
  const by = [...after].map(([k, n]) => [k, n - (before.get(k) ?? 0)]);
  return { total: by.reduce((a, [, n]) => a + n, 0), by };
}
const sum = (pids, f) => pids.reduce((a, p) => a + f(p), 0);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// When the page's navigation began (its redirects included) and when it first painted, as
// wall-clock milliseconds.
async function firstPaint(page) {
  return page.evaluate(`new Promise((resolve) => {
    new PerformanceObserver((list, obs) => {
      const e = list.getEntries().find((x) => x.name === 'first-contentful-paint');
      if (e) { obs.disconnect(); resolve({ navigated: performance.timeOrigin, painted: performance.timeOrigin + e.startTime }); }
    }).observe({ type: 'paint', buffered: true });
  })`);
}

// CPU (% of one core) and wake-ups per second of the whole tree over the idle time.
async function idle(proc) {
  await new Promise((done) => setTimeout(done, settleSeconds * 1000));
  const pids = tree(proc.child.pid);
  const sw0 = new Map();
  for (const p of pids) switches(p, sw0);
  const cpu0 = sum(pids, cpuTicks);
  await new Promise((done) => setTimeout(done, idleSeconds * 1000));
  const cpu = ((sum(pids, cpuTicks) - cpu0) / tick / idleSeconds) * 100;
  const sw = switchesSince(tree(proc.child.pid), sw0);
  // TAVREL_BENCH_THREADS=1: which threads wake, busiest first.
  if (process.env.TAVREL_BENCH_THREADS === '1') {
    for (const [k, n] of sw.by.sort((a, b) => b[1] - a[1]).slice(0, 8)) console.error(`  ${(n / idleSeconds).toFixed(1).padStart(6)}/s  ${k}`);
  }
  return { cpu, wakeups: sw.total / idleSeconds };
}

async function measure(proc, started, prepare, hide) {
  const win = await mainWindowMapped();
  const page = await openPage(proc);
  const { navigated, painted } = await firstPaint(page);
  const pids = tree(proc.child.pid);
  const figures = {
    start: painted - started, toNavigation: navigated - started, navigationToPaint: painted - navigated,
    rssMain: rssMiB(proc.child.pid), rssTree: sum(pids, rssMiB),
  };
  if (prepare) await prepare(page);
  await page.close();
  const shown = await idle(proc);
  await hide(win);
  const hidden = await idle(proc);
  figures.idleCpu = shown.cpu;
  figures.wakeups = shown.wakeups;
  figures.idleCpuHidden = hidden.cpu;
  figures.wakeupsHidden = hidden.wakeups;
  return figures;
}

async function ours() {
  const home = tempDir();
  const started = Date.now();
  const proc = startProgram(home.dir);
  try {
    return await measure(proc, started, async (page) => {
      await page.until(`!document.getElementById('login-view').hidden`);
      await page.evaluate(`(() => {
        document.getElementById('email').value = ${JSON.stringify(email)};
        document.getElementById('password').value = ${JSON.stringify(password)};
        document.getElementById('login-btn').click();
      })()`);
      await page.until(`!document.getElementById('main-view').hidden`);
      await page.evaluate(`document.getElementById('connect-btn').click()`);
      await page.until(`document.getElementById('status-text').textContent === '已连接'`);
    }, (win) => pressCloseButton(win.id));
  } finally {
    await proc.stop();
    home.remove();
  }
}

// The floor shows the same page from a plain loopback server, with a bridge script that
// only answers the first state, so the same view paints.
async function floor() {
  const stub = `window.tavrel = { call: (n) => Promise.resolve(n === 'GetState' ? { loggedIn: false } : null), on: () => () => {} };`;
  const types = { html: 'text/html', css: 'text/css', js: 'text/javascript', png: 'image/png' };
  // The page's own files: its script renders the first view, so the floor paints what we paint.
  const server = createServer((req, res) => {
    if (req.url === '/tavrel-bridge.js') return res.end(stub);
    const path = req.url === '/' ? '/index.html' : req.url;
    if (!/^\/[\w./-]+$/.test(path) || path.includes('..')) return res.writeHead(404).end();
    try {
      const body = readFileSync(join(top, 'frontend/dist', path));
      res.writeHead(200, { 'Content-Type': types[path.split('.').pop()] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const home = tempDir();
  const started = Date.now();
  const proc = new Proc(join(build, 'bench/window_floor'), [`http://127.0.0.1:${server.address().port}/`, ...(opt['floor-tray'] ? ['--tray'] : [])], programEnv(home.dir));
  try {
    return await measure(proc, started, null, (win) => xdotool('windowunmap', '--sync', win.id));
  } finally {
    await proc.stop();
    server.close();
    home.remove();
  }
}

const wm = new Proc('openbox', []);
const tray = new Proc('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '40', '--height', '40']);
await xdotool('search', '--sync', '--class', 'trayer');
const peer = new Proc(join(top, 'tests/hy2peer/bin/hy2peer'), ['-self-signed', 'hy2.bench.test', '-password', 'node-pw']);
const [, pin] = await peer.waitFor('out', /^pin (\S+)$/m);
const [, addr] = await peer.waitFor('out', /^listening (\S+)$/m);
const service = new Proc(join(build, 'tools/tavrel-devservice'), [
  '--port', '8000', '--email', email, '--password', password, '--node-host', '127.0.0.1',
  '--node-port', addr.split(':').pop(), '--node-password', 'node-pw', '--node-sni', 'hy2.bench.test', '--node-pin', pin,
]);
await service.waitFor('out', /^origin /m);

const results = { ours: [], floor: [] };
try {
  for (let r = 0; r < runs; r++) {
    results.floor.push(await floor());
    results.ours.push(await ours());
    console.error(`run ${r + 1}/${runs} done`);
  }
} finally {
  for (const p of [service, peer, tray, wm]) await p.stop().catch(() => {});
}

const row = (name, key, unit, digits) => {
  const o = median(results.ours.map((x) => x[key]));
  const f = median(results.floor.map((x) => x[key]));
  console.log(`${name.padEnd(34)} ${o.toFixed(digits).padStart(9)} ${f.toFixed(digits).padStart(9)} ${(o / f).toFixed(2).padStart(7)}  ${unit}`);
};
console.log(`medians of ${runs} run(s); idle over ${idleSeconds} s; loadavg at end ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
console.log(`${''.padEnd(34)} ${'tavrel'.padStart(9)} ${'floor'.padStart(9)} ${'ratio'.padStart(7)}`);
row('start to first contentful paint', 'start', 'ms', 0);
row('  of it: start to the navigation', 'toNavigation', 'ms', 0);
row('  of it: the navigation to paint', 'navigationToPaint', 'ms', 0);
row('RSS after start, main process', 'rssMain', 'MiB', 1);
row('RSS after start, with helpers', 'rssTree', 'MiB', 1);
row('idle CPU, window shown', 'idleCpu', '% of one core', 3);
row('idle wake-ups, window shown', 'wakeups', 'per second', 1);
row('idle CPU, window hidden', 'idleCpuHidden', '% of one core', 3);
row('idle wake-ups, window hidden', 'wakeupsHidden', 'per second', 1);
