// Clean-up: the package files the project no longer needs (their packages
// are installed) or that are damaged, with their total size, and the button
// that deletes them.

import { cmd, isTrue, list, object, text } from './api.js';
import { app, plural } from './app.js';
import { confirmAction } from './dialog.js';
import { byId, fill, h, withBusy } from './dom.js';
import { notify } from './notify.js';
import { statusBadge } from './browse.js';

let items = [];
let total = '';

export async function loadCleanup() {
  const answer = object(await cmd('repository/get-cleanup-packages').catch(() => null));
  items = list(answer && answer.cleanup);
  total = text(answer, 'cleanup_size');
  fill(byId('cleanup-count'), items.length ? String(items.length) : '');
  return items;
}

function render() {
  const body = byId('cleanup-body');
  if (!app.scanned) {
    fill(body, h('p', { class: 'muted', text: 'The package lists are being read…' }));
    return;
  }
  if (items.length === 0) {
    fill(
      body,
      h('section', { class: 'card empty-state' }, h('h2', { text: 'Nothing to clean up' }),
        h('p', { text: 'Every package file in the project is still needed: none is installed already and none is damaged.' })),
    );
    return;
  }
  const button = h('button', { class: 'button danger', type: 'button', id: 'clean-button', text: 'Delete ' + plural(items.length, 'file') + ' (' + total + ')' });
  button.addEventListener('click', async () => {
    const ok = await confirmAction({
      title: 'Delete ' + plural(items.length, 'package file') + '?',
      body: 'They take ' + total + '. Their packages are installed already, or the files are damaged and would be downloaded again.',
      confirm: 'Delete',
      danger: true,
    });
    if (!ok) return;
    await withBusy(button, async () => {
      const answer = object(await cmd('project/clean-project').catch(() => null));
      if (answer && isTrue(answer.success)) notify.ok('Package files deleted', total + ' freed.');
      else notify.error('Nothing was deleted');
      await loadCleanup();
      render();
    });
  });
  fill(
    body,
    h(
      'section',
      { class: 'card' },
      h('h2', { text: plural(items.length, 'package file') + ' can go · ' + total }),
      h('p', { text: 'Files of packages that are installed already, and damaged files (they do not match their lists).' }),
      h(
        'table',
        { class: 'grid', style: 'margin-top:12px', aria: { label: 'Files to clean up' } },
        h('thead', {}, h('tr', {}, h('th', { text: 'Package' }), h('th', { text: 'Version' }), h('th', { text: 'Status' }), h('th', { class: 'right', text: 'Size' }))),
        h('tbody', {}, items.map((item) => h('tr', {},
          h('td', { text: text(item, 'name') }),
          h('td', { class: 'muted', text: text(item, 'version') }),
          h('td', {}, statusBadge(text(item, 'status'))),
          h('td', { class: 'right', text: text(item, 'size') })))),
      ),
      h('div', { class: 'row' }, button),
    ),
  );
}

export async function showCleanup() {
  render();
  await loadCleanup();
  render();
}
