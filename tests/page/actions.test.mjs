// What each control calls, and what the page shows for the outcome; sign-in by keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, openPage, emit, settled, read, signedInState, planInfo, ORIGIN, top } from './support/browser.mjs';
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

test('a sign-out by the service says why on the sign-in form, with the address kept; signing in clears it', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  const reason = () => page.evaluate(() => {
    const r = document.getElementById('login-reason');
    return r.hidden ? null : r.textContent;
  });
  assert.equal(await reason(), null);
  await emit(page, 'signed-out', '登录已过期，请重新登录');
  await emit(page, 'state', signedInState({ loggedIn: false, email: 'me@example.test' }));
  assert.deepEqual(await read.views(page), { login: true, main: false });
  assert.equal(await reason(), '登录已过期，请重新登录');
  assert.equal(await page.inputValue('#email'), 'me@example.test');
  assert.equal(await page.inputValue('#password'), '');
  // What the user typed is not overwritten by a later state.
  await page.fill('#email', 'other@example.test');
  await emit(page, 'state', signedInState({ loggedIn: false, email: 'me@example.test' }));
  assert.equal(await page.inputValue('#email'), 'other@example.test');
  await emit(page, 'state', signedInState());
  assert.equal(await reason(), null);
  await context.close();
});

test('the server list shows each latency once measured, "超时" for none, and keeps the names as values', async () => {
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: ok(planInfo()),
    MeasureNodes: ok([{ name: '东京 01', ms: 38 }, { name: '香港 02', ms: null }]),
  });
  const options = () => page.evaluate(() => Array.from(document.getElementById('node-select').options, (o) => [o.value, o.text]));
  await settled(page, options, [['东京 01', '东京 01 · 38 ms'], ['香港 02', '香港 02 · 超时']]);
  // A new list is measured again; a later state keeps the labels.
  bridge.set('MeasureNodes', ok([{ name: '东京 01', ms: 41 }, { name: '新加坡 03', ms: 90 }, { name: '香港 02', ms: 12 }]));
  await emit(page, 'state', signedInState({ nodes: ['东京 01', '新加坡 03', '香港 02'] }));
  await settled(page, options, [['东京 01', '东京 01 · 41 ms'], ['新加坡 03', '新加坡 03 · 90 ms'], ['香港 02', '香港 02 · 12 ms']]);
  const calls = bridge.count('MeasureNodes');
  await emit(page, 'state', signedInState({ nodes: ['东京 01', '新加坡 03', '香港 02'], connected: true }));
  assert.deepEqual((await options()).map(([, t]) => t), ['东京 01 · 41 ms', '新加坡 03 · 90 ms', '香港 02 · 12 ms']);
  assert.equal(bridge.count('MeasureNodes'), calls, 'the same list is not measured again for each state');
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

const openDialogs = (page) => page.evaluate(() => [...document.querySelectorAll('.overlay')].filter((d) => !d.hidden).map((d) => d.id));

test('a code word from any control or an "error" event opens its dialog, never a toast', async () => {
  // Each trigger: the method whose failure it shows, the state it starts from, and the user's act.
  const triggers = [
    ['connect button', 'Connect', {}, (page) => page.click('#connect-btn')],
    ['server list', 'SelectNode', { node: '东京 01' }, (page) => page.selectOption('#node-select', '香港 02')],
    ['mode button', 'SetMode', { mode: 'smart' }, (page) => page.click('[data-mode="global"]')],
    ['TUN switch', 'SetTUN', { tun: false }, (page) => page.click('.switch')],
    ['refresh link', 'Refresh', {}, (page) => page.click('#refresh')],
    ['update check', 'CheckUpdate', {}, (page) => page.click('#check-update')],
    ['autostart', 'SetAutostart', { autostart: false }, (page) => page.click('#autostart')],
    ['"error" event', null, {}, (page, text) => emit(page, 'error', text)],
  ];
  const words = [
    ['NEED_ADMIN', 'admin-dialog', '#admin-cancel', null],
    ['EXPIRED', 'expire-dialog', '#expire-close', '套餐已到期'],
  ];
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()), SetTUN: ok() });
  await bridge.waitForCall('Refresh');
  for (const [word, dialog, closer, title] of words) {
    for (const [name, method, state, act] of triggers) {
      const row = `${word} from the ${name}`;
      const text = `${word} 操作失败`;
      await page.clock.runFor(3500);  // no toast left from the row before
      await emit(page, 'state', signedInState(state));
      if (method) bridge.set(method, fail(text));
      const before = method ? bridge.count(method) : 0;
      await act(page, text);
      if (method) await bridge.waitForCall(method, before + 1);
      await settled(page, openDialogs, [dialog]);
      await bridge.barrier(page);
      assert.equal(await read.toast(page), null, `${row}: toast`);
      if (title) assert.equal(await read.text(page, 'expire-dlg-title'), title, row);
      await page.click(closer);
      bridge.set('SetTUN', ok());
      bridge.set('Refresh', ok(planInfo()));
    }
  }
  await context.close();
});

test('server, mode, TUN and autostart controls call their method and show other failures as toasts', async () => {
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: ok(planInfo()), SelectNode: fail('切换节点失败'),
    SetMode: fail('切换模式失败'), SetTUN: ok(), SetAutostart: fail('无法写入启动项'),
  });
  await bridge.waitForCall('Refresh');

  await page.selectOption('#node-select', '香港 02');
  assert.deepEqual((await bridge.waitForCall('SelectNode')).args, ['香港 02']);
  await settled(page, read.toast, '切换节点失败');

  await page.click('[data-mode="smart"]');
  await bridge.barrier(page);
  assert.equal(bridge.count('SetMode'), 0, 'the current mode does nothing');
  await page.click('[data-mode="global"]');
  assert.deepEqual((await bridge.waitForCall('SetMode')).args, ['global']);
  await settled(page, read.toast, '切换模式失败');

  await page.click('#autostart');
  assert.deepEqual((await bridge.waitForCall('SetAutostart')).args, [true]);
  await settled(page, read.toast, '设置开机启动失败：无法写入启动项');

  await page.click('.switch');
  assert.deepEqual((await bridge.waitForCall('SetTUN', 1)).args, [true]);
  await bridge.barrier(page);
  assert.equal(await read.toast(page), '设置开机启动失败：无法写入启动项', 'switch on while disconnected: no toast');
  await emit(page, 'state', signedInState({ connected: true, tun: true, tunActive: true }));
  await page.click('.switch');
  assert.deepEqual((await bridge.waitForCall('SetTUN', 2)).args, [false]);
  await bridge.barrier(page);
  assert.equal(await read.toast(page), '设置开机启动失败：无法写入启动项', 'switch off: no toast');
  assert.deepEqual(await openDialogs(page), []);

  bridge.set('SetTUN', fail('NEED_ADMIN'));
  await emit(page, 'state', signedInState({ tun: false }));
  await page.click('.switch');
  await bridge.waitForCall('SetTUN', 3);
  await settled(page, openDialogs, ['admin-dialog']);
  assert.equal(await page.isChecked('#tun'), true, 'the switch stays on');
  await context.close();
});

test('the TUN toast follows the state at the click, not the one while the connection is rebuilt', async () => {
  const rows = [
    // [name, state at the click, state pushed while SetTUN runs, toast]
    ['connected at the click, connecting meanwhile', { connected: true }, { connecting: true }, '已切换为虚拟网卡模式'],
    ['disconnected at the click, connected meanwhile', {}, { connected: true }, null],
  ];
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  await bridge.waitForCall('Refresh');
  for (const [name, atClick, meanwhile, want] of rows) {
    await page.clock.runFor(3500);
    const setTun = held();
    bridge.set('SetTUN', setTun);
    await emit(page, 'state', signedInState({ ...atClick, tun: false }));
    const before = bridge.count('SetTUN');
    await page.click('.switch');
    await bridge.waitForCall('SetTUN', before + 1);
    await emit(page, 'state', signedInState({ ...meanwhile, tun: true }));
    setTun.reply({ result: null });
    if (want) {
      await settled(page, read.toast, want);
    } else {
      await bridge.barrier(page);
      assert.equal(await read.toast(page), null, name);
    }
  }
  await context.close();
});

test('the power button, "刷新" and "检查更新" take no second click until their call returns', async () => {
  // The power button comes last: its success starts a silent refresh of its own.
  const rows = [
    ['refresh link', 'Refresh', '#refresh', { result: planInfo() }],
    ['update check', 'CheckUpdate', '#check-update', { result: { available: false, force: false, current: '2.2.0', version: '2.2.0', notes: '', size: 0 } }],
    ['power button', 'Connect', '#connect-btn', { result: null }],
  ];
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  await bridge.waitForCall('Refresh');
  for (const [name, method, selector, answer] of rows) {
    const pending = held();
    bridge.set(method, pending);
    const before = bridge.count(method);
    // No "state" event comes in between: the page alone must hold the button.
    for (let i = 0; i < 3; i++) await page.click(selector);
    await bridge.waitForCall(method, before + 1);
    await bridge.barrier(page);
    assert.equal(bridge.count(method), before + 1, `${name}: one call for three clicks`);
    pending.reply(answer);
    bridge.set(method, () => answer);
    await bridge.barrier(page);
    await page.click(selector);
    await bridge.waitForCall(method, before + 2);
  }
  await context.close();
});

test('after the event stream comes back the page reads the state again', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()) });
  await settled(page, (p) => read.text(p, 'status-text'), '未连接');
  // Meanwhile the program connected; its "state" event went out while no stream was open.
  bridge.set('GetState', ok(signedInState({ connected: true })));
  await page.evaluate(() => window.__bridgeReconnect());
  await settled(page, (p) => read.text(p, 'status-text'), '已连接');
  assert.equal(bridge.count('GetState'), 2);
  await context.close();
});

test('the real bridge script: an event stream that breaks opens again after the last event seen, and the page reads the state again', async () => {
  const script = await readFile(join(top, 'app/shell/bridge.js'), 'utf8');
  let states = 0;
  const streams = [];  // the address each stream was opened with
  // The first stream carries one event and breaks; the page opens the next after it.
  const events = (ws) => {
    streams.push(new URL(ws.url()).search);
    if (streams.length === 1) {
      ws.send(JSON.stringify({ id: 5, name: 'speed', data: { up: 1, down: 2 } }));
      ws.close({ code: 1011 });
    }
  };
  const serve = async (url, route) => {
    if (url.pathname === '/tavrel-bridge.js') await route.fulfill({ contentType: 'text/javascript', body: script });
    else if (url.pathname === '/api/call/GetState') {
      states++;
      // Connected from the second reading on: as if the program connected while the stream was down.
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: signedInState({ connected: states > 1 }) }) });
    } else if (url.pathname.startsWith('/api/call/')) await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ result: planInfo() }) });
    else return false;
    return true;
  };
  const { page, context } = await openPage(browser, {}, { clock: false, serve, events });
  await settled(page, (p) => read.text(p, 'status-text'), '已连接');
  assert.deepEqual(streams.slice(0, 2), ['', '?since=5']);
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
