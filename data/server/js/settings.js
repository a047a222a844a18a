// Settings: every entry of the main settings file, edited in place and
// saved together. Keys travel with "_" in place of "-". Only the changed
// entries are sent.

import { cmd, isTrue, object } from './api.js';
import { app } from './app.js';
import { byId, fill, h, withBusy } from './dom.js';
import { failureText, notify } from './notify.js';

// The known settings in the order shown, grouped; any other entry the file
// holds is shown under "Other" as plain text.
const GROUPS = [
  {
    title: 'Downloads',
    fields: [
      { key: 'default_downloader', label: 'Download program', kind: 'choice', choices: 'downloaders' },
      { key: 'axel_downloader_parameters', label: 'axel parameters', hint: 'Extra words for axel, for example “-n 5” for five connections.' },
      { key: 'aria2c_downloader_parameters', label: 'aria2c parameters', hint: 'Extra words for aria2c.' },
      { key: 'parallel_downloads', label: 'Downloads at once', kind: 'count', hint: 'Package files fetched at the same time, 1 to 16; 1 fetches them one after another.' },
      { key: 'downloaders', label: 'Download programs offered', hint: 'Separated by commas.' },
    ],
  },
  {
    title: 'Installation',
    fields: [
      { key: 'default_installer', label: 'Installer', kind: 'choice', choices: 'installers' },
      { key: 'apt_get_parameters', label: 'apt-get parameters' },
      { key: 'dpkg_parameters', label: 'dpkg parameters' },
      { key: 'installers', label: 'Installers offered', hint: 'Separated by commas.' },
      { key: 'enable_reverse_dependency', label: 'Reverse dependencies', kind: 'flag', text: 'Include upgrades of installed packages that depend on a new version' },
      { key: 'terminals', label: 'Terminal programs', hint: 'Tried in this order, separated by “;”.' },
      { key: 'editors', label: 'Text editors', hint: 'Graphical editors that open the source list, tried in this order, separated by “;”.' },
    ],
  },
  {
    title: 'Web terminal and server',
    fields: [
      { key: 'enable_shellinabox', label: 'Web terminal', kind: 'flag', text: 'Run installations in a terminal inside the browser (shellinabox)' },
      { key: 'shellinabox_port', label: 'Web terminal port', kind: 'port' },
      { key: 'shellinabox_parameters', label: 'Web terminal parameters' },
      { key: 'server_port', label: 'Kest server port', kind: 'port', hint: 'Takes effect the next time kest-server starts.' },
    ],
  },
];

// What a value may not hold: the settings file keeps one line per entry and
// its answers carry values as they are.
function problem(field, value) {
  if (/[\u0000-\u001f"\\]/.test(value)) return 'Quotes, backslashes and line breaks cannot be stored here.';
  if (field.kind === 'port' && !(/^\d+$/.test(value) && Number(value) >= 1 && Number(value) <= 65535)) {
    return 'A port is a whole number from 1 to 65535.';
  }
  if (field.kind === 'count' && !(/^\d+$/.test(value) && Number(value) >= 1 && Number(value) <= 16)) {
    return 'A whole number from 1 to 16.';
  }
  return '';
}

let original = {};

// The way back: to the screen the user came from (kept as the page moves
// between screens), else to the open project's packages or the projects.
const SCREEN_NAMES = { projects: 'the projects', packages: 'the packages', sources: 'Sources & trust', cleanup: 'Clean-up', computer: 'Install & update' };
let cameFrom = '';
window.addEventListener('hashchange', (event) => {
  const old = new URL(event.oldURL).hash;
  if (!/^#\/?settings/.test(old)) cameFrom = old;
});

function renderBack() {
  const back = byId('settings-back');
  if (!back) return;
  const fallback = app.project ? '#/packages' : '#/projects';
  let target = cameFrom || fallback;
  let screen = target.replace(/^#\/?/, '').split('/')[0] || (app.project ? 'packages' : 'projects');
  // A work screen without a project open leads to the projects.
  if (!app.project && screen !== 'projects') {
    target = '#/projects';
    screen = 'projects';
  }
  if (!SCREEN_NAMES[screen]) {
    target = fallback;
    screen = app.project ? 'packages' : 'projects';
  }
  back.href = target;
  back.textContent = '‹ Back to ' + SCREEN_NAMES[screen];
}

// The field a refusal names by its label ("... in apt-get parameters"),
// the longest label first so that "Web terminal parameters" wins over
// "Web terminal".
function fieldNamedIn(message, controls) {
  let best = null;
  for (const c of controls) {
    if (message.includes(c.field.label) && (!best || c.field.label.length > best.field.label.length)) best = c;
  }
  return best;
}

function control(field, value, onChange) {
  const id = 'setting-' + field.key;
  if (field.kind === 'flag') {
    const box = h('input', { type: 'checkbox', id, checked: value === 'true', onchange: onChange });
    box.dataset.key = field.key;
    return { node: h('label', { class: 'check' }, box, field.text || ''), input: box, read: () => (box.checked ? 'true' : 'false') };
  }
  if (field.kind === 'choice') {
    const offered = (original[field.choices] || '').split(',').map((s) => s.trim()).filter(Boolean);
    if (value && !offered.includes(value)) offered.unshift(value);
    const select = h('select', { id, onchange: onChange }, offered.map((choice) => h('option', { value: choice, text: choice, selected: choice === value })));
    select.dataset.key = field.key;
    return { node: select, input: select, read: () => select.value };
  }
  const input = h('input', {
    type: 'text',
    id,
    value,
    spellcheck: false,
    autocomplete: 'off',
    inputMode: field.kind === 'port' || field.kind === 'count' ? 'numeric' : undefined,
    oninput: onChange,
  });
  input.dataset.key = field.key;
  return { node: input, input, read: () => input.value };
}

function render(entries) {
  original = { ...entries };
  const known = new Set(GROUPS.flatMap((g) => g.fields.map((f) => f.key)));
  const other = Object.keys(entries).filter((key) => !known.has(key)).sort();
  const groups = [...GROUPS];
  if (other.length) groups.push({ title: 'Other', fields: other.map((key) => ({ key, label: key.replace(/_/g, '-') })) });
  const controls = [];
  const save = h('button', { class: 'button primary', type: 'submit', id: 'settings-save', text: 'Save settings', disabled: true });
  const reset = h('button', { class: 'button', type: 'button', text: 'Undo changes', disabled: true });
  const status = h('span', { class: 'muted', role: 'status' });

  function changed() {
    let dirty = 0;
    let bad = 0;
    for (const c of controls) {
      const value = c.read();
      const message = problem(c.field, value);
      c.hint.textContent = message || c.field.hint || '';
      c.hint.className = message ? 'field-hint bad' : 'field-hint';
      c.input.setAttribute('aria-invalid', message ? 'true' : 'false');
      if (message) bad += 1;
      if (value !== (original[c.field.key] ?? '')) dirty += 1;
    }
    save.disabled = dirty === 0 || bad > 0;
    reset.disabled = dirty === 0;
    status.textContent = dirty ? (dirty === 1 ? '1 change not saved' : dirty + ' changes not saved') : '';
  }

  const sections = groups.map((group) => {
    const fields = group.fields.filter((f) => f.key in entries);
    if (!fields.length) return null;
    return h(
      'section',
      { class: 'card', aria: { label: group.title } },
      h('h2', { text: group.title }),
      h(
        'div',
        { class: 'form-grid' },
        fields.map((field) => {
          const c = control(field, entries[field.key] ?? '', changed);
          const hint = h('p', { class: 'field-hint', id: 'hint-' + field.key, text: field.hint || '' });
          c.input.setAttribute('aria-describedby', hint.id);
          controls.push({ ...c, field, hint });
          return [h('label', { for: 'setting-' + field.key, text: field.label }), h('div', { class: 'field' }, c.node, hint)];
        }),
      ),
    );
  });

  const form = h('form', { class: 'stack', novalidate: true }, sections, h('div', { class: 'form-actions sticky-actions' }, save, reset, status));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (save.disabled) return;
    withBusy(save, async () => {
      const params = {};
      for (const c of controls) {
        const value = c.read();
        if (value !== (original[c.field.key] ?? '')) params[c.field.key] = value;
      }
      const answer = object(await cmd('configuration/save-configuration-entries', params).catch(() => null));
      if (!answer || !isTrue(answer.success)) {
        const message = failureText(answer, '');
        notify.error('The settings were not saved', message);
        // The refused setting shows why beside it and takes the focus.
        const refused = message && fieldNamedIn(message, controls);
        if (refused) {
          refused.hint.textContent = message;
          refused.hint.className = 'field-hint bad';
          refused.input.setAttribute('aria-invalid', 'true');
          refused.input.focus();
        }
        return;
      }
      notify.ok('Settings saved', 'server_port' in params ? 'The new server port takes effect at the next start.' : '');
      await loadSettings();
    });
  });
  reset.addEventListener('click', () => render(original));
  fill(byId('settings-body'), form);
  changed();
}

export async function loadSettings() {
  renderBack();
  const body = byId('settings-body');
  let answer;
  try {
    answer = object(await cmd('configuration/get-configuration-entries'));
  } catch {
    fill(body, h('section', { class: 'card' }, h('h2', { text: 'The settings cannot be shown' }), h('p', { text: 'The server’s answer could not be read. Check the settings file config.kest in Kest’s data folder.' })));
    return;
  }
  if (!answer || Object.keys(answer).length === 0) {
    fill(body, h('p', { class: 'muted', text: 'No settings are available.' }));
    return;
  }
  app.settings = answer;
  render(answer);
}
