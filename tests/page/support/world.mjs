// The real parts for the end-to-end tests: the official Hysteria2 server, the development
// account service, a small web site, and the program in its bridge test mode. Meant to run in
// a private network namespace (tests/page/run makes one): the development program is built
// against http://127.0.0.1:8000.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { randomBytes } from 'node:crypto';
import { top } from './browser.mjs';

const build = process.env.TAVREL_BUILD_DIR || path.join(top, 'build');
export const bins = {
  program: path.join(build, 'app/tavrel-dev'),
  devservice: path.join(build, 'tools/tavrel-devservice'),
  peer: path.join(top, 'tests/hy2peer/bin/hy2peer'),
};
export const DEV_PORT = 8000;

export function missingBinaries() {
  return Object.values(bins).filter((b) => !existsSync(b));
}

// A child process whose stdout lines can be awaited. stderr is kept for failure messages.
class Child {
  constructor(name, cmd, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.on('error', (e) => { this.stderr += `spawn: ${e.message}\n`; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) if (w.test(line)) w.done(line);
    });
    this.exited.then(({ code, signal }) => {
      for (const w of [...this.waiters]) w.fail(new Error(`${name} ended (${code ?? signal}) before "${w.what}"; stderr:\n${this.stderr}`));
    });
  }

  // The first stdout line for which `test` holds (now or later).
  line(what, test, timeoutMs = 30000) {
    const seen = this.lines.find(test);
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { what, test };
      const timer = setTimeout(() => w.fail(new Error(`no "${what}" from ${this.name}; stderr:\n${this.stderr}`)), timeoutMs);
      w.done = (l) => { clearTimeout(timer); this.waiters.splice(this.waiters.indexOf(w), 1); resolve(l); };
      w.fail = (e) => { clearTimeout(timer); this.waiters.splice(this.waiters.indexOf(w), 1); reject(e); };
      this.waiters.push(w);
    });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const killer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    const result = await this.exited;
    clearTimeout(killer);
    return result;
  }
}

// The official Hysteria2 server with a certificate made at start.
export async function startPeer() {
  const password = randomBytes(12).toString('hex');
  const peer = new Child('hy2peer', bins.peer, ['-self-signed', 'hy2.page.test', '-password', password, '-exit-with-stdin']);
  const pin = (await peer.line('pin', (l) => l.startsWith('pin '))).slice(4);
  const addr = (await peer.line('listening', (l) => l.startsWith('listening '))).slice(10);
  return { peer, password, pin, port: Number(addr.split(':').pop()) };
}

// The development account service on the port the development program was built against.
export async function startAccountService(peer, { email, password, planExpired = false }) {
  const args = [
    '--port', String(DEV_PORT), '--email', email, '--password', password,
    '--node-host', '127.0.0.1', '--node-port', String(peer.port), '--node-password', peer.password,
    '--node-sni', 'hy2.page.test', '--node-pin', peer.pin, '--node-name', '测试节点 01',
  ];
  if (planExpired) args.push('--plan-expired');
  const svc = new Child('tavrel-devservice', bins.devservice, args);
  await svc.line('origin', (l) => l.startsWith('origin '));
  return svc;
}

// A web site with one large file; reached through the server by a .test name.
export async function startSite(size = 4 << 20) {
  const body = randomBytes(size);
  const server = http.createServer((req, res) => {
    if (req.url === '/big') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
      res.end(body);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>site</title>ok');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, size, host: `site.page.test:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The program in its bridge test mode, with its own settings and log folders.
export async function startProgram() {
  const home = await mkdtemp(path.join(os.tmpdir(), 'tavrel-page-'));
  const env = {
    ...process.env, HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_STATE_HOME: path.join(home, 'state'),
  };
  const program = new Child('tavrel-dev', bins.program, ['--bridge-test'], { env });
  const address = await program.line('one-time address', (l) => /^http:\/\/127\.0\.0\.1:\d+\/auth\?t=[0-9a-f]+$/.test(l));
  program.address = address;
  program.cleanup = async () => {
    const result = await program.stop();
    await rm(home, { recursive: true, force: true });
    return result;
  };
  return program;
}

// GET http://host/path through the HTTP proxy at proxyAddr; resolves with the body's length.
export function fetchThroughProxy(proxyAddr, host, pathname) {
  const [phost, pport] = proxyAddr.split(':');
  return new Promise((resolve, reject) => {
    const req = http.request({ host: phost, port: Number(pport), method: 'GET', path: `http://${host}${pathname}`, headers: { Host: host } }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => (res.statusCode === 200 ? resolve(n) : reject(new Error(`HTTP ${res.statusCode}`))));
      res.on('error', reject);
    });
    req.setTimeout(20000, () => req.destroy(new Error('proxy fetch timed out')));
    req.on('error', reject);
    req.end();
  });
}
