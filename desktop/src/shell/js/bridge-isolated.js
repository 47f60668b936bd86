// The isolated world's side of the bridge (follows qwebchannel.js): relays the page's calls to the
// shell's bridge object, tagged with this document's id, and hands replies and events back as JSON
// text. The page's own scripts cannot reach this world or the channel.
(() => {
  'use strict';
  if (window.top !== window) return;
  const CALL = 'vantorel-bridge:call';
  const REPLY = 'vantorel-bridge:reply';
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const documentId = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const queue = [];
  let bridge = null;

  const reply = (message) =>
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(message) }));
  const send = (m) => bridge.call(documentId, m.id, m.command, m.args);

  document.addEventListener(CALL, (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch { return; }
    if (!Number.isInteger(m.id) || m.id < 1 || m.id > 0x7fffffff || typeof m.command !== 'string' || typeof m.args !== 'string') return;
    if (bridge) send(m); else queue.push(m);
  });

  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.vantorelBridge;
    bridge.settled.connect((doc, id, ok, json) => {
      if (doc === documentId) reply({ kind: 'settled', id, ok, json });
    });
    bridge.delivered.connect((doc, listener, event, json) => {
      if (doc === documentId) reply({ kind: 'event', listener, event, json });
    });
    bridge.attach(documentId);
    for (const m of queue.splice(0)) send(m);
  });
})();
