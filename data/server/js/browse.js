// The package browser: loading a listing, paging, the search box and the
// wiring of the table's keys. Its parts live beside it: the shared state
// (browse-state.js), the side panel, the table, the details and marking.

import { cmd, list, text } from './api.js';
import { app, on, serial } from './app.js';
import { byId, debounce } from './dom.js';
import { PagerLost } from './pager.js';
import { WORDS_PAGE, hrefFor, listingCommand, listingTotal, loadWords, pager, table, view, wordSearch } from './browse-state.js';
import { renderSidebar } from './browse-sidebar.js';
import { renderHead, renderPaging, renderTable, setActive } from './browse-table.js';
import { renderDetails } from './browse-details.js';
import { toggleMark, updateShownMarks } from './browse-marking.js';

// What the rest of the interface uses of the browser.
export { hrefFor } from './browse-state.js';
export { renderSidebar } from './browse-sidebar.js';
export { markKind, statusBadge } from './browse-table.js';
export { updateShownMarks } from './browse-marking.js';
export { longDescription } from './browse-details.js';

// Counts the searches started: an answer that comes after a newer search
// started is dropped.
let searchRun = 0;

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
    if (table.rows[0] && (byId('table-wrap').contains(document.activeElement) || document.activeElement === document.body)) table.rows[0].focus();
    return;
  }
  if (direction > 0 ? !pager.hasNext : !pager.hasPrevious) return;
  await run(() => (direction > 0 ? pager.next() : pager.previous())).catch(() => {});
  view.active = 0;
  renderTable();
  if (byId('table-wrap').contains(document.activeElement) || document.activeElement === document.body) {
    if (table.rows[0]) table.rows[0].focus();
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
      searchNow(search.value).then(() => table.rows[0] && table.rows[0].focus());
    } else if (event.key === 'ArrowDown' && table.rows.length) {
      event.preventDefault();
      setActive(view.active, { focus: true });
    }
  });
  byId('package-rows').addEventListener('keydown', (event) => {
    const moves = { ArrowDown: 1, ArrowUp: -1 };
    if (event.key in moves) {
      event.preventDefault();
      setActive(Math.min(table.rows.length - 1, Math.max(0, view.active + moves[event.key])), { focus: true });
    } else if (event.key === 'Home') {
      event.preventDefault();
      setActive(0, { focus: true });
    } else if (event.key === 'End') {
      event.preventDefault();
      setActive(table.rows.length - 1, { focus: true });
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
