// The page's side of the bridge: window.tavrel.call(name, ...args), window.tavrel.on(name, fn)
// and window.tavrel.onReconnect(fn).
(function () {
  'use strict';
  const listeners = new Map(); // event name -> Set of functions
  const reopened = new Set();  // run when the stream opens again after a break
  let socket = null;
  let retry = null;  // the timer that opens a broken stream again
  let wasOpen = false;
  let lastId = '';  // of the last event seen: a new stream begins after it

  function dispatch(name, data) {
    const fns = listeners.get(name);
    if (!fns || fns.size === 0) return;
    for (const fn of Array.from(fns)) {
      try {
        fn({ name: name, data: data });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  function reconnected() {
    for (const fn of Array.from(reopened)) {
      try {
        fn();
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  // The events come over a WebSocket: an open request (an EventSource) would keep the web
  // engine's network service polling its load state while the window shows. A stream that
  // breaks is opened again after a pause, beginning after the last event seen; events the
  // bridge no longer keeps are lost, so whoever listens reads anew once it is open.
  function open() {
    retry = null;
    if (socket || document.visibilityState === 'hidden') return;
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
                             '/api/events' + (lastId ? '?since=' + encodeURIComponent(lastId) : ''));
    socket = ws;
    ws.onopen = function () {
      if (wasOpen) reconnected();
      wasOpen = true;
    };
    ws.onmessage = function (e) {
      let m = null;
      try {
        m = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!m || typeof m.name !== 'string') return;
      if (m.id !== undefined) lastId = String(m.id);
      dispatch(m.name, m.data === undefined ? null : m.data);
    };
    ws.onclose = function () {
      if (socket !== ws) return;  // closed on purpose
      socket = null;
      if (!retry) retry = setTimeout(open, 1000);
    };
  }

  async function call(name) {
    const args = Array.prototype.slice.call(arguments, 1);
    let res;
    try {
      res = await fetch('/api/call/' + encodeURIComponent(name), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ args: args }),
        credentials: 'same-origin',
      });
    } catch (e) {
      throw new Error(String(e && e.message ? e.message : e));
    }
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      throw new Error('HTTP ' + res.status);
    }
    if (body && typeof body.error === 'string') throw new Error(body.error);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return body && 'result' in body ? body.result : null;
  }

  function on(name, fn) {
    let fns = listeners.get(name);
    if (!fns) {
      fns = new Set();
      listeners.set(name, fns);
    }
    fns.add(fn);
    return function () { fns.delete(fn); };
  }

  function onReconnect(fn) {
    reopened.add(fn);
    return function () { reopened.delete(fn); };
  }

  window.tavrel = Object.freeze({ call: call, on: on, onReconnect: onReconnect });
  open();

  // A hidden page holds no stream: nothing need wake for it. Shown again, the stream opens
  // after the last event seen (the bridge keeps the latest) and the reconnect hooks read the
  // state anew.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      const ws = socket;
      socket = null;
      if (ws) ws.close();
    } else {
      open();
    }
  });
})();
