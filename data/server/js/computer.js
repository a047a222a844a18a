// Work on the project's home computer: installing the marked downloaded
// packages, refreshing the project from this computer, and copying the
// downloaded package lists into this computer. All three are offered only on
// the home computer; elsewhere the page says why.

import { cmd, isTrue, list, object, text } from './api.js';
import { app, emit, on, plural } from './app.js';
import { byId, fill, h, sleep, withBusy } from './dom.js';
import { failureText, notify } from './notify.js';
import { poller, POLL_MS } from './status.js';
import { checkReady, readyLine } from './readiness.js';
import { confirmAction } from './dialog.js';

// The last outcome of each operation: { state: "running" | "ok" | "bad", message }.
const outcomes = { install: null, project: null, system: null };
// How root rights will be asked for, and what the system update copies;
// read when a project is opened, shown before anything asks for root.
let privilege = null;
let updateFiles = null;

async function loadRootFacts() {
  privilege = object(await cmd('install/get-privilege', {}, { quiet: true }).catch(() => null));
  const files = await cmd('update/get-update-system-files', {}, { quiet: true }).catch(() => null);
  updateFiles = Array.isArray(files) ? files : null;
  render();
}

function privilegeLine() {
  const said = text(privilege, 'text');
  return said ? h('p', { class: 'privilege', text: 'Root rights: ' + said }) : null;
}

function updateFilesList() {
  if (!updateFiles) return null;
  // Entries with "refused" are left out (a list its release does not prove,
  // a source that would trust more than this computer's own); the others
  // are copied, a source file with the lines it changes.
  const copied = updateFiles.filter((f) => !text(f, 'refused'));
  const refused = updateFiles.filter((f) => text(f, 'refused'));
  if (copied.length === 0 && refused.length === 0) return h('p', { text: 'The project holds nothing to copy.' });
  const lines = (f, key, mark) => (Array.isArray(f[key]) ? f[key] : []).map((l) => mark + ' ' + String(l));
  const changed = copied
    .map((f) => ({ file: text(f, 'to'), lines: [...lines(f, 'added', '+'), ...lines(f, 'removed', '−')] }))
    .filter((c) => c.lines.length > 0);
  return h(
    'div',
    {},
    h(
      'details',
      { class: 'update-files' },
      h('summary', { text: plural(copied.length, 'file') + ' will be copied (only regular files, never links)' }),
      h('ul', {}, ...copied.map((f) => h('li', { text: text(f, 'from') + ' → ' + text(f, 'to') }))),
    ),
    changed.length
      ? h(
          'details',
          { class: 'update-source-changes', open: true },
          h('summary', { text: 'Source lines this computer’s apt will change' }),
          ...changed.map((c) => h('div', {}, h('p', { text: c.file }), h('pre', { text: c.lines.join('\n') }))),
        )
      : null,
    refused.length
      ? h(
          'details',
          { class: 'update-refused', open: true },
          h('summary', { text: plural(refused.length, 'file') + ' will not be copied' }),
          h('ul', {}, ...refused.map((f) => h('li', { text: text(f, 'from') + ': ' + text(f, 'refused') }))),
        )
      : null,
  );
}

function setOutcome(key, state, message) {
  outcomes[key] = state ? { state, message } : null;
  render();
  emit('outcome', { key, state, message });
}

// The web terminal's address while an installation waits in it: its path is
// new for each installation and only this interface learns it.
let terminalAddress = '';

async function loadTerminalAddress() {
  const answer = object(await cmd('install/get-web-terminal', {}, { quiet: true }).catch(() => null));
  const address = text(answer, 'address');
  if (address !== terminalAddress) {
    terminalAddress = address;
    render();
  }
}

function terminalLink() {
  if (!usesWebTerminal()) return null;
  if (!terminalAddress) return h('p', {}, 'The web terminal is starting…');
  return h(
    'p',
    {},
    'It runs in the web terminal: ',
    h('a', { href: terminalAddress, target: '_blank', rel: 'noopener noreferrer', text: 'open the terminal (' + terminalAddress + ')' }),
    '.',
  );
}

async function loadSettingsQuietly() {
  if (app.settings) return;
  const answer = object(await cmd('configuration/get-configuration-entries', {}, { quiet: true }).catch(() => null));
  if (answer) app.settings = answer;
}

// The server says where the root step runs: a terminal window, the web
// terminal (configured, or switched on by itself where no window can be
// shown), directly where nothing needs typing, or nowhere (and why).
function usesWebTerminal() {
  return text(privilege, 'terminal') === 'web' || Boolean(app.settings && app.settings.enable_shellinabox === 'true');
}

// Where the step that runs as root happens, and what it will ask, in the
// server's own words.
function rootWhere() {
  return text(privilege, 'text');
}

// What the installation does first, in the same root step.
function listsLine() {
  return h('p', {
    class: 'install-lists',
    text: 'Before installing, the project’s package lists are copied into this computer’s apt directories in the same root step (one password), so apt installs from the lists the check used.',
  });
}

// A list of names, folded away when it is long.
function namesList(names, summary) {
  const items = h('ul', { class: 'confirm-names' }, ...names.map((n) => h('li', { text: n })));
  return names.length > 12 ? h('details', {}, h('summary', { text: summary }), items) : h('div', {}, h('p', { text: summary }), items);
}

// One line per package the installation changes: "name 1.2-1 (new)" or
// "name 1.0-1 → 1.2-1".
function changeLine(change) {
  const name = text(change, 'name');
  const version = text(change, 'version');
  const installed = text(change, 'installed_version');
  const size = text(change, 'size');
  return name + '  ' + (installed ? installed + ' → ' + version : version) + (size ? '  (' + size + ')' : '');
}

// Asks before anything runs as root, naming what will change: the packages
// installed new and those upgraded, with their versions, as the server's
// check of the selection names them.
async function confirmInstall(names) {
  const answer = object(await cmd('install/check-installation', { package: names.join(';') }, { quiet: true }).catch(() => null));
  const changes = answer ? list(answer.changes) : [];
  const upgrades = changes.filter((c) => text(c, 'installed_version'));
  const fresh = changes.filter((c) => !text(c, 'installed_version'));
  const body = [];
  if (changes.length === 0) {
    // No answer from the check: at least the chosen names.
    body.push(namesList(names, plural(names.length, 'package') + ' will be installed on this computer:'));
  } else {
    if (fresh.length) body.push(namesList(fresh.map(changeLine), plural(fresh.length, 'new package') + ' will be installed:'));
    if (upgrades.length) body.push(namesList(upgrades.map(changeLine), plural(upgrades.length, 'package') + ' will be upgraded (installed → new version):'));
  }
  if (answer && !isTrue(answer.ready)) {
    body.push(h('p', { class: 'warning-box', text: 'The check says it cannot install yet: ' + (text(answer, 'message') || 'something it needs is missing') + '.' }));
  }
  body.push('The installation runs as root. ' + rootWhere());
  body.push('First, in the same step, the project’s package lists are copied into this computer’s apt directories.');
  const count = changes.length || names.length;
  return confirmAction({ title: 'Install ' + plural(count, 'package') + '?', body, confirm: 'Install' });
}

// Asks before the system update, naming the files it copies over this
// computer's own.
async function confirmSystemUpdate() {
  const files = await cmd('update/get-update-system-files', {}, { quiet: true }).catch(() => null);
  if (Array.isArray(files)) updateFiles = files;
  const all = updateFiles || [];
  const shown = all.filter((f) => !text(f, 'refused')).map((f) => text(f, 'from') + ' → ' + text(f, 'to'));
  const refused = all.filter((f) => text(f, 'refused')).map((f) => text(f, 'from') + ': ' + text(f, 'refused'));
  const body = shown.length
    ? [namesList(shown, plural(shown.length, 'file') + ' will be copied into this computer’s apt directories, replacing the files of the same name there:')]
    : ['The project holds no list to copy.'];
  // A source file's own lines that change, as apt will read them.
  const lines = (f, key, mark) => (Array.isArray(f[key]) ? f[key] : []).map((l) => mark + ' ' + String(l));
  for (const f of all.filter((g) => !text(g, 'refused'))) {
    const changed = [...lines(f, 'added', '+'), ...lines(f, 'removed', '−')];
    if (changed.length) body.push(h('div', {}, h('p', { text: 'Lines that change in ' + text(f, 'to') + ':' }), h('pre', { text: changed.join('\n') })));
  }
  if (refused.length) body.push(namesList(refused, plural(refused.length, 'file') + ' will not be copied:'));
  body.push('The copy runs as root. ' + rootWhere());
  return confirmAction({ title: 'Copy the lists into this computer?', body, confirm: 'Copy the lists' });
}

// Installs the packages marked to install, once the user confirms; the
// command itself refuses when something they need is still missing.
export async function startInstall(names) {
  await loadSettingsQuietly();
  await loadRootFacts();
  if (!(await confirmInstall(names))) return;
  terminalAddress = '';
  const answer = object(await cmd('install/install-package', { package: names.join(';') }).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    notify.error('The installation did not start', failureText(answer, 'Download what the packages need first.'), { topic: 'install', global: true });
    return;
  }
  const where = rootWhere();
  setOutcome('install', 'running', 'Installing ' + plural(names.length, 'package') + '… ' + where);
  notify.info('Installation started', where, { topic: 'install', global: true });
  poller.kick();
  // The outcome is written when the installation script has ended.
  for (;;) {
    await sleep(POLL_MS);
    if (usesWebTerminal()) await loadTerminalAddress();
    let result;
    try {
      result = object(await cmd('install/get-install-package-result', {}, { quiet: true }));
    } catch (error) {
      if (!error.message.includes('does not answer')) continue;
      setOutcome('install', 'bad', 'The Kest server stopped before the installation ended.');
      return;
    }
    const success = text(result, 'success');
    if (success === '') continue;
    const message = text(result, 'message');
    if (success === 'true') {
      setOutcome('install', 'ok', message || 'Installation Successful');
      notify.ok('Installation finished', message, { topic: 'install', global: true });
    } else {
      setOutcome('install', 'bad', message || 'Installation Failed');
      notify.error('The installation failed', message || 'The installer gave no reason.', { topic: 'install', global: true });
    }
    // The project's status file was refreshed: read the states again.
    emit('rescan', { mode: 'status-file-only' });
    return;
  }
}

// How each update's end is told.
const ENDED = {
  project: { ok: 'The project was updated', bad: 'The project was not updated' },
  system: { ok: 'The lists were copied into this computer', bad: 'The lists were not copied into this computer' },
};

// `asRoot`: the update runs a script as root, in a terminal window or the
// web terminal, like the installation.
async function runUpdate(key, command, resultCommand, flag, label, asRoot = false) {
  if (asRoot) {
    await loadSettingsQuietly();
    await loadRootFacts();
    terminalAddress = '';
  }
  const answer = object(await cmd(command).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    setOutcome(key, 'bad', failureText(answer, label + ' did not start.'));
    return;
  }
  notify.clear(key);
  setOutcome(key, 'running', label + '…' + (asRoot ? ' ' + rootWhere() : ''));
  let running = true;
  if (asRoot && usesWebTerminal()) {
    (async () => {
      while (running) {
        await loadTerminalAddress();
        await sleep(POLL_MS);
      }
    })();
  }
  const ended = await poller.until((status) => !status.flags[flag]).catch(() => null);
  running = false;
  if (!ended) return;
  const result = object(await cmd(resultCommand).catch(() => null));
  const ok = isTrue(text(result, 'success'));
  const message = text(result, 'message') || (ok ? 'Done' : 'Failed');
  setOutcome(key, ok ? 'ok' : 'bad', message);
  // Said wherever the user is now: the step ran on its own.
  const said = ENDED[key] || { ok: label + ' ended', bad: label + ' failed' };
  if (ok) notify.ok(said.ok, message, { topic: key, global: true });
  else notify.error(said.bad, message, { topic: key, global: true });
  if (ok && key === 'project') emit('rescan', { mode: 'full' });
}

function outcomeBox(key) {
  const outcome = outcomes[key];
  if (!outcome) return null;
  return h('div', { class: ['outcome', outcome.state], role: 'status' }, h('span', { text: outcome.message }), outcome.state === 'running' && key !== 'project' ? terminalLink() : null);
}

function homeCard() {
  const project = app.project;
  const computer = text(project, 'computer_name');
  if (app.home) {
    return h(
      'section',
      { class: 'card' },
      h('h2', { text: 'This is the project’s home computer' }),
      h('p', { text: 'Packages downloaded for this project can be installed here, and the project and this computer’s package lists can be brought up to date.' }),
    );
  }
  return h(
    'section',
    { class: 'card disabled-card' },
    h('h2', { text: 'This computer is not the project’s home' }),
    h('p', {
      text:
        'The project was created on another computer' + (computer ? ' (by the user ' + computer + ')' : '') +
        '. Here you can download package lists and packages; installing and updating work only on that computer. ' +
        'Carry the project folder there and open it again.',
    }),
  );
}

function actionCard({ title, description, label, key, disabled, reason, onRun, extra }) {
  const button = h('button', { class: 'button primary', type: 'button', text: label, disabled: disabled || outcomes[key]?.state === 'running' });
  button.addEventListener('click', () => withBusy(button, onRun));
  return h(
    'section',
    { class: ['card', disabled ? 'disabled-card' : ''], aria: { label: title } },
    h('h2', { text: title }),
    h('p', { text: description }),
    ...(extra || []),
    h('div', { class: 'row' }, button, reason ? h('span', { class: 'reason', text: reason }) : null),
    outcomeBox(key),
  );
}

// The check of the packages marked to install, asked again whenever the
// marks change.
let installCheck = null;
let checking = 0;
async function recheck() {
  const run = ++checking;
  installCheck = null;
  render();
  if (!app.project || app.marked.install.length === 0) return;
  const answer = await checkReady('all-marked-to-install');
  if (run !== checking) return;
  installCheck = answer;
  render();
}

function render() {
  const body = byId('computer-body');
  if (!app.project) {
    fill(body);
    return;
  }
  const marked = app.marked.install.length;
  const notHome = !app.home;
  const away = notHome ? 'Only on the project’s home computer.' : '';
  fill(
    body,
    homeCard(),
    actionCard({
      title: 'Install the marked packages',
      description: marked
        ? plural(marked, 'package') + ' marked to install. They are installed from the project’s downloaded files, with everything they need, without internet.'
        : 'Mark downloaded packages to install first (the Downloaded list has a button for all of them).',
      label: marked ? 'Install ' + plural(marked, 'package') : 'Install',
      key: 'install',
      disabled: notHome || marked === 0,
      reason: away || (marked === 0 ? 'Nothing is marked to install.' : ''),
      onRun: () => startInstall(app.marked.install.map((r) => text(r, 'name'))),
      extra: [
        ...(marked ? [readyLine(installCheck, { downloading: poller.status.flags.package_downloading })] : []),
        ...(notHome ? [] : [privilegeLine(), listsLine()]),
      ],
    }),
    actionCard({
      title: 'Update the project from this computer',
      description: 'Captures this computer’s installed packages, sources and package lists into the project again, after installing or changing software here.',
      label: 'Update the project',
      key: 'project',
      disabled: notHome,
      reason: away,
      onRun: () => runUpdate('project', 'update/update-project', 'update/get-update-project-result', 'project_updating', 'Updating the project'),
    }),
    actionCard({
      title: 'Copy the downloaded lists into this computer',
      description: 'Puts the package lists downloaded for this project into this computer’s apt directories, so that apt knows what the lists know.',
      label: 'Copy lists into this computer',
      key: 'system',
      disabled: notHome,
      reason: away,
      onRun: async () => {
        await loadSettingsQuietly();
        if (!(await confirmSystemUpdate())) return;
        await runUpdate('system', 'update/update-system', 'update/get-update-system-result', 'system_updating', 'Copying the lists into this computer', true);
      },
      extra: notHome ? [] : [privilegeLine(), updateFilesList()],
    }),
  );
}

export function initComputer() {
  on('project', () => {
    privilege = null;
    updateFiles = null;
    recheck();
    if (app.project) loadRootFacts();
  });
  on('marked', recheck);
  render();
}
