// The selection panel: the packages marked to download and to install,
// what each selection needs (split into still missing and downloaded
// already, with the three sizes) and the actions that act on them.

import { cmd, isTrue, list, object, text } from './api.js';
import { afterMarksChanged, app, emit, on, plural } from './app.js';
import { byId, debounce, fill, h, icon, withBusy } from './dom.js';
import { notify } from './notify.js';
import { poller } from './status.js';
import { startPackageDownload } from './downloads.js';
import { startInstall } from './computer.js';
import { checkReady, readyLine } from './readiness.js';

const REMOVE = 'M6 6l12 12M18 6L6 18';

const needs = { download: null, install: null, other: null };
const checks = { download: null, install: null };
let computing = 0;

function names(records) {
  return records.map((r) => text(r, 'name'));
}

async function computeNeeds() {
  const run = ++computing;
  const ask = (type, records) =>
    records.length
      ? cmd('repository/get-package-dependencies', { type }, { quiet: true }).then(object).catch(() => null)
      : Promise.resolve(null);
  const check = (type, records) => (records.length ? checkReady(type) : Promise.resolve(null));
  checks.download = null;
  checks.install = null;
  // The download list as the other Recommends choice would make it, to
  // show the difference the choice makes.
  const other = app.marked.download.length
    ? cmd('repository/get-package-dependencies', { type: 'all-marked-to-download', recommends: String(!installsRecommends()) }, { quiet: true })
        .then(object)
        .catch(() => null)
    : Promise.resolve(null);
  const [download, install, otherDownload] = await Promise.all([
    ask('all-marked-to-download', app.marked.download),
    ask('all-marked-to-install', app.marked.install),
    other,
  ]);
  if (run !== computing) return;
  needs.download = download;
  needs.install = install;
  needs.other = otherDownload;
  render();
  // apt's check takes longer than the dependency list: its line follows.
  const [downloadCheck, installCheck] = await Promise.all([
    check('all-marked-to-download', app.marked.download),
    check('all-marked-to-install', app.marked.install),
  ]);
  if (run !== computing) return;
  checks.download = downloadCheck;
  checks.install = installCheck;
  render();
}

const computeSoon = debounce(computeNeeds, 120);

// Whether the open project installs recommended packages: its own choice,
// or what its computer's apt settings say.
function installsRecommends() {
  return !app.project || text(app.project, 'install_recommends') !== 'false';
}

// What the other Recommends choice would download, beside what this one
// does: both figures whole ("137 packages, 221 MB instead of 160 packages,
// 260 MB"), or that the choice changes nothing here.
function recommendsDifference(on, here, there) {
  const count = (answer) => list(answer.unsatisfied).length;
  const what = (answer) => plural(count(answer), 'package') + ', ' + text(answer, 'unsatisfied_size');
  if (count(here) === count(there) && text(here, 'unsatisfied_size') === text(there, 'unsatisfied_size')) {
    return on
      ? 'Recommended packages add nothing to this download.'
      : 'With recommended packages this download stays the same.';
  }
  const label = on ? 'Without recommended packages: ' : 'With recommended packages: ';
  return label + what(there) + ' instead of ' + what(here);
}

// The project's Recommends choice, with what the other choice would fetch.
function recommendsChoice() {
  const on = installsRecommends();
  const box = h('input', { type: 'checkbox', id: 'install-recommends', checked: on });
  box.addEventListener('change', async () => {
    box.disabled = true;
    const value = box.checked;
    const answer = object(await cmd('project/set-install-recommends', { value: String(value) }).catch(() => null));
    if (!answer || !isTrue(answer.success)) {
      notify.error('The Recommends choice was not saved', answer ? text(answer, 'message') : '');
    } else if (app.project) {
      app.project.install_recommends = String(value);
    }
    needs.download = null;
    needs.other = null;
    render();
    computeSoon();
    emit('recommends-changed');
  });
  const home = app.project && text(app.project, 'home_install_recommends') !== 'false';
  const line = h('p', { class: 'sel-recommends-diff', id: 'recommends-difference' });
  const here = needs.download;
  const there = needs.other;
  if (here && there) fill(line, recommendsDifference(on, here, there));
  return h(
    'div',
    { class: 'sel-recommends' },
    h('label', { class: 'check' }, box, ' Install recommended packages'),
    h('p', { class: 'sel-hint', text: 'The project’s computer ' + (home ? 'installs' : 'does not install') + ' them by its own settings.' }),
    line,
  );
}

function removeButton(record, type) {
  const name = text(record, 'name');
  const button = h(
    'button',
    {
      class: 'icon-button',
      type: 'button',
      title: 'Remove ' + name + ' from the selection',
      aria: { label: 'Remove ' + name },
    },
    icon(REMOVE),
  );
  button.addEventListener('click', () =>
    withBusy(button, async () => {
      const answer = object(await cmd('repository/unmark-package', { type, package: name }).catch(() => null));
      if (!answer || !isTrue(answer.success)) notify.error('Could not remove ' + name + ' from the selection');
      await afterMarksChanged();
    }),
  );
  return button;
}

function markedList(records, type) {
  if (records.length === 0) return null;
  return h(
    'ul',
    { class: 'sel-list', aria: { label: type === 'to-download' ? 'Marked to download' : 'Marked to install' } },
    records.map((record) =>
      h(
        'li',
        {},
        h('span', { class: 'sel-name', text: text(record, 'name'), title: text(record, 'name') + ' ' + text(record, 'version') }),
        h('span', { class: 'sel-size', text: text(record, 'size') }),
        removeButton(record, type),
      ),
    ),
  );
}

// An upgrade in a list of needs shows the version it replaces.
function upgradeNote(record) {
  const installed = text(record, 'installed_version');
  if (!installed || installed === text(record, 'version')) return null;
  return h('span', { class: 'sel-upgrade', text: installed + ' → ' + text(record, 'version'), title: 'Upgrades the installed ' + installed });
}

// As apt says it: how many packages are upgraded and how many are new,
// each with the size of its files.
function changeLine(answer) {
  const upgrades = Number(text(answer, 'upgrade_count')) || 0;
  const fresh = Number(text(answer, 'new_count')) || 0;
  if (!text(answer, 'upgrade_count') && !text(answer, 'new_count')) return null;
  return h(
    'dl',
    { class: 'needs needs-change', aria: { label: 'Upgraded and new' } },
    h('dt', { text: 'Upgraded' }),
    h('dd', { class: 'num', dataset: { count: 'upgrade' }, text: upgrades.toLocaleString('en') }),
    h('dd', { class: 'num', dataset: { size: 'upgrade' }, text: text(answer, 'upgrade_size') }),
    h('dt', { text: 'Newly installed' }),
    h('dd', { class: 'num', dataset: { count: 'new' }, text: fresh.toLocaleString('en') }),
    h('dd', { class: 'num', dataset: { size: 'new' }, text: text(answer, 'new_size') }),
  );
}

function needsSummary(answer) {
  if (!answer) return h('p', { class: 'sel-empty', text: 'Working out what they need…' });
  const missing = list(answer.unsatisfied);
  const ready = list(answer.satisfied);
  const detail = (title, records) =>
    records.length
      ? h(
          'details',
          { class: 'needs-list' },
          h('summary', { text: title }),
          h('ul', {}, records.map((r) => h('li', {}, h('span', { text: text(r, 'name') }), upgradeNote(r), h('span', { class: 'sel-size', text: text(r, 'size') })))),
        )
      : null;
  return h(
    'div',
    { class: 'sel-needs' },
    changeLine(answer),
    h(
      'dl',
      { class: 'needs', aria: { label: 'What the selection needs' } },
      h('dt', { text: 'Still to download' }),
      h('dd', { class: 'num', text: missing.length.toLocaleString('en') }),
      h('dd', { class: 'num', dataset: { size: 'missing' }, text: text(answer, 'unsatisfied_size') }),
      h('dt', { text: 'Downloaded already' }),
      h('dd', { class: 'num', text: ready.length.toLocaleString('en') }),
      h('dd', { class: 'num', dataset: { size: 'ready' }, text: text(answer, 'satisfied_size') }),
      h('dt', { class: 'total', text: 'In all' }),
      h('dd', { class: 'num total', text: (missing.length + ready.length).toLocaleString('en') }),
      h('dd', { class: 'num total', dataset: { size: 'overall' }, text: text(answer, 'overall_size') }),
    ),
    detail('Packages still to download', missing),
    detail('Packages downloaded already', ready),
  );
}

function downloading() {
  return poller.status.flags.package_downloading || poller.status.flags.repository_downloading;
}

// One of the two marked lists (to download, to install): its head with the
// count and Clear, an empty state that offers to mark a whole list, or the
// list with what `body` adds below it.
function markedGroup({ label, type, records, emptyText, markAll, body }) {
  const group = h('section', { class: 'sel-group', aria: { label } });
  const clear = records.length ? h('button', { class: 'button ghost small', type: 'button', text: 'Clear' }) : null;
  if (clear) {
    clear.addEventListener('click', () =>
      withBusy(clear, async () => {
        await cmd('repository/unmark-package', { type: 'all-' + type }).catch(() => null);
        await afterMarksChanged();
      }),
    );
  }
  group.append(h('div', { class: 'sel-group-head' }, h('h3', { text: label + ' (' + records.length + ')' }), clear));
  if (records.length === 0) {
    group.append(h('p', { class: 'sel-empty', text: emptyText }));
    if (markAll.count > 0) {
      const all = h('button', { class: 'button small', type: 'button', text: 'Mark all ' + markAll.count.toLocaleString('en') + ' ' + markAll.what });
      all.addEventListener('click', () =>
        withBusy(all, async () => {
          await cmd('repository/mark-package', { type: markAll.type }).catch(() => null);
          await afterMarksChanged({ refreshPage: true });
        }),
      );
      group.append(h('div', {}, all));
    }
    return group;
  }
  group.append(markedList(records, type));
  body(group);
  return group;
}

function downloadGroup() {
  const records = app.marked.download;
  return markedGroup({
    label: 'To download',
    type: 'to-download',
    records,
    emptyText: 'Tick packages in the lists to download them with what they need.',
    markAll: { count: app.lists.upgradable || 0, what: 'upgradable', type: 'all-upgradable' },
    body: (group) => {
      // The check names what is missing at home; the Download button below
      // fetches it (the selection's dependency answer, which is apt's), so
      // the check's own download button is left out: one button, one count.
      const ready = readyLine(checks.download, { downloading: downloading() });
      ready.querySelector('[data-action="download-missing"]')?.remove();
      group.append(recommendsChoice(), needsSummary(needs.download), ready);
      const missing = needs.download ? list(needs.download.unsatisfied) : [];
      const button = h('button', { class: 'button primary wide', type: 'button', id: 'download-selection' });
      if (!needs.download) {
        button.textContent = 'Download';
        button.disabled = true;
      } else if (missing.length === 0) {
        button.textContent = 'Everything is downloaded';
        button.disabled = true;
      } else {
        button.textContent =
          'Download ' + plural(missing.length, 'package') + ' (' + text(needs.download, 'unsatisfied_size') + ')';
        button.disabled = downloading();
      }
      button.addEventListener('click', () => withBusy(button, () => startPackageDownload(names(records))));
      group.append(button);
      if (downloading()) group.append(h('p', { class: 'reason', text: 'A download runs now; one runs at a time.' }));
    },
  });
}

function installGroup() {
  const records = app.marked.install;
  return markedGroup({
    label: 'To install',
    type: 'to-install',
    records,
    emptyText: 'Tick downloaded packages to install them on the project’s computer.',
    markAll: { count: app.lists.downloaded || 0, what: 'downloaded', type: 'all-downloaded' },
    body: (group) => {
      group.append(needsSummary(needs.install), readyLine(checks.install, { downloading: downloading() }));
      // The readiness line above offers the download of what is missing.
      const missing = needs.install ? list(needs.install.unsatisfied) : [];
      const ready = needs.install ? list(needs.install.satisfied) : [];
      const install = h('button', { class: 'button primary wide', type: 'button', id: 'install-selection' });
      install.textContent = ready.length ? 'Install ' + plural(ready.length, 'package') : 'Install';
      let reason = '';
      if (!app.home) reason = 'Installing works only on the project’s own computer' + (app.project && text(app.project, 'computer_name') ? ' (' + text(app.project, 'computer_name') + ')' : '') + '.';
      else if (!needs.install) reason = '';
      else if (missing.length > 0) reason = 'Download the missing packages first.';
      else if (poller.status.flags.package_installing) reason = 'An installation runs now.';
      install.disabled = Boolean(reason) || !needs.install || ready.length === 0;
      install.addEventListener('click', () => withBusy(install, () => startInstall(names(records))));
      group.append(install);
      if (reason) group.append(h('p', { class: ['reason', missing.length ? 'warn' : ''], text: reason }));
    },
  });
}

function render() {
  const count = app.marked.download.length + app.marked.install.length;
  fill(byId('selection-body'), downloadGroup(), installGroup());
  const toggle = byId('selection-toggle');
  toggle.textContent = 'Selection (' + count + ')';
}

export function initSelection() {
  on('marked', () => {
    render();
    computeSoon();
  });
  on('project', render);
  poller.subscribe(() => {
    // Only the download and install flags change what the panel offers.
    const key = [downloading(), poller.status.flags.package_installing].join();
    if (key !== initSelection.key) {
      initSelection.key = key;
      render();
    }
  });
  const panel = byId('selection');
  const toggle = byId('selection-toggle');
  const setOpen = (open) => {
    panel.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', String(open));
    if (open) byId('selection-title').focus?.();
  };
  toggle.addEventListener('click', () => setOpen(!panel.classList.contains('open')));
  byId('selection-close').addEventListener('click', () => {
    setOpen(false);
    toggle.focus();
  });
  panel.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && panel.classList.contains('open')) {
      setOpen(false);
      toggle.focus();
    }
  });
  render();
}

export function refreshNeeds() {
  computeSoon();
}
