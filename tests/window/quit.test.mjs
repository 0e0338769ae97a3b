// Quitting while something waits on the network, and a desktop without a tray: the real
// program under Xvfb with openbox and no tray host, inside the test's private namespace.
// The account service sits behind a door the test can jam (connections taken, never
// answered), and the subscription's server is a UDP port that drops everything.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { createServer, connect } from 'node:net';
import { join } from 'node:path';
import {
  Proc, build, tempDir, startProgram, settings, mainWindowMapped, pressCloseButton, openPage, within,
  processesOf, whenTrue, signIn,
} from './harness.mjs';

const email = 'quit@tavrel.test';
const password = 'quit-password';
// Far beyond a prompt quit, far below the minutes a wait on the network could take.
const quitBound = 12_000;
const fixtures = [];
const dirs = [];
const door = { jammed: false, held: new Set(), server: null };
let blackHole;

before(async () => {
  fixtures.push(new Proc('openbox', []));

  blackHole = createSocket('udp4');
  // Whatever arrives is dropped: no listener, no answer.
  await new Promise((done) => blackHole.bind(0, '127.0.0.1', done));

  const service = new Proc(join(build, 'tools/tavrel-devservice'), [
    '--port', '0', '--email', email, '--password', password,
    '--node-host', '127.0.0.1', '--node-port', String(blackHole.address().port), '--node-password', 'node-pw',
    '--node-sni', 'hole.quit.test', '--node-insecure', '--node-name', '黑洞节点',
  ]);
  fixtures.push(service);
  const [, servicePort] = await service.waitFor('out', /^origin http:\/\/127\.0\.0\.1:(\d+)$/m);

  // The program's account service address is fixed at 127.0.0.1:8000: the door stands there.
  door.server = createServer((client) => {
    if (door.jammed) {
      door.held.add(client);
      client.on('close', () => door.held.delete(client));
      client.on('error', () => {});
      return;
    }
    const upstream = connect(+servicePort, '127.0.0.1');
    client.pipe(upstream).pipe(client);
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  await new Promise((done) => door.server.listen(8000, '127.0.0.1', done));
});

after(async () => {
  for (const c of door.held) c.destroy();
  door.server?.close();
  blackHole?.close();
  for (const p of fixtures.reverse()) await p.stop().catch(() => {});
  for (const d of dirs) d.remove();
});

function freshHome() {
  const d = tempDir();
  dirs.push(d);
  return d.dir;
}

// SIGTERM takes the same path as the tray's quit item: it must end promptly and cleanly.
async function quitPromptly(program, home) {
  program.child.kill('SIGTERM');
  const exit = await within(program.exited, 'the program to end after the quit', quitBound);
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(settings(home).proxySet, false);
  // The web engine's helpers end just after the program itself.
  await whenTrue(() => processesOf(home).length === 0, 'every process of the program to end');
}

test('quit while a connect waits on an account service that never answers', async () => {
  const home = freshHome();
  const program = startProgram(home);
  try {
    await mainWindowMapped();
    const page = await openPage(program);
    await signIn(page, email, password);
    door.jammed = true;
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(`document.getElementById('status-text').textContent === '连接中…'`);
    await within(new Promise((done) => {
      const check = () => (door.held.size > 0 ? done() : setTimeout(check, 20));
      check();
    }), 'the connect to reach the jammed service');
    await page.close().catch(() => {});
    await quitPromptly(program, home);
  } finally {
    door.jammed = false;
    for (const c of door.held) c.destroy();
    await program.stop().catch(() => {});
  }
  assert.doesNotMatch(program.text.err, /setwebproxystate Wi-Fi on/, 'the cancelled connect set the proxy');
});

test('quit while connected to a server that drops everything, a request waiting on it', async () => {
  const home = freshHome();
  const program = startProgram(home);
  let waiting;
  try {
    await mainWindowMapped();
    const page = await openPage(program);
    await signIn(page, email, password);
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(`document.getElementById('status-text').textContent === '已连接'`);
    await page.close().catch(() => {});
    // A request through the listener to an address outside China goes to the server.
    waiting = connect(17890, '127.0.0.1');
    waiting.on('error', () => {});
    await new Promise((done) => waiting.once('connect', done));
    waiting.write('CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n');
    await quitPromptly(program, home);
  } finally {
    waiting?.destroy();
    await program.stop().catch(() => {});
  }
  assert.match(program.text.err, /system tool: \S*networksetup -setwebproxystate Wi-Fi off/);
});

test('without a tray, closing the window minimises it, and a second launch brings it back', async () => {
  const home = freshHome();
  const program = startProgram(home);
  try {
    const win = await mainWindowMapped();
    const iconic = new Proc('xprop', ['-spy', '-id', win.id, 'WM_STATE']);
    try {
      await pressCloseButton(win.id);
      await iconic.waitFor('out', /window state: Iconic/);
    } finally {
      await iconic.stop();
    }
    assert.ok(program.running, 'closing the window ended the program');
    const second = startProgram(home);
    assert.deepEqual(await within(second.exited, 'the second copy to end'), { code: 0, signal: null });
    assert.equal((await mainWindowMapped()).id, win.id);
  } finally {
    assert.deepEqual(await program.stop(), { code: 0, signal: null });
  }
});
