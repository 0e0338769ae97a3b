// The page's side of the bridge: window.tavrel.call(name, ...args), window.tavrel.on(name, fn)
// and window.tavrel.onReconnect(fn).
(function () {
  'use strict';
  const listeners = new Map(); // event name -> Set of functions
  const reopened = new Set();  // run when the stream opens again after a break
  let source = null;
  let wasOpen = false;
  let lastId = '';  // of the last event seen: a new stream begins after it

  function dispatch(name, raw) {
    const fns = listeners.get(name);
    if (!fns || fns.size === 0) return;
    let data = null;
    try {
      data = JSON.parse(raw);
    } catch (e) {
      return;
    }
    for (const fn of Array.from(fns)) {
      try {
        fn({ name: name, data: data });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  function attach(name) {
    if (source) {
      source.addEventListener(name, function (e) {
        if (e.lastEventId) lastId = e.lastEventId;
        dispatch(name, e.data);
      });
    }
  }

  // EventSource reconnects by itself after a dropped stream; a stream the bridge refused for
  // good (closed state) is opened anew after a pause.
  function open() {
    source = new EventSource(lastId ? '/api/events?since=' + encodeURIComponent(lastId) : '/api/events');
    for (const name of listeners.keys()) attach(name);
    // Events sent while no stream was open are lost unless the bridge still keeps them:
    // whoever listens reads anew.
    source.onopen = function () {
      if (wasOpen) {
        for (const fn of Array.from(reopened)) {
          try {
            fn();
          } catch (e) {
            setTimeout(function () { throw e; });
          }
        }
      }
      wasOpen = true;
    };
    source.onerror = function () {
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        setTimeout(open, 1000);
      }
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
      attach(name);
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

  // A hidden page holds no stream: an open request keeps the web engine's network service
  // polling its load state several times a second. Shown again, the stream reopens after the
  // last event seen (the bridge keeps the latest) and the reconnect hooks read the state anew.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      if (source) source.close();
      source = null;
    } else if (!source) {
      open();
    }
  });
})();
