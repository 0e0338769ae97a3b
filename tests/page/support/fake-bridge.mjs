// A scripted stand-in for the program's bridge: the page's calls are answered from a table
// kept in the test, and the test pushes events. It is served as /tavrel-bridge.js, so the
// page under test is the same file set the program embeds.

// The page-side script: window.tavrel as the real bridge shapes it.
export const standInScript = `
(() => {
  const listeners = new Map();
  const reopened = new Set();
  window.tavrel = {
    call(name, ...args) {
      return window.__bridgeCall(name, args).then((r) => {
        if (r && typeof r.error === 'string') throw new Error(r.error);
        return r && 'result' in r ? r.result : null;
      });
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    onReconnect(fn) {
      reopened.add(fn);
      return () => reopened.delete(fn);
    },
  };
  window.__bridgeReconnect = () => { for (const fn of reopened) fn(); };
  window.__bridgeEmit = (name, data) => {
    for (const fn of listeners.get(name) || []) fn({ data });
  };
})();
`;

// Table entries: a function of the call's arguments giving a reply, { result } or { error }
// (or a promise of one). These make the common ones.
export const ok = (result = null) => () => ({ result });
export const fail = (error) => () => ({ error });

// An answer the test gives later: the call stays pending until reply() is called.
export function held() {
  const pending = [];
  const entry = () => new Promise((resolve) => pending.push(resolve));
  // Answers the index-th call still pending (the oldest by default).
  entry.reply = (reply, index = 0) => {
    const [settle] = pending.splice(index, 1);
    if (!settle) throw new Error('no pending call to answer');
    settle(reply);
  };
  entry.pendingCount = () => pending.length;
  return entry;
}

export class FakeBridge {
  constructor(table = {}) {
    this.table = { ...table };
    this.calls = [];
    this.waiters = [];
  }

  set(name, entry) {
    this.table[name] = entry;
  }

  // Installs the answering side on a browser context; called before the page loads.
  async attach(context) {
    await context.exposeFunction('__bridgeCall', (name, args) => this.#answer(name, args));
  }

  async #answer(name, args) {
    const call = { name, args };
    this.calls.push(call);
    for (const w of [...this.waiters]) {
      if (w.name === name && this.count(name) >= w.n) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(call);
      }
    }
    if (name === '__barrier') return { result: null };
    const entry = this.table[name];
    if (!entry) return { error: `no answer for ${name}` };
    return entry(...args);
  }

  count(name) {
    return this.calls.filter((c) => c.name === name).length;
  }

  callsOf(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  // Resolves once `name` has been called at least n times in all.
  waitForCall(name, n = 1, timeoutMs = 10000) {
    if (this.count(name) >= n) return Promise.resolve(this.calls.filter((c) => c.name === name)[n - 1]);
    return new Promise((resolve, reject) => {
      const w = { name, n, resolve };
      this.waiters.push(w);
      setTimeout(() => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          reject(new Error(`${name} was not called ${n} time(s); calls: ${JSON.stringify(this.calls)}`));
        }
      }, timeoutMs).unref();
    });
  }

  // Every call the page made before this point has reached the table once it resolves: the
  // page's calls arrive in order, so a call sent now comes after them.
  async barrier(page) {
    await page.evaluate(() => window.tavrel.call('__barrier'));
  }
}
