// Rendering of State and Info, the formatting rules, the toast and the refresh timers, with
// the page's clock under the test's hand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, emit, settled, read, signedInState, planInfo, T0s } from './support/browser.mjs';
import { ok, fail } from './support/fake-bridge.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const GiB = 2 ** 30;

// Everything the state rendering decides, read in one go.
function readControls(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const sel = $('node-select');
    const modes = [...document.querySelectorAll('#mode button')];
    return {
      views: { login: !$('login-view').hidden, main: !$('main-view').hidden },
      email: $('user-email').textContent,
      button: ['on', 'busy'].filter((c) => $('connect-btn').classList.contains(c)),
      status: $('status-text').textContent,
      statusGreen: $('status-text').classList.contains('on'),
      statusWarn: $('status-text').classList.contains('warn'),
      speed: !$('speed').hidden,
      options: [...sel.options].map((o) => o.textContent),
      selected: sel.value,
      selectDisabled: sel.disabled,
      activeMode: modes.filter((b) => b.classList.contains('active')).map((b) => b.dataset.mode),
      modesDisabled: modes.map((b) => b.disabled),
      tun: $('tun').checked,
      tunDisabled: $('tun').disabled,
      badge: !$('tun-badge').hidden,
      autostart: $('autostart').checked,
      version: $('version').textContent,
    };
  });
}

const base = {
  views: { login: false, main: true }, email: 'user@example.test', button: [], status: '未连接',
  statusGreen: false, statusWarn: false, speed: false, options: ['东京 01', '香港 02'], selected: '东京 01',
  selectDisabled: false, activeMode: ['smart'], modesDisabled: [false, false], tun: false,
  tunDisabled: false, badge: false, autostart: false, version: 'v2.2.0',
};

test('a State renders the connect area, the settings card and the footer', async () => {
  const { page, context, errors } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  const rows = [
    ['disconnected', {}, {}],
    ['connecting', { connecting: true },
      { button: ['busy'], status: '连接中…', selectDisabled: true, modesDisabled: [true, true], tunDisabled: true }],
    ['connected', { connected: true, mode: 'global', autostart: true },
      { button: ['on'], status: '已连接', statusGreen: true, speed: true, activeMode: ['global'], autostart: true }],
    ['connected through TUN', { connected: true, tun: true, tunActive: true },
      { button: ['on'], status: '已连接 · 虚拟网卡', statusGreen: true, speed: true, tun: true, badge: true }],
    ['connected, server not answering', { connected: true, problem: true },
      { button: ['on'], status: '连接异常，正在重试…', statusWarn: true, speed: true }],
    ['server back', { connected: true, problem: false },
      { button: ['on'], status: '已连接', statusGreen: true, speed: true }],
    ['TUN wanted, no tunnel', { tun: true }, { tun: true }],
    ['saved server not in the list', { node: '旧节点' }, {}],
    ['second server saved', { node: '香港 02' }, { selected: '香港 02' }],
    ['no servers, one saved', { nodes: [], node: '旧节点' },
      { options: ['旧节点'], selected: '旧节点', selectDisabled: true }],
    ['no servers, none saved', { nodes: null, node: '' },
      { options: ['（暂无节点）'], selected: '（暂无节点）', selectDisabled: true }],
    ['unknown mode', { mode: '' }, { activeMode: [] }],
    ['new version, other e-mail', { version: '2.3.1', email: 'b@example.test' }, { version: 'v2.3.1', email: 'b@example.test' }],
    ['empty version keeps the label', { version: '' }, { version: 'v2.3.1' }],
    ['only loggedIn given', null,
      { email: '', options: ['（暂无节点）'], selected: '（暂无节点）', selectDisabled: true, activeMode: [], version: 'v2.3.1' }],
  ];
  for (const [name, over, want] of rows) {
    await emit(page, 'state', over === null ? { loggedIn: true } : signedInState(over));
    assert.deepEqual(await readControls(page), { ...base, ...want }, name);
  }
  await emit(page, 'state', signedInState({ loggedIn: false }));
  assert.deepEqual(await read.views(page), { login: true, main: false });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the server drop-down is rebuilt only when the list changes', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  const mark = () => page.evaluate(() => { for (const o of document.getElementById('node-select').options) o.dataset.mark = '1'; });
  const marked = () => page.evaluate(() => [...document.getElementById('node-select').options].map((o) => o.dataset.mark === '1'));
  await mark();
  await emit(page, 'state', signedInState({ node: '香港 02', connected: true }));
  assert.deepEqual(await marked(), [true, true], 'same list: options untouched');
  await emit(page, 'state', signedInState({ nodes: ['东京 01', '香港 02', '新加坡 03'] }));
  assert.deepEqual(await marked(), [false, false, false], 'new list: rebuilt');
  await mark();
  await emit(page, 'state', signedInState({ nodes: ['东京 01', '新加坡 03', '香港 02'] }));
  assert.deepEqual(await marked(), [false, false, false], 'reordered list: rebuilt');
  await context.close();
});

test('before the first state both views are hidden; a failed GetState waits for a state event and starts no refresh timer', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: fail('服务不可用'), Refresh: ok(planInfo()) });
  await bridge.waitForCall('GetState');
  await bridge.barrier(page);
  assert.deepEqual(await read.views(page), { login: false, main: false });
  assert.equal(await read.toast(page), null, 'a failed GetState shows nothing');
  await emit(page, 'state', signedInState());
  assert.deepEqual(await read.views(page), { login: false, main: true });
  await page.clock.runFor(301 * 1000);
  await bridge.barrier(page);
  assert.equal(bridge.count('Refresh'), 0);
  await context.close();
});

function readPlan(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const bar = $('traffic-bar');
    return {
      name: $('plan-name').textContent,
      expiry: $('expire-text').textContent,
      width: bar.querySelector('.fill').style.width,
      bar: ['warn', 'full'].filter((c) => bar.classList.contains(c)),
      traffic: $('traffic-text').textContent,
      reset: $('reset-text').textContent,
      button: $('buy-btn').textContent,
    };
  });
}

test('an Info renders the plan card', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  await bridge.waitForCall('Refresh');
  const renew = '续费 / 升级套餐';
  const rows = [
    ['no plan', { hasPlan: false, planName: 'x', used: 5, total: 10, expiredAt: T0s + 86400, resetDay: 3 },
      { name: '未购买套餐', expiry: '购买套餐后即可使用', width: '50%', bar: [], traffic: '已用 5 B / 10 B', reset: '3 天后重置流量', button: '购买套餐' }],
    ['nameless, no expiry, no quota', { planName: '', expiredAt: 0, total: 0, used: 7 * GiB, resetDay: 0 },
      { name: '当前套餐', expiry: '长期有效', width: '0%', bar: [], traffic: '', reset: '', button: renew }],
    ['1.2 days left, 80 % used', { expiredAt: T0s + 1.2 * 86400, used: 80 * GiB },
      { name: '标准套餐', expiry: '到期时间 2026-03-02（剩 2 天）', width: '80%', bar: ['warn'], traffic: '已用 80.0 GB / 100 GB', reset: '9 天后重置流量', button: renew }],
    ['just under the quota', { used: 99 * GiB },
      { name: '标准套餐', expiry: '到期时间 2026-03-21（剩 20 天）', width: '99%', bar: ['warn'], traffic: '已用 99.0 GB / 100 GB', reset: '9 天后重置流量', button: renew }],
    ['over the quota, ended yesterday', { used: 150 * GiB, expiredAt: T0s - 86400 },
      { name: '标准套餐', expiry: '已于 2026-02-28 到期，请续费', width: '100%', bar: ['full'], traffic: '已用 150 GB / 100 GB', reset: '9 天后重置流量', button: renew }],
    // 2026-01-04 17:00 UTC is already 5 January in Shanghai: the local date counts.
    ['local calendar date', { used: 100 * GiB, expiredAt: Date.UTC(2026, 0, 4, 17) / 1000 },
      { name: '标准套餐', expiry: '已于 2026-01-05 到期，请续费', width: '100%', bar: ['full'], traffic: '已用 100 GB / 100 GB', reset: '9 天后重置流量', button: renew }],
    ['missing keys', {},
      { name: '未购买套餐', expiry: '购买套餐后即可使用', width: '0%', bar: [], traffic: '', reset: '', button: '购买套餐' }],
  ];
  for (const [name, over, want] of rows) {
    bridge.set('Refresh', ok(name === 'missing keys' ? {} : planInfo(over)));
    const n = bridge.count('Refresh');
    await page.click('#refresh');
    await bridge.waitForCall('Refresh', n + 1);
    await settled(page, readPlan, want).catch((e) => { e.message = `${name}: ${e.message}`; throw e; });
  }
  await context.close();
});

test('bytes and speeds are formatted at the unit borders', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState({ connected: true })), Refresh: ok(planInfo()) });
  const TB = 2 ** 40;
  const rows = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [102399, '100.0 KB'], [102400, '100 KB'],
    [1048576, '1.0 MB'], [1073741824, '1.0 GB'], [1.5 * TB, '1.5 TB'], [2048 * TB, '2048 TB'],
  ];
  for (const [bytes, want] of rows) {
    await emit(page, 'speed', { up: bytes, down: 1536 });
    assert.equal(await read.text(page, 'speed'), `↑ ${want}/s\u3000↓ 1.5 KB/s`, `${bytes}`);
  }
  await emit(page, 'speed', {});
  assert.equal(await read.text(page, 'speed'), '↑ 0 B/s\u3000↓ 0 B/s', 'missing rates read 0');
  await context.close();
});

test('a toast hides 3.5 s after the last one was shown', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  assert.equal(await read.toast(page), null);
  await emit(page, 'error', '连接失败：第一条');
  assert.equal(await read.toast(page), '连接失败：第一条');
  await page.clock.runFor(3000);
  await emit(page, 'error', '连接失败：第二条');
  assert.equal(await read.toast(page), '连接失败：第二条', 'replaced');
  await page.clock.runFor(3499);
  assert.equal(await read.toast(page), '连接失败：第二条', 'the second stays a full 3.5 s');
  await page.clock.runFor(1);
  assert.equal(await read.toast(page), null);
  await context.close();
});

test('"expiring" shows the days left rounded up, at least 1', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  for (const [left, n] of [[0.5, 1], [-2, 1], [2.1, 3], [3, 3]]) {
    await emit(page, 'expiring', planInfo({ expiredAt: T0s + left * 86400 }));
    assert.equal(await read.toast(page), `套餐还有 ${n} 天到期，记得续费`, `${left} days`);
  }
  await context.close();
});

test('silent plan refreshes: at start, every 300 s and on becoming visible, only while signed in', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: fail('刷新失败') });
  await bridge.waitForCall('Refresh', 1);
  const visibility = (state) => page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);

  await page.clock.runFor(299 * 1000);
  await bridge.barrier(page);
  assert.equal(bridge.count('Refresh'), 1, 'nothing before 300 s');
  await page.clock.runFor(1000);
  await bridge.waitForCall('Refresh', 2);
  await visibility('hidden');
  await bridge.barrier(page);
  assert.equal(bridge.count('Refresh'), 2, 'hidden: no refresh');
  await visibility('visible');
  await bridge.waitForCall('Refresh', 3);
  await page.clock.runFor(300 * 1000);
  await bridge.waitForCall('Refresh', 4);
  await bridge.barrier(page);
  assert.equal(await read.toast(page), null, 'silent refreshes show no failure');

  await emit(page, 'state', signedInState({ loggedIn: false }));
  await visibility('visible');
  await page.clock.runFor(900 * 1000);
  await bridge.barrier(page);
  assert.equal(bridge.count('Refresh'), 4, 'signed out: no refresh');

  await emit(page, 'state', signedInState());
  await page.clock.runFor(300 * 1000);
  await bridge.waitForCall('Refresh', 5);
  await context.close();
});

test('the refresh link and a sign-in refresh loudly: a failure is a toast', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  await bridge.waitForCall('Refresh', 1);
  bridge.set('Refresh', fail('获取套餐信息失败'));
  await page.click('#refresh');
  await settled(page, read.toast, '获取套餐信息失败');
  await context.close();
});
