// TUN as an ordinary user meets it: the program runs as user 65534 with no capability and
// with the web engine's sandbox on, and gets its tunnel from the TUN helper, a root-owned copy
// with CAP_NET_ADMIN on the file, as the package installs it. A host in a namespace of its own
// (198.18.5.5) is out of that user's reach but for the tunnel: only the server (root, whose
// sockets have a route of their own to it) can reach it. After quit, the rules and routes are
// as they were.
//
// The program runs in a mount namespace of its own, where /usr/local/lib holds the helper, a
// copy of the program (the build tree may be out of that user's reach), a /dev/net/tun open
// to every user (as on a desktop; this machine's is root's alone) and, for want of a polkit
// daemon here, a pkcheck that allows and notes whom it was asked about.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Proc, build, top, devtoolsPort, openPage, freshHome, removeTempDirs, signIn, mainWindowMapped, whenTrue,
} from './harness.mjs';

const user = 65534;
const email = 'tun@tavrel.test';
const password = 'tun-password';
const serverPort = 24543;
const far = '198.18.5.5';
const farPort = 8080;
const fixtures = [];
let farHost;
let token;

const sh = (cmd) => execFileSync('sh', ['-c', cmd], { encoding: 'utf8' });

// Everything of the routing the tunnel may change, IPv4 and IPv6.
const routing = () => sh('ip rule; ip -6 rule; ip route show table all; ip -6 route show table all');

// A fetch from the far host, as the program's user (root's sockets have a route of their own).
function fetchAsUser() {
  const r = spawnSync('setpriv', [`--reuid=${user}`, `--regid=${user}`, '--clear-groups', '--inh-caps=-all',
    'curl', '-sS', '--max-time', '20', `http://${far}:${farPort}/token`], { encoding: 'utf8' });
  return { ok: r.status === 0, body: r.stdout, err: r.stderr };
}

before(async () => {
  // The far host: a namespace of its own behind a veth pair, its web server on 198.18.5.5.
  farHost = new Proc('unshare', ['--net', 'sleep', 'infinity']);
  fixtures.push(farHost);
  const pid = farHost.child.pid;
  await whenTrue(() => readlinkSync(`/proc/${pid}/ns/net`) !== readlinkSync('/proc/self/ns/net'), 'the far namespace');
  sh(`ip link add tvw0 type veth peer name tvw1 netns ${pid} && ip addr add 10.77.0.1/30 dev tvw0 && ip link set tvw0 up`);
  sh(`nsenter -t ${pid} -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/30 dev tvw1 && ip link set tvw1 up &&
      ip addr add ${far}/32 dev lo && ip route add default via 10.77.0.1'`);
  // Root's sockets (the server's) reach it; nobody else's have a route.
  sh(`ip route add ${far}/32 via 10.77.0.2 table 100 && ip rule add uidrange 0-0 lookup 100 pref 9000`);
  const site = freshHome();
  token = `reached through the tunnel ${process.pid}-${Date.now()}`;
  writeFileSync(join(site, 'token'), token);
  const web = new Proc('nsenter', ['-t', String(pid), '-n', 'python3', '-u', '-m', 'http.server', String(farPort),
    '--bind', far, '--directory', site]);
  fixtures.push(web);
  await web.waitFor('out', /Serving HTTP/);

  const tls = freshHome();
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(tls, 'key.pem'), '-out', join(tls, 'cert.pem'), '-days', '2', '-subj', '/CN=hy2.tun.test',
    '-addext', 'subjectAltName=DNS:hy2.tun.test'], { stdio: 'ignore' });
  const server = new Proc(join(top, 'tests/hy2peer/bin/hy2peer'), [
    '-listen', `127.0.0.1:${serverPort}`, '-cert', join(tls, 'cert.pem'), '-key', join(tls, 'key.pem'), '-password', 'node-pw',
    '-allow', `${far}/32`,
  ]);
  fixtures.push(server);
  await server.waitFor('out', /^listening /m);
  const service = new Proc(join(build, 'tools/tavrel-devservice'), [
    '--port', '8000', '--email', email, '--password', password,
    '--node-host', '127.0.0.1', '--node-port', String(serverPort), '--node-password', 'node-pw',
    '--node-sni', 'hy2.tun.test', '--node-insecure', '--node-name', '隧道节点',
  ]);
  fixtures.push(service);
  await service.waitFor('out', /^origin /m);
});

after(async () => {
  for (const p of fixtures.reverse()) await p.stop().catch(() => {});
  spawnSync('sh', ['-c', 'ip rule del pref 9000; ip route flush table 100; ip link del tvw0'], { stdio: 'ignore' });
  removeTempDirs();
});

// The program as `user` in its own mount namespace, as described at the top.
function startAsUser(home, pkLog) {
  const setup = `set -e
    mount -t tmpfs -o mode=0755 tavrel-test /usr/local/lib
    mkdir /usr/local/lib/tavrel
    install -m 0755 "$1" /usr/local/lib/tavrel/tavrel-tun-helper
    install -m 0755 "$2" /usr/local/lib/tavrel/tavrel-dev
    setcap cap_net_admin+ep /usr/local/lib/tavrel/tavrel-tun-helper
    mknod -m 0666 /usr/local/lib/tun c 10 200
    mount --bind /usr/local/lib/tun /dev/net/tun
    printf '#!/bin/sh\\necho "$*" >> %s\\n' "$3" > /usr/local/lib/pkcheck
    chmod 0755 /usr/local/lib/pkcheck
    mount --bind /usr/local/lib/pkcheck /usr/bin/pkcheck
    exec setpriv --reuid=${user} --regid=${user} --clear-groups --inh-caps=-all env -i \\
      HOME="$4" XDG_CONFIG_HOME="$4/config" XDG_STATE_HOME="$4/state" TMPDIR="$4" \\
      DISPLAY="$DISPLAY" XAUTHORITY="$4/.Xauthority" PATH=/usr/bin:/bin \\
      QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:${devtoolsPort} /usr/local/lib/tavrel/tavrel-dev`;
  return new Proc('unshare', ['--mount', 'sh', '-c', setup, 'setup',
    join(build, 'helper/tavrel-tun-helper'), join(build, 'app/tavrel-dev'), pkLog, home]);
}

// The program's own user namespace, and whether a process of the web engine's (its zygote,
// which forks the page's renderers) runs in another: Chromium's sandbox.
function sandboxedZygote(pid) {
  const own = readlinkSync(`/proc/${pid}/ns/user`);
  for (const p of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (statSync(`/proc/${p}`).uid !== user) continue;
      const cmd = readFileSync(`/proc/${p}/cmdline`, 'latin1').split('\0');
      if (!cmd[0].endsWith('QtWebEngineProcess') || !cmd.includes('--type=zygote')) continue;
      if (readlinkSync(`/proc/${p}/ns/user`) !== own) return +p;
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}

test('an ordinary user connects with TUN through the helper, sandboxed, and quitting leaves routing as it was', async () => {
  assert.ok(existsSync(join(build, 'helper/tavrel-tun-helper')), 'build the helper first');
  const home = freshHome();
  const pkLog = join(home, 'pkcheck.log');
  writeFileSync(pkLog, '');
  chmodSync(pkLog, 0o666);
  if (process.env.XAUTHORITY) copyFileSync(process.env.XAUTHORITY, join(home, '.Xauthority'));
  sh(`chown -R ${user}:${user} '${home}'`);

  const before = routing();
  assert.equal(fetchAsUser().ok, false, 'the far host is reachable without the tunnel');

  const program = startAsUser(home, pkLog);
  let page;
  try {
    await mainWindowMapped();
    page = await openPage(program);
    await signIn(page, email, password);
    await page.until(`document.getElementById('node-select').options[0]?.value === '隧道节点'`);
    const status = readFileSync(`/proc/${program.child.pid}/status`, 'utf8');
    assert.match(status, /^CapEff:\s*0+$/m, 'the program holds a capability');

    await page.evaluate(`document.querySelector('#mode [data-mode="global"]').click()`);
    await page.evaluate(`(() => { const t = document.getElementById('tun'); if (!t.checked) t.click(); })()`);
    await page.until(`document.getElementById('tun').checked`);
    await page.evaluate(`document.getElementById('connect-btn').click()`);
    await page.until(`document.getElementById('status-text').textContent === '已连接 · 虚拟网卡'`);

    const got = fetchAsUser();
    assert.ok(got.ok, `no answer through the tunnel: ${got.err}`);
    assert.equal(got.body, token);
    assert.match(routing(), /dev tavrel\d/, 'no route through the TUN interface');
    // The helper asked polkit about the program's own process.
    assert.match(readFileSync(pkLog, 'utf8'), new RegExp(`--process ${program.child.pid},`));

    const zygote = sandboxedZygote(program.child.pid);
    assert.ok(zygote > 0, 'the web engine runs no sandboxed process');
    assert.doesNotMatch(program.text.err, /No usable sandbox/);
  } catch (e) {
    const shown = await page?.evaluate(`document.getElementById('status-text').textContent + ' / ' +
      document.getElementById('toast').textContent`).catch(() => '');
    const logFile = join(home, 'state', 'tavrel', 'tavrel.log');
    const log = existsSync(logFile) ? readFileSync(logFile, 'utf8').slice(-4000) : '(none)';
    throw new Error(`${e.message}\nthe page showed: ${shown}\nthe program said:\n${program.text.err.slice(-2000)}\nits log:\n${log}`);
  } finally {
    await page?.close().catch(() => {});
    assert.deepEqual(await program.stop(), { code: 0, signal: null });
  }
  await whenTrue(() => routing() === before, 'the routing as before the program ran').catch((e) => {
    assert.equal(routing(), before, e.message);
  });
  assert.equal(fetchAsUser().ok, false, 'the far host is still reachable after quit');
});
