// Messages to the user, each belonging to the action that raised it.
// Both kinds are read out by screen readers (the regions are live).
//
// - A message has a topic: the action it reports ("install", "mark", …),
//   or by default the screen it was raised on. A new message of the same
//   topic replaces the old ones: the next attempt, or the success after a
//   failure, never sits beside an earlier failure.
// - A message belongs to the screen it was raised on and goes when the
//   user changes screen, unless it reports work that runs on its own
//   (`global`: an installation, the server unreachable).
// - Failures and warnings stay until dismissed or replaced; successes and
//   notes fade after a few seconds.

import { byId, h, icon } from './dom.js';

const CLOSE = 'M6 6l12 12M18 6L6 18';
const FADE_MS = 6000;
const MOST = 4;

function region() {
  return byId('messages');
}

// The screen a page address shows: the first part of "#/…" ("packages"
// for "#/packages/installed"); "" for the start page.
function screenOf(hash) {
  return hash.replace(/^#\/?/, '').split('/')[0] || '';
}

function notes() {
  return [...region().querySelectorAll('.message')];
}

function show(kind, title, detail, { timeout = 0, action = null, topic = '', global = false } = {}) {
  const screen = screenOf(location.hash);
  const key = topic || 'screen:' + screen;
  const close = h('button', { class: 'icon-button', type: 'button', title: 'Dismiss', aria: { label: 'Dismiss' } }, icon(CLOSE));
  const note = h(
    'div',
    { class: ['message', 'message-' + kind], role: kind === 'error' ? 'alert' : 'status' },
    h('div', { class: 'message-text' }, h('strong', { text: title }), detail ? h('span', { text: detail }) : null),
    action ? h('button', { class: 'button small', type: 'button', text: action.label, onclick: () => { note.remove(); action.run(); } }) : null,
    close,
  );
  close.addEventListener('click', () => note.remove());
  note.dataset.topic = key;
  if (!global) note.dataset.screen = screen;
  // What this action said before is over: its new outcome replaces it.
  for (const old of notes()) if (old.dataset.topic === key) old.remove();
  region().appendChild(note);
  while (region().children.length > MOST) region().firstElementChild.remove();
  if (timeout > 0) setTimeout(() => note.remove(), timeout);
  return note;
}

export const notify = {
  ok: (title, detail = '', options = {}) => show('ok', title, detail, { timeout: FADE_MS, ...options }),
  info: (title, detail = '', options = {}) => show('info', title, detail, { timeout: FADE_MS, ...options }),
  warn: (title, detail = '', options = {}) => show('warn', title, detail, options),
  error: (title, detail = '', options = {}) => show('error', title, detail, options),
  // The action of this topic went well without a word to say: its
  // earlier messages go.
  clear: (topic) => {
    for (const old of notes()) if (old.dataset.topic === topic) old.remove();
  },
};

// A change of screen ends the messages of the screen left.
window.addEventListener('hashchange', () => {
  const screen = screenOf(location.hash);
  for (const old of notes()) {
    if (old.dataset.screen !== undefined && old.dataset.screen !== screen) old.remove();
  }
});

// The message of a command that answered "success": "false", or a general
// sentence when it gave none.
export function failureText(answer, fallback) {
  const message = answer && typeof answer.message === 'string' ? answer.message.trim() : '';
  return message || fallback;
}
