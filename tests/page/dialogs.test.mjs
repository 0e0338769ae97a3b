// The administrator, expiry and update dialogs: wording, buttons and their states, keyboard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, emit, settled, read, signedInState, planInfo, screenshot } from './support/browser.mjs';
import { ok, fail, held } from './support/fake-bridge.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const GENERAL = '开启虚拟网卡需要以管理员身份运行。点"重新启动"后，Windows 会弹出确认窗口，请点"是"。程序会自动重新打开并连接。';
const MAC = '开启虚拟网卡需要管理员权限。点"重新启动"后，macOS 会弹出密码框，请输入电脑开机密码。程序会自动重新打开并连接。';
const LINUX = '开启虚拟网卡需要管理员权限。点"重新启动"后，系统会弹出认证窗口，请输入管理员密码。程序会自动重新打开并连接。';

const adminText = (page) => page.evaluate(() => {
  const t = document.getElementById('admin-text');
  return { text: t.textContent, bold: [...t.querySelectorAll('b')].map((b) => b.textContent) };
});
const openDialogs = (page) => page.evaluate(() => [...document.querySelectorAll('.overlay')].filter((d) => !d.hidden).map((d) => d.id));
const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

test('the administrator dialog takes the wording of the first platform that has one, once', async () => {
  const mac = { text: MAC, bold: ['电脑开机密码'] };
  const linux = { text: LINUX, bold: ['管理员密码'] };
  const general = { text: GENERAL, bold: ['"是"'] };
  const runs = {
    darwin: [
      ['before any state', null, general],
      ['a platform without a wording', signedInState({ platform: 'windows' }), general],
      ['first darwin state, signed out', signedInState({ loggedIn: false }), mac],
      ['linux afterwards', signedInState({ platform: 'linux' }), mac],
    ],
    linux: [
      ['first linux state', signedInState({ platform: 'linux' }), linux],
      ['darwin afterwards', signedInState(), linux],
    ],
  };
  for (const [run, rows] of Object.entries(runs)) {
    const { page, context } = await openPage(browser, { GetState: fail('未就绪'), Refresh: ok(planInfo()) });
    for (const [name, state, want] of rows) {
      if (state) await emit(page, 'state', state);
      assert.deepEqual(await adminText(page), want, `${run}: ${name}`);
    }
    await context.close();
  }
});

test('administrator dialog: focus on restart, Escape does nothing, declining turns TUN off', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()), SetTUN: fail('ignored') });
  await emit(page, 'error', '需要 NEED_ADMIN 权限');
  assert.deepEqual(await openDialogs(page), ['admin-dialog']);
  assert.equal(await read.toast(page), null, 'an "error" with NEED_ADMIN is no toast');
  assert.equal(await focused(page), 'admin-ok');
  await screenshot(page, 'dialog-admin');
  await page.keyboard.press('Escape');
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.ok(['admin-ok', 'admin-cancel', 'BODY'].includes(await focused(page)), 'focus stays out of the views');
  }
  assert.deepEqual(await openDialogs(page), ['admin-dialog'], 'Escape leaves it open');
  await page.focus('#admin-cancel');
  await page.keyboard.press('Enter');
  assert.deepEqual((await bridge.waitForCall('SetTUN')).args, [false]);
  await bridge.barrier(page);
  assert.deepEqual(await openDialogs(page), []);
  assert.equal(await read.toast(page), null, 'the declining SetTUN shows nothing');
  assert.equal(bridge.count('RestartAsAdmin'), 0);
  await context.close();
});

test('restart as administrator: busy label and no declining while it runs; a failure closes, toasts, then turns TUN off', async () => {
  const restart = held();
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: ok(planInfo()), RestartAsAdmin: restart, SetTUN: ok(),
  });
  const okButton = () => page.evaluate(() => {
    const b = document.getElementById('admin-ok');
    return { text: b.textContent, disabled: b.disabled, cancelDisabled: document.getElementById('admin-cancel').disabled };
  });
  await emit(page, 'error', 'NEED_ADMIN');
  await page.keyboard.press('Enter');
  await bridge.waitForCall('RestartAsAdmin');
  assert.deepEqual(await okButton(), { text: '正在重启…', disabled: true, cancelDisabled: true });
  await page.click('#admin-cancel', { force: true });
  await bridge.barrier(page);
  assert.equal(bridge.count('SetTUN'), 0, '"暂不开启" while the password is asked for does nothing');
  restart.reply({ result: null });
  await settled(page, okButton, { text: '重新启动', disabled: false, cancelDisabled: false });
  assert.deepEqual(await openDialogs(page), ['admin-dialog'], 'success: the program relaunches, the page waits');

  await page.click('#admin-ok');
  await bridge.waitForCall('RestartAsAdmin', 2);
  restart.reply({ error: '已取消授权' });
  assert.deepEqual((await bridge.waitForCall('SetTUN')).args, [false]);
  await settled(page, read.toast, '已取消授权');
  assert.deepEqual(await openDialogs(page), []);
  assert.deepEqual(await okButton(), { text: '重新启动', disabled: false, cancelDisabled: false });
  await context.close();
});

test('expiry dialog wording follows what opened it; its buttons close it', async () => {
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(signedInState()), Refresh: fail('x'), Connect: fail('EXPIRED'), OpenWebsite: ok(),
  });
  await bridge.waitForCall('Refresh');
  const dialog = () => page.evaluate(() => ({
    title: document.getElementById('expire-dlg-title').textContent,
    text: document.getElementById('expire-dlg-text').textContent,
  }));
  const ENDED = { title: '套餐已到期', text: '套餐已到期，连接到节点也会被拒绝。续费后重新点连接即可。' };
  const USED_UP = { title: '套餐流量已用完', text: '本月流量已经用完，请升级套餐或在流量重置后继续使用。' };
  const rows = [
    ['traffic used up', planInfo({ used: 100, total: 100 }), USED_UP],
    ['time ran out', planInfo({ expiredAt: 1 }), ENDED],
    ['no quota', planInfo({ used: 5, total: 0 }), ENDED],
  ];
  for (const [name, info, want] of rows) {
    const n = bridge.count('Refresh');
    await emit(page, 'expired', info);
    assert.deepEqual(await dialog(), want, name);
    assert.deepEqual(await openDialogs(page), ['expire-dialog']);
    await bridge.waitForCall('Refresh', n + 1);
    await page.click('#expire-close');
    assert.deepEqual(await openDialogs(page), []);
  }
  assert.equal(await read.text(page, 'plan-name'), '标准套餐', 'the payload renders the plan card');
  assert.equal(await read.text(page, 'traffic-text'), '', 'the last payload had no quota');

  // From a failed connect there is no Info: always the ended wording, even when traffic ran out.
  await emit(page, 'expired', planInfo({ used: 100, total: 100 }));
  await page.click('#expire-close');
  await page.click('#connect-btn');
  await settled(page, dialog, ENDED);
  await screenshot(page, 'dialog-expired');
  await page.keyboard.press('Escape');
  assert.deepEqual(await openDialogs(page), ['expire-dialog'], 'Escape leaves it open');
  await page.click('#expire-renew');
  assert.deepEqual((await bridge.waitForCall('OpenWebsite')).args, ['plan']);
  assert.deepEqual(await openDialogs(page), []);
  await context.close();
});

const MB = 1048576;
const offer = (over = {}) => ({ available: true, force: false, current: '2.2.0', version: '2.3.0', notes: '', size: 0, ...over });

function readUpdate(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const b = $('update-now');
    return {
      open: !$('update-dialog').hidden,
      version: $('update-ver').textContent,
      force: !$('update-force').hidden,
      notes: $('update-notes').textContent,
      later: !$('update-later').hidden,
      bar: !$('update-bar').hidden,
      stage: $('update-stage').hidden ? null : $('update-stage').textContent,
      actions: !$('update-actions').hidden,
      now: { text: b.textContent, disabled: b.disabled },
    };
  });
}
const offered = (notes, force) => ({
  open: true, version: 'v2.3.0', force, notes, later: !force, bar: false, stage: null, actions: true,
  now: { text: '立即更新', disabled: false },
});

test('update dialog: the offer, the download, a failure and retry, forced or not', async () => {
  for (const force of [false, true]) {
    const install = held();
    const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()), InstallUpdate: install });
    await emit(page, 'update-available', offer({ force, notes: '修复若干问题\n提升速度', size: 1.5 * MB }));
    assert.deepEqual(await readUpdate(page), offered('修复若干问题\n提升速度\n\n安装包大小：1.5 MB', force));
    if (!force) await screenshot(page, 'dialog-update');

    await page.keyboard.press('Escape');
    await page.click('#update-now');
    await bridge.waitForCall('InstallUpdate');
    const downloading = { ...offered('修复若干问题\n提升速度\n\n安装包大小：1.5 MB', force), later: false, bar: true, stage: '正在下载更新…', now: { text: '正在下载…', disabled: true } };
    assert.deepEqual(await readUpdate(page), downloading);
    await emit(page, 'update-progress', { done: MB, total: 2 * MB, stage: 'downloading', error: '' });
    if (force) await screenshot(page, 'dialog-update-downloading');

    install.reply({ error: '下载中断，请重试' });
    await settled(page, readUpdate, { ...downloading, later: !force, stage: '下载中断，请重试', now: { text: '重试', disabled: false } });
    assert.equal(await read.toast(page), null, 'the failure goes to the stage line only');

    await page.click('#update-now');
    await bridge.waitForCall('InstallUpdate', 2);
    install.reply({ error: '安装包校验失败，已取消更新' });
    await settled(page, (p) => readUpdate(p).then((u) => [u.later, u.now.text]), [!force, '重试']);
    if (!force) {
      await page.click('#update-later');
      assert.equal((await readUpdate(page)).open, false);
    } else {
      assert.deepEqual(await openDialogs(page), ['update-dialog'], 'a forced update offers no way to close');
    }
    await context.close();
  }
});

test('update progress: bar width and stage line by stage', async () => {
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()), InstallUpdate: held() });
  await emit(page, 'update-available', offer());
  await page.click('#update-now');
  await bridge.waitForCall('InstallUpdate');
  const progress = () => page.evaluate(() => [document.getElementById('update-fill').style.width, document.getElementById('update-stage').textContent]);
  const rows = [
    [{ done: MB, total: 4 * MB, stage: 'downloading' }, ['25%', '正在下载 1.0 MB / 4.0 MB']],
    [{ done: 3 * MB, total: 0, stage: 'downloading' }, ['25%', '正在下载 3.0 MB / ']],
    [{ done: 0, total: 12.3 * MB, stage: 'downloading' }, ['0%', '正在下载 0.0 MB / 12.3 MB']],
    [{ done: 5 * MB, total: 4 * MB, stage: 'verifying' }, ['100%', '正在校验安装包…']],
    [{ done: 4 * MB, total: 4 * MB, stage: 'installing' }, ['100%', '正在安装，程序会自动重新打开…']],
    [{ done: 0, total: 0, stage: 'error', error: '' }, ['100%', '更新失败']],
    [{ done: 0, total: 0, stage: 'error', error: '下载失败（404）' }, ['100%', '下载失败（404）']],
    [{ done: MB, total: 2 * MB, stage: 'paused' }, ['50%', '']],
  ];
  for (const [payload, want] of rows) {
    await emit(page, 'update-progress', { error: '', ...payload });
    assert.deepEqual(await progress(), want, JSON.stringify(payload));
  }
  await context.close();
});

test('a new offer during a download resets the dialog; pressing again reports the running download', async () => {
  const install = held();
  const { page, context, bridge } = await openPage(browser, { GetState: ok(signedInState()), Refresh: ok(planInfo()), InstallUpdate: install });
  await emit(page, 'update-available', offer({ notes: '', size: 0 }));
  await page.click('#update-now');
  await bridge.waitForCall('InstallUpdate');
  await emit(page, 'update-progress', { done: MB, total: 2 * MB, stage: 'downloading', error: '' });

  await emit(page, 'update-available', offer({ version: '2.4.0', notes: '', size: 0 }));
  assert.deepEqual(await readUpdate(page), { ...offered('性能优化与问题修复。', false), version: 'v2.4.0' });

  await page.click('#update-now');
  await bridge.waitForCall('InstallUpdate', 2);
  install.reply({ error: '正在下载更新，请稍候' }, 1);  // the first download is still running
  await settled(page, (p) => readUpdate(p).then((u) => [u.stage, u.now, u.later]), ['正在下载更新，请稍候', { text: '重试', disabled: false }, true]);
  await context.close();
});
