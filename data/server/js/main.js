// Start-up and the frame of the page: which screen shows (from the address's
// "#/..." part), the top bar (open project, home computer, running
// operation), opening a project and reading its lists, About and Quit.

import { cmd, isTrue, list, object, onAccessLost, onRequestFailure, send, text } from './api.js';
import { app, emit, loadCounts, loadMarked, loadProject, on, projectFacts } from './app.js';
import * as browse from './browse.js';
import { loadCleanup, showCleanup } from './cleanup.js';
import { initComputer } from './computer.js';
import { confirmAction, openDialog } from './dialog.js';
import { byId, fill, h } from './dom.js';
import { initDownloads } from './downloads.js';
import { failureText, notify } from './notify.js';
import { initProjects, loadProjects } from './projects.js';
import { initSelection } from './selection.js';
import { loadSettings } from './settings.js';
import { initSources, showSources } from './sources.js';
import { downloadCounter, poller } from './status.js';

const PANES = ['projects', 'packages', 'sources', 'cleanup', 'computer', 'settings'];
const WORK_PANES = new Set(['packages', 'sources', 'cleanup', 'computer']);

// Routing ---------------------------------------------------------------------

function parseHash() {
  const parts = location.hash.replace(/^#\/?/, '').split('/').map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return '';
    }
  });
  let pane = PANES.includes(parts[0]) ? parts[0] : '';
  if (!pane) pane = app.project ? 'packages' : 'projects';
  if (WORK_PANES.has(pane) && !app.project) pane = 'projects';
  let listing = null;
  if (pane === 'packages') {
    if (parts[1] === 'section' && parts[2]) listing = { kind: 'section', section: parts[2] };
    else if (parts[1]) listing = { kind: parts[1], section: '' };
    else listing = { kind: 'available', section: '' };
    const known = ['available', 'installed', 'upgradable', 'downloaded', 'marked-to-download', 'marked-to-install', 'section'];
    if (!known.includes(listing.kind)) listing = { kind: 'available', section: '' };
  }
  return { pane, listing };
}

function showPane(pane) {
  for (const name of PANES) byId('pane-' + name).hidden = name !== pane;
  const work = Boolean(app.project) && WORK_PANES.has(pane);
  const layout = byId('layout');
  layout.classList.toggle('no-project', !app.project);
  layout.classList.toggle('full', Boolean(app.project) && !work);
  byId('sidebar').hidden = !work;
  byId('selection').hidden = !work;
  byId('selection-toggle').hidden = !work;
  for (const link of document.querySelectorAll('.sidebar-tools .nav-item')) {
    if (link.dataset.pane === pane) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  document.title = (pane === 'projects' ? 'Projects' : pane === 'settings' ? 'Settings' : app.project ? text(app.project, 'name') : 'Kest') + ' · Melvora Kest';
}

async function route() {
  const { pane, listing } = parseHash();
  showPane(pane);
  if (pane === 'projects') await loadProjects();
  else if (pane === 'packages') await browse.show(listing);
  else if (pane === 'sources') showSources();
  else if (pane === 'cleanup') await showCleanup();
  else if (pane === 'settings') await loadSettings();
  else if (pane === 'computer') {
    // Nothing to load: the pane follows the project and the marks.
  }
}

// Top bar ----------------------------------------------------------------------

function renderProjectBar() {
  const chip = byId('project-chip');
  const badge = byId('home-badge');
  byId('no-project-note').hidden = Boolean(app.project);
  if (!app.project) {
    chip.hidden = true;
    badge.hidden = true;
    return;
  }
  chip.hidden = false;
  fill(byId('project-chip-name'), text(app.project, 'name'));
  fill(byId('project-chip-facts'), projectFacts(app.project));
  chip.title = 'Project ' + text(app.project, 'name') + ' (' + projectFacts(app.project) + '): show all projects';
  badge.hidden = false;
  badge.className = 'home-badge ' + (app.home ? 'home' : 'away');
  badge.textContent = app.home ? 'This computer' : 'Elsewhere: download only';
  badge.title = app.home
    ? 'This is the project’s home computer: installing and updating work here.'
    : 'The project was made on ' + (text(app.project, 'computer_name') || 'another computer') + ': here you can download, and install there.';
}

const ACTIVITY = {
  repository_scanning: 'Reading package lists',
  repository_downloading: 'Downloading package lists',
  package_downloading: 'Downloading packages',
  package_installing: 'Installing packages',
  project_updating: 'Updating the project',
  system_updating: 'Copying lists into this computer',
  project_creating: 'Creating the project',
};

let installing = false;

function renderActivity(status, progress) {
  const running = poller.running(status);
  const box = byId('activity');
  if (running.length === 0 && !installing) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const label = running.length ? ACTIVITY[running[0]] : ACTIVITY.package_installing;
  let count = '';
  if (status.download && (status.flags.package_downloading || status.flags.repository_downloading)) {
    // The same figures, in the same words, as the dock at the bottom.
    fill(byId('activity-text'), label + '…');
    count = downloadCounter(status.download);
  } else if (progress && progress.message) {
    fill(byId('activity-text'), progress.message.replace(/\.\.\.$/, '…'));
    if (progress.total > 0) count = progress.current + '/' + progress.total;
  } else {
    fill(byId('activity-text'), label + '…');
    if (status.download && status.download.count > 0) count = status.download.index + '/' + status.download.count;
  }
  fill(byId('activity-count'), count);
  box.title = label;
}

// Projects and scans ------------------------------------------------------------

let scanning = null;

// Reads the open project's lists and shows them, keeping the user's place.
function scan(mode = 'full') {
  if (scanning) return scanning;
  scanning = (async () => {
    const totalBefore = browse.currentTotal();
    app.scanned = false;
    browse.renderSidebar();
    const answer = object(await cmd('repository/scan-repositories', mode === 'status-file-only' ? { mode } : {}).catch(() => null));
    if (!answer) return;
    // A scan already running ("Ongoing Repository Scan") is waited for too.
    const status = await poller.until((s) => !s.flags.repository_scanning).catch(() => null);
    if (!status) return;
    if (!status.flags.repository_scanned) {
      notify.error('The package lists could not be read', 'Open the project again.', { topic: 'scan', global: true });
      return;
    }
    notify.clear('scan');
    await afterScan(totalBefore);
  })().finally(() => {
    scanning = null;
  });
  return scanning;
}

async function afterScan(totalBefore) {
  app.scanned = true;
  await Promise.all([loadCounts(), loadMarked(), loadCleanup()]).catch(() => {});
  // The clean-up screen shown before the lists were read (a reload there)
  // shows its files now.
  if (!byId('pane-cleanup').hidden) await showCleanup().catch(() => {});
  await browse.reloadKeepingPlace({ totalBefore });
}

async function openProject(name) {
  // Where the user was when they asked: if they go elsewhere before the
  // answer comes, the screen they went to stays.
  const from = location.hash;
  if (app.project && text(app.project, 'name') === name) {
    // Still there? Its folder may have been deleted since.
    await loadProject().catch(() => {});
    if (app.project && text(app.project, 'name') === name) {
      if (location.hash === from) location.hash = '#/packages';
      return;
    }
  }
  const answer = object(await cmd('project/open-project', { project: name }).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    const message = failureText(answer, '');
    const gone = message.startsWith('This project’s folder is gone') || message.startsWith("This project's folder is gone");
    // What the server has open now (nothing, when the open project was the
    // one gone) shows in the header, and the list shows what is left.
    await loadProject().catch(() => {});
    if (location.hash !== '#/projects') location.hash = '#/projects';
    else await loadProjects();
    notify.error(gone ? 'This project’s folder is gone' : 'The project did not open', gone ? message.replace(/^This project.s folder is gone:\s*/, '') : message, { topic: 'open-project' });
    return;
  }
  await loadProject();
  app.scanned = false;
  browse.reset();
  app.lists = {};
  app.sections = [];
  app.marked = { download: [], install: [] };
  emit('counts');
  emit('marked');
  if (location.hash === from) location.hash = '#/packages/available';
  await scan();
}

// About and Quit ----------------------------------------------------------------

async function showAbout() {
  const data = object(await cmd('system/get-kest-data').catch(() => null));
  if (!data) return;
  const authors = list(data.authors).map((a) => text(a, 'name')).filter(Boolean);
  const translators = list(data.translators).map((a) => text(a, 'name')).filter(Boolean);
  const link = (key, label) => (text(data, key) ? [h('dt', { text: label }), h('dd', {}, h('a', { href: text(data, key), target: '_blank', rel: 'noopener noreferrer', text: text(data, key) }))] : null);
  await openDialog({
    title: text(data, 'application_name') || 'Melvora Kest',
    body: [
      h(
        'div',
        { class: 'about' },
        h('p', { text: text(data, 'short_description') }),
        h('p', { class: 'muted', style: 'margin-top:6px', text: text(data, 'description') }),
        h(
          'dl',
          {},
          h('dt', { text: 'Version' }),
          h('dd', { text: text(data, 'application_version') + (text(data, 'application_revision') ? ' (revision ' + text(data, 'application_revision') + ')' : '') }),
          authors.length ? [h('dt', { text: authors.length > 1 ? 'Authors' : 'Author' }), h('dd', { text: authors.join(', ') })] : null,
          translators.length ? [h('dt', { text: 'Translators' }), h('dd', { text: translators.join(', ') })] : null,
          text(data, 'license') ? [h('dt', { text: 'Licence' }), h('dd', { text: text(data, 'license') })] : null,
          link('launchpad_url', 'Project page'),
          link('facebook_url', 'Social page'),
        ),
      ),
    ],
    actions: [{ label: 'Close', value: 'close', kind: 'primary' }],
  });
}

async function quit() {
  const running = poller.running();
  const body = ['Kest stops. Your projects, marks and downloaded files stay in the projects folder; start kest-server again to go on.'];
  if (running.length) body.unshift(h('p', { class: 'warning-box', text: ACTIVITY[running[0]] + ' is still running and will be cut off.' }));
  const ok = await confirmAction({ title: 'Quit Kest?', body, confirm: 'Quit', danger: running.length > 0 });
  if (!ok) return;
  // The goodbye page comes with the token in the request's header, as
  // every command does, and replaces this one.
  const page = await send('/cmd/bye')
    .then((response) => (response.ok ? response.text() : ''))
    .catch(() => '');
  const parsed = new DOMParser().parseFromString(page || '<title>Melvora Kest stopped</title><p>Kest has stopped.</p>', 'text/html');
  document.replaceChild(document.adoptNode(parsed.documentElement), document.documentElement);
}

// This tab's token is not the running server's (it was started again) or
// the tab has none: the page says in words how to get the new address.
function showAccessLost() {
  const address = 'http://localhost:' + (location.port || '80') + '/?token=';
  const screen = h(
    'main',
    { class: 'card', id: 'access-lost', role: 'alert', style: 'max-width:34rem;margin:12vh auto;padding:24px 28px' },
    h('h2', { text: 'This tab no longer reaches Kest' }),
    h('p', {
      text:
        'Kest was started again, or this address was opened without its access key. Each start of kest-server makes a new key, and only the address that carries it opens Kest.',
    }),
    h('p', {
      text:
        'To go on, start kest-server again: it opens Kest in a new tab. Or open the address kest-server printed in its terminal, which begins with ' +
        address +
        '.',
    }),
  );
  document.title = 'Melvora Kest needs its address';
  // The rest of the page stays in place, hidden, for the code that still
  // refers to it.
  for (const child of document.body.children) child.hidden = true;
  document.body.append(screen);
}

// Start -------------------------------------------------------------------------

async function start() {
  onAccessLost(showAccessLost);
  onRequestFailure((error) =>
    error.message.includes('does not answer')
      ? notify.error('Kest is not reachable', error.message, { topic: 'server', global: true })
      : notify.error('A step could not be completed', error.message),
  );
  initProjects(openProject);
  browse.initBrowse();
  initSelection();
  initDownloads();
  initComputer();
  initSources();
  byId('project-chip').addEventListener('click', () => {
    location.hash = '#/projects';
  });
  byId('btn-about').addEventListener('click', showAbout);
  byId('btn-quit').addEventListener('click', quit);
  window.addEventListener('hashchange', () => route().catch(() => {}));
  poller.subscribe((status, progress) => renderActivity(status, progress));
  on('project', renderProjectBar);
  on('rescan', ({ mode }) => scan(mode));
  on('marks-changed', (detail) => {
    if (detail && detail.refreshPage) browse.refreshPageInPlace();
  });
  on('outcome', ({ key, state }) => {
    if (key === 'install') {
      installing = state === 'running';
      renderActivity(poller.status, poller.progress);
    }
  });
  on('download-finished', async (kind) => {
    if (kind === 'repository') {
      // The new lists are read right after the download, on the server.
      const totalBefore = browse.currentTotal();
      app.scanned = false;
      browse.renderSidebar();
      const done = await poller.until((s) => !s.flags.repository_scanning && !s.flags.repository_downloading, { settle: true }).catch(() => null);
      if (done) await afterScan(totalBefore);
    } else {
      await Promise.all([loadCounts(), loadMarked(), loadCleanup()]).catch(() => {});
      await browse.refreshPageInPlace();
    }
  });

  let project = null;
  try {
    project = await loadProject();
  } catch {
    fill(byId('projects-body'), h('section', { class: 'card' }, h('h2', { text: 'The Kest server does not answer' }), h('p', { text: 'Start kest-server again, then reload this page.' })));
    showPane('projects');
    return;
  }
  await route();
  const flags = object(object(await cmd('system/get-status').catch(() => null))?.system) || {};
  // Follows whatever runs already (a download started before a reload).
  poller.kick();
  if (project) {
    if (isTrue(flags.repository_scanned) && !isTrue(flags.repository_scanning)) {
      await afterScan(browse.currentTotal());
    } else {
      await scan();
    }
  }
}

start();
