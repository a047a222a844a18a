// The projects screen: the list of projects with their facts, opening one,
// creating one from this computer (only where it can be captured: not on
// Windows, which says how a project gets there), and opening the projects
// folder.

import { cmd, isTrue, list, object, text } from './api.js';
import { app, loadProject, on } from './app.js';
import { confirmAction } from './dialog.js';
import { byId, fill, h, withBusy } from './dom.js';
import { failureText, notify } from './notify.js';

let openHandler = async () => {};
let highlight = '';

// The rule for a project name, as the form states it. The server checks
// the same rule and has the last word; this only says it while typing.
export const NAME_RULE = 'Letters, digits, dots, dashes and underscores (a–z, A–Z, 0–9, “.”, “-”, “_”); not starting with a dash or a dot.';
const MAX_NAME = 100;

// Why a project name cannot be used, or "" when it can. The name becomes a
// folder and a line of the project's information file.
export function nameProblem(name) {
  if (name.trim() === '') return 'Type a name.';
  if (/\s/.test(name)) return 'No blanks: use “-” or “_” between words.';
  if (name.includes('/') || name.includes('\\')) return 'No slashes: the name becomes a folder.';
  if (name === '.' || name === '..') return '“.” and “..” are not names.';
  if (/[^A-Za-z0-9._-]/.test(name)) return 'Only letters a–z and A–Z, digits, dots, dashes and underscores: not “' + [...name].find((c) => !/[A-Za-z0-9._-]/.test(c)) + '”.';
  if (name.startsWith('-') || name.startsWith('.')) return 'A project name does not start with a dash or a dot.';
  if (name.length > MAX_NAME) return 'At most ' + MAX_NAME + ' characters.';
  // Projects travel to Windows, which drops a last dot and keeps device
  // names for itself.
  if (name.endsWith('.')) return 'A project name does not end with a dot: Windows would drop it.';
  if (/^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i.test(name)) return '“' + name + '” names a device on Windows: choose another name.';
  return '';
}

// Whether this computer can be captured into a project: only a
// Debian-family Linux system has the sources and package state a project
// records. Unknown until the server has said what it runs on.
function canCapture() {
  return !app.operatingSystem || app.operatingSystem === 'LINUX';
}

function computerKind() {
  return app.operatingSystem === 'WINDOWS' ? 'This computer runs Windows' : 'This computer is not a Debian-family Linux system';
}

const step = (number, title, what) => h('li', {}, h('span', { class: 'step-number', text: number }), h('strong', { text: title }), what);

function emptyState() {
  if (!canCapture()) {
    return h(
      'section',
      { class: 'card empty-state' },
      h('h2', { text: 'No project yet: bring one from the computer you want to manage' }),
      h('p', { text: computerKind() + ': here Kest downloads for a Linux computer that has no internet, in three steps:' }),
      h(
        'ol',
        { class: 'steps' },
        step('1', 'Create the project at home', 'With Kest on the Linux computer to manage; copy its project folder into kest-system\\projects beside kest-server.exe here.'),
        step('2', 'Download here', 'Open the project, download the lists, pick packages and download them.'),
        step('3', 'Install back home', 'Carry the folder back, open the project there and install, without internet.'),
      ),
    );
  }
  return h(
    'section',
    { class: 'card empty-state' },
    h('h2', { text: 'No project yet: create one on the computer you want to manage' }),
    h('p', { text: 'Kest brings software to a Linux computer that has no internet, in three steps:' }),
    h(
      'ol',
      { class: 'steps' },
      step('1', 'Create a project here', 'On the computer to manage: it records its sources and installed packages.'),
      step('2', 'Download elsewhere', 'Carry the project folder to a computer with internet, download the lists, pick packages and download them.'),
      step('3', 'Install back home', 'Bring the folder back, open the project here and install, without internet.'),
    ),
  );
}

// Where this computer cannot be captured (Windows), the creation is not
// offered: the card says why and how a project gets here instead.
function showCreateOrWhy() {
  const form = byId('create-form');
  if (canCapture()) {
    form.hidden = false;
    return;
  }
  form.hidden = true;
  byId('create-title').textContent = 'Projects are created on the computer they are for';
  fill(
    byId('create-about'),
    computerKind() +
      ', so Kest cannot capture it: a project records the sources and installed packages of the Debian-family Linux computer it is made on. ' +
      'Create the project with Kest on the Linux computer you want to manage, then copy its project folder into kest-system\\projects beside kest-server.exe here (“Open projects folder” shows it). ' +
      'It then appears in the list above: open it to download lists and packages on this computer.',
  );
}

// Renaming asks for the new name in the dialog, checked as it is typed
// with the same rule as a new project's.
async function renameProject(name) {
  const input = h('input', { type: 'text', id: 'rename-name', value: name, autocomplete: 'off', spellcheck: false, maxlength: MAX_NAME, aria: { describedby: 'rename-hint' } });
  const hint = h('p', { class: 'field-hint', id: 'rename-hint', text: NAME_RULE });
  const field = h('div', { class: 'rename-field' }, h('label', { for: 'rename-name', text: 'New name' }), input, hint);
  let confirmButton = null;
  const check = () => {
    const value = input.value;
    const message = value === name ? '' : nameProblem(value);
    hint.textContent = message || (value === name ? NAME_RULE : 'The folder becomes “' + value + '”; everything in it stays.');
    hint.className = 'field-hint' + (message ? ' bad' : value !== name ? ' good' : '');
    input.setAttribute('aria-invalid', message ? 'true' : 'false');
    if (confirmButton) confirmButton.disabled = Boolean(message) || value === name;
  };
  input.addEventListener('input', check);
  const answered = confirmAction({
    title: 'Rename ' + name,
    body: [field, 'The project’s folder, its downloaded packages, lists and marks keep everything under the new name.'],
    confirm: 'Rename',
  });
  confirmButton = byId('dialog-actions').querySelector('button[value="confirm"]');
  check();
  input.focus();
  input.select();
  if (!(await answered)) return;
  const newName = input.value;
  const wasOpen = app.project && text(app.project, 'name') === name;
  const answer = object(await cmd('project/rename-project', { project: name, new_name: newName }).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    notify.error('The project was not renamed', failureText(answer, ''));
    await loadProjects();
    return;
  }
  notify.ok('Project ' + name + ' renamed to ' + newName, wasOpen ? 'It stays open under its new name.' : '');
  highlight = newName;
  // The open project was opened again by the server under its new name:
  // the page opens it too, reading its lists again.
  if (wasOpen) await openHandler(newName);
  await loadProjects();
}

async function deleteProject(name) {
  const ok = await confirmAction({
    title: 'Delete the project ' + name + '?',
    body: [
      'Its folder, with the downloaded packages and lists, moves into the trash folder (.trash) inside the projects folder. Nothing outside the projects folder is touched.',
      'To bring it back, move its folder out of .trash into the projects folder again.',
    ],
    confirm: 'Move to the trash',
    danger: true,
  });
  if (!ok) return;
  const answer = object(await cmd('project/delete-project', { project: name }).catch(() => null));
  if (!answer || !isTrue(answer.success)) {
    notify.error('The project was not deleted', failureText(answer, ''));
    return;
  }
  notify.ok('Project ' + name + ' deleted', failureText(answer, ''));
  await loadProjects();
}

function projectRow(project) {
  const name = text(project, 'name');
  const current = app.project && text(app.project, 'name') === name;
  const open = h('button', {
    class: ['button', current ? '' : 'primary', 'small'],
    type: 'button',
    text: current ? 'Show' : 'Open',
    aria: { label: (current ? 'Show ' : 'Open ') + name },
  });
  open.addEventListener('click', () => withBusy(open, () => openHandler(name)));
  const rename = h('button', { class: 'button small', type: 'button', text: 'Rename', aria: { label: 'Rename ' + name } });
  rename.addEventListener('click', () => withBusy(rename, () => renameProject(name)));
  // The open project's folder is in use: another project is opened first.
  const remove = h('button', {
    class: 'button small danger',
    type: 'button',
    text: 'Delete',
    disabled: Boolean(current),
    title: current ? 'The open project cannot be deleted: open another one first.' : 'Move this project into the trash folder',
    aria: { label: 'Delete ' + name },
  });
  remove.addEventListener('click', () => withBusy(remove, () => deleteProject(name)));
  const cell = (label, value, extra = {}) => h('td', { text: value, dataset: { label }, ...extra });
  const row = h(
    'tr',
    { class: current || name === highlight ? 'current' : '' },
    h('td', { class: 'project-name-cell' }, name, current ? h('span', { class: 'badge badge-downloaded', style: 'margin-left:8px', text: 'open' }) : null),
    cell('Distribution', text(project, 'distribution')),
    cell('Release', text(project, 'release')),
    cell('Code name', text(project, 'codename')),
    cell('Architecture', text(project, 'architecture').replace(/^binary-/, '')),
    cell('Captured by', text(project, 'computer_name')),
    cell('Created', text(project, 'date_created'), { class: 'nowrap' }),
    h('td', { class: 'right' }, h('span', { class: 'project-actions' }, open, rename, remove)),
  );
  return row;
}

export async function loadProjects() {
  const body = byId('projects-body');
  let projects;
  try {
    projects = list(await cmd('project/get-projects'));
  } catch {
    fill(body, h('section', { class: 'card' }, h('h2', { text: 'The projects cannot be listed' }), h('p', { text: 'The server’s answer could not be read. A project’s information file (info.kest) may hold a value this page cannot show.' })));
    return;
  }
  // The open project's folder was deleted: the header stops naming it.
  if (app.project && !projects.some((p) => text(p, 'name') === text(app.project, 'name'))) await loadProject().catch(() => {});
  if (projects.length === 0) {
    fill(body, emptyState());
    return;
  }
  fill(
    body,
    h(
      'table',
      { class: 'grid projects-grid', aria: { label: 'Projects' } },
      h('thead', {}, h('tr', {}, ['Name', 'Distribution', 'Release', 'Code name', 'Architecture', 'Captured by (user)', 'Created'].map((t) => h('th', { text: t })), h('th', { class: 'right' }, h('span', { class: 'visually-hidden', text: 'Action' })))),
      h('tbody', {}, projects.map(projectRow)),
    ),
  );
  if (highlight) {
    const button = body.querySelector('tr.current button');
    if (button) button.focus();
    highlight = '';
  }
}

function initCreate() {
  const input = byId('create-name');
  const button = byId('create-button');
  const hint = byId('create-hint');
  const neutral = hint.textContent;
  const check = () => {
    const value = input.value;
    const message = value === '' ? '' : nameProblem(value);
    input.setAttribute('aria-invalid', message ? 'true' : 'false');
    hint.textContent = message || (value ? 'The project will be saved as the folder “' + value + '”.' : neutral);
    hint.className = 'field-hint' + (message ? ' bad' : value ? ' good' : '');
    button.disabled = value === '' || Boolean(message);
  };
  input.addEventListener('input', check);
  byId('create-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (button.disabled) return;
    const name = input.value;
    withBusy(button, async () => {
      const answer = object(await cmd('project/create-project', { project: name }).catch(() => null));
      if (!answer || !isTrue(answer.success)) {
        notify.error('The project was not created', failureText(answer, ''));
        return;
      }
      notify.ok('Project ' + name + ' created', 'It holds this computer’s package state. Open it to read its lists.');
      input.value = '';
      highlight = name;
      await loadProjects();
    }).then(check);
  });
  check();
}

export function initProjects(onOpen) {
  openHandler = onOpen;
  initCreate();
  on('project', showCreateOrWhy);
  const folder = byId('open-projects-folder');
  folder.addEventListener('click', () =>
    withBusy(folder, async () => {
      const answer = object(await cmd('project/open-projects-directory').catch(() => null));
      if (answer && isTrue(answer.success)) notify.info('The projects folder opens in the file manager', 'On the computer that runs Kest.');
      else notify.warn('The projects folder could not be opened', 'No file manager answered on the computer that runs Kest.');
    }),
  );
}
