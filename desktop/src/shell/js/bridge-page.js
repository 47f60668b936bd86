// The page's side of the bridge: window.vantorel.invoke(command, args) → Promise and
// window.vantorel.listen(event, handler) → Promise of an unlisten function. Runs in the page's own
// world, in the main frame only; it talks to the isolated world through DOM events whose detail is
// JSON text.
(() => {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'vantorel')) return;
  const CALL = 'vantorel-bridge:call';
  const REPLY = 'vantorel-bridge:reply';
  const pending = new Map();
  const handlers = new Map();
  const early = new Map();  // events that arrived before listen() resolved, by listener id
  let nextId = 1;

  document.addEventListener(REPLY, (e) => {
    if (typeof e.detail !== 'string') return;
    let message;
    try { message = JSON.parse(e.detail); } catch { return; }
    if (message.kind === 'settled') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      let value;
      try { value = JSON.parse(message.json); } catch { call.reject('unreadable reply'); return; }
      (message.ok ? call.resolve : call.reject)(value);
    } else if (message.kind === 'event') {
      let payload;
      try { payload = JSON.parse(message.json); } catch { return; }
      const event = { event: message.event, id: message.listener, payload };
      const handler = handlers.get(message.listener);
      if (handler) {
        try { handler(event); } catch (err) { console.error(err); }
      } else {
        if (!early.has(message.listener)) early.set(message.listener, []);
        early.get(message.listener).push(event);
      }
    }
  });

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    let argsJson;
    try { argsJson = JSON.stringify(args); } catch (err) { reject(String(err)); return; }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent(CALL, {
      detail: JSON.stringify({ id, command: String(command), args: argsJson === undefined ? 'null' : argsJson }),
    }));
  });

  const listen = async (event, handler) => {
    const id = await invoke('listen', { event });
    handlers.set(id, handler);
    for (const queued of early.get(id) || []) {
      try { handler(queued); } catch (err) { console.error(err); }
    }
    early.delete(id);
    return async () => {
      handlers.delete(id);
      await invoke('unlisten', { event, id });
    };
  };

  Object.defineProperty(window, 'vantorel', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, configurable: false, writable: false,
  });
})();
