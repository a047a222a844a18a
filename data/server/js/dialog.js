// One modal dialog for confirmations and short read-only pages (About).

import { byId, fill, h } from './dom.js';

// Shows the dialog and resolves with the value of the button pressed
// (null when dismissed with Escape). body: nodes; actions: [{ label, value,
// kind }] with the default action last.
export function openDialog({ title, body, actions }) {
  const dialog = byId('dialog');
  fill(byId('dialog-title'), title);
  fill(byId('dialog-body'), body);
  const buttons = actions.map((action) =>
    h('button', {
      class: ['button', action.kind || ''],
      type: 'submit',
      value: action.value,
      text: action.label,
    }),
  );
  fill(byId('dialog-actions'), buttons);
  dialog.returnValue = '';
  const opener = document.activeElement;
  return new Promise((resolve) => {
    dialog.addEventListener(
      'close',
      () => {
        if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
        resolve(dialog.returnValue || null);
      },
      { once: true },
    );
    dialog.showModal();
    // The safe choice has the focus: the first button.
    if (buttons.length) buttons[0].focus();
  });
}

// A yes-or-no question; true when the user confirmed.
export async function confirmAction({ title, body, confirm, danger = false, cancel = 'Cancel' }) {
  const answer = await openDialog({
    title,
    body: [].concat(body).map((part) => (typeof part === 'string' ? h('p', { text: part }) : part)),
    actions: [
      { label: cancel, value: 'cancel' },
      { label: confirm, value: 'confirm', kind: danger ? 'danger' : 'primary' },
    ],
  });
  return answer === 'confirm';
}
