// One modal dialog for confirmations and short read-only pages (About).

import { byId, fill, h } from './dom.js';

// Shows the dialog and resolves with the value of the button pressed
// (null when dismissed with Escape). body: nodes; actions: [{ label, value,
// kind }] with the default action last. onAnswer(value), when given, runs in
// the same event as the user's answer, before the dialog closes: the
// dialog's own "close" event comes a task later, and a screen mended only
// then would show the answered question's effect (a box still ticked after
// Cancel) for that while.
export function openDialog({ title, body, actions, onAnswer }) {
  const dialog = byId('dialog');
  const form = dialog.querySelector('form');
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
    let answered = false;
    const answer = (value) => {
      if (answered) return;
      answered = true;
      form.removeEventListener('submit', onSubmit);
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onClose);
      if (onAnswer) onAnswer(value);
      if (dialog.open) dialog.close(value || '');
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
      resolve(value);
    };
    const onSubmit = (event) => {
      event.preventDefault();
      answer((event.submitter && event.submitter.value) || null);
    };
    const onCancel = (event) => {
      event.preventDefault();
      answer(null);
    };
    // Closed some other way. A "close" event still queued from the dialog
    // answered before this one finds this one open, and is not an answer.
    const onClose = () => {
      if (!dialog.open) answer(dialog.returnValue || null);
    };
    form.addEventListener('submit', onSubmit);
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onClose);
    dialog.showModal();
    // The safe choice has the focus: the first button.
    if (buttons.length) buttons[0].focus();
  });
}

// A yes-or-no question; true when the user confirmed. onAnswer(confirmed)
// runs in the same event as the answer (see openDialog).
export async function confirmAction({ title, body, confirm, danger = false, cancel = 'Cancel', onAnswer }) {
  const answer = await openDialog({
    onAnswer: onAnswer && ((value) => onAnswer(value === 'confirm')),
    title,
    body: [].concat(body).map((part) => (typeof part === 'string' ? h('p', { text: part }) : part)),
    actions: [
      { label: cancel, value: 'cancel' },
      { label: confirm, value: 'confirm', kind: danger ? 'danger' : 'primary' },
    ],
  });
  return answer === 'confirm';
}
