// The page: renders the program's State and the plan summary, forwards each user action to
// one method of the service, and reacts to the events the program pushes. It holds no
// business logic; every decision about the account or the connection is the program's.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const TOAST_MS = 3500;
  const REFRESH_MS = 300 * 1000;
  const LATENCY_MS = 300 * 1000;
  const DAY = 86400;
  const NO_NODES = '（暂无节点）';
  const NEED_ADMIN = 'NEED_ADMIN';
  const EXPIRED = 'EXPIRED';

  // ---- formatting -------------------------------------------------------------------------

  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

  function formatBytes(n) {
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u < UNITS.length - 1) {
      v /= 1024;
      u++;
    }
    if (u === 0) return `${v} B`;
    return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[u]}`;
  }

  function formatSize(n) {
    const v = Number(n) || 0;
    return v > 0 ? `${(v / 1048576).toFixed(1)} MB` : '';
  }

  // The downloaded part of the progress line: nothing yet reads "0.0 MB", not an empty text.
  function formatDone(n) {
    return `${(Math.max(0, Number(n) || 0) / 1048576).toFixed(1)} MB`;
  }

  function formatDate(seconds) {
    const d = new Date(seconds * 1000);
    const pad = (x) => String(x).padStart(2, '0');
    return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }

  function daysLeft(end, now) {
    return Math.ceil((end - now) / DAY);
  }

  const nowSeconds = () => Date.now() / 1000;

  // The text an error is shown by: its message, or its plain string form without one.
  function errorText(e) {
    if (e && typeof e.message === 'string' && e.message !== '') return e.message;
    return String(e);
  }

  // ---- records: a missing key reads as false, 0, the empty text or the empty list ----------

  const bool = (v) => v === true;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const text = (v) => (typeof v === 'string' ? v : '');
  const list = (v) => (Array.isArray(v) ? v.map(text) : []);

  function readState(s) {
    s = s || {};
    return {
      loggedIn: bool(s.loggedIn), email: text(s.email), connected: bool(s.connected),
      connecting: bool(s.connecting), node: text(s.node), nodes: list(s.nodes),
      mode: text(s.mode), autostart: bool(s.autostart), tun: bool(s.tun),
      tunActive: bool(s.tunActive), version: text(s.version), platform: text(s.platform),
      problem: bool(s.problem),
    };
  }

  function readInfo(i) {
    i = i || {};
    return {
      hasPlan: bool(i.hasPlan), planName: text(i.planName), used: num(i.used),
      total: num(i.total), expiredAt: num(i.expiredAt), resetDay: num(i.resetDay),
    };
  }

  function readUpdateInfo(u) {
    u = u || {};
    return {
      available: bool(u.available), force: bool(u.force), current: text(u.current),
      version: text(u.version), notes: text(u.notes), size: num(u.size),
    };
  }

  function readProgress(p) {
    p = p || {};
    return { done: num(p.done), total: num(p.total), stage: text(p.stage), error: text(p.error) };
  }

  // ---- the page's own values ----------------------------------------------------------------

  let current = null;       // the last State rendered
  let latency = new Map();  // server name -> ms, or null when it did not answer
  let toastTimer = null;    // hides the toast
  let offered = null;       // the last UpdateInfo that opened the update dialog
  let platformWording = '';  // the platform whose administrator wording is shown
  // Buttons whose call is under way take no second click until it returns.
  const running = new Set();

  const bridge = () => window.tavrel;
  const call = (name, ...args) => {
    try {
      return Promise.resolve(bridge().call(name, ...args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const ignore = () => {};

  // ---- toast --------------------------------------------------------------------------------

  function toast(message) {
    const el = $('toast');
    el.textContent = message;
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.classList.remove('show');
      toastTimer = null;
    }, TOAST_MS);
  }

  // ---- rendering a state ----------------------------------------------------------------------

  // A server's name with its latency, once measured: "东京 01 · 38 ms", or "超时".
  function nodeLabel(name) {
    if (!latency.has(name)) return name;
    const ms = latency.get(name);
    return ms === null ? `${name} · 超时` : `${name} · ${ms} ms`;
  }

  // Measured while the window is shown: when it opens and every LATENCY_MS, never hidden.
  function measureNodes() {
    if (document.visibilityState !== 'visible' || !current || !current.loggedIn || !current.nodes.length) return;
    return once('measure', async () => {
      let r;
      try {
        r = await call('MeasureNodes');
      } catch {
        return;
      }
      latency = new Map();
      for (const e of Array.isArray(r) ? r : []) {
        if (e && typeof e.name === 'string') latency.set(e.name, Number.isFinite(e.ms) ? Math.round(e.ms) : null);
      }
      if (current && current.loggedIn) renderNodes(current);
    });
  }

  function renderNodes(s) {
    const sel = $('node-select');
    const names = s.nodes.length ? s.nodes : [s.node || NO_NODES];
    const shown = Array.from(sel.options, (o) => o.value).join('\n');
    if (shown !== names.join('\n') || sel.options.length !== names.length) {
      sel.replaceChildren(...names.map((n) => new Option(n, n)));
    }
    for (const o of sel.options) {
      const label = nodeLabel(o.value);
      if (o.text !== label) o.text = label;
    }
    sel.value = names.includes(s.node) ? s.node : names[0];
    sel.disabled = s.connecting || s.nodes.length === 0;
  }

  function renderState(raw) {
    const s = readState(raw);
    const listBefore = current && current.loggedIn ? current.nodes.join('\n') : null;
    current = s;
    // Any rendered state counts, signed in or not: the wording is about the machine, so
    // the first platform that has one of its own decides it for good.
    if (!platformWording && PLATFORM_WORDING[s.platform]) {
      platformWording = s.platform;
      setAdminText(PLATFORM_WORDING[s.platform]);
    }
    $('login-view').hidden = s.loggedIn;
    $('main-view').hidden = !s.loggedIn;
    if (!s.loggedIn) {
      // The last account's address stays filled in; only the password is asked again.
      if (!$('email').value && s.email) $('email').value = s.email;
      return;
    }
    $('login-reason').hidden = true;
    // Signed in, or a new list: measure it (the page may be hidden; then it waits).
    if (listBefore !== s.nodes.join('\n')) queueMicrotask(measureNodes);

    $('user-email').textContent = s.email;

    const btn = $('connect-btn');
    btn.classList.toggle('on', s.connected);
    btn.classList.toggle('busy', s.connecting);

    const status = $('status-text');
    const problem = s.connected && !s.connecting && s.problem;
    if (s.connecting) status.textContent = '连接中…';
    else if (problem) status.textContent = '连接异常，正在重试…';
    else if (s.connected) status.textContent = s.tunActive ? '已连接 · 虚拟网卡' : '已连接';
    else status.textContent = '未连接';
    status.classList.toggle('on', s.connected && !problem);
    status.classList.toggle('warn', problem);
    $('speed').hidden = !s.connected;

    renderNodes(s);

    for (const b of document.querySelectorAll('#mode button')) {
      b.classList.toggle('active', b.dataset.mode === s.mode);
      b.disabled = s.connecting;
    }

    $('autostart').checked = s.autostart;
    $('tun').checked = s.tun;
    $('tun').disabled = s.connecting;
    $('tun-badge').hidden = !s.tunActive;

    if (s.version) $('version').textContent = `v${s.version}`;
  }

  // ---- rendering a plan -----------------------------------------------------------------------

  function renderPlan(raw, now = nowSeconds()) {
    const p = readInfo(raw);
    $('plan-name').textContent = p.hasPlan ? p.planName || '当前套餐' : '未购买套餐';

    let expiry;
    if (!p.hasPlan) expiry = '购买套餐后即可使用';
    else if (p.expiredAt === 0) expiry = '长期有效';
    else if (p.expiredAt < now) expiry = `已于 ${formatDate(p.expiredAt)} 到期，请续费`;
    else expiry = `到期时间 ${formatDate(p.expiredAt)}（剩 ${daysLeft(p.expiredAt, now)} 天）`;
    $('expire-text').textContent = expiry;

    const pct = p.total > 0 ? Math.min(100, (p.used / p.total) * 100) : 0;
    const bar = $('traffic-bar');
    bar.querySelector('.fill').style.width = `${pct}%`;
    bar.classList.toggle('warn', pct >= 80 && pct < 100);
    bar.classList.toggle('full', pct >= 100);

    $('traffic-text').textContent =
      p.total > 0 ? `已用 ${formatBytes(p.used)} / ${formatBytes(p.total)}` : '';
    $('reset-text').textContent = p.resetDay > 0 ? `${p.resetDay} 天后重置流量` : '';

    $('buy-btn').textContent = p.hasPlan ? '续费 / 升级套餐' : '购买套餐';
  }

  function refreshPlan(loud) {
    return call('Refresh').then(
      (info) => renderPlan(info),
      (e) => { if (loud) showFailure(e); },
    );
  }

  // ---- administrator dialog ---------------------------------------------------------------

  // Each wording: text, bold part, text.
  const GENERAL_WORDING = [
    '开启虚拟网卡需要以管理员身份运行。点"重新启动"后，Windows 会弹出确认窗口，请点',
    '"是"',
    '。程序会自动重新打开并连接。',
  ];
  const MAC_WORDING = [
    '开启虚拟网卡需要管理员权限。点"重新启动"后，macOS 会弹出密码框，请输入',
    '电脑开机密码',
    '。程序会自动重新打开并连接。',
  ];
  // On Linux the system's own authentication dialog asks for the administrator password.
  const LINUX_WORDING = [
    '开启虚拟网卡需要管理员权限。点"重新启动"后，系统会弹出认证窗口，请输入',
    '管理员密码',
    '。程序会自动重新打开并连接。',
  ];
  const PLATFORM_WORDING = { darwin: MAC_WORDING, linux: LINUX_WORDING };

  function setAdminText([before, bold, after]) {
    const b = document.createElement('b');
    b.textContent = bold;
    $('admin-text').replaceChildren(before, b, after);
  }

  // Dialogs opened later stack above earlier ones; the views behind take no input.
  let dialogLayer = 100;
  function showDialog(id) {
    const d = $(id);
    d.style.zIndex = String(++dialogLayer);
    d.hidden = false;
    syncInert();
  }
  function hideDialog(id) {
    $(id).hidden = true;
    syncInert();
  }
  function syncInert() {
    const open = document.querySelectorAll('.overlay:not([hidden])').length > 0;
    for (const id of ['login-view', 'main-view']) $(id).inert = open;
  }

  function openAdminDialog() {
    showDialog('admin-dialog');
    $('admin-ok').focus();
  }

  function declineTUN() {
    call('SetTUN', false).catch(ignore);
  }

  async function restartAsAdmin() {
    const ok = $('admin-ok');
    const cancel = $('admin-cancel');
    ok.disabled = true;
    ok.textContent = '正在重启…';
    // Declining now would turn TUN off under a relaunch that may still go ahead.
    cancel.disabled = true;
    try {
      await call('RestartAsAdmin');
    } catch (e) {
      hideDialog('admin-dialog');
      showFailure(e);
      declineTUN();
    } finally {
      ok.disabled = false;
      ok.textContent = '重新启动';
      cancel.disabled = false;
    }
  }

  // ---- expiry dialog ------------------------------------------------------------------------

  function openExpiryDialog(raw) {
    const info = raw == null ? null : readInfo(raw);
    const usedUp = info !== null && info.total > 0 && info.used >= info.total;
    $('expire-dlg-title').textContent = usedUp ? '套餐流量已用完' : '套餐已到期';
    $('expire-dlg-text').textContent = usedUp
      ? '本月流量已经用完，请升级套餐或在流量重置后继续使用。'
      : '套餐已到期，连接到节点也会被拒绝。续费后重新点连接即可。';
    showDialog('expire-dialog');
  }

  // ---- update dialog ------------------------------------------------------------------------

  function openUpdateDialog(raw) {
    const u = readUpdateInfo(raw);
    offered = u;
    $('update-ver').textContent = `v${u.version}`;
    let notes = u.notes || '性能优化与问题修复。';
    if (u.size !== 0) notes += `\n\n安装包大小：${formatSize(u.size)}`;
    $('update-notes').textContent = notes;
    $('update-force').hidden = !u.force;
    $('update-later').hidden = u.force;
    $('update-bar').hidden = true;
    $('update-fill').style.width = '0%';
    $('update-stage').hidden = true;
    $('update-stage').textContent = '';
    $('update-actions').hidden = false;
    const now = $('update-now');
    now.disabled = false;
    now.textContent = '立即更新';
    showDialog('update-dialog');
  }

  async function installUpdate() {
    const now = $('update-now');
    now.disabled = true;
    now.textContent = '正在下载…';
    $('update-later').hidden = true;
    $('update-bar').hidden = false;
    const stage = $('update-stage');
    stage.hidden = false;
    stage.textContent = '正在下载更新…';
    try {
      await call('InstallUpdate');
    } catch (e) {
      stage.textContent = errorText(e);
      now.disabled = false;
      now.textContent = '重试';
      $('update-later').hidden = Boolean(offered && offered.force);
    }
  }

  function renderProgress(raw) {
    const p = readProgress(raw);
    if (p.total > 0) {
      $('update-fill').style.width = `${Math.min(100, (p.done / p.total) * 100)}%`;
    }
    let line = '';
    switch (p.stage) {
      case 'downloading': line = `正在下载 ${formatDone(p.done)} / ${formatSize(p.total)}`; break;
      case 'verifying': line = '正在校验安装包…'; break;
      case 'installing': line = '正在安装，程序会自动重新打开…'; break;
      case 'error': line = p.error || '更新失败'; break;
      default: line = '';
    }
    $('update-stage').textContent = line;
  }

  // ---- user actions ---------------------------------------------------------------------------

  // Every failure the page shows goes through here: a code word opens its dialog instead,
  // so no toast ever shows one.
  function showFailure(e, prefix = '') {
    const msg = errorText(e);
    if (msg.includes(NEED_ADMIN)) openAdminDialog();
    else if (msg.includes(EXPIRED)) openExpiryDialog(null);
    else toast(prefix + msg);
  }

  // Runs `fn` unless the call of `key` is still under way.
  async function once(key, fn) {
    if (running.has(key)) return;
    running.add(key);
    try {
      await fn();
    } finally {
      running.delete(key);
    }
  }

  function onConnectClick() {
    if (!current || current.connecting) return;
    const method = current.connected ? 'Disconnect' : 'Connect';
    // Until the call returns, even before its first "state" event says connecting.
    return once('connect', async () => {
      try {
        await call(method);
        if (method === 'Connect') refreshPlan(false);
      } catch (e) {
        showFailure(e);
        refreshPlan(false);
      }
    });
  }

  async function onLoginSubmit(ev) {
    ev.preventDefault();
    const btn = $('login-btn');
    btn.disabled = true;
    btn.textContent = '登录中…';
    let signedIn = false;
    try {
      await call('Login', $('email').value, $('password').value);
      signedIn = true;
    } catch (e) {
      showFailure(e);
    } finally {
      btn.disabled = false;
      btn.textContent = '登录';
    }
    if (!signedIn) return;
    $('password').value = '';
    try {
      renderState(await call('GetState'));
    } catch {
      // nothing shown: the "state" event that sign-in sends brings the view
    }
    refreshPlan(true);
  }

  function link(id, handler) {
    $(id).addEventListener('click', (ev) => {
      ev.preventDefault();
      handler(ev);
    });
  }

  function wireActions() {
    $('login-form').addEventListener('submit', onLoginSubmit);
    for (const a of document.querySelectorAll('#login-view a[data-page]')) {
      a.addEventListener('click', (ev) => {
        ev.preventDefault();
        call('OpenWebsite', a.dataset.page).catch(ignore);
      });
    }
    link('logout', () => call('Logout').catch(ignore));
    link('refresh', () => once('refresh', () => refreshPlan(true)));
    link('check-update', () => once('check-update', () =>
      call('CheckUpdate').then((r) => {
        const u = readUpdateInfo(r);
        if (u.available) openUpdateDialog(r);
        else toast(`已是最新版本（v${u.current}）`);
      }, (e) => showFailure(e))));

    $('connect-btn').addEventListener('click', onConnectClick);

    $('node-select').addEventListener('change', (ev) => {
      call('SelectNode', ev.target.value).catch((e) => showFailure(e));
    });

    for (const b of document.querySelectorAll('#mode button')) {
      b.addEventListener('click', () => {
        if (current && b.dataset.mode === current.mode) return;
        call('SetMode', b.dataset.mode).catch((e) => showFailure(e));
      });
    }

    $('tun').addEventListener('change', (ev) => {
      const on = ev.target.checked;
      // Decided by the state at the click: the rebuild that follows pushes an in-between one.
      const wasConnected = Boolean(current && current.connected);
      call('SetTUN', on).then(() => {
        if (on && wasConnected) toast('已切换为虚拟网卡模式');
      }, (e) => showFailure(e));
    });

    $('autostart').addEventListener('change', (ev) => {
      call('SetAutostart', ev.target.checked)
        .catch((e) => showFailure(e, '设置开机启动失败：'));
    });

    $('buy-btn').addEventListener('click', () => call('OpenWebsite', 'plan').catch(ignore));

    $('admin-cancel').addEventListener('click', () => {
      hideDialog('admin-dialog');
      declineTUN();
    });
    $('admin-ok').addEventListener('click', restartAsAdmin);

    $('expire-close').addEventListener('click', () => hideDialog('expire-dialog'));
    $('expire-renew').addEventListener('click', () => {
      hideDialog('expire-dialog');
      call('OpenWebsite', 'plan').catch(ignore);
    });

    $('update-later').addEventListener('click', () => hideDialog('update-dialog'));
    $('update-now').addEventListener('click', installUpdate);
  }

  // ---- events from the program --------------------------------------------------------------

  function wireEvents() {
    const on = (name, fn) => bridge().on(name, (ev) => fn(ev ? ev.data : undefined));
    on('state', renderState);
    on('speed', (d) => {
      const sp = d || {};
      $('speed-up').textContent = `${formatBytes(num(sp.up))}/s`;
      $('speed-down').textContent = `${formatBytes(num(sp.down))}/s`;
    });
    on('error', (d) => showFailure(typeof d === 'string' ? d : String(d)));
    on('expiring', (d) => {
      const p = readInfo(d);
      const n = Math.max(1, daysLeft(p.expiredAt, nowSeconds()));
      toast(`套餐还有 ${n} 天到期，记得续费`);
    });
    on('expired', (d) => {
      renderPlan(d);
      refreshPlan(false);
      openExpiryDialog(d || {});
    });
    on('signed-out', (d) => {
      const reason = $('login-reason');
      reason.textContent = typeof d === 'string' && d ? d : '登录已过期，请重新登录';
      reason.hidden = false;
    });
    on('update-available', openUpdateDialog);
    on('update-progress', renderProgress);

    // Events sent while the stream was down are gone: read the whole state again.
    if (bridge().onReconnect) {
      bridge().onReconnect(() => call('GetState').then(renderState, ignore));
    }

    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible' && current && current.loggedIn) refreshPlan(false);
      measureNodes();
    });
  }

  // ---- start ----------------------------------------------------------------------------------

  async function start() {
    setAdminText(GENERAL_WORDING);
    wireActions();
    wireEvents();
    let first;
    try {
      first = await call('GetState');
    } catch {
      return;  // no view until a "state" event; no refresh timer
    }
    renderState(first);
    if (current.loggedIn) refreshPlan(false);
    setInterval(() => {
      if (current && current.loggedIn) refreshPlan(false);
    }, REFRESH_MS);
    setInterval(measureNodes, LATENCY_MS);
  }

  start();
})();
