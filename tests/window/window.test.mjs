// The real program (tavrel-dev: the local development service's endpoints, stand-in macOS
// tools) under Xvfb with openbox and a tray host, inside the test's private network namespace.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  Proc, build, top, startProgram, settings, mainWindowMapped, programWindows, pressCloseButton,
  clickCentre, screenshot, share, openPage, xdotool, within, search, whenTrue, signIn,
  freshHome, removeTempDirs,
} from './harness.mjs';

const email = 'window@tavrel.test';
const password = 'window-password';
const background = [0xf5, 0xf7, 0xfb];
const fixtures = [];

before(async () => {
  const wm = new Proc('openbox', []);
  const tray = new Proc('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '40', '--height', '40']);
  fixtures.push(wm, tray);
  await xdotool('search', '--sync', '--class', 'trayer');

  const peer = new Proc(join(top, 'tests/hy2peer/bin/hy2peer'), ['-self-signed', 'hy2.window.test', '-password', 'node-pw']);
  fixtures.push(peer);
  const [, pin] = await peer.waitFor('out', /^pin (\S+)$/m);
  const [, addr] = await peer.waitFor('out', /^listening (\S+)$/m);
  const service = new Proc(join(build, 'tools/tavrel-devservice'), [
    '--port', '8000', '--email', email, '--password', password,
    '--node-host', '127.0.0.1', '--node-port', addr.split(':').pop(), '--node-password', 'node-pw',
    '--node-sni', 'hy2.window.test', '--node-pin', pin, '--node-name', '窗口节点',
  ]);
  fixtures.push(service);
  await service.waitFor('out', /^origin /m);
});

after(async () => {
  for (const p of fixtures.reverse()) await p.stop().catch(() => {});
  removeTempDirs();
});

// Resolves when the page's visibility becomes `state` ("hidden" or "visible").
function visibility(page, state) {
  return page.until(`document.visibilityState === '${state}'`);
}

test('window: fixed size, no white flash, close hides, tray and a second launch show it again', async () => {
  const home = freshHome();
  // "--connect" while signed out asks for nothing: the window shows and nothing connects.
  const program = startProgram(home, ['--connect']);
  try {
    const win = await mainWindowMapped();
    const early = await screenshot(win.id);
    assert.equal(`${early.width}x${early.height}`, '380x700');
    assert.ok(share(early, [255, 255, 255]) < 0.5, 'the window starts white');

    const page = await openPage(program);
    await page.until(`!document.getElementById('login-view').hidden`);
    await page.evaluate('new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
    const painted = await screenshot(win.id);
    assert.ok(share(painted, background) < 0.98, 'nothing but background after the page loaded');

    // The close button hides the window; the program lives on.
    let hidden = visibility(page, 'hidden');
    await pressCloseButton(win.id);
    await hidden;
    assert.equal((await programWindows()).main, null);
    assert.ok(program.running);

    // A left click on the tray icon shows it again.
    const { icon } = await programWindows();
    assert.ok(icon, 'no tray icon');
    let shown = visibility(page, 'visible');
    await clickCentre(icon);
    await shown;
    assert.ok((await mainWindowMapped()).id);

    // A second launch hands over: it ends with 0 and the first window shows again.
    hidden = visibility(page, 'hidden');
    await pressCloseButton(win.id);
    await hidden;
    shown = visibility(page, 'visible');
    const second = startProgram(home);
    assert.deepEqual(await within(second.exited, 'the second copy to end'), { code: 0, signal: null });
    await shown;
    assert.equal(second.text.out, '');
    assert.ok(program.running);

    const state = await page.evaluate(`tavrel.call('GetState')`);
    assert.equal(state.connecting || state.connected, false);
    assert.doesNotMatch(program.text.err, /setwebproxy/);
    await page.close();
  } finally {
    // Ctrl-C takes the quit path as well: a clean exit, not death by the signal.
    assert.deepEqual(await program.stop('SIGINT'), { code: 0, signal: null });
  }
});

test('sign in through the real window, connect, and quit on SIGTERM through Disconnect', async () => {
  const home = freshHome();
  const program = startProgram(home);
  try {
    await mainWindowMapped();
    const page = await openPage(program);
    await signIn(page, email, password);
    await page.until(`document.getElementById('user-email').textContent === ${JSON.stringify(email)}`);

    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(`document.getElementById('status-text').textContent === '已连接'`);
    assert.equal(settings(home).proxySet, true);
    assert.match(program.text.err, /system tool: \S*networksetup -setwebproxystate Wi-Fi on/);
    await page.close();
  } finally {
    assert.deepEqual(await program.stop('SIGTERM'), { code: 0, signal: null });
  }
  assert.match(program.text.err, /system tool: \S*networksetup -setwebproxystate Wi-Fi off/);
  assert.equal(settings(home).proxySet, false);

  // Started at login while signed in: no window, and it connects by itself; the tray's
  // quit item then disconnects.
  const atLogin = startProgram(home, ['--autostart']);
  try {
    const page = await openPage(atLogin);
    await page.until(`document.getElementById('status-text').textContent === '已连接'`);
    await page.close();
    assert.equal(settings(home).proxySet, true);
    const { main, icon } = await programWindows();
    assert.equal(main, null, 'the window shows at login');
    assert.ok(icon, 'no tray icon');
    // A right click opens the menu (the only visible window of the program now); the last
    // item is quit.
    await clickCentre(icon, '3');
    await xdotool('search', '--sync', '--onlyvisible', '--classname', '^tavrel-dev$');
    await xdotool('key', '--clearmodifiers', 'Up', 'Return');
    assert.deepEqual(await within(atLogin.exited, 'the quit item to end the program'), { code: 0, signal: null });
  } finally {
    await atLogin.stop();
  }
  assert.match(atLogin.text.err, /networksetup -setwebproxystate Wi-Fi off/);
  assert.equal(settings(home).proxySet, false);
});

async function signInAndConnect(page) {
  await signIn(page, email, password);
  await page.evaluate(`document.getElementById('connect-btn').click()`);
  await page.until(`document.getElementById('status-text').textContent === '已连接'`);
}

// What a second copy could change: the settings and the log, byte for byte and by time.
function footprint(home) {
  const files = [join(home, 'config', 'korvane', 'settings.json'), join(home, 'state', 'tavrel', 'tavrel.log')];
  return files.map((f) => ({ f, text: readFileSync(f, 'utf8'), mtime: statSync(f).mtimeMs }));
}

test('a second launch, however started, never touches the running copy; a copy after one that died restores the proxy', async () => {
  const home = freshHome();
  const first = startProgram(home);
  try {
    await mainWindowMapped();
    const page = await openPage(first);
    await signInAndConnect(page);
    assert.equal(settings(home).proxySet, true);
    const before = footprint(home);
    const tools = first.text.err.match(/system tool:/g).length;

    for (const args of [[], ['--autostart'], ['--connect'], ['--autostart', '--connect']]) {
      const second = startProgram(home, args);
      assert.deepEqual(await within(second.exited, `the copy started with ${args} to end`), { code: 0, signal: null });
      assert.doesNotMatch(second.text.err, /system tool:/, `${args}: the second copy ran a system tool`);
      assert.deepEqual(footprint(home), before, `${args}: settings or log changed`);
      const state = await page.evaluate(`tavrel.call('GetState')`);
      assert.equal(state.connected, true, `${args}: the first copy lost its connection`);
      assert.equal(await page.evaluate(`document.getElementById('status-text').textContent`), '已连接');
    }
    assert.equal(first.text.err.match(/system tool:/g).length, tools, 'the first copy ran a system tool meanwhile');
    await page.close();
  } finally {
    await first.stop('SIGKILL');
  }
  // Killed while connected: the system proxy still points at its dead listener.
  assert.equal(settings(home).proxySet, true);

  const next = startProgram(home);
  try {
    await next.waitFor('err', /system tool: \S*networksetup -setwebproxystate Wi-Fi off/);
    await next.waitFor('err', /system tool: \S*networksetup -setsocksfirewallproxystate Wi-Fi off/);
    await whenTrue(() => settings(home).proxySet === false, 'the restored proxy to be saved');
    await mainWindowMapped();
  } finally {
    assert.deepEqual(await next.stop(), { code: 0, signal: null });
  }
});

test('test mode: one line with the one-time address, no window, the same bridge', async () => {
  const home = freshHome();
  const program = startProgram(home, ['--bridge-test']);
  try {
    const [line, port] = await program.waitFor('out', /^http:\/\/127\.0\.0\.1:(\d+)\/auth\?t=[0-9a-f]{32,}\n/);
    const auth = await fetch(line.trim(), { redirect: 'manual' });
    assert.equal(auth.status, 303);
    const cookie = auth.headers.get('set-cookie').split(';')[0];
    const call = await fetch(`http://127.0.0.1:${port}/api/call/GetState`, {
      method: 'POST', headers: { cookie }, body: JSON.stringify({ args: [] }),
    });
    assert.equal((await call.json()).result.loggedIn, false);
    const again = await fetch(line.trim(), { redirect: 'manual' });
    assert.equal(again.status, 403);
    assert.deepEqual(await search('--classname', '^tavrel-dev$'), [], 'test mode made a window');
  } finally {
    assert.deepEqual(await program.stop(), { code: 0, signal: null });
  }
  assert.equal(program.text.out.split('\n').filter(Boolean).length, 1);
});
