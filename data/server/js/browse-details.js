// The details of the focused package (or of a related one opened from
// them): facts, long description, relations, needed-by and what marking
// it adds.

import { cmd, list, object, text } from './api.js';
import { plural } from './app.js';
import { byId, debounce, fill, h } from './dom.js';
import { shownRecords, view } from './browse-state.js';
import { statusBadge } from './browse-table.js';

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

// Every relation field a record can carry, in the order apt shows them.
const RELATIONS = [
  ['pre_depends', 'Pre-Depends'],
  ['depends', 'Depends'],
  ['recommends', 'Recommends'],
  ['suggests', 'Suggests'],
  ['enhances', 'Enhances'],
  ['conflicts', 'Conflicts'],
  ['breaks', 'Breaks'],
  ['replaces', 'Replaces'],
  ['provides', 'Provides'],
];

// One alternative as written ("libc6 (>= 2.36)"): its name a link (or
// greyed when unknown) and the constraint after it as plain text.
function alternativeItems(alternative) {
  const name = text(alternative, 'name');
  const written = text(alternative, 'text') || name;
  const rest = written.startsWith(name) ? written.slice(name.length) : '';
  const items = [relatedName(name, text(alternative, 'known'))];
  if (rest) items.push(h('span', { class: 'relation-constraint', text: rest }));
  return items;
}

// An entry's alternatives; an older answer without them gives its names.
function entryAlternatives(entry) {
  const written = list(entry.alternatives);
  return written.length ? written : list(entry.names).map((n) => ({ name: text(n, 'name'), text: text(n, 'name'), known: text(n, 'known') }));
}

function relationRow(label, entries) {
  const items = [];
  entries.forEach((entry, i) => {
    if (i) items.push(', ');
    const group = [];
    entryAlternatives(entry).forEach((alternative, j) => {
      if (j) group.push(' | ');
      group.push(alternativeItems(alternative));
    });
    items.push(h('span', { class: 'relation-entry' }, group));
  });
  return h('div', { class: 'details-relation', dataset: { relation: label } }, h('dt', { text: label }), h('dd', {}, items));
}

function factRow(label, value, key) {
  return h('div', { class: 'details-relation', dataset: { fact: key } }, h('dt', { text: label }), h('dd', { text: value }));
}

// The line beside the name: versions, section, and the download size (the
// installed size for a package with nothing to download).
function headFacts(installed, candidate, record) {
  const size = text(record, 'size') || (text(record, 'installed_size') ? text(record, 'installed_size') + ' installed' : '');
  return [versionsText(installed, candidate), text(record, 'section'), size].filter(Boolean).join(' · ');
}

// "Installed 8.2 · Candidate 9.0" when an upgrade waits, else the one version.
function versionsText(installed, candidate) {
  if (installed && candidate && installed !== candidate) return 'Installed ' + installed + ' · Candidate ' + candidate;
  return 'Version ' + (candidate || installed);
}

function renderMore(box, answer) {
  // The details know both versions, which a record of the status file
  // (the Installed list) does not: the line beside the name follows them.
  const head = box.parentNode && box.parentNode.querySelector('.details-facts');
  if (head) head.textContent = headFacts(text(answer, 'installed_version'), text(answer, 'candidate_version') || text(answer, 'version'), answer);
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
  const installed = text(answer, 'installed_version');
  const candidate = text(answer, 'candidate_version');
  if (installed) facts.push(factRow('Installed version', installed, 'installed-version'));
  if (candidate && candidate !== installed) facts.push(factRow(installed ? 'Candidate version' : 'Version', candidate, 'candidate-version'));
  if (text(answer, 'size')) facts.push(factRow('Download size', text(answer, 'size'), 'download-size'));
  if (text(answer, 'installed_size')) facts.push(factRow('Installed size', text(answer, 'installed_size'), 'installed-size'));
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
export async function showDetailsOf(name) {
  const found = list(await cmd('repository/find-package', { package: name }).catch(() => []));
  const record = found.find((r) => text(r, 'name') === name) ||
    object(await cmd('repository/get-package-details', { package: name }).catch(() => null));
  if (!record || record.success === 'false') return;
  view.related = record;
  renderDetails();
  const back = byId('details').querySelector('.details-back');
  if (back) back.focus();
}

export function renderDetails() {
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
        text: headFacts(text(record, 'installed_version'), text(record, 'version'), record),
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
