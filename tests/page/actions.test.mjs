// What each control calls, and what the page shows for the outcome; sign-in by keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, emit, settled, read, signedInState, planInfo, ORIGIN } from './support/browser.mjs';
import { ok, fail, held } from './support/fake-bridge.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const signedOut = signedInState({ loggedIn: false, email: '', nodes: [], node: '' });

test('sign-in by keyboard: Enter submits a valid form only, the button waits, then the main view and a loud refresh', async () => {
  const login = held();
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedOut), Login: login, Refresh: fail('套餐刷新失败') });
  await bridge.waitForCall('GetState');
  assert.deepEqual(await read.views(page), { login: true, main: false });
  assert.equal(bridge.count('Refresh'), 0, 'signed out: no refresh at start');

  // The fields' own validation keeps Login from being called.
  for (const [email, password] of [['', 'pw'], ['user@example.test', ''], ['not-an-address', 'pw']]) {
    await page.fill('#email', email);
    await page.fill('#password', password);
    await page.press('#password', 'Enter');
  }
  await bridge.barrier(page);
  assert.equal(bridge.count('Login'), 0);

  await page.fill('#email', '');
  await page.focus('#email');
  await page.keyboard.type('User@Example.test');
  await page.keyboard.press('Tab');
  await page.keyboard.type('s3cret pass');
  await page.keyboard.press('Enter');
  const call = await bridge.waitForCall('Login');
  assert.deepEqual(call.args, ['User@Example.test', 's3cret pass']);
  const button = () => page.evaluate(() => {
    const b = document.getElementById('login-btn');
    return { text: b.textContent, disabled: b.disabled };
  });
  assert.deepEqual(await button(), { text: '登录中…', disabled: true });
  await page.press('#password', 'Enter');
  await bridge.barrier(page);
  assert.equal(bridge.count('Login'), 1, 'no second sign-in while one runs');

  bridge.set('GetState', ok(signedInState()));
  login.reply({ result: null });
  await bridge.waitForCall('GetState', 2);
  await settled(page, read.views, { login: false, main: true });
  await bridge.waitForCall('Refresh');
  await settled(page, read.toast, '套餐刷新失败');
  assert.deepEqual(await button(), { text: '登录', disabled: false });
  assert.equal(await page.inputValue('#password'), '', 'password cleared');
  assert.equal(page.url(), `${ORIGIN}/`, 'no navigation');
  await context.close();
});

test('a refused sign-in shows the service text and keeps the form', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedOut), Login: fail('邮箱或密码错误') });
  await page.fill('#email', 'user@example.test');
  await page.fill('#password', 'wrong');
  await page.click('#login-btn');
  await settled(page, read.toast, '邮箱或密码错误');
  assert.deepEqual(await read.views(page), { login: true, main: false });
  assert.equal(await page.inputValue('#password'), 'wrong');
  assert.equal(await page.evaluate(() => document.getElementById('login-btn').textContent), '登录');
  assert.equal(bridge.count('GetState'), 1);
  await context.close();
});

test('links call OpenWebsite or Logout without navigating', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedOut), OpenWebsite: fail('x'), Logout: fail('x'), Refresh: ok(planInfo()) });
  await page.click('a[data-page="register"]');
  await page.click('a[data-page="forgetpassword"]');
  await emit(page, 'state', signedInState());
  await page.click('#buy-btn');
  await page.click('#logout');
  await bridge.waitForCall('Logout');
  await bridge.barrier(page);
  assert.deepEqual(bridge.callsOf('OpenWebsite'), [['register'], ['forgetpassword'], ['plan']]);
  assert.equal(await read.toast(page), null, 'their failures show nothing');
  assert.equal(page.url(), `${ORIGIN}/`);
  await context.close();
});

// The connect button: state, answer → the call made and what follows. One page for all rows:
// each starts with the toast timed out and no dialog open.
test('the connect button calls Connect or Disconnect and routes failures', async () => {
  const rows = [
    { name: 'connect', state: {}, reply: ok(), call: 'Connect', toast: null, dialog: null, refresh: true },
    { name: 'disconnect', state: { connected: true }, reply: ok(), call: 'Disconnect', toast: null, dialog: null, refresh: false },
    { name: 'connect error', state: {}, reply: fail('连接失败：节点无响应'), call: 'Connect', toast: '连接失败：节点无响应', dialog: null, refresh: true },
    { name: 'disconnect error', state: { connected: true }, reply: fail('断开失败'), call: 'Disconnect', toast: '断开失败', dialog: null, refresh: true },
    { name: 'needs admin', state: {}, reply: fail('NEED_ADMIN'), call: 'Connect', toast: null, dialog: 'admin-dialog', refresh: true },
    { name: 'plan ended', state: {}, reply: fail('EXPIRED'), call: 'Connect', toast: null, dialog: 'expire-dialog', refresh: true },
  ];
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: fail('刷新失败'), SetTUN: ok() });
  await bridge.waitForCall('Refresh');
  const closers = { 'admin-dialog': '#admin-cancel', 'expire-dialog': '#expire-close' };
  for (const row of rows) {
    await page.clock.runFor(3500);
    await emit(page, 'state', signedInState(row.state));
    bridge.set('Connect', row.reply);
    bridge.set('Disconnect', row.reply);
    const other = row.call === 'Connect' ? 'Disconnect' : 'Connect';
    const before = { call: bridge.count(row.call), other: bridge.count(other), refresh: bridge.count('Refresh') };
    await page.click('#connect-btn');
    await bridge.waitForCall(row.call, before.call + 1);
    if (row.refresh) await bridge.waitForCall('Refresh', before.refresh + 1);
    await bridge.barrier(page);
    assert.equal(bridge.count(other), before.other, row.name);
    assert.equal(bridge.count('Refresh') - before.refresh, row.refresh ? 1 : 0, `${row.name}: refresh`);
    assert.equal(await read.toast(page), row.toast, `${row.name}: toast`);
    const open = await page.evaluate(() => [...document.querySelectorAll('.overlay')].filter((d) => !d.hidden).map((d) => d.id));
    assert.deepEqual(open, row.dialog ? [row.dialog] : [], `${row.name}: dialogs`);
    if (row.dialog) await page.click(closers[row.dialog]);
  }
  await context.close();
});

test('the connect button is ignored while connecting', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState({ connecting: true })), Refresh: ok(planInfo()), Connect: ok() });
  await bridge.waitForCall('Refresh');
  await page.click('#connect-btn');
  await page.press('#connect-btn', 'Enter');
  await bridge.barrier(page);
  assert.equal(bridge.count('Connect') + bridge.count('Disconnect'), 0);
  await context.close();
});

test('server, mode, TUN and autostart controls call their method and show failures their way', async () => {
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: ok(planInfo()), SelectNode: fail('NEED_ADMIN'),
    SetMode: fail('NEED_ADMIN 切换模式失败'), SetTUN: ok(), SetAutostart: fail('无法写入启动项'),
  });
  await bridge.waitForCall('Refresh');
  const openDialogs = () => page.evaluate(() => [...document.querySelectorAll('.overlay')].filter((d) => !d.hidden).map((d) => d.id));

  await page.selectOption('#node-select', '香港 02');
  assert.deepEqual((await bridge.waitForCall('SelectNode')).args, ['香港 02']);
  await settled(page, openDialogs, ['admin-dialog']);
  await page.click('#admin-cancel');
  assert.deepEqual((await bridge.waitForCall('SetTUN')).args, [false]);

  bridge.set('SelectNode', fail('EXPIRED 切换节点失败'));
  await page.selectOption('#node-select', '东京 01');
  await settled(page, read.toast, 'EXPIRED 切换节点失败');
  assert.deepEqual(await openDialogs(), [], 'only the connect button opens the expiry dialog');

  await page.click('[data-mode="smart"]');
  await bridge.barrier(page);
  assert.equal(bridge.count('SetMode'), 0, 'the current mode does nothing');
  await page.click('[data-mode="global"]');
  assert.deepEqual((await bridge.waitForCall('SetMode')).args, ['global']);
  await settled(page, read.toast, 'NEED_ADMIN 切换模式失败');
  assert.deepEqual(await openDialogs(), [], 'mode failures are toasts, NEED_ADMIN included');

  await page.click('#autostart');
  assert.deepEqual((await bridge.waitForCall('SetAutostart')).args, [true]);
  await settled(page, read.toast, '设置开机启动失败：无法写入启动项');

  await page.click('.switch');
  assert.deepEqual((await bridge.waitForCall('SetTUN', 2)).args, [true]);
  await bridge.barrier(page);
  assert.equal(await read.toast(page), '设置开机启动失败：无法写入启动项', 'switch on while disconnected: no toast');
  await emit(page, 'state', signedInState({ connected: true, tun: true, tunActive: true }));
  await page.click('.switch');
  assert.deepEqual((await bridge.waitForCall('SetTUN', 3)).args, [false]);
  await bridge.barrier(page);
  assert.equal(await read.toast(page), '设置开机启动失败：无法写入启动项', 'switch off: no toast');

  await emit(page, 'state', signedInState({ connected: true, tun: false }));
  await page.click('.switch');
  await bridge.waitForCall('SetTUN', 4);
  await settled(page, read.toast, '已切换为虚拟网卡模式');

  bridge.set('SetTUN', fail('NEED_ADMIN'));
  await emit(page, 'state', signedInState({ tun: false }));
  await page.click('.switch');
  await bridge.waitForCall('SetTUN', 5);
  await settled(page, openDialogs, ['admin-dialog']);
  assert.equal(await page.isChecked('#tun'), true, 'the switch stays on');
  await context.close();
});

test('"检查更新" opens the update dialog or says the version is the latest', async () => {
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: ok(planInfo()),
    CheckUpdate: ok({ available: false, force: false, current: '2.2.0', version: '2.2.0', notes: '', size: 0 }),
  });
  await page.click('#check-update');
  await settled(page, read.toast, '已是最新版本（v2.2.0）');
  bridge.set('CheckUpdate', fail('检查更新失败，请稍后重试'));
  await page.click('#check-update');
  await settled(page, read.toast, '检查更新失败，请稍后重试');
  bridge.set('CheckUpdate', ok({ available: true, force: false, current: '2.2.0', version: '2.3.0', notes: '修复', size: 0 }));
  await page.click('#check-update');
  await settled(page, (p) => read.shown(p, 'update-dialog'), true);
  assert.equal(await read.text(page, 'update-ver'), 'v2.3.0');
  assert.equal(page.url(), `${ORIGIN}/`);
  await context.close();
});
