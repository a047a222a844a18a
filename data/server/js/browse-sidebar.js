// The browser's side panel: the main lists and the sections, with counts.

import { text } from './api.js';
import { app } from './app.js';
import { byId, fill, h } from './dom.js';
import { LISTS, hrefFor, view } from './browse-state.js';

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
