// The popup shows the program's status document: connected or not, mode, running, the hidden
// applications and the mirror's error.
'use strict';

const show = (status) => {
  const state = document.getElementById('state');
  if (!status || status.app !== 'Umbraline') {
    state.textContent = 'Not connected: Umbraline is not running.';
    return;
  }
  state.textContent = `Connected to Umbraline ${status.version || ''}`.trim();
  document.getElementById('mode').textContent = status.mode || '?';
  document.getElementById('running').textContent = status.running ? 'running' : 'stopped';
  document.getElementById('window').textContent = status.windowTitle || '';
  const hiding = Array.isArray(status.hiding) ? status.hiding : [];
  document.getElementById('hiding').textContent = hiding.length ? hiding.join(', ') : 'nothing';
  const error = document.getElementById('error');
  error.textContent = status.error || 'none';
  error.classList.toggle('error', Boolean(status.error));
  document.getElementById('details').hidden = false;
};

chrome.runtime.sendMessage({ kind: 'status' }).then(show, () => show(null));
