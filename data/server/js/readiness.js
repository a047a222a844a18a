// The check that a selection installs at home from what the project holds:
// one line, "Ready to install at home" or the names still missing, with a
// button that downloads the missing ones. The server asks apt itself where
// apt is installed, else it relies on the dependency list.

import { cmd, isTrue, list, object, text } from './api.js';
import { plural } from './app.js';
import { h, withBusy } from './dom.js';
import { startPackageDownload } from './downloads.js';

const SHOWN = 8;

// The check of the marked packages of one type ("all-marked-to-download" or
// "all-marked-to-install"); null when it could not be asked.
export async function checkReady(type) {
  return object(await cmd('install/check-installation', { type }, { quiet: true }).catch(() => null));
}

function missingNames(answer) {
  return list(answer.missing).map((r) => text(r, 'name'));
}

// The line for a check's answer (null: still being asked).
export function readyLine(answer, { downloading = false } = {}) {
  if (!answer) return h('p', { class: 'ready-line', dataset: { ready: 'checking' }, text: 'Checking whether it installs at home…' });
  const by = text(answer, 'checked_by') === 'apt' ? 'apt says so' : 'by the dependency list; apt is not on this computer';
  if (isTrue(answer.ready)) {
    return h(
      'p',
      { class: ['ready-line', 'ok'], dataset: { ready: 'true' }, role: 'status' },
      h('strong', { text: 'Ready to install at home' }),
      h('span', { class: 'muted', text: ' (' + by + ')' }),
    );
  }
  const names = missingNames(answer);
  const unknown = Array.isArray(answer.unknown) ? answer.unknown.filter((u) => typeof u === 'string') : [];
  const all = names.concat(unknown);
  const line = h('div', { class: ['ready-line', 'warn'], dataset: { ready: 'false' }, role: 'status' });
  if (all.length === 0) {
    line.append(h('p', { text: 'Not installable at home: ' + (text(answer, 'message') || 'apt cannot work out the installation') }));
    return line;
  }
  const shown = all.slice(0, SHOWN).join(', ') + (all.length > SHOWN ? ' and ' + (all.length - SHOWN) + ' more' : '');
  line.append(h('p', {}, h('strong', { text: 'Missing at home: ' }), h('span', { class: 'missing-names', text: shown })));
  if (names.length > 0) {
    const button = h('button', {
      class: 'button wide',
      type: 'button',
      dataset: { action: 'download-missing' },
      text: 'Download the ' + names.length + ' missing (' + text(answer, 'missing_size') + ')',
      disabled: downloading,
    });
    button.addEventListener('click', () => withBusy(button, () => startPackageDownload(names)));
    line.append(button);
  }
  if (unknown.length > 0) line.append(h('p', { class: 'reason', text: 'Not in the project’s lists: download the package lists again.' }));
  return line;
}
