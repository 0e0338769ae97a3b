// Quitting while something waits on the network, and a desktop without a tray: the real
// program under Xvfb with openbox and no tray host, inside the test's private namespace.
// The account service sits behind a door the test can jam (connections taken, never
// answered), and the subscription's server is a UDP port that drops everything.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer as createHttpsServer } from 'node:https';
import { createServer, connect } from 'node:net';
import { join } from 'node:path';
import {
  Proc, build, startProgram, settings, mainWindowMapped, pressCloseButton, openPage, within,
  processesOf, whenTrue, signIn,
  freshHome, removeTempDirs, startSignedIn,
} from './harness.mjs';

const email = 'quit@tavrel.test';
const password = 'quit-password';
// Far beyond a prompt quit, far below the minutes a wait on the network could take.
const quitBound = 12_000;
const fixtures = [];
const door = { jammed: false, held: new Set(), server: null };
let blackHole;
// The update server at https://127.0.0.1 (where the development program looks): it offers a
// newer version, then sends the first bytes of the archive and nothing more.
const updates = { server: null, sockets: new Set(), stalled: null };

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

  // Its certificate is its own authority, in the file the development program trusts for
  // updates (fixed when it was built).
  const tls = join(build, 'dev-tls');
  mkdirSync(tls, { recursive: true });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(tls, 'key.pem'), '-out', join(tls, 'ca.pem'), '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  let arrived;
  updates.stalled = new Promise((done) => { arrived = done; });
  const size = 50 * 1024 * 1024;
  updates.server = createHttpsServer({ key: readFileSync(join(tls, 'key.pem')), cert: readFileSync(join(tls, 'ca.pem')) },
    (req, res) => {
      const path = req.url.split('?')[0];
      if (path === '/update/version.json') {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ 'macos-amd64': {
          version: '9.9.9', url: 'https://127.0.0.1/update/Tavrel-9.9.9.zip', sha256: 'ab'.repeat(32), size, notes: '',
        } }));
      } else if (path === '/update/Tavrel-9.9.9.zip') {
        res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': size });
        res.write(Buffer.alloc(256 * 1024), () => arrived());
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  updates.server.on('connection', (c) => {
    updates.sockets.add(c);
    c.on('close', () => updates.sockets.delete(c));
  });
  await new Promise((done) => updates.server.listen(443, '127.0.0.1', done));
});

after(async () => {
  for (const c of updates.sockets) c.destroy();
  updates.server?.close();
  for (const c of door.held) c.destroy();
  door.server?.close();
  blackHole?.close();
  for (const p of fixtures.reverse()) await p.stop().catch(() => {});
  removeTempDirs();
});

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

test('quit while a connect waits on a server that drops everything, a request waiting on it', async () => {
  const home = freshHome();
  const program = startProgram(home);
  let waiting;
  try {
    await mainWindowMapped();
    const page = await openPage(program);
    await signIn(page, email, password);
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(`document.getElementById('status-text').textContent === '连接中…'`);
    await page.close().catch(() => {});
    // The listener is up while the attempt waits for the server's handshake; a request to an
    // address outside China goes to that server and waits too.
    const tryListener = () => new Promise((done) => {
      const c = connect(17890, '127.0.0.1');
      c.on('error', () => done(null));
      c.once('connect', () => done(c));
    });
    await within((async () => {
      while (!(waiting = await tryListener())) await new Promise((r) => setTimeout(r, 50));
    })(), 'the listener to take a connection');
    waiting.write('CONNECT 203.0.113.7:443 HTTP/1.1\r\nHost: 203.0.113.7:443\r\n\r\n');
    await quitPromptly(program, home);
  } finally {
    waiting?.destroy();
    await program.stop().catch(() => {});
  }
  // The server never answered: the system proxy was never pointed at the tunnel.
  assert.doesNotMatch(program.text.err, /setwebproxystate Wi-Fi on/);
});

test('quit while an update download has stalled', async () => {
  const { home, program, page } = await startSignedIn(email, password);
  try {
    await page.evaluate(`document.getElementById('check-update').click()`);
    await page.until(`!document.getElementById('update-dialog').hidden &&
      document.getElementById('update-ver').textContent === 'v9.9.9'`);
    await page.evaluate(`document.getElementById('update-now').click()`);
    await within(updates.stalled, 'the download to begin and stall');
    await page.close().catch(() => {});
    await quitPromptly(program, home);
  } finally {
    await program.stop().catch(() => {});
  }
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
