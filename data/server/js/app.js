// What the whole page shares: the open project and the facts about this
// computer, the counts of the main lists, the marked packages, and a queue
// for the commands that move the server's listing cursor.

import { cmd, list, num, object, text } from './api.js';

export const app = {
  project: null, // the open project's object, or null
  home: false, // whether this computer is the open project's home computer
  operatingSystem: '',
  scanned: false, // whether the open project's lists have been read
  lists: {}, // main list name → count
  sections: [], // [{ name, description, count }]
  marked: { download: [], install: [] }, // the marked packages' records
  settings: null, // the main settings, once loaded
};

const events = new EventTarget();

export function on(name, listener) {
  const wrapped = (event) => listener(event.detail);
  events.addEventListener(name, wrapped);
  return () => events.removeEventListener(name, wrapped);
}

export function emit(name, detail) {
  events.dispatchEvent(new CustomEvent(name, { detail }));
}

// Commands that move the listing cursor run one after another, in order.
let queue = Promise.resolve();
export function serial(work) {
  const run = queue.then(work, work);
  queue = run.catch(() => {});
  return run;
}

export async function loadProject() {
  const [project, environment, status] = await Promise.all([
    cmd('project/get-current-project'),
    cmd('system/get-environment-data'),
    cmd('system/get-status'),
  ]);
  // A project just created is current without being open yet.
  const opened = text(object(object(status) && status.system), 'project_opened') === 'true';
  app.project = opened && object(project) && text(project, 'name') ? project : null;
  app.operatingSystem = text(object(environment), 'operating_system');
  app.home = Boolean(app.project) && text(object(environment), 'original_computer') === 'true';
  emit('project', app.project);
  return app.project;
}

// Each answer is read on its own: a broken one leaves the other in place.
export async function loadCounts() {
  const [lists, sections] = await Promise.allSettled([cmd('repository/get-main-lists'), cmd('repository/get-sections')]);
  if (lists.status === 'fulfilled') {
    app.lists = {};
    for (const item of list(lists.value)) app.lists[text(item, 'name')] = num(item.count);
  }
  app.sectionsFailed = sections.status !== 'fulfilled' && app.sections.length === 0;
  if (sections.status === 'fulfilled') {
    app.sections = list(sections.value).map((item) => ({
      name: text(item, 'name'),
      description: text(item, 'description'),
      count: num(item.count),
    }));
  }
  emit('counts');
}

export async function loadMarked() {
  const [download, install] = await Promise.all([
    cmd('repository/get-marked-packages', { type: 'to-download', count: '-1' }),
    cmd('repository/get-marked-packages', { type: 'to-install', count: '-1' }),
  ]);
  app.marked = { download: list(download), install: list(install) };
  emit('marked');
}

// A project's distribution facts in one line: "Debian 12 bookworm · amd64".
export function projectFacts(project) {
  if (!project) return '';
  const architecture = text(project, 'architecture').replace(/^binary-/, '');
  const release = [text(project, 'distribution'), text(project, 'release'), text(project, 'codename')]
    .filter(Boolean)
    .join(' ');
  return [release, architecture].filter(Boolean).join(' · ');
}

export const plural = (n, one, many = one + 's') => n.toLocaleString('en') + ' ' + (n === 1 ? one : many);

// After marks changed, in the table or in the selection: the marked lists
// and the counts are read again and everyone is told; with refreshPage the
// page shown is read again too (a bulk mark changed states on it).
export async function afterMarksChanged({ refreshPage = false } = {}) {
  await Promise.all([loadMarked(), loadCounts()]).catch(() => {});
  emit('marks-changed', { refreshPage });
}
