// Marking from the table, and marks changed elsewhere shown in it.
//
// A package carries two marks of its own, each with its own box in the
// table: "Download" (fetch its file, on a computer with internet) and
// "Install at home" (install it on the project's home computer). A package
// can carry both. The server says which marks each package has
// ("to_download", "to_install"), in every listing and in its answer to a
// mark.

import { cmd, isTrue, object, text } from './api.js';
import { afterMarksChanged, app } from './app.js';
import { h } from './dom.js';
import { notify } from './notify.js';
import { shownRecords, table, view } from './browse-state.js';
import { markKind, renderRow } from './browse-table.js';

const FIELD = { 'to-download': 'to_download', 'to-install': 'to_install' };

// Whether a record can take a mark of this kind: an installed package takes
// none, a downloaded one needs no download.
export function canMark(record, kind) {
  const status = text(record, 'status');
  if (status === 'Installed') return false;
  return kind === 'to-install' || status !== 'Downloaded';
}

export function hasMark(record, kind) {
  return canMark(record, kind) && isTrue(record[FIELD[kind]]);
}

// Words for one box: what clicking it does, or why it cannot be ticked.
function boxLabel(record, kind) {
  const name = text(record, 'name');
  if (!canMark(record, kind)) {
    return text(record, 'status') === 'Installed' ? name + ' is installed' : name + ' is downloaded already';
  }
  return (hasMark(record, kind) ? 'Unmark ' : 'Mark ') + name + (kind === 'to-install' ? ' to install' : ' to download');
}

function boxTitle(record, kind) {
  if (!canMark(record, kind)) return boxLabel(record, kind);
  const name = text(record, 'name');
  if (kind === 'to-install') return (hasMark(record, kind) ? 'Marked to install at home: ' : 'Install at home: ') + name;
  return (hasMark(record, kind) ? 'Marked to download: ' : 'Download: ') + name;
}

// The two mark cells of a table row.
export function markCells(record, index) {
  return ['to-download', 'to-install'].map((kind) => {
    const label = boxLabel(record, kind);
    const box = h('input', {
      type: 'checkbox',
      tabIndex: -1,
      checked: hasMark(record, kind),
      disabled: !canMark(record, kind),
      title: boxTitle(record, kind),
      dataset: { mark: kind },
      aria: { label },
      onclick: (event) => {
        event.preventDefault();
        event.stopPropagation();
        toggleMark(index, kind);
      },
    });
    return h('td', { class: ['col-mark', kind === 'to-install' ? 'col-mark-install' : 'col-mark-download'] }, box);
  });
}

// The row's classes for its marks.
export function markClasses(record) {
  const classes = [];
  if (hasMark(record, 'to-download')) classes.push('marked', 'marked-download');
  if (hasMark(record, 'to-install')) classes.push('marked', 'marked-install');
  return [...new Set(classes)];
}

function replaceRow(index, row) {
  const fresh = renderRow(shownRecords()[index], index);
  fresh.tabIndex = row.tabIndex;
  fresh.classList.toggle('active', index === view.active);
  row.replaceWith(fresh);
  table.rows[index] = fresh;
  return fresh;
}

// Ticks or clears one mark of a shown record; without a kind, the one its
// status suggests (the keyboard's space: download, or install once
// downloaded).
export async function toggleMark(index, kind = null) {
  const record = shownRecords()[index];
  if (!record) return;
  kind = kind || markKind(record);
  if (!kind || !canMark(record, kind)) return;
  const marking = !hasMark(record, kind);
  const row = table.rows[index];
  const box = row && row.querySelector('input[data-mark="' + kind + '"]');
  if (box) box.disabled = true;
  const name = text(record, 'name');
  try {
    const answer = object(
      await cmd(marking ? 'repository/mark-package' : 'repository/unmark-package', { type: kind, package: name }),
    );
    if (!answer || !isTrue(answer.success)) throw new Error('refused');
    // The server tells the marks the package has now.
    for (const key of ['to_download', 'to_install']) {
      if (typeof answer[key] === 'string') record[key] = answer[key];
    }
    if (typeof answer[FIELD[kind]] !== 'string') record[FIELD[kind]] = marking ? 'true' : 'false';
    record.marked = hasMark(record, markKind(record) || kind) ? 'true' : 'false';
    if (isTrue(record[FIELD[kind]]) !== marking) {
      notify.error('The mark of ' + name + ' did not change', 'Read the package lists again and retry.', { topic: 'mark' });
    } else {
      notify.clear('mark');
    }
  } catch {
    notify.error('Could not change the mark of ' + name, '', { topic: 'mark' });
  }
  if (row && row.isConnected) {
    const fresh = replaceRow(index, row);
    if (index === view.active && document.activeElement === document.body) fresh.focus();
  }
  await afterMarksChanged({ refreshPage: false });
}

// Marks shown for the records, changed elsewhere (the selection panel's
// remove buttons, a bulk mark).
export function updateShownMarks() {
  const names = {
    'to-download': new Set(app.marked.download.map((r) => text(r, 'name'))),
    'to-install': new Set(app.marked.install.map((r) => text(r, 'name'))),
  };
  shownRecords().forEach((record, index) => {
    let changed = false;
    for (const kind of ['to-download', 'to-install']) {
      const marked = canMark(record, kind) && names[kind].has(text(record, 'name'));
      if (hasMark(record, kind) === marked) continue;
      record[FIELD[kind]] = marked ? 'true' : 'false';
      changed = true;
    }
    if (!changed) return;
    record.marked = hasMark(record, markKind(record) || 'to-download') ? 'true' : 'false';
    const row = table.rows[index];
    if (row) replaceRow(index, row);
  });
}
