// Messages to the user: short notes that fade, and failures that stay until
// dismissed. Both are read out by screen readers (the regions are live).

import { byId, h, icon } from './dom.js';

const CLOSE = 'M6 6l12 12M18 6L6 18';

function region() {
  return byId('messages');
}

function show(kind, title, detail, { timeout = 0, action = null } = {}) {
  const close = h('button', { class: 'icon-button', type: 'button', title: 'Dismiss', aria: { label: 'Dismiss' } }, icon(CLOSE));
  const note = h(
    'div',
    { class: ['message', 'message-' + kind], role: kind === 'error' ? 'alert' : 'status' },
    h('div', { class: 'message-text' }, h('strong', { text: title }), detail ? h('span', { text: detail }) : null),
    action ? h('button', { class: 'button small', type: 'button', text: action.label, onclick: () => { note.remove(); action.run(); } }) : null,
    close,
  );
  close.addEventListener('click', () => note.remove());
  // The same failure shown again replaces the first one.
  for (const old of region().querySelectorAll('.message')) {
    if (old.dataset.key === kind + title + detail) old.remove();
  }
  note.dataset.key = kind + title + detail;
  region().appendChild(note);
  while (region().children.length > 4) region().firstElementChild.remove();
  if (timeout > 0) setTimeout(() => note.remove(), timeout);
  return note;
}

export const notify = {
  ok: (title, detail = '', options = {}) => show('ok', title, detail, { timeout: 6000, ...options }),
  info: (title, detail = '', options = {}) => show('info', title, detail, { timeout: 6000, ...options }),
  warn: (title, detail = '', options = {}) => show('warn', title, detail, options),
  error: (title, detail = '', options = {}) => show('error', title, detail, options),
};

// The message of a command that answered "success": "false", or a general
// sentence when it gave none.
export function failureText(answer, fallback) {
  const message = answer && typeof answer.message === 'string' ? answer.message.trim() : '';
  return message || fallback;
}
