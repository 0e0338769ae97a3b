// The window tests' fixture: processes whose output lines can be awaited, the X tools
// (xdotool, xwd), and the page inside the real window over the DevTools protocol.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import CDP from 'chrome-remote-interface';

const run = promisify(execFile);
export const top = resolve(import.meta.dirname, '../..');
export const build = process.env.TAVREL_BUILD_DIR ?? join(top, 'build');
// A bound on every wait, generous for a loaded machine: it only decides how long a broken
// build takes to fail.
export const patience = 60_000;
export const devtoolsPort = 9222;

export function within(promise, what, ms = patience) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A child process whose standard output and error are kept and can be awaited line by line.
export class Proc {
  constructor(cmd, args, env = {}) {
    this.text = { out: '', err: '' };
    this.waiters = [];
    this.child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((done) => {
      this.child.on('exit', (code, signal) => done({ code, signal }));
      this.child.on('error', (e) => {
        this.text.err += `${e.message}\n`;
        done({ code: null, signal: null, error: e.message });
      });
    });
    this.running = true;
    this.exited.then(() => {
      this.running = false;
      this.check();
    });
    for (const name of ['out', 'err']) {
      this.child[name === 'out' ? 'stdout' : 'stderr'].on('data', (chunk) => {
        this.text[name] += chunk.toString();
        this.check();
      });
    }
  }
  check() {
    this.waiters = this.waiters.filter((w) => {
      const m = this.text[w.stream].match(w.pattern);
      if (m) w.resolve(m);
      else if (!this.running) w.reject(new Error(`exited before ${w.pattern} appeared:\n${this.text.err.slice(-3000)}`));
      return !m && this.running;
    });
  }
  // Resolves with the match once `pattern` appears on `stream` ("out" or "err").
  waitFor(stream, pattern) {
    const p = new Promise((resolve, reject) => this.waiters.push({ stream, pattern, resolve, reject }));
    this.check();
    return within(p, `${pattern} from ${this.child.spawnfile}`);
  }
  async stop(signal = 'SIGTERM') {
    if (this.running) this.child.kill(signal);
    return within(this.exited, `${this.child.spawnfile} to exit`);
  }
}

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), 'tavrel-window-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A new home folder for one run of the program; removeTempDirs() (in a file's after hook)
// removes them all.
const made = [];
export function freshHome() {
  const d = tempDir();
  made.push(d);
  return d.dir;
}
export function removeTempDirs() {
  for (const d of made.splice(0)) d.remove();
}

// The program's environment: its own settings, log and single-instance folder.
export function programEnv(dir) {
  return {
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_STATE_HOME: join(dir, 'state'),
    TMPDIR: dir,
    QTWEBENGINE_DISABLE_SANDBOX: '1', // the tests run as root; the program never sets this
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtoolsPort}`,
  };
}

export function startProgram(dir, args = []) {
  return new Proc(join(build, 'app', 'tavrel-dev'), args, programEnv(dir));
}

// Processes of the program run with `dir` (its own HOME), helpers of the web engine included.
// The program in a new home, its window up, signed in through the page.
export async function startSignedIn(email, password, args = []) {
  const home = freshHome();
  const program = startProgram(home, args);
  await mainWindowMapped();
  const page = await openPage(program);
  await signIn(page, email, password);
  return { home, program, page };
}

// Signs in through the page's own form and waits for the main view.
export async function signIn(page, email, password) {
  await page.until(`!document.getElementById('login-view').hidden`);
  await page.evaluate(`(() => {
    document.getElementById('email').value = ${JSON.stringify(email)};
    document.getElementById('password').value = ${JSON.stringify(password)};
    document.getElementById('login-btn').click();
  })()`);
  await page.until(`!document.getElementById('main-view').hidden`);
}

// Polls `test` until it holds, within the patience: for state the program writes just
// after what a test waited on (a settings file, children that end after their parent).
export function whenTrue(test, what) {
  return within(
    (async () => {
      while (!test()) await new Promise((r) => setTimeout(r, 50));
    })(),
    what,
  );
}

export function processesOf(dir) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`HOME=${dir}`)) found.push(+pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

export function settings(dir) {
  return JSON.parse(readFileSync(join(dir, 'config', 'korvane', 'settings.json'), 'utf8'));
}

export async function xdotool(...args) {
  for (let attempt = 0; ; attempt++) {
    try {
      const { stdout } = await within(run('xdotool', args), `xdotool ${args.join(' ')}`);
      return stdout.trim();
    } catch (e) {
      // A window that goes away while xdotool walks the tree ends its search: search again.
      if (attempt > 20 || !/BadWindow/.test(String(e.stderr ?? e.message))) throw e;
    }
  }
}

// Position on the screen and size of a window's own area (xdotool's position is off by
// the frame under some window managers; xwininfo's absolute corner is not).
export async function geometry(win) {
  const { stdout } = await within(run('xwininfo', ['-id', win]), `xwininfo ${win}`);
  const field = (name) => +stdout.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1];
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

export async function search(...args) {
  try {
    return (await xdotool('search', ...args)).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool fails when nothing matches
  }
}

// The program's windows: the main window (380×700) when it is visible, and the tray icon
// (the tray host's panel counts as not viewable to xdotool, so the icon is found by size).
export async function programWindows() {
  const found = { main: null, icon: null };
  for (const id of await search('--onlyvisible', '--name', '^Tavrel$')) {
    const g = await geometry(id);
    if (g.width === 380 && g.height === 700) found.main = { id, ...g };
  }
  for (const id of await search('--classname', '^tavrel-dev$')) {
    const g = await geometry(id);
    if (g.width > 1 && g.width < 64 && g.height < 64) found.icon = { id, ...g };
  }
  return found;
}

// Waits for a visible window named "Tavrel" that is the main window (xdotool --sync waits
// for the map; the tray icon shares the name).
export async function mainWindowMapped() {
  await xdotool('search', '--sync', '--onlyvisible', '--name', '^Tavrel$');
  const w = await programWindows();
  if (w.main) return w.main;
  throw new Error('a window named Tavrel is mapped, but not the main window');
}

// The window manager's frame around `win`, once it has one (it sets _NET_FRAME_EXTENTS when
// it takes the window in; xprop -spy reports that change).
export async function frameExtents(win) {
  const spy = new Proc('xprop', ['-spy', '-id', win, '_NET_FRAME_EXTENTS']);
  try {
    const [, values] = await spy.waitFor('out', /_NET_FRAME_EXTENTS\(CARDINAL\) = ([\d, ]+)/);
    const [left, right, topE, bottom] = values.split(',').map((v) => +v);
    return { left, right, top: topE, bottom };
  } finally {
    await spy.stop();
  }
}

// Clicks the window manager's close button: openbox puts it at the right end of the title bar.
export async function pressCloseButton(win) {
  const f = await frameExtents(win);
  const g = await geometry(win);
  const x = g.x + g.width + f.right - Math.round(f.top / 2);
  const y = g.y - Math.round(f.top / 2);
  await xdotool('mousemove', '--sync', String(x), String(y), 'click', '1');
}

export async function clickCentre(w, button = '1') {
  await xdotool('mousemove', '--sync', String(w.x + (w.width >> 1)), String(w.y + (w.height >> 1)), 'click', button);
}

// A window's pixels as [r, g, b] triples, read from xwd's ZPixmap dump.
export async function screenshot(win) {
  const { stdout } = await run('xwd', ['-silent', '-id', win], { encoding: 'buffer', maxBuffer: 64 << 20 });
  const b = stdout;
  const f = (i) => b.readUInt32BE(i * 4);
  const [headerSize, , , , width, height, , byteOrder, , , , bpp, bytesPerLine] = Array.from({ length: 13 }, (_, i) => f(i));
  const [redMask, greenMask, blueMask] = [f(14), f(15), f(16)];
  const ncolors = f(19);
  if (bpp !== 32) throw new Error(`xwd: ${bpp} bits per pixel`);
  const shift = (m) => Math.clz32(1) - Math.clz32(m & -m);
  const data = headerSize + ncolors * 12;
  const pixels = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = data + y * bytesPerLine + x * 4;
      const p = byteOrder === 0 ? b.readUInt32LE(at) : b.readUInt32BE(at);
      pixels.push([(p & redMask) >>> shift(redMask), (p & greenMask) >>> shift(greenMask), (p & blueMask) >>> shift(blueMask)]);
    }
  }
  return { width, height, pixels };
}

export function share(shot, [r, g, b]) {
  return shot.pixels.filter((p) => p[0] === r && p[1] === g && p[2] === b).length / shot.pixels.length;
}

// The page inside the real window, over the DevTools protocol. `evaluate` awaits promises;
// `until` resolves when the expression holds, re-checked on every DOM change.
export async function openPage(program) {
  await program.waitFor('err', /Remote debugging server started/);
  const targets = await within(CDP.List({ port: devtoolsPort }), 'the DevTools target list');
  const page = targets.find((t) => t.type === 'page');
  if (!page) throw new Error('no page target');
  const client = await CDP({ port: devtoolsPort, target: page });
  await client.Runtime.enable();
  const evaluate = async (expression) => {
    for (let attempt = 0; ; attempt++) {
      try {
        const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
        return r.result.value;
      } catch (e) {
        // The one-time address redirects to the page: a script caught in that navigation
        // runs again in the new document.
        if (attempt > 100 || !/context|navigat|destroyed/i.test(String(e.message))) throw e;
      }
    }
  };
  const until = (condition) =>
    within(
      evaluate(`new Promise((resolve) => {
        const ok = () => { try { return (${condition}); } catch { return false; } };
        if (ok()) return resolve(true);
        const watch = new MutationObserver(() => { if (ok()) { watch.disconnect(); resolve(true); } });
        watch.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        document.addEventListener('visibilitychange', () => { if (ok()) resolve(true); });
      })`),
      condition,
    );
  return { client, evaluate, until, close: () => client.close() };
}
