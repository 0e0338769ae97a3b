// The page with the real program in its bridge test mode, the development account service and
// the official Hysteria2 server: what a user does, end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, settled, read, VIEWPORT, screenshot } from './support/browser.mjs';
import { missingBinaries, startPeer, startAccountService, startSite, startProgram, fetchThroughProxy } from './support/world.mjs';

const missing = missingBinaries();
if (missing.length) {
  // A partial build must not pass for a run: say what is missing and fail.
  test('end-to-end parts are built', () => assert.fail(`not built: ${missing.join(', ')} (cmake --build build --target tavrel-dev tavrel-devservice; scripts/setup)`));
} else {
  const EMAIL = 'user@page.test';
  const PASSWORD = 'correct horse 9';
  let browser;
  let peer;
  let site;
  before(async () => {
    browser = await launchBrowser();
    peer = await startPeer();
    site = await startSite();
  });
  after(async () => {
    await browser?.close();
    await peer?.peer.stop();
    await site?.close();
  });

  // One program, one account service and one page for a test; all stopped at its end.
  async function world(t, serviceOptions = {}) {
    const svc = await startAccountService(peer, { email: EMAIL, password: PASSWORD, ...serviceOptions });
    t.after(() => svc.stop());
    const program = await startProgram();
    t.after(async () => {
      const { code, signal } = await program.cleanup();
      assert.equal(code, 0, `the program ended with ${code ?? signal}; stderr:\n${program.stderr}`);
    });
    const context = await browser.newContext({ viewport: VIEWPORT });
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    t.after(() => assert.deepEqual(errors, [], 'no script errors on the page'));
    await page.goto(program.address);
    assert.equal(new URL(page.url()).pathname, '/', 'the one-time address leads to the page');
    await settled(page, read.views, { login: true, main: false });
    return { page, program, svc };
  }

  async function signIn(page, password = PASSWORD) {
    await page.fill('#email', EMAIL);
    await page.fill('#password', password);
    await page.press('#password', 'Enter');
  }

  const status = (page) => read.text(page, 'status-text');
  const LONG = 60000;  // a connection through the real server, on a loaded machine

  test('sign in, connect, watch the speed while fetching through the listener, switch mode, disconnect, sign out', async (t) => {
    const { page } = await world(t);
    await signIn(page);
    await settled(page, read.views, { login: false, main: true });
    assert.equal(await read.text(page, 'user-email'), EMAIL);
    await settled(page, (p) => read.text(p, 'plan-name'), '演示套餐');
    assert.match(await read.text(page, 'expire-text'), /^到期时间 \d{4}-\d{2}-\d{2}（剩 30 天）$/);
    assert.equal(await read.text(page, 'traffic-text'), '已用 0 B / 100 GB');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('node-select').options].map((o) => o.value)), ['测试节点 01']);

    await page.click('#connect-btn');
    await settled(page, status, '已连接', LONG);
    assert.equal(await read.shown(page, 'speed'), true);
    const { proxyAddr } = await page.evaluate(() => window.tavrel.call('GetState'));
    assert.match(proxyAddr, /^127\.0\.0\.1:\d+$/);

    // Fetch until a "speed" tick reports the download; each tick covers the last second.
    const deadline = Date.now() + LONG;
    let down = await read.text(page, 'speed-down');
    assert.equal(down, '0 B/s');
    while (down === '0 B/s') {
      assert.ok(Date.now() < deadline, 'the speed line never showed the download');
      assert.equal(await fetchThroughProxy(proxyAddr, site.host, '/big'), site.size);
      down = await read.text(page, 'speed-down');
    }
    assert.match(down, /^\d+(\.\d)? (KB|MB|GB)\/s$/);
    await screenshot(page, 'e2e-connected');

    await page.click('[data-mode="global"]');
    await settled(page, (p) => p.evaluate(() => document.querySelector('#mode .active')?.dataset.mode), 'global', LONG);
    await settled(page, status, '已连接', LONG);
    const after = await page.evaluate(() => window.tavrel.call('GetState'));
    assert.equal(after.mode, 'global');
    assert.equal(await fetchThroughProxy(after.proxyAddr, site.host, '/big'), site.size, 'the new connection carries traffic');

    await page.click('#connect-btn');
    await settled(page, status, '未连接', LONG);
    assert.equal(await read.shown(page, 'speed'), false);
    await assert.rejects(fetchThroughProxy(after.proxyAddr, site.host, '/'), 'the listener is gone');

    await page.click('#logout');
    await settled(page, read.views, { login: true, main: false });
  });

  test('a wrong password shows the service text as a toast', async (t) => {
    const { page } = await world(t);
    await signIn(page, 'wrong password');
    await settled(page, read.toast, '邮箱或密码错误');
    assert.deepEqual(await read.views(page), { login: true, main: false });
  });

  test('an ended plan: the plan card says so and connecting opens the expiry dialog', async (t) => {
    const { page } = await world(t, { planExpired: true });
    await signIn(page);
    await settled(page, read.views, { login: false, main: true });
    await settled(page, (p) => read.text(p, 'expire-text').then((s) => /^已于 \d{4}-\d{2}-\d{2} 到期，请续费$/.test(s)), true);
    await page.click('#connect-btn');
    await settled(page, (p) => read.shown(p, 'expire-dialog'), true, LONG);
    assert.equal(await read.text(page, 'expire-dlg-title'), '套餐已到期');
    await settled(page, status, '未连接');
    await page.click('#expire-close');
    assert.equal(await read.shown(page, 'expire-dialog'), false);
  });

}
