// The package browser: the side panel of lists and sections, the package
// table with its paging and search, marking, and the details of the
// focused package.

import { cmd, isTrue, list, object, text } from './api.js';
import { app, emit, loadCounts, loadMarked, on, plural, serial } from './app.js';
import { byId, debounce, fill, h, withBusy } from './dom.js';
import { notify } from './notify.js';
import { Pager, PagerLost } from './pager.js';

// The main lists: their side panel labels, titles and listing commands.
const LISTS = {
  available: { label: 'Available', title: 'Available packages', command: ['repository/get-available-packages'] },
  installed: { label: 'Installed', title: 'Installed packages', command: ['repository/get-installed-packages'] },
  upgradable: { label: 'Upgradable', title: 'Upgradable packages', command: ['repository/get-upgradable-packages'] },
  downloaded: { label: 'Downloaded', title: 'Downloaded packages', command: ['repository/get-downloaded-packages'] },
  'marked-to-download': {
    label: 'Marked to download',
    title: 'Marked to download',
    command: ['repository/get-marked-packages', { type: 'to-download' }],
  },
  'marked-to-install': {
    label: 'Marked to install',
    title: 'Marked to install',
    command: ['repository/get-marked-packages', { type: 'to-install' }],
  },
};

const pager = new Pager({
  next: async (count) => list(await cmd('repository/get-next', { type: 'current', count: String(count) })),
  previous: async (count) => list(await cmd('repository/get-previous', { type: 'current', count: String(count) })),
  startsWith: async (prefix) => list(await cmd('repository/find-package-starts-with', { package: prefix })),
});

const view = {
  listing: { kind: 'available', section: '' },
  loaded: false, // whether the table shows the listing named above
  names: null, // the records of an exact lookup of several names, when one is shown
  words: null, // { text, start, records, more }: the page of a word search, when one is shown
  related: null, // the record whose details are shown instead of the focused row's, opened from the details
  query: '', // the search text that the table shows
  saved: null, // { first, start }: the list page to return to after a search
  active: 0, // the focused row
  busy: false,
};

let rows = [];
let searchRun = 0;

// A word search shows this many matches a page, as the lists do.
const WORDS_PAGE = 21;

// Whether a search text is looked up as words of names and descriptions in
// every list: from two letters on, unless the user chose this list's names.
function wordSearch(value) {
  return value.length >= 2 && byId('search-scope').value === 'all';
}

async function loadWords(textValue, start) {
  const records = list(
    await cmd('repository/search-packages', { text: textValue, start: String(start), count: String(WORDS_PAGE + 1) }),
  );
  view.words = { text: textValue, start, records: records.slice(0, WORDS_PAGE), more: records.length > WORDS_PAGE };
}

function sectionTitle(key) {
  const section = app.sections.find((s) => s.name === key);
  return section && section.description ? section.description : key || 'Section';
}

function listingTitle(listing = view.listing) {
  return listing.kind === 'section' ? sectionTitle(listing.section) : LISTS[listing.kind].title;
}

function listingTotal(listing = view.listing) {
  if (listing.kind === 'section') {
    const section = app.sections.find((s) => s.name === listing.section);
    return section ? section.count : 0;
  }
  return app.lists[listing.kind] || 0;
}

function listingCommand(listing) {
  if (listing.kind === 'section') return ['repository/get-section-packages', { section: listing.section }];
  return LISTS[listing.kind].command;
}

export function hrefFor(listing) {
  return listing.kind === 'section'
    ? '#/packages/section/' + encodeURIComponent(listing.section)
    : '#/packages/' + listing.kind;
}

// Side panel ---------------------------------------------------------------

function navItem(listing, label, count, title) {
  const current = listing.kind === view.listing.kind && listing.section === view.listing.section;
  return h(
    'li',
    {},
    h(
      'a',
      { class: 'nav-item', href: hrefFor(listing), title, aria: { current: current ? 'page' : null } },
      h('span', { class: 'nav-label', text: label }),
      h('span', { class: 'nav-count', text: count.toLocaleString('en') }),
    ),
  );
}

export function renderSidebar() {
  fill(
    byId('main-lists'),
    Object.entries(LISTS).map(([kind, info]) =>
      navItem({ kind, section: '' }, info.label, app.lists[kind] || 0, info.title),
    ),
  );
  // Sections without packages in these lists are left out.
  const sections = app.sections.filter((s) => s.count > 0);
  fill(
    byId('sections'),
    sections.length
      ? sections.map((s) => navItem({ kind: 'section', section: s.name }, s.description || s.name, s.count, s.name))
      : h('li', { class: 'sel-empty nav-item', text: app.sectionsFailed ? 'The sections could not be read' : app.scanned ? 'No sections' : '…' }),
  );
}

// Table ----------------------------------------------------------------------

const STATUS_CLASS = {
  Installed: 'badge-installed',
  Upgradable: 'badge-upgradable',
  Downloaded: 'badge-downloaded',
};

export function statusBadge(status) {
  return h('span', { class: ['badge', STATUS_CLASS[status] || ''], text: status || 'Unknown' });
}

// What marking a record means: downloaded files are marked to install,
// installed packages cannot be marked, everything else is marked to download.
export function markKind(record) {
  const status = text(record, 'status');
  if (status === 'Installed') return null;
  return status === 'Downloaded' ? 'to-install' : 'to-download';
}

function markLabel(record) {
  const kind = markKind(record);
  const name = text(record, 'name');
  if (!kind) return name + ' is installed';
  return (isTrue(record.marked) ? 'Unmark ' : 'Mark ') + name + (kind === 'to-install' ? ' to install' : ' to download');
}

function renderRow(record, index) {
  const kind = markKind(record);
  const box = h('input', {
    type: 'checkbox',
    tabIndex: -1,
    checked: isTrue(record.marked),
    disabled: !kind,
    title: markLabel(record),
    aria: { label: markLabel(record) },
    onclick: (event) => {
      event.preventDefault();
      toggleMark(index);
    },
  });
  const description = text(record, 'description');
  const tr = h(
    'tr',
    {
      tabindex: '-1',
      class: isTrue(record.marked) ? 'marked' : '',
      dataset: { index: String(index), name: text(record, 'name') },
      onfocus: () => setActive(index, { focus: false }),
      onclick: () => setActive(index, { focus: true }),
    },
    h('td', { class: 'col-mark' }, box),
    h('td', { class: 'col-name', text: text(record, 'name'), title: text(record, 'name') }),
    h('td', { class: 'col-version', text: text(record, 'version'), title: text(record, 'version') }),
    h('td', { class: 'col-status' }, statusBadge(text(record, 'status'))),
    h('td', { class: 'col-section', text: text(record, 'section') }),
    h('td', { class: 'col-size', text: text(record, 'size') }),
    h('td', { class: 'col-description', text: description, title: description }),
  );
  return tr;
}

function shownRecords() {
  return view.names || (view.words && view.words.records) || pager.records;
}

function renderTable() {
  view.related = null;
  const records = shownRecords();
  rows = records.map(renderRow);
  fill(byId('package-rows'), rows);
  byId('package-table').hidden = records.length === 0;
  renderEmpty(records.length === 0);
  if (view.active >= records.length) view.active = Math.max(0, records.length - 1);
  rows.forEach((row, i) => {
    row.tabIndex = i === view.active ? 0 : -1;
    row.classList.toggle('active', i === view.active);
  });
  renderHead();
  renderPaging();
  renderDetails();
}

function renderHead() {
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

function renderPaging() {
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

function renderEmpty(empty) {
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

// Focus and details -----------------------------------------------------------

function setActive(index, { focus }) {
  if (index < 0 || index >= rows.length) return;
  const changed = index !== view.active || Boolean(view.related);
  view.related = null;
  view.active = index;
  rows.forEach((row, i) => {
    row.tabIndex = i === index ? 0 : -1;
    row.classList.toggle('active', i === index);
  });
  if (focus && document.activeElement !== rows[index]) rows[index].focus();
  if (changed) renderDetails();
}

const loadNeeds = debounce(async (name, box) => {
  const answer = object(await cmd('repository/get-package-dependencies', { package: name }, { quiet: true }).catch(() => null));
  if (!box.isConnected || box.dataset.name !== name) return;
  if (!answer) {
    fill(box, '');
    return;
  }
  const missing = list(answer.unsatisfied);
  const ready = list(answer.satisfied);
  const total = missing.length + ready.length;
  if (total === 0) {
    fill(box, 'Nothing to download: it is installed, or none of what it needs is known here.');
    return;
  }
  const parts = ['With what it needs: ' + plural(total, 'package')];
  if (missing.length) parts.push(missing.length.toLocaleString('en') + ' to download (' + text(answer, 'unsatisfied_size') + ')');
  if (ready.length) parts.push(ready.length.toLocaleString('en') + ' downloaded already');
  fill(box, parts.join(' · '));
}, 220);

// The long description as paragraphs: Debian indents each line by one
// space and writes an empty line as " ."; the first line is the short one.
export function longDescription(description) {
  const lines = String(description || '').split('\n').slice(1);
  const paragraphs = [];
  let current = [];
  for (const raw of lines) {
    const line = raw.replace(/^ /, '');
    if (line.trim() === '.') {
      if (current.length) paragraphs.push(current.join('\n'));
      current = [];
    } else {
      current.push(line);
    }
  }
  if (current.length) paragraphs.push(current.join('\n'));
  return paragraphs;
}

// A package name in the details: a link to its own details when the lists
// hold it, greyed text when they do not.
function relatedName(name, known) {
  if (known === 'true') {
    return h('button', {
      type: 'button',
      class: 'link-button related',
      text: name,
      title: 'Show the details of ' + name,
      dataset: { name },
      onclick: () => showDetailsOf(name),
    });
  }
  return h('span', {
    class: 'related related-unknown',
    text: name,
    title: known === 'virtual' ? name + ' is provided by other packages' : name + ' is not in any list',
  });
}

const RELATIONS = [
  ['depends', 'Depends'],
  ['pre_depends', 'Pre-Depends'],
  ['recommends', 'Recommends'],
  ['suggests', 'Suggests'],
];

function relationRow(label, entries) {
  const items = [];
  entries.forEach((entry, i) => {
    if (i) items.push(', ');
    list(entry.names).forEach((n, j) => {
      if (j) items.push(' | ');
      items.push(relatedName(text(n, 'name'), text(n, 'known')));
    });
  });
  return h('div', { class: 'details-relation', dataset: { relation: label } }, h('dt', { text: label }), h('dd', {}, items));
}

function renderMore(box, answer) {
  const parts = [];
  for (const paragraph of longDescription(text(answer, 'description'))) parts.push(h('p', { class: 'details-long', text: paragraph }));
  const facts = [];
  const homepage = text(answer, 'homepage');
  if (homepage) {
    // Shown as the address itself, and opened only when it is a web address.
    const web = /^https?:\/\//i.test(homepage);
    facts.push(h('div', { class: 'details-relation' }, h('dt', { text: 'Homepage' }),
      h('dd', {}, web ? h('a', { href: homepage, text: homepage, target: '_blank', rel: 'noopener noreferrer' }) : homepage)));
  }
  if (text(answer, 'maintainer')) facts.push(h('div', { class: 'details-relation' }, h('dt', { text: 'Maintainer' }), h('dd', { text: text(answer, 'maintainer') })));
  if (text(answer, 'installed_size')) facts.push(h('div', { class: 'details-relation' }, h('dt', { text: 'Installed size' }), h('dd', { text: text(answer, 'installed_size') })));
  for (const [key, label] of RELATIONS) {
    const entries = list(answer[key]);
    if (entries.length) facts.push(relationRow(label, entries));
  }
  // Names, not objects: read as they are.
  const needed = Array.isArray(answer.needed_by) ? answer.needed_by.filter((n) => typeof n === 'string') : [];
  if (needed.length) {
    const items = [];
    needed.forEach((n, i) => {
      if (i) items.push(', ');
      items.push(relatedName(String(n), 'true'));
    });
    facts.push(h('div', { class: 'details-relation', dataset: { relation: 'Needed by' } }, h('dt', { text: 'Needed by' }), h('dd', {}, items)));
  }
  fill(box, parts, facts.length ? h('dl', { class: 'details-facts-list' }, facts) : null);
}

const loadMore = debounce(async (name, box) => {
  const answer = object(await cmd('repository/get-package-details', { package: name }, { quiet: true }).catch(() => null));
  if (!box.isConnected || box.dataset.name !== name) return;
  if (!answer || answer.success === 'false') {
    fill(box);
    return;
  }
  renderMore(box, answer);
}, 120);

// The details of a related package, which need not be on this page.
async function showDetailsOf(name) {
  const found = list(await cmd('repository/find-package', { package: name }).catch(() => []));
  const record = found.find((r) => text(r, 'name') === name) ||
    object(await cmd('repository/get-package-details', { package: name }).catch(() => null));
  if (!record || record.success === 'false') return;
  view.related = record;
  renderDetails();
  const back = byId('details').querySelector('.details-back');
  if (back) back.focus();
}

function renderDetails() {
  const box = byId('details');
  const related = view.related;
  const record = related || shownRecords()[view.active];
  if (!record) {
    fill(box);
    return;
  }
  const name = text(record, 'name');
  const needs = h('p', { class: 'details-needs', dataset: { name } });
  const more = h('div', { class: 'details-more', dataset: { name } });
  const shortText = text(record, 'description').split('\n')[0];
  fill(
    box,
    h(
      'div',
      { class: 'details-head' },
      h('h2', { text: name }),
      statusBadge(text(record, 'status')),
      h('span', {
        class: 'details-facts',
        text: ['Version ' + text(record, 'version'), text(record, 'section'), text(record, 'size')].filter(Boolean).join(' · '),
      }),
      related
        ? h('button', {
            type: 'button',
            class: 'button details-back',
            text: 'Back to ' + text(shownRecords()[view.active] || {}, 'name'),
            onclick: () => {
              view.related = null;
              renderDetails();
            },
          })
        : null,
    ),
    h('p', { class: 'details-description', text: shortText || 'No description.' }),
    needs,
    more,
  );
  if (text(record, 'status') !== 'Installed') loadNeeds(name, needs);
  loadMore(name, more);
}

// Marking ---------------------------------------------------------------------

async function toggleMark(index) {
  const record = shownRecords()[index];
  const kind = markKind(record);
  if (!record || !kind) return;
  const marking = !isTrue(record.marked);
  const row = rows[index];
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
    rows[index] = fresh;
    if (index === view.active && document.activeElement === document.body) fresh.focus();
  }
  await afterMarksChanged({ refreshPage: false });
}

async function afterMarksChanged({ refreshPage }) {
  await Promise.all([loadMarked(), loadCounts()]).catch(() => {});
  if (refreshPage) await refreshPageInPlace();
  emit('marks-changed');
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
    const row = rows[index];
    if (row) {
      const fresh = renderRow(record, index);
      fresh.tabIndex = row.tabIndex;
      fresh.classList.toggle('active', index === view.active);
      row.replaceWith(fresh);
      rows[index] = fresh;
    }
  });
}

// Loading ---------------------------------------------------------------------

function setBusy(busy) {
  view.busy = busy;
  byId('package-table').classList.toggle('loading', busy);
  byId('package-table').setAttribute('aria-busy', busy ? 'true' : 'false');
  renderPaging();
}

async function run(work) {
  setBusy(true);
  try {
    return await serial(work);
  } catch (error) {
    if (error instanceof PagerLost) {
      // The listing changed under the pager: start it again.
      await serial(() => openListing(view.listing));
    } else {
      throw error;
    }
  } finally {
    setBusy(false);
    renderTable();
  }
}

async function openListing(listing) {
  const [path, params] = listingCommand(listing);
  const records = list(await cmd(path, params || {}));
  pager.showListing(records);
  view.loaded = true;
}

// Shows a list (from the side panel's links), from its first page.
export function show(listing) {
  const same = listing.kind === view.listing.kind && listing.section === view.listing.section && view.loaded;
  view.listing = { kind: listing.kind, section: listing.section || '' };
  renderSidebar();
  if (same) {
    renderTable();
    return Promise.resolve();
  }
  view.names = null;
  view.words = null;
  view.query = '';
  view.saved = null;
  view.active = 0;
  view.loaded = false;
  byId('search').value = '';
  renderTable();
  if (!app.scanned) return Promise.resolve();
  return run(() => openListing(view.listing)).catch(() => {});
}

// Forgets what the table shows (another project was opened).
export function reset() {
  pager.reset();
  Object.assign(view, { listing: { kind: 'available', section: '' }, loaded: false, names: null, words: null, query: '', saved: null, active: 0 });
  byId('search').value = '';
  renderSidebar();
  renderTable();
}

// After a scan: the same list and, when it kept its length, the same page.
export async function reloadKeepingPlace({ totalBefore }) {
  renderSidebar();
  if (!app.scanned) return;
  if (view.listing.kind === 'section' && !app.sections.some((s) => s.name === view.listing.section)) {
    view.listing = { kind: 'available', section: '' };
    location.hash = hrefFor(view.listing);
    return;
  }
  const first = pager.mode === 'list' ? pager.page.first : view.saved && view.saved.first;
  const start = pager.mode === 'list' ? pager.start : view.saved ? view.saved.start : 0;
  const query = view.query;
  const names = view.names;
  view.names = null;
  view.words = null;
  await run(async () => {
    const keep = view.loaded && first && start > 0 && totalBefore === listingTotal();
    if (!(keep && (await pager.jumpTo(first, start)))) await openListing(view.listing);
    view.loaded = true;
  }).catch(() => {});
  if (names) await searchNow(byId('search').value);
  else if (query) {
    view.query = '';
    await searchNow(query);
  }
}

// The shown page again, for new marks and states in the same listing.
export async function refreshPageInPlace() {
  if (!view.loaded) return;
  if (view.names) {
    await searchNow(byId('search').value);
    return;
  }
  if (view.words) {
    const { text: words, start } = view.words;
    await run(() => loadWords(words, start)).catch(() => {});
    return;
  }
  await run(() => pager.refresh()).catch(() => {});
}

export function currentTotal() {
  return listingTotal();
}

// Paging and search -------------------------------------------------------------

async function page(direction) {
  if (view.busy || view.names) return;
  if (view.words) {
    const { text: words, start, more } = view.words;
    if (direction > 0 ? !more : start === 0) return;
    await run(() => loadWords(words, Math.max(0, start + direction * WORDS_PAGE))).catch(() => {});
    view.active = 0;
    renderTable();
    if (rows[0] && (byId('table-wrap').contains(document.activeElement) || document.activeElement === document.body)) rows[0].focus();
    return;
  }
  if (direction > 0 ? !pager.hasNext : !pager.hasPrevious) return;
  await run(() => (direction > 0 ? pager.next() : pager.previous())).catch(() => {});
  view.active = 0;
  renderTable();
  if (byId('table-wrap').contains(document.activeElement) || document.activeElement === document.body) {
    if (rows[0]) rows[0].focus();
  }
}

async function searchNow(raw) {
  const runId = ++searchRun;
  const value = raw.trim();
  if (value.includes(';')) {
    const names = value.split(';').map((n) => n.trim()).filter(Boolean);
    const found = names.length ? list(await cmd('repository/find-package', { package: names.join(';') }).catch(() => [])) : [];
    if (runId !== searchRun) return;
    view.names = found;
    view.query = value;
    view.active = 0;
    renderTable();
    return;
  }
  view.names = null;
  if (value === view.query && !(value === '' && pager.mode === 'search') && Boolean(view.words) === wordSearch(value)) {
    renderTable();
    return;
  }
  if (wordSearch(value)) {
    // Words are looked for in every list: the list's pager stays where it is.
    await run(() => loadWords(value, 0)).catch(() => {});
    if (runId !== searchRun) return;
    view.query = value;
    view.active = 0;
    renderTable();
    return;
  }
  view.words = null;
  if (value === '') {
    view.query = '';
    const saved = view.saved;
    view.saved = null;
    if (pager.mode === 'search') {
      await run(async () => {
        if (!(saved && saved.first && saved.start > 0 && (await pager.jumpTo(saved.first, saved.start)))) {
          await openListing(view.listing);
        }
      }).catch(() => {});
    }
    view.active = 0;
    renderTable();
    return;
  }
  if (pager.mode === 'list' && !view.saved) view.saved = { first: pager.page.first, start: pager.start };
  await run(() => pager.search(value)).catch(() => {});
  view.query = value;
  if (runId !== searchRun) return;
  view.active = 0;
  renderTable();
}

const searchSoon = debounce((value) => searchNow(value), 160);

// Wiring ------------------------------------------------------------------------

export function initBrowse() {
  byId('page-prev').addEventListener('click', () => page(-1));
  byId('page-next').addEventListener('click', () => page(1));
  const search = byId('search');
  search.addEventListener('input', () => {
    if (!view.loaded) return;
    searchSoon(search.value);
  });
  byId('search-scope').addEventListener('change', () => {
    renderHead();
    if (view.loaded) searchNow(search.value);
  });
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && search.value) {
      event.preventDefault();
      search.value = '';
      searchSoon.cancel();
      searchNow('');
    } else if (event.key === 'Enter') {
      event.preventDefault();
      searchSoon.cancel();
      searchNow(search.value).then(() => rows[0] && rows[0].focus());
    } else if (event.key === 'ArrowDown' && rows.length) {
      event.preventDefault();
      setActive(view.active, { focus: true });
    }
  });
  byId('package-rows').addEventListener('keydown', (event) => {
    const moves = { ArrowDown: 1, ArrowUp: -1 };
    if (event.key in moves) {
      event.preventDefault();
      setActive(Math.min(rows.length - 1, Math.max(0, view.active + moves[event.key])), { focus: true });
    } else if (event.key === 'Home') {
      event.preventDefault();
      setActive(0, { focus: true });
    } else if (event.key === 'End') {
      event.preventDefault();
      setActive(rows.length - 1, { focus: true });
    } else if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      toggleMark(view.active);
    } else if (event.key === 'PageDown') {
      event.preventDefault();
      page(1);
    } else if (event.key === 'PageUp') {
      event.preventDefault();
      page(-1);
    }
  });
  document.addEventListener('keydown', (event) => {
    if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return;
    if (byId('pane-packages').hidden) return;
    event.preventDefault();
    search.focus();
    search.select();
  });
  on('counts', () => {
    renderSidebar();
    if (!byId('pane-packages').hidden) renderHead();
    renderPaging();
  });
  on('marked', () => updateShownMarks());
  // What marking a package adds follows the project's Recommends choice.
  on('recommends-changed', () => renderDetails());
  renderSidebar();
  renderTable();
}

