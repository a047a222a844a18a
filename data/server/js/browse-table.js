// The package table: its rows, head, paging line, empty states and the
// focused row.

import { cmd, isTrue, object, text } from './api.js';
import { afterMarksChanged, app, plural } from './app.js';
import { byId, fill, h, withBusy } from './dom.js';
import { notify } from './notify.js';
import { listingTitle, listingTotal, pager, shownRecords, table, view } from './browse-state.js';
import { renderDetails } from './browse-details.js';
import { markCells, markClasses } from './browse-marking.js';

// Table ----------------------------------------------------------------------

const STATUS_CLASS = {
  Installed: 'badge-installed',
  Upgradable: 'badge-upgradable',
  Downloaded: 'badge-downloaded',
};

export function statusBadge(status) {
  return h('span', { class: ['badge', STATUS_CLASS[status] || ''], text: status || 'Unknown' });
}

// The mark a record's status suggests (the keyboard's space): downloaded
// files are marked to install, installed packages cannot be marked,
// everything else is marked to download. The table shows both marks.
export function markKind(record) {
  const status = text(record, 'status');
  if (status === 'Installed') return null;
  return status === 'Downloaded' ? 'to-install' : 'to-download';
}

export function renderRow(record, index) {
  const description = text(record, 'description');
  const tr = h(
    'tr',
    {
      tabindex: '-1',
      class: markClasses(record),
      dataset: { index: String(index), name: text(record, 'name') },
      onfocus: () => setActive(index, { focus: false }),
      onclick: () => setActive(index, { focus: true }),
    },
    ...markCells(record, index),
    h('td', { class: 'col-name', text: text(record, 'name'), title: text(record, 'name') }),
    h('td', { class: 'col-version', text: text(record, 'version'), title: text(record, 'version') }),
    h('td', { class: 'col-status', title: text(record, 'status') || 'Unknown' }, statusBadge(text(record, 'status'))),
    h('td', { class: 'col-section', text: text(record, 'section'), title: text(record, 'section') }),
    // A record of the status file has nothing to download: its room once
    // installed shows instead.
    text(record, 'size') || !text(record, 'installed_size')
      ? h('td', { class: 'col-size', text: text(record, 'size'), title: text(record, 'size') })
      : h('td', { class: 'col-size', text: text(record, 'installed_size'), title: 'Installed size' }),
    h('td', { class: 'col-description', title: description }, h('span', { class: 'clamp', text: description })),
  );
  return tr;
}

// Resizable columns ------------------------------------------------------------

// The columns the user can widen or narrow, by dragging the edge of their
// head or with the arrow keys on it; the widths hold across reloads. The
// description takes what is left, and the table scrolls sideways in its
// own box when the columns are wider than it.
const RESIZABLE = ['col-name', 'col-version', 'col-status', 'col-section', 'col-size'];
const WIDTHS_KEY = 'kest.column-widths';
const MIN_WIDTH = 48;

function savedWidths() {
  try {
    const value = JSON.parse(localStorage.getItem(WIDTHS_KEY) || '{}');
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

function setWidth(th, width, widths) {
  const px = Math.max(MIN_WIDTH, Math.round(width));
  th.style.width = px + 'px';
  widths[th.className.split(' ')[0]] = px;
  try {
    localStorage.setItem(WIDTHS_KEY, JSON.stringify(widths));
  } catch {
    // A browser without storage keeps the width for this visit only.
  }
}

let resizersMade = false;
export function makeColumnsResizable() {
  if (resizersMade) return;
  resizersMade = true;
  const widths = savedWidths();
  for (const name of RESIZABLE) {
    const th = document.querySelector('#package-table thead th.' + name);
    if (!th) continue;
    if (Number.isFinite(widths[name]) && widths[name] >= MIN_WIDTH) th.style.width = widths[name] + 'px';
    const label = th.textContent.trim();
    const handle = h('button', {
      class: 'col-resize',
      type: 'button',
      title: 'Drag to resize the ' + label + ' column (or use the arrow keys)',
      aria: { label: 'Resize the ' + label + ' column' },
    });
    handle.addEventListener('pointerdown', (event) => {
      event.preventDefault();
      const startX = event.clientX;
      const startWidth = th.getBoundingClientRect().width;
      handle.setPointerCapture(event.pointerId);
      const move = (e) => setWidth(th, startWidth + e.clientX - startX, widths);
      const end = () => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', end);
        handle.removeEventListener('pointercancel', end);
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', end);
      handle.addEventListener('pointercancel', end);
    });
    handle.addEventListener('keydown', (event) => {
      const step = event.key === 'ArrowRight' ? 16 : event.key === 'ArrowLeft' ? -16 : 0;
      if (!step) return;
      event.preventDefault();
      setWidth(th, th.getBoundingClientRect().width + step, widths);
    });
    // A double click gives the column back its usual width.
    handle.addEventListener('dblclick', () => {
      th.style.width = '';
      delete widths[name];
      try {
        localStorage.setItem(WIDTHS_KEY, JSON.stringify(widths));
      } catch {
        // See setWidth.
      }
    });
    th.append(handle);
  }
}

export function renderTable() {
  makeColumnsResizable();
  view.related = null;
  const records = shownRecords();
  table.rows = records.map(renderRow);
  fill(byId('package-rows'), table.rows);
  byId('package-table').hidden = records.length === 0;
  renderEmpty(records.length === 0);
  if (view.active >= records.length) view.active = Math.max(0, records.length - 1);
  table.rows.forEach((row, i) => {
    row.tabIndex = i === view.active ? 0 : -1;
    row.classList.toggle('active', i === view.active);
  });
  renderHead();
  renderPaging();
  renderDetails();
}

export function renderHead() {
  fill(byId('packages-title'), listingTitle());
  const total = listingTotal();
  fill(byId('packages-count'), view.loaded ? plural(total, 'package') : '');
  byId('search').placeholder =
    byId('search-scope').value === 'all' ? 'Search all packages' : 'Search ' + listingTitle().toLowerCase();
  const bulk = byId('bulk-actions');
  fill(bulk);
  const kind = view.listing.kind;
  if (!view.loaded) return;
  if (kind === 'upgradable' && total > 0) {
    bulk.append(bulkButton('Mark all ' + total.toLocaleString('en') + ' to download', { type: 'all-upgradable' }));
  } else if (kind === 'downloaded' && total > 0) {
    bulk.append(bulkButton('Mark all ' + total.toLocaleString('en') + ' to install', { type: 'all-downloaded' }));
  } else if (kind === 'marked-to-download' && total > 0) {
    bulk.append(bulkButton('Unmark all', { type: 'all-to-download' }, 'repository/unmark-package'));
  } else if (kind === 'marked-to-install' && total > 0) {
    bulk.append(bulkButton('Unmark all', { type: 'all-to-install' }, 'repository/unmark-package'));
  }
}

function bulkButton(label, params, command = 'repository/mark-package') {
  const button = h('button', { class: 'button', type: 'button', text: label });
  button.addEventListener('click', () =>
    withBusy(button, async () => {
      const answer = object(await cmd(command, params).catch(() => null));
      if (!answer || !isTrue(answer.success)) {
        notify.error('The marks did not change', 'Read the package lists again and retry.');
        return;
      }
      await afterMarksChanged({ refreshPage: true });
    }),
  );
  return button;
}

export function renderPaging() {
  const prev = byId('page-prev');
  const next = byId('page-next');
  const range = byId('page-range');
  const records = shownRecords();
  if (view.names) {
    prev.disabled = true;
    next.disabled = true;
    const asked = byId('search').value.split(';').map((n) => n.trim()).filter(Boolean).length;
    fill(range, records.length.toLocaleString('en') + ' of ' + plural(asked, 'name') + ' found');
    return;
  }
  if (view.words) {
    prev.disabled = view.busy || view.words.start === 0;
    next.disabled = view.busy || !view.words.more;
    const first = view.words.start + 1;
    fill(range, records.length ? 'matches ' + first.toLocaleString('en') + '–' + (view.words.start + records.length).toLocaleString('en') : '');
    return;
  }
  prev.disabled = view.busy || !pager.hasPrevious;
  next.disabled = view.busy || !pager.hasNext;
  if (!view.loaded || records.length === 0) {
    fill(range, '');
    return;
  }
  if (pager.mode === 'search') {
    const first = pager.start + 1;
    fill(range, 'matches ' + first.toLocaleString('en') + '–' + (pager.start + records.length).toLocaleString('en'));
    return;
  }
  const total = listingTotal();
  const last = pager.start + records.length;
  const span = (pager.start + 1).toLocaleString('en') + '–' + last.toLocaleString('en');
  fill(range, total >= last ? span + ' of ' + total.toLocaleString('en') : span);
}

export function renderEmpty(empty) {
  const box = byId('packages-empty');
  box.hidden = !empty;
  if (!empty) return;
  if (!app.scanned || !view.loaded) {
    fill(box, h('span', { class: 'spinner', aria: { hidden: 'true' } }), h('h2', { text: 'Reading the package lists…' }),
      h('p', { text: 'The lists of this project are being read. This takes a moment for large lists.' }));
    return;
  }
  if (view.names) {
    fill(box, h('h2', { text: 'None of these names is a package' }),
      h('p', { text: 'Names separated by ";" are looked up exactly among all available packages.' }));
    return;
  }
  if (view.words) {
    fill(box, h('h2', { text: 'No package matches “' + view.query + '”' }),
      h('p', { text: 'Every word is looked for in the names and descriptions of all packages. Try fewer or shorter words.' }));
    return;
  }
  if (view.query) {
    fill(box, h('h2', { text: 'No package starts with “' + view.query + '”' }),
      h('p', { text: 'The search looks within ' + listingTitle().toLowerCase() + '. To look up exact names among all packages, separate them with ";".' }));
    return;
  }
  const kind = view.listing.kind;
  if (kind === 'available' || (kind === 'section' && (app.lists.available || 0) === 0)) {
    fill(box, h('h2', { text: 'No package lists yet' }),
      h('p', { text: 'Download the package lists of this project’s sources on a computer with internet. Then browse, search and mark packages here.' }),
      h('a', { class: 'button primary', href: '#/sources', text: 'Go to the package lists' }));
    return;
  }
  const messages = {
    installed: 'The project’s computer has no installed package in these lists.',
    upgradable: 'Every installed package is at the newest version these lists know.',
    downloaded: 'No package file has been downloaded into this project yet.',
    'marked-to-download': 'Tick packages in any list to mark them for download.',
    'marked-to-install': 'Tick downloaded packages to mark them for installation.',
    section: 'This section holds no package.',
  };
  fill(box, h('h2', { text: 'Nothing here' }), h('p', { text: messages[kind] || '' }));
}

export function setActive(index, { focus }) {
  if (index < 0 || index >= table.rows.length) return;
  const changed = index !== view.active || Boolean(view.related);
  view.related = null;
  view.active = index;
  table.rows.forEach((row, i) => {
    row.tabIndex = i === index ? 0 : -1;
    row.classList.toggle('active', i === index);
  });
  if (focus && document.activeElement !== table.rows[index]) table.rows[index].focus();
  if (changed) renderDetails();
}
