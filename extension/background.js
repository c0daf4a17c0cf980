// The extension's service worker: the only part that talks to Umbraline, over the loopback on the
// program's port, so that every request carries the extension's Origin. It sends the share events
// of the pages (relay.js) as the program's routes and nothing else.
'use strict';

const LinkPort = 47823;
const LinkBase = `http://127.0.0.1:${LinkPort}`;
const StartingTimeoutMs = 3000;
const RequestTimeoutMs = 5000;

// Shares running in any tab, "<connection>:<number>". The program hears "/share-ended" only when
// the last one is over, so that one tab's end does not stop the mirror another tab still shares.
const live = new Set();
let nextConnection = 1;

// One request to the program; its JSON answer, or null when it is not running or does not answer.
async function ask(method, path, timeoutMs = RequestTimeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const reply = await fetch(LinkBase + path, {
      method, cache: 'no-store', credentials: 'omit', redirect: 'error', signal: abort.signal,
    });
    return await reply.json();
  } catch (e) {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// A share is over (ended, refused or its page gone): the program ends the share when none is left,
// and otherwise only leaves pick mode (a picker opened for a second share has closed).
function finish(key) {
  live.delete(key);
  return ask('POST', live.size === 0 ? '/share-ended' : '/heartbeat');
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== 'umbraline-page' || !port.sender || port.sender.id !== chrome.runtime.id) return;
  const connection = nextConnection++;
  const mine = new Set();
  const keyOf = (number) => `${connection}:${number}`;

  port.onMessage.addListener(async (message) => {
    const number = message && Number.isInteger(message.number) ? message.number : 0;
    const key = keyOf(number);
    switch (message && message.kind) {
      case 'starting':
        await ask('POST', '/share-starting', StartingTimeoutMs);
        try { port.postMessage({ kind: 'answer', number }); } catch (e) { /* the page is gone */ }
        break;
      case 'started':
        mine.add(key);
        live.add(key);
        await ask('POST', '/share-started');
        break;
      case 'resume':
      case 'heartbeat':
        if (message.kind === 'resume') { mine.add(key); live.add(key); }
        if (live.has(key)) await ask('POST', '/heartbeat');
        break;
      case 'ended':
        if (mine.delete(key)) await finish(key);
        break;
      case 'failed':
        await finish(key);
        break;
      default:
        break;
    }
  });

  // The tab closed, navigated away or was discarded: its shares are over.
  port.onDisconnect.addListener(() => {
    if (mine.size === 0) return;
    for (const key of mine) live.delete(key);
    mine.clear();
    ask('POST', live.size === 0 ? '/share-ended' : '/heartbeat');
  });
});

// The popup (an extension page, not a content script) asks for the program's status document
// through here as well.
chrome.runtime.onMessage.addListener((message, sender, reply) => {
  const fromExtensionPage = sender.id === chrome.runtime.id && typeof sender.url === 'string' &&
    sender.url.startsWith(chrome.runtime.getURL(''));
  if (!fromExtensionPage || !message || message.kind !== 'status') return false;
  ask('GET', '/status').then(reply);
  return true;
});
