// Chromium (Debian's, through playwright-core) and the page served from frontend/dist under a
// made-up origin: every request is answered by a route, anything else is refused, so the
// page never reaches a network.
import { readFile, mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { FakeBridge, standInScript } from './fake-bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const top = path.resolve(here, '../../..');
export const dist = path.join(top, 'frontend/dist');
export const screenshots = path.join(top, 'build/screenshots');

export const ORIGIN = 'http://page.test';
export const VIEWPORT = { width: 380, height: 700 };
export const TIMEZONE = 'Asia/Shanghai';
// A fixed "now" for the page's clock: 2026-03-01 12:00 in Shanghai.
export const T0 = Date.UTC(2026, 2, 1, 4, 0, 0);
export const T0s = T0 / 1000;

const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
}

export function signedInState(over = {}) {
  return {
    loggedIn: true, email: 'user@example.test', connected: false, connecting: false,
    node: '东京 01', nodes: ['东京 01', '香港 02'], mode: 'smart', autostart: false,
    proxyAddr: '', tun: false, tunActive: false, isAdmin: false, version: '2.2.0',
    platform: 'darwin', ...over,
  };
}

export function planInfo(over = {}) {
  return {
    hasPlan: true, planName: '标准套餐', used: 12 * 2 ** 30, total: 100 * 2 ** 30,
    expiredAt: T0s + 20 * 86400, resetDay: 9, ...over,
  };
}

// Opens the page with a fake bridge answering from `table`; the page's clock is installed at
// T0 and paused, so timers run only when a test moves the clock.
// `serve(url, route)` may answer a request first (and then returns true), e.g. to stand in
// for the program's side of the real bridge script; `events(ws)` stands in for its event
// stream (a Playwright WebSocketRoute for each stream the page opens).
export async function openPage(browser, table, { clock = true, serve = null, events = null } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, timezoneId: TIMEZONE, locale: 'zh-CN' });
  if (events) await context.routeWebSocket((url) => url.pathname === '/api/events', events);
  const bridge = new FakeBridge(table);
  await bridge.attach(context);
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    if (serve && (await serve(url, route))) return undefined;
    if (url.pathname === '/tavrel-bridge.js') {
      return route.fulfill({ contentType: 'text/javascript', body: standInScript });
    }
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(dist, rel);
    if (!file.startsWith(dist + path.sep)) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(file);
      return route.fulfill({ body, contentType: types[path.extname(file)] || 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) {
    // Installed a minute early: pausing must move the clock forward, and real time passes.
    await page.clock.install({ time: T0 - 60000 });
    await page.clock.pauseAt(T0);
  }
  await page.goto(`${ORIGIN}/`);
  return { context, page, bridge, errors };
}

// Pushes one event to the page's listeners; they have run when this resolves.
export function emit(page, name, data) {
  return page.evaluate(([n, d]) => window.__bridgeEmit(n, d), [name, data]);
}

// Waits until `read(page)` gives `want` (deep equality), then returns; fails with the last
// reading after the time bound.
export async function settled(page, read, want, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let got;
  for (;;) {
    got = await read(page);
    if (isDeepStrictEqual(got, want)) return got;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 15));
  }
  assert.deepEqual(got, want);
  return got;
}

// What a person sees of the page, in one object.
export const read = {
  views: (page) => page.evaluate(() => ({
    login: !document.getElementById('login-view').hidden,
    main: !document.getElementById('main-view').hidden,
  })),
  toast: (page) => page.evaluate(() => {
    const t = document.getElementById('toast');
    return t.classList.contains('show') ? t.textContent : null;
  }),
  text: (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id),
  shown: (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id),
};

export async function screenshot(page, name) {
  await mkdir(screenshots, { recursive: true });
  // Transitions finished, so the picture shows where they end.
  await page.screenshot({ path: path.join(screenshots, `${name}.png`), animations: 'disabled' });
}
