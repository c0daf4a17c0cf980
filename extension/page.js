// Runs in the page's own world at document start: wraps getDisplayMedia so that Umbraline hears of
// a screen share before the browser's picker opens, and of its end. It only passes share events to
// relay.js (the extension's side of this page) by kind and number: no address, title or content.
(() => {
  'use strict';
  const proto = globalThis.MediaDevices && globalThis.MediaDevices.prototype;
  if (!proto || typeof proto.getDisplayMedia !== 'function' || proto.getDisplayMedia.__umbraline) return;

  // Native functions taken before any page script can replace them.
  const realGetDisplayMedia = proto.getDisplayMedia;
  const trackProto = globalThis.MediaStreamTrack.prototype;
  const realStop = trackProto.stop;
  const realClone = trackProto.clone;
  const getVideoTracks = globalThis.MediaStream.prototype.getVideoTracks;
  const addEventListener = globalThis.EventTarget.prototype.addEventListener;
  const readyStateOf = Object.getOwnPropertyDescriptor(trackProto, 'readyState').get;
  const postMessage = globalThis.postMessage.bind(globalThis);
  const setTimeoutNative = globalThis.setTimeout.bind(globalThis);
  const setIntervalNative = globalThis.setInterval.bind(globalThis);
  const clearIntervalNative = globalThis.clearInterval.bind(globalThis);
  const CaptureControllerNative = globalThis.CaptureController;
  const setFocusBehavior = CaptureControllerNative && CaptureControllerNative.prototype.setFocusBehavior;
  const Tag = '__umbraline';
  const AnswerWaitMs = 3000;    // the longest the picker waits for the program
  const HeartbeatTicks = 20;    // a heartbeat every 20 one-second ticks
  const CheckIntervalMs = 1000; // tracks stopped in ways that fire no event are seen within a second

  let nextNumber = 1;
  const waiting = new Map();    // request number -> resolve function
  const shares = new Map();     // share number -> Set of its live video tracks (clones included)
  const trackShare = new WeakMap(); // track -> share number
  let ticker = 0;
  let ticks = 0;

  const send = (kind, number) => postMessage({ [Tag]: 'to-extension', kind, number }, '*');

  addEventListener.call(globalThis, 'message', (event) => {
    const data = event.data;
    if (event.source !== globalThis || !data || data[Tag] !== 'to-page' || data.kind !== 'answer') return;
    const resolve = waiting.get(data.number);
    if (resolve) resolve();
  });

  // Announces a share and waits for the program's answer, at most AnswerWaitMs.
  const announce = () => new Promise((resolve) => {
    const number = nextNumber++;
    const done = () => { waiting.delete(number); resolve(); };
    waiting.set(number, done);
    setTimeoutNative(done, AnswerWaitMs);
    send('starting', number);
  });

  const live = (track) => readyStateOf.call(track) === 'live';

  // Drops ended tracks of every share; a share whose last video track ended is over.
  const check = () => {
    for (const [number, tracks] of shares) {
      for (const t of tracks) if (!live(t)) tracks.delete(t);
      if (tracks.size === 0) {
        shares.delete(number);
        send('ended', number);
      }
    }
    if (shares.size === 0 && ticker) {
      clearIntervalNative(ticker);
      ticker = 0;
    }
  };

  const tick = () => {
    check();
    if (++ticks % HeartbeatTicks === 0) for (const number of shares.keys()) send('heartbeat', number);
  };

  const follow = (track, number) => {
    trackShare.set(track, number);
    shares.get(number).add(track);
    addEventListener.call(track, 'ended', check);
  };

  // stop() fires no "ended" event: look right after it. A clone keeps the capture running, so it
  // belongs to the share as well.
  trackProto.stop = { stop() {
    const result = realStop.apply(this, arguments);
    if (trackShare.has(this)) check();
    return result;
  } }.stop;
  trackProto.clone = { clone() {
    const copy = realClone.apply(this, arguments);
    const number = trackShare.get(this);
    if (number !== undefined && shares.has(number) && copy) follow(copy, number);
    return copy;
  } }.clone;

  // The page's options with a controller that keeps the focus where it is (the browser would
  // otherwise raise the shared window); a controller the page gave is left alone.
  const withController = (options) => {
    if (!CaptureControllerNative || !setFocusBehavior) return options;
    if (options !== undefined && (options === null || typeof options !== 'object')) return options;
    if (options && options.controller !== undefined) return options;
    let controller;
    try {
      controller = new CaptureControllerNative();
      setFocusBehavior.call(controller, 'no-focus-change');
    } catch (e) {
      return options;
    }
    return Object.assign({}, options, { controller });
  };

  const wrapped = { getDisplayMedia(options) {
    const self = this;
    const args = Array.prototype.slice.call(arguments);
    return announce().then(() => {
      if (args.length > 0 || CaptureControllerNative) args[0] = withController(args[0]);
      return realGetDisplayMedia.apply(self, args);
    }).then((stream) => {
      const number = nextNumber++;
      shares.set(number, new Set());
      let tracks = [];
      try { tracks = getVideoTracks.call(stream); } catch (e) { /* not a stream: nothing to follow */ }
      for (const t of tracks) follow(t, number);
      send('started', number);
      if (!ticker) ticker = setIntervalNative(tick, CheckIntervalMs);
      check();
      return stream;
    }, (error) => {
      send('failed', 0);
      throw error;
    });
  } }.getDisplayMedia;
  Object.defineProperty(wrapped, '__umbraline', { value: true });
  Object.defineProperty(proto, 'getDisplayMedia', {
    value: wrapped, writable: true, configurable: true, enumerable: true,
  });

  // Leaving the page ends its shares; relay.js also sees its connection close when the tab goes.
  addEventListener.call(globalThis, 'pagehide', () => {
    for (const number of shares.keys()) send('ended', number);
    shares.clear();
  });
})();
