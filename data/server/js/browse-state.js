// What the package browser's parts share: the main lists, the pager and
// the view state (which listing, search or lookup the table shows), and the
// records shown.

import { cmd, list, text } from './api.js';
import { app } from './app.js';
import { byId } from './dom.js';
import { Pager } from './pager.js';

export const LISTS = {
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

export const pager = new Pager({
  next: async (count) => list(await cmd('repository/get-next', { type: 'current', count: String(count) })),
  previous: async (count) => list(await cmd('repository/get-previous', { type: 'current', count: String(count) })),
  startsWith: async (prefix) => list(await cmd('repository/find-package-starts-with', { package: prefix })),
});

export const view = {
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

// The rows of the package table, in the order shown.
export const table = { rows: [] };

// A word search shows this many matches a page, as the lists do.
export const WORDS_PAGE = 21;

// Whether a search text is looked up as words of names and descriptions in
// every list: from two letters on, unless the user chose this list's names.
export function wordSearch(value) {
  return value.length >= 2 && byId('search-scope').value === 'all';
}

export async function loadWords(textValue, start) {
  const records = list(
    await cmd('repository/search-packages', { text: textValue, start: String(start), count: String(WORDS_PAGE + 1) }),
  );
  view.words = { text: textValue, start, records: records.slice(0, WORDS_PAGE), more: records.length > WORDS_PAGE };
}

export function sectionTitle(key) {
  const section = app.sections.find((s) => s.name === key);
  return section && section.description ? section.description : key || 'Section';
}

export function listingTitle(listing = view.listing) {
  return listing.kind === 'section' ? sectionTitle(listing.section) : LISTS[listing.kind].title;
}

export function listingTotal(listing = view.listing) {
  if (listing.kind === 'section') {
    const section = app.sections.find((s) => s.name === listing.section);
    return section ? section.count : 0;
  }
  return app.lists[listing.kind] || 0;
}

export function listingCommand(listing) {
  if (listing.kind === 'section') return ['repository/get-section-packages', { section: listing.section }];
  return LISTS[listing.kind].command;
}

export function hrefFor(listing) {
  return listing.kind === 'section'
    ? '#/packages/section/' + encodeURIComponent(listing.section)
    : '#/packages/' + listing.kind;
}

export function shownRecords() {
  return view.names || (view.words && view.words.records) || pager.records;
}
