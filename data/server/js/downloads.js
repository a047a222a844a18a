// Downloads: starting them, the live progress in the dock at the bottom
// (polled every 500 ms while a download runs) and the table of results
// when it ends.

import { cmd, isTrue, list, object, text } from './api.js';
import { emit, plural } from './app.js';
import { byId, fill, formatSize, h, withBusy } from './dom.js';
import { failureText, notify } from './notify.js';
import { downloadBytes, downloadCounter, poller, timeLeftText } from './status.js';

const dock = {
  kind: null, // "package" or "repository" while one is followed
  running: false,
  lastItem: '',
};

function announce(message) {
  fill(byId('announcer'), message);
}

function meter(label, detail, parts, props = {}) {
  return h(
    'div',
    { class: 'meter', ...props },
    h('div', { class: 'meter-label' }, h('span', { text: label }), detail ? h('span', {}, detail) : null),
    h(
      'div',
      { class: 'bar', role: 'progressbar', aria: { label, valuemin: '0', valuemax: '100', valuenow: String(parts[0].value) } },
      parts.map((p) => h('div', { class: ['bar-fill', p.class || ''], style: 'width:' + Math.max(0, Math.min(100, p.value)) + '%' })),
    ),
  );
}

function renderProgress(download) {
  const title = dock.kind === 'repository' ? 'Downloading package lists' : 'Downloading packages';
  fill(byId('dock-title'), download && download.stopRequested ? 'Stopping…' : title);
  byId('dock-stop').hidden = false;
  byId('dock-close').hidden = true;
  byId('dock-toggle').hidden = true;
  fill(byId('dock-results'));
  if (!download) {
    fill(byId('dock-summary'), dock.kind === 'repository' ? 'Checking the sources’ release files…' : 'Starting…');
    fill(byId('dock-progress'));
    return;
  }
  // Every figure below is the server's: the header shows the same counter.
  const counter = downloadCounter(download);
  const several = download.items.length > 1;
  fill(
    byId('dock-summary'),
    several ? download.items.length + ' at once · ' + counter : 'File ' + download.index + ' of ' + download.count + ' · ' + counter,
  );
  const files = download.items.length
    ? download.items
    : [{ name: download.item, bytesDone: 0, bytesTotal: null, percent: download.progress, rate: download.rate }];
  const fileMeters = files.map((f) => {
    const bytes = f.bytesTotal !== null ? formatSize(f.bytesDone) + ' of ' + formatSize(f.bytesTotal) : f.bytesDone ? formatSize(f.bytesDone) : '';
    const detail = [bytes, f.rate, f.percent !== null ? f.percent + '%' : ''].filter(Boolean).join(' · ');
    return meter(f.name, detail, [{ value: f.percent ?? 0 }]);
  });
  const overall = [
    h('span', { id: 'dock-counter', text: counter }),
    ' · ' + [downloadBytes(download), download.rateText, timeLeftText(download.secondsLeft)].filter(Boolean).join(' · '),
  ];
  fill(
    byId('dock-progress'),
    fileMeters,
    meter('Overall', overall, [{ value: download.percent ?? 0, class: 'bar-ok' }], {
      id: 'dock-overall',
      dataset: { bytesDone: String(download.bytesDone), bytesTotal: String(download.bytesTotal), totalKnown: String(download.totalKnown) },
    }),
  );
  const current = files.map((f) => f.name).join(', ');
  if (current !== dock.lastItem) {
    dock.lastItem = current;
    announce(title + ': ' + current + ', ' + counter);
  }
}

// The downloaders report sizes in bytes or in their own units; they read
// like apt's. Any other text shows as it is.
export function sizeText(value) {
  return formatSize(value) || value;
}

function resultTable(success, failed, kind, stoppedRun) {
  const rows = [
    ...failed.map((item) => {
      // A stop is no failure: what came is kept and the rest resumes later.
      const stopped = stoppedRun && ['', 'Stopped'].includes(text(item, 'error_message'));
      return h(
        'tr',
        {},
        h('td', { text: text(item, 'name') }),
        h('td', { class: 'right', text: sizeText(text(item, 'size')) }),
        h('td', { class: 'nowrap' }, h('span', { class: stopped ? 'badge' : 'badge badge-failed', text: stopped ? 'Stopped' : 'Failed' })),
        h('td', { class: stopped ? '' : 'error-text', text: stopped ? 'Resumes at the next download' : text(item, 'error_message') || 'Not downloaded' }),
      );
    }),
    ...success.map((item) =>
      h(
        'tr',
        {},
        h('td', { text: text(item, 'name') }),
        h('td', { class: 'right', text: sizeText(text(item, 'size')) }),
        // A list the project already held as its release names it was not
        // fetched again; its message says so.
        h('td', { class: 'nowrap' }, h('span', { class: 'badge badge-ok', text: text(item, 'error_message').startsWith('Unchanged') ? 'Up to date' : 'Downloaded' })),
        h('td', { text: text(item, 'error_message') }),
      ),
    ),
  ];
  if (rows.length === 0) return h('p', { class: 'muted', text: kind === 'repository' ? 'No source had a list to download.' : 'Nothing needed downloading: everything was there already.' });
  return h(
    'table',
    { class: 'grid', aria: { label: 'Download results' } },
    h('thead', {}, h('tr', {}, h('th', { text: kind === 'repository' ? 'List' : 'Package' }), h('th', { class: 'right', text: 'Size' }), h('th', { text: 'Result' }), h('th', { text: 'Message' }))),
    h('tbody', {}, rows),
  );
}

async function showResults(kind) {
  const [result, outcome] = await Promise.all([
    cmd(kind === 'repository' ? 'download/get-download-repository-result' : 'download/get-download-package-result').catch(() => null),
    cmd('system/get-result').catch(() => null),
  ]);
  const success = list(object(result) && result.success);
  const failed = list(object(result) && result.failed);
  const ok = isTrue(text(object(outcome), 'download_success'));
  const raw = text(object(outcome), 'download_message');
  const stopped = raw.startsWith('stopped;');
  const message = raw.replace(/^(failed|stopped);/, '');
  fill(byId('dock-title'), kind === 'repository' ? 'Package lists downloaded' : 'Download finished');
  if (!ok && failed.length) fill(byId('dock-title'), kind === 'repository' ? 'Some package lists failed' : 'Some downloads failed');
  if (stopped) fill(byId('dock-title'), 'Stopped');
  const noun = kind === 'repository' ? 'list' : 'package';
  const summary = stopped
    ? message
    : [plural(success.length, noun) + ' downloaded', failed.length ? failed.length + ' failed' : ''].filter(Boolean).join(' · ');
  fill(byId('dock-summary'), summary + (message && !ok && !stopped ? ' — ' + message : ''));
  fill(byId('dock-progress'));
  byId('dock-stop').hidden = true;
  byId('dock-close').hidden = false;
  const toggle = byId('dock-toggle');
  toggle.hidden = false;
  toggle.textContent = 'Hide results';
  toggle.setAttribute('aria-expanded', 'true');
  fill(byId('dock-results'), resultTable(success, failed, kind, stopped));
  byId('dock-results').hidden = false;
  announce((kind === 'repository' ? 'Package lists: ' : 'Download: ') + summary);
}

// Follows the status while a download runs; called by the poller.
function onStatus(status) {
  const { flags, download } = status;
  const kind = flags.package_downloading ? 'package' : flags.repository_downloading ? 'repository' : null;
  if (kind) {
    dock.kind = kind;
    dock.running = true;
    byId('dock').hidden = false;
    renderProgress(download);
    return;
  }
  if (dock.running) {
    dock.running = false;
    const finished = dock.kind;
    showResults(finished).then(() => emit('download-finished', finished));
  }
}

// Shows the dock at once: a download that ends before the first poll still
// shows its results.
function follow(kind) {
  dock.kind = kind;
  dock.lastItem = '';
  dock.running = true;
  byId('dock').hidden = false;
  renderProgress(null);
}

export async function startPackageDownload(names) {
  if (names.length === 0) return;
  const answer = object(await cmd('download/download-package', { package: names.join(';') }).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    notify.error('The download did not start', failureText(answer, 'Another download may be running.'));
    return;
  }
  follow('package');
  await poller.kick();
}

export async function startListDownload(ppa) {
  const answer = object(await cmd('download/download-repository', ppa ? { ppa } : {}).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    notify.error('The list download did not start', failureText(answer, 'Another download may be running.'));
    return false;
  }
  follow('repository');
  await poller.kick();
  return true;
}

export function initDownloads() {
  poller.subscribe(onStatus);
  // Messages stand above the dock, never over its buttons.
  new ResizeObserver(([entry]) => {
    const height = byId('dock').hidden ? 0 : entry.target.getBoundingClientRect().height;
    document.documentElement.style.setProperty('--dock-height', height + 'px');
  }).observe(byId('dock'));
  const stop = byId('dock-stop');
  stop.addEventListener('click', () =>
    withBusy(stop, async () => {
      const answer = object(await cmd('download/stop-download').catch(() => null));
      if (!answer || !isTrue(answer.success)) notify.info('No download is running');
      await poller.kick();
    }),
  );
  byId('dock-close').addEventListener('click', () => {
    byId('dock').hidden = true;
    fill(byId('dock-results'));
  });
  const toggle = byId('dock-toggle');
  toggle.addEventListener('click', () => {
    const results = byId('dock-results');
    results.hidden = !results.hidden;
    toggle.textContent = results.hidden ? 'Show results' : 'Hide results';
    toggle.setAttribute('aria-expanded', String(!results.hidden));
  });
}
