// Marking from the table, and marks changed elsewhere shown in it.

import { cmd, isTrue, object, text } from './api.js';
import { afterMarksChanged, app } from './app.js';
import { notify } from './notify.js';
import { shownRecords, table, view } from './browse-state.js';
import { markKind, renderRow } from './browse-table.js';

// Marking ---------------------------------------------------------------------

export async function toggleMark(index) {
  const record = shownRecords()[index];
  const kind = markKind(record);
  if (!record || !kind) return;
  const marking = !isTrue(record.marked);
  const row = table.rows[index];
  const box = row && row.querySelector('input');
  if (box) box.disabled = true;
  try {
    const answer = object(
      await cmd(marking ? 'repository/mark-package' : 'repository/unmark-package', { type: kind, package: text(record, 'name') }),
    );
    if (!answer || !isTrue(answer.success)) throw new Error('refused');
    record.marked = marking ? 'true' : 'false';
  } catch {
    notify.error('Could not change the mark of ' + text(record, 'name'));
  }
  if (row && row.isConnected) {
    const fresh = renderRow(record, index);
    fresh.tabIndex = row.tabIndex;
    fresh.classList.toggle('active', index === view.active);
    row.replaceWith(fresh);
    table.rows[index] = fresh;
    if (index === view.active && document.activeElement === document.body) fresh.focus();
  }
  await afterMarksChanged({ refreshPage: false });
}

// Marks or states shown for one record, changed elsewhere (the selection
// panel's remove buttons).
export function updateShownMarks() {
  const toDownload = new Set(app.marked.download.map((r) => text(r, 'name')));
  const toInstall = new Set(app.marked.install.map((r) => text(r, 'name')));
  shownRecords().forEach((record, index) => {
    const kind = markKind(record);
    if (!kind) return;
    const marked = (kind === 'to-install' ? toInstall : toDownload).has(text(record, 'name'));
    if (isTrue(record.marked) === marked) return;
    record.marked = marked ? 'true' : 'false';
    const row = table.rows[index];
    if (row) {
      const fresh = renderRow(record, index);
      fresh.tabIndex = row.tabIndex;
      fresh.classList.toggle('active', index === view.active);
      row.replaceWith(fresh);
      table.rows[index] = fresh;
    }
  });
}
