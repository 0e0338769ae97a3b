// What the connection state says while the server or the account service misbehaves: the
// real program under Xvfb, the official Hysteria2 server on a fixed port (so that it can be
// killed and started again), and the local account service, which the test can freeze
// (SIGSTOP), all inside the test's private namespace.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { connect } from 'node:net';
import { existsSync, readFileSync } from 'node:fs';
import {
  Proc, build, top, startProgram, openPage, freshHome, removeTempDirs, startSignedIn,
  programWindows, pressCloseButton, clickCentre, mainWindowMapped, whenTrue, xdotool,
} from './harness.mjs';

const email = 'conn@tavrel.test';
const password = 'conn-password';
const serverPort = 24443;
const UNREACHABLE = '无法连接到节点服务器，请检查网络或更换节点';
const fixtures = [];
let tls;
let server = null;
let service = null;

function startServer() {
  server = new Proc(join(top, 'tests/hy2peer/bin/hy2peer'), [
    '-listen', `127.0.0.1:${serverPort}`, '-cert', join(tls, 'cert.pem'), '-key', join(tls, 'key.pem'), '-password', 'node-pw',
  ]);
  return server.waitFor('out', /^listening /m);
}

async function stopServer() {
  await server.stop('SIGKILL');
  server = null;
}

before(async () => {
  fixtures.push(new Proc('openbox', []));
  // A tray host: closing the window hides it (without one it would only minimise).
  fixtures.push(new Proc('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '40', '--height', '40']));
  await xdotool('search', '--sync', '--class', 'trayer');
  tls = freshHome();
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(tls, 'key.pem'), '-out', join(tls, 'cert.pem'), '-days', '2', '-subj', '/CN=hy2.conn.test',
    '-addext', 'subjectAltName=DNS:hy2.conn.test'], { stdio: 'ignore' });
  await startServer();
  service = new Proc(join(build, 'tools/tavrel-devservice'), [
    '--port', '8000', '--email', email, '--password', password,
    '--node-host', '127.0.0.1', '--node-port', String(serverPort), '--node-password', 'node-pw',
    '--node-sni', 'hy2.conn.test', '--node-insecure', '--node-name', '重连节点',
  ]);
  await service.waitFor('out', /^origin /m);
});

after(async () => {
  if (service) {
    service.child.kill('SIGCONT');
    await service.stop().catch(() => {});
  }
  if (server) await server.stop().catch(() => {});
  for (const p of fixtures.reverse()) await p.stop().catch(() => {});
  removeTempDirs();
});

const seconds = (t0) => ((Date.now() - t0) / 1000).toFixed(2);
const statusIs = (text) => `document.getElementById('status-text').textContent === ${JSON.stringify(text)}`;
const toastIs = (text) => `document.getElementById('toast').textContent === ${JSON.stringify(text)}`;

// A request through the listener that goes to the server and waits there: what makes the
// tunnel notice that the server is gone.
function requestThroughTunnel() {
  const c = connect(17890, '127.0.0.1');
  c.on('error', () => {});
  c.on('connect', () => c.write('CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n'));
  return c;
}

async function signedInProgram() {
  const { home, program, page } = await startSignedIn(email, password);
  // The service's list has arrived (and is kept in the settings from then on).
  await page.until(`document.getElementById('node-select').options[0]?.value === '重连节点'`);
  return { home, program, page };
}

async function end(program, page) {
  if (!server) await startServer();
  await page?.close().catch(() => {});
  assert.deepEqual(await program.stop(), { code: 0, signal: null });
}

test('the server dies while connected: the problem shows, then "已连接" again by itself', async () => {
  const { program, page } = await signedInProgram();
  let waiting;
  try {
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(statusIs('已连接'));
    await stopServer();
    const killed = Date.now();
    waiting = requestThroughTunnel();
    await page.until(statusIs('连接异常，正在重试…'));
    console.log(`[ measure ] problem shown ${seconds(killed)} s after the server died`);
    assert.ok(Date.now() - killed < 10_000, 'the problem showed late');
    assert.ok(await page.evaluate(`document.getElementById('status-text').classList.contains('warn')`));
    await startServer();
    const back = Date.now();
    await page.until(statusIs('已连接'));
    console.log(`[ measure ] "已连接" again ${seconds(back)} s after the server returned`);
    assert.ok(Date.now() - back < 8_000, 'the state came back late');
  } finally {
    waiting?.destroy();
    await end(program, page);
  }
});

test('a hidden window holds no event stream, and shown again it has what happened meanwhile', async () => {
  const { home, program, page } = await signedInProgram();
  let waiting;
  try {
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(statusIs('已连接'));
    const { main } = await programWindows();
    await pressCloseButton(main.id);  // to the tray
    await page.until(`document.visibilityState === 'hidden'`);
    await stopServer();
    waiting = requestThroughTunnel();
    // The outage's state and its one "error" event come while nobody looks (the log's
    // warning is written as they are sent) ...
    const log = join(home, 'state', 'tavrel', 'tavrel.log');
    await whenTrue(() => existsSync(log) && readFileSync(log, 'utf8').includes('WARN hysteria2[proxy]'), 'the outage in the log');
    // ... and are there once the window shows again.
    const { icon } = await programWindows();
    await clickCentre(icon);
    await mainWindowMapped();
    await page.until(`document.visibilityState === 'visible'`);
    await page.until(statusIs('连接异常，正在重试…'));
    await page.until(toastIs(UNREACHABLE));
  } finally {
    waiting?.destroy();
    await end(program, page);
  }
});

test('connect with the server down fails with the unreachable text and sets no proxy', async () => {
  const { program, page } = await signedInProgram();
  try {
    await stopServer();
    const t0 = Date.now();
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(toastIs(UNREACHABLE));
    console.log(`[ measure ] connect with the server down failed after ${seconds(t0)} s`);
    await page.until(statusIs('未连接'));
    assert.doesNotMatch(program.text.err, /setwebproxystate Wi-Fi on/);
  } finally {
    await end(program, page);
  }
});

test('a frozen account service: connect and a mode switch go on with the kept servers', async () => {
  const { program, page } = await signedInProgram();
  try {
    service.child.kill('SIGSTOP');
    let t0 = Date.now();
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(statusIs('已连接'));
    console.log(`[ measure ] connected ${seconds(t0)} s after the click, the service frozen`);
    assert.ok(Date.now() - t0 < 6_000, 'connecting waited on the service');
    t0 = Date.now();
    await page.evaluate(`document.querySelector('#mode [data-mode="global"]').click()`);
    await page.until(`document.querySelector('#mode [data-mode="global"]').classList.contains('active') && ${statusIs('已连接')}`);
    console.log(`[ measure ] mode switch done ${seconds(t0)} s after the click, the service frozen`);
    assert.ok(Date.now() - t0 < 6_000, 'the mode switch waited on the service');
  } finally {
    service.child.kill('SIGCONT');
    await end(program, page);
  }
});

test('the login item with the server down connects once it is back, without a click', async () => {
  // Signed in once; then started by the login item while the server is down.
  const first = await signedInProgram();
  await first.page.close().catch(() => {});
  assert.deepEqual(await first.program.stop(), { code: 0, signal: null });
  await stopServer();
  const program = startProgram(first.home, ['--autostart']);
  let page;
  try {
    page = await openPage(program);
    // Each failed try says so (a toast, while the window stays hidden).
    await page.until(toastIs(UNREACHABLE));
    await startServer();
    const back = Date.now();
    await page.until(statusIs('已连接'));
    console.log(`[ measure ] the login item connected ${seconds(back)} s after the server returned`);
  } finally {
    await end(program, page);
  }
});
