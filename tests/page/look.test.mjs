// The look at the window's fixed 380x700: background, nothing that scrolls the page, nothing
// selectable, and screenshots of the views for people to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, emit, settled, read, signedInState, planInfo, screenshot, T0s } from './support/browser.mjs';
import { ok } from './support/fake-bridge.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The page itself must not scroll: its content fits, and it cannot be scrolled by script.
function pageGeometry(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    window.scrollTo(0, 10000);
    const geometry = {
      background: getComputedStyle(document.body).backgroundColor,
      fitsWidth: root.scrollWidth <= window.innerWidth,
      fitsHeight: root.scrollHeight <= window.innerHeight,
      scrolled: window.scrollY,
      overflow: getComputedStyle(document.body).overflow,
      selectable: getComputedStyle(document.body).userSelect,
    };
    // Every visible part of the view lies inside the window.
    const view = [...document.querySelectorAll('.view')].find((v) => !v.hidden);
    geometry.outside = [...view.querySelectorAll('*')]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.bottom > window.innerHeight + 0.5 || r.right > window.innerWidth + 0.5 || r.left < -0.5 || r.top < -0.5;
      })
      .map((el) => el.id || el.className || el.tagName);
    return geometry;
  });
}

const fits = { background: 'rgb(245, 247, 251)', fitsWidth: true, fitsHeight: true, scrolled: 0, overflow: 'hidden', selectable: 'none', outside: [] };

test('login view: background, no page scrolling, screenshot', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState({ loggedIn: false })) });
  await settled(page, read.views, { login: true, main: false });
  assert.equal(await page.title(), 'Tavrel');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.deepEqual(await pageGeometry(page), fits);
  await screenshot(page, 'login');
  await context.close();
});

test('main view connected, with long texts, fits the window; screenshots of states', async () => {
  const long = 'a.very.long.address.for.testing.layout@subdomain.example.test';
  const state = signedInState({
    email: long, connected: true, tun: true, tunActive: true, mode: 'global',
    nodes: ['日本东京 IPLC 专线 01 | 高速 | 10 倍率 | 备注很长很长的节点名称', '香港 02'],
    node: '日本东京 IPLC 专线 01 | 高速 | 10 倍率 | 备注很长很长的节点名称',
  });
  const { page, context, bridge } = await openPage(browser, {
    GetState: ok(state), Refresh: ok(planInfo({ planName: '年付尊享套餐（不限设备，最多 5 台同时在线）', used: 85 * 2 ** 30, resetDay: 12, expiredAt: T0s + 200 * 86400 })),
  });
  await bridge.waitForCall('Refresh');
  await settled(page, (p) => read.text(p, 'traffic-text'), '已用 85.0 GB / 100 GB');
  await emit(page, 'speed', { up: 123456, down: 9876543 });
  await emit(page, 'error', '已切换为虚拟网卡模式');
  assert.deepEqual(await pageGeometry(page), fits);
  await screenshot(page, 'main-connected');

  await emit(page, 'state', signedInState({ connecting: true }));
  await screenshot(page, 'main-connecting');
  await emit(page, 'state', signedInState());
  assert.deepEqual(await pageGeometry(page), fits);
  await screenshot(page, 'main-disconnected');
  await context.close();
});

test('colours and sizes the look fixes', async () => {
  const { page, context } = await openPage(browser, { GetState: ok(signedInState({ connected: true })), Refresh: ok(planInfo({ used: 90 * 2 ** 30 })) });
  await settled(page, (p) => p.evaluate(() => document.getElementById('traffic-bar').className), 'bar warn');
  const look = await page.evaluate(() => {
    const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    return {
      font: cs('body').fontSize,
      family: cs('body').fontFamily.split(',')[0].trim(),
      connect: [cs('#connect-btn').width, cs('#connect-btn').backgroundColor, cs('#connect-btn').borderTopColor],
      status: cs('#status-text').color,
      fill: cs('#traffic-bar .fill').backgroundColor,
      switch: [cs('.switch').width, cs('.switch').height, cs('.switch .slider', '::after').width],
      toast: [cs('#toast').backgroundColor, cs('#toast').pointerEvents],
      overlay: cs('.overlay').backgroundColor,
      dialog: [cs('.dialog').maxWidth, cs('.dialog').borderTopLeftRadius],
    };
  });
  assert.deepEqual(look, {
    font: '14px',
    family: '"Microsoft YaHei UI"',
    connect: ['120px', 'rgb(22, 163, 74)', 'rgb(187, 247, 208)'],
    status: 'rgb(22, 163, 74)',
    fill: 'rgb(245, 158, 11)',
    switch: ['42px', '24px', '18px'],
    toast: ['rgb(30, 41, 59)', 'none'],
    overlay: 'rgba(15, 22, 48, 0.45)',
    dialog: ['320px', '14px'],
  });
  await context.close();
});
