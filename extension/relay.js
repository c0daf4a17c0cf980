// The extension's side of each page: passes the share events of page.js to the service worker over
// one connection per page, and the program's answer back. Only the event's kind and number cross:
// nothing the page says beyond that is forwarded.
(() => {
  'use strict';
  const Tag = '__umbraline';
  const Kinds = new Set(['starting', 'started', 'heartbeat', 'ended', 'failed']);
  const MaxRetries = 5;
  const RetryDelayMs = 1000;
  let port = null;
  let retries = 0;
  const live = new Set(); // share numbers this page has running, announced again after a reconnect

  const connect = () => {
    if (port) return port;
    try {
      port = chrome.runtime.connect({ name: 'umbraline-page' });
    } catch (e) {
      port = null; // the extension was reloaded or removed: the page goes on without it
      return null;
    }
    port.onMessage.addListener((message) => {
      if (message && message.kind === 'answer' && Number.isInteger(message.number)) {
        window.postMessage({ [Tag]: 'to-page', kind: 'answer', number: message.number }, '*');
      }
    });
    port.onDisconnect.addListener(() => {
      port = null;
      // The service worker was stopped while shares run here: tell the new one about them, a
      // second later and a few times at most between two of the page's heartbeats.
      if (live.size && retries < MaxRetries) {
        ++retries;
        setTimeout(() => {
          for (const number of live) deliver({ kind: 'resume', number });
        }, RetryDelayMs);
      }
    });
    return port;
  };

  // False when the extension cannot be reached (then the page goes on as if it were not there).
  const deliver = (message) => {
    const p = connect();
    if (!p) return false;
    try {
      p.postMessage(message);
      return true;
    } catch (e) {
      port = null;
      return false;
    }
  };

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== window || !data || data[Tag] !== 'to-extension' || !Kinds.has(data.kind)) return;
    const number = Number.isInteger(data.number) ? data.number : 0;
    if (data.kind === 'started' || data.kind === 'heartbeat') retries = 0;
    if (data.kind === 'started') live.add(number);
    if (data.kind === 'ended') live.delete(number);
    if (!deliver({ kind: data.kind, number }) && data.kind === 'starting') {
      window.postMessage({ [Tag]: 'to-page', kind: 'answer', number }, '*');
    }
  });
})();
