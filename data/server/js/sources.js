// Sources and trust: downloading the package lists (of all sources or of
// one PPA), the project's source list, adding a PPA, and for each release
// whether its last list was verified, with the choice to accept a release
// that carries no signature at all.

import { cmd, isTrue, list, object, text } from './api.js';
import { app, on } from './app.js';
import { confirmAction } from './dialog.js';
import { byId, debounce, fill, h, withBusy } from './dom.js';
import { failureText, notify } from './notify.js';
import { startListDownload } from './downloads.js';
import { poller } from './status.js';
import { proposedRelease } from './ppa-release.js';

const PPA_HOST = 'ppa.launchpad.net';
// Launchpad names: lower-case letters, digits, "+", "-" and ".".
const PPA_PATTERN = /^ppa:[a-z0-9][a-z0-9.+-]*\/[a-z0-9][a-z0-9.+-]*$/;
const RELEASE_PATTERN = /^[a-z0-9][a-z0-9.+-]*$/;

const state = { trust: null, ppaCard: null, ppaProject: null };

export function ppaLine(ppa, release) {
  const [owner, name] = ppa.slice(4).split('/');
  return 'deb http://' + PPA_HOST + '/' + owner + '/' + name + '/ubuntu ' + release + ' main';
}

function downloading() {
  return poller.status.flags.package_downloading || poller.status.flags.repository_downloading || poller.status.flags.repository_scanning;
}

function listsCard() {
  const all = h('button', { class: 'button primary', type: 'button', id: 'download-lists', text: 'Download the package lists', disabled: downloading() });
  all.addEventListener('click', () => withBusy(all, () => startListDownload(null)));
  const edit = h('button', { class: 'button', type: 'button', text: 'Open the source list in an editor' });
  edit.addEventListener('click', () =>
    withBusy(edit, async () => {
      const answer = object(await cmd('configuration/open-sources-list-file').catch(() => null));
      // The server says which editor it started, or why none could.
      if (answer && isTrue(answer.success)) {
        notify.info('The source list opens in a text editor', failureText(answer, 'On the computer that runs Kest.') + '. Download the lists again after changing it.', { topic: 'source-editor' });
      } else {
        notify.error('The source list was not opened', failureText(answer, 'No text editor started on the computer that runs Kest.'), { topic: 'source-editor' });
      }
    }),
  );
  const available = app.lists.available || 0;
  return h(
    'section',
    { class: 'card', aria: { label: 'Package lists' } },
    h('h2', { text: 'Package lists' }),
    h('p', {
      text:
        'Fetches the current package lists of every source in the project, on a computer with internet. ' +
        (available ? 'The lists read now know ' + available.toLocaleString('en') + ' packages.' : 'No list has been read yet.'),
    }),
    h('div', { class: 'row' }, all, edit),
    downloading() ? h('p', { class: 'reason', text: 'A download or a reading of the lists runs now.' }) : null,
  );
}

function ppaCard() {
  const proposal = proposedRelease(app.project);
  const defaultRelease = proposal.release;
  const ppa = h('input', { type: 'text', id: 'ppa-name', placeholder: 'ppa:owner/name', autocomplete: 'off', spellcheck: false, aria: { describedby: 'ppa-hint' } });
  const release = h('input', { type: 'text', id: 'ppa-release', value: defaultRelease, autocomplete: 'off', spellcheck: false });
  const hint = h('p', { class: 'field-hint', id: 'ppa-hint', text: 'The short name as Launchpad shows it, for example ppa:deadsnakes/ppa.' });
  const preview = h('code', { class: 'line-preview', id: 'ppa-line' });
  const add = h('button', { class: 'button primary', type: 'submit', text: 'Add the PPA', disabled: true });
  const fetchOne = h('button', { class: 'button', type: 'button', text: 'Download this PPA’s lists', disabled: true });
  let exists = false;
  let checking = 0;

  const check = debounce(async () => {
    const value = ppa.value.trim();
    if (!PPA_PATTERN.test(value)) return;
    const run = ++checking;
    const answer = object(await cmd('source/check-ppa-exists', { ppa: value }, { quiet: true }).catch(() => null));
    if (run !== checking || ppa.value.trim() !== value) return;
    exists = Boolean(answer && isTrue(answer.exists));
    update();
  }, 250);

  function update() {
    const value = ppa.value.trim();
    const rel = release.value.trim();
    const validName = PPA_PATTERN.test(value);
    const validRelease = RELEASE_PATTERN.test(rel);
    ppa.setAttribute('aria-invalid', value && !validName ? 'true' : 'false');
    release.setAttribute('aria-invalid', rel && !validRelease ? 'true' : 'false');
    hint.className = 'field-hint';
    if (!value) hint.textContent = 'The short name as Launchpad shows it, for example ppa:deadsnakes/ppa.';
    else if (!validName) {
      hint.textContent = 'Write it as ppa:owner/name, in lower-case letters, digits, “.”, “+” or “-”.';
      hint.className = 'field-hint bad';
    } else if (!rel) {
      hint.textContent = 'Type the Ubuntu code name the PPA builds for, for example noble or jammy.';
      hint.className = 'field-hint bad';
    } else if (!validRelease) {
      hint.textContent = 'The release is a code name such as jammy.';
      hint.className = 'field-hint bad';
    } else if (exists) {
      hint.textContent = value + ' is among the project’s sources already.';
      hint.className = 'field-hint good';
    } else hint.textContent = 'This line is added to the project’s sources:';
    preview.textContent = validName && validRelease ? ppaLine(value, rel) : '';
    preview.hidden = !preview.textContent;
    add.disabled = !(validName && validRelease) || exists;
    fetchOne.disabled = !validName || !exists || downloading();
  }

  ppa.addEventListener('input', () => {
    exists = false;
    update();
    check();
  });
  release.addEventListener('input', update);
  const form = h(
    'form',
    { class: 'form-grid', novalidate: true },
    h('label', { for: 'ppa-name', text: 'PPA' }),
    h('div', { class: 'field' }, ppa, hint, preview),
    h('label', { for: 'ppa-release', text: 'Release' }),
    h('div', { class: 'field' }, release, h('p', { class: 'field-hint', id: 'ppa-release-hint', text: 'The Ubuntu code name the PPA builds for. ' + proposal.note })),
    h('span'),
    h('div', { class: 'form-actions' }, add, fetchOne),
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (add.disabled) return;
    withBusy(add, async () => {
      const value = ppa.value.trim();
      const rel = release.value.trim();
      const answer = object(await cmd('source/add-ppa-repository', { ppa: value, sources_list_entry: ppaLine(value, rel) + '\n', release: rel }).catch(() => null));
      if (answer && isTrue(answer.success)) {
        notify.ok(value + ' added', 'Download its lists to see its packages.');
        exists = true;
      } else {
        notify.error('The PPA was not added', failureText(answer, 'A list file of that name may exist already.'));
        check();
      }
      update();
    });
  });
  fetchOne.addEventListener('click', () => withBusy(fetchOne, () => startListDownload(ppa.value.trim())));
  update();
  return h(
    'section',
    { class: 'card', aria: { label: 'Add a PPA' } },
    h('h2', { text: 'Personal package archives (PPA)' }),
    h('p', { text: 'Add a PPA to the project’s sources, then download its lists alone or with all the others.' }),
    form,
  );
}

function trustState(item) {
  const verified = text(item, 'verified');
  if (verified === 'true') return h('span', { class: 'badge badge-installed', text: 'Verified' });
  if (verified === 'false') return h('span', { class: 'badge badge-failed', text: 'Not verified' });
  if (verified === 'home') return h('span', { class: 'badge', text: 'Signature checked at home' });
  return h('span', { class: 'badge', text: 'Not downloaded yet' });
}

async function setAllowUnsigned(item, allow, control) {
  const id = text(item, 'id');
  if (allow) {
    const ok = await confirmAction({
      title: 'Accept lists without a signature?',
      body: [
        h('p', { class: 'warning-box', text: 'A list without a signature cannot be checked: anyone between you and ' + (text(item, 'url') || 'the server') + ' could change the packages it offers, and Kest would download them as if they were genuine.' }),
        'Accept it only for a repository you trust and reach over a network you trust. The choice holds for ' + (text(item, 'release') || id) + ' until you take it back.',
      ],
      confirm: 'Accept unsigned lists',
      danger: true,
      // Declined, the box shows the saved choice again as the dialog closes.
      onAnswer: (yes) => {
        if (!yes) control.checked = false;
      },
    });
    if (!ok) return;
  }
  control.disabled = true;
  const answer = object(await cmd('source/allow-unsigned', { id, allow: allow ? 'true' : 'false' }).catch(() => null));
  control.disabled = false;
  if (!answer || !isTrue(answer.success)) {
    notify.error('The choice was not saved', failureText(answer, ''));
    control.checked = !allow;
    return;
  }
  notify.ok(allow ? 'Unsigned lists accepted for ' + (text(item, 'release') || id) : 'Signatures required again for ' + (text(item, 'release') || id), allow ? 'Download the lists again to fetch it.' : '');
  await loadTrust();
}

function trustCard() {
  if (state.trust === null) return null; // a server without these commands
  const items = state.trust;
  const rows = items.map((item) => {
    // Accepting unsigned lists is offered only for a release whose last
    // check found no signature, and kept visible where it was accepted so
    // that it can be taken back.
    const offered = isTrue(item.unsigned) || isTrue(item.allow_unsigned);
    const unsigned = h('input', { type: 'checkbox', checked: isTrue(item.allow_unsigned), aria: { label: 'Accept unsigned lists for ' + text(item, 'url') + ' ' + text(item, 'release') } });
    unsigned.addEventListener('change', () => setAllowUnsigned(item, unsigned.checked, unsigned));
    const verified = text(item, 'verified');
    const why = verified === 'true' || verified === 'home' ? 'Signed' : verified === '' ? 'Known after the first download' : 'Offered only for a release found without a signature';
    return h(
      'tr',
      {},
      h('td', { class: 'repo' }, h('div', { text: text(item, 'url') }), h('div', { class: 'muted', text: text(item, 'release') })),
      h('td', { class: 'nowrap' }, trustState(item)),
      h('td', { class: text(item, 'verified') === 'false' ? 'error-text' : 'muted', text: text(item, 'message') }),
      h('td', { class: offered ? 'nowrap' : 'muted-cell', dataset: { label: 'Unsigned lists' } }, offered ? h('label', { class: 'check' }, unsigned, ' Accept unsigned') : h('span', { class: 'muted', text: why })),
    );
  });
  return h(
    'section',
    { class: 'card', aria: { label: 'Trust' } },
    h('h2', { text: 'Trust' }),
    h('p', { text: 'Each release’s list is checked against its signature when it is downloaded. A repository that publishes no signature is downloaded only if you accept it below.' }),
    items.length
      ? h(
          'table',
          { class: 'grid', style: 'margin-top:12px' },
          h('thead', {}, h('tr', {}, h('th', { text: 'Repository' }), h('th', { text: 'Last list' }), h('th', { text: 'Details' }), h('th', { text: 'Unsigned lists' }))),
          h('tbody', {}, rows),
        )
      : h('p', { class: 'muted', style: 'margin-top:8px', text: 'The project has no sources.' }),
  );
}

async function loadTrust() {
  const answer = await cmd('source/get-release-trust', {}, { quiet: true }).catch(() => null);
  state.trust = Array.isArray(answer) ? list(answer) : null;
  render();
}

function render() {
  const body = byId('sources-body');
  if (!app.project) {
    fill(body);
    return;
  }
  // The PPA form keeps what the user typed across re-renders, and across
  // the project's facts being read again; only another project starts it
  // anew.
  const name = text(app.project, 'name');
  if (!state.ppaCard || state.ppaProject !== name) {
    state.ppaCard = ppaCard();
    state.ppaProject = name;
  }
  // The cards above the form are made anew; the form itself stays in the
  // page, so that the focus and what is being typed in it are not lost.
  const form = state.ppaCard;
  for (const child of [...body.childNodes]) if (child !== form) child.remove();
  if (form.parentNode !== body) body.append(form);
  for (const card of [listsCard(), trustCard()]) if (card) body.insertBefore(card, form);
}

export function showSources() {
  render();
  loadTrust();
}

export function initSources() {
  on('project', () => {
    state.trust = null;
    if (!byId('pane-sources').hidden) showSources();
  });
  on('download-finished', (kind) => {
    if (kind === 'repository' && !byId('pane-sources').hidden) loadTrust();
  });
  let key = '';
  poller.subscribe(() => {
    const now = String(downloading());
    if (now !== key) {
      key = now;
      if (!byId('pane-sources').hidden) render();
    }
  });
}
