// What the user reads at 1280 and at 390 px wide, and the smaller points
// around projects, settings and sources: long names readable, no page wider
// than the window, the project name rule, delete to the trash and rename,
// the settings error in the screen's words, the way back from Settings, the
// PPA release and the unsigned choice only where it means something.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { proposedRelease } from '../../data/server/js/ppa-release.js';
import {
  eventually,
  expectChecked,
  expectContains,
  expectCount,
  expectEnabled,
  expectInputValue,
  expectText,
  expectUrl,
  expectValue,
  expectVisible,
  openBrowser,
  pkg,
  screenshot,
  startServer,
  writeProject,
} from './harness.mjs';

const LONG_NAME = 'libextraordinarily-long-package-name-for-column-checks-plugin-data';
const LONG_VERSION = '1:2.34.567+dfsg-1ubuntu0.22.04.1~backport3';
const LONG_SHORT = 'A short description long enough to be cut in a narrow column of the table, whatever the width';
const PACKAGES = [
  pkg(LONG_NAME, LONG_VERSION, 'libs', LONG_SHORT, {
    long: Array.from({ length: 14 }, (_, i) => `Line ${i + 1} of the long description, which the details show in full.`),
  }),
  pkg('tiny', '1.0-1', 'utils', 'A tiny tool'),
];
const REPO = 'http://127.0.0.1:9/debian';

const projectsDir = (server) => path.join(server.home, 'kest-system', 'projects');

// The first row's name once the table has loaded.
const firstRow = (page) =>
  page.evaluate(() => (document.querySelector('#package-table.loading') ? null : document.querySelector('#package-rows tr')?.dataset.name ?? null));

// How the page fits the window: the document's width against the
// viewport's, and every visible element of the top bar inside it.
const fit = (page) =>
  page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const outside = [...document.querySelectorAll('.topbar > *, .topbar-actions > *')]
      .filter((node) => node.offsetParent !== null && node.getBoundingClientRect().width > 0)
      .filter((node) => {
        const r = node.getBoundingClientRect();
        return r.left < -0.5 || r.right > width + 0.5;
      })
      .map((node) => node.id || node.className);
    // Cards hold their content (only the package table scrolls in its box).
    const spilling = [...document.querySelectorAll('.card')]
      .filter((card) => card.offsetParent !== null && card.scrollWidth > card.clientWidth + 1)
      .map((card) => card.getAttribute('aria-label') || card.querySelector('h2')?.textContent || card.className);
    return { scroll: document.documentElement.scrollWidth <= width && document.body.scrollWidth <= width, outside, spilling };
  });

// Visible buttons whose label is wider than the button, or that reach out
// of the window.
const clippedButtons = (page, scope) =>
  page.evaluate((selector) => {
    const width = document.documentElement.clientWidth;
    return [...document.querySelectorAll(selector + ' button, ' + selector + ' a.button')]
      .filter((b) => b.offsetParent !== null)
      .filter((b) => b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > width + 0.5)
      .map((b) => b.textContent.trim());
  }, scope);

describe('the release proposed for a PPA', () => {
  it("is an Ubuntu series: the project's own, its upstream one, the one of its Debian era, or none", () => {
    const cases = [
      [{ distribution: 'Ubuntu', release: '22.04', codename: 'jammy' }, 'jammy', 'This project is Ubuntu 22.04 jammy'],
      [{ distribution: 'Ubuntu', release: '26.04', codename: 'newname' }, 'newname', 'This project is Ubuntu newname'],
      [{ distribution: 'Linuxmint', codename: 'vanessa', upstream_distribution: 'Ubuntu', upstream_codename: 'jammy' }, 'jammy', 'built on Ubuntu 22.04 jammy'],
      [{ distribution: 'Debian', release: '12', codename: 'bookworm' }, 'jammy', '“bookworm” is a Debian release, not an Ubuntu series'],
      [{ distribution: 'Debian', release: '13', codename: 'trixie' }, 'noble', 'Proposed: noble (Ubuntu 24.04)'],
      [{ distribution: 'Debian', release: '11', codename: 'bullseye' }, 'focal', 'of the same era as Debian 11 bullseye'],
      [{ distribution: 'Debian', codename: 'forky' }, '', 'Debian forky is not an Ubuntu system'],
      [null, '', 'not known to be Ubuntu'],
    ];
    for (const [project, release, note] of cases) {
      const proposal = proposedRelease(project);
      assert.equal(proposal.release, release, JSON.stringify(project));
      assert.ok(proposal.note.includes(note), proposal.note);
    }
  });
});

describe('columns and layout', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer((home) => writeProject(home, { name: 'wide', repoUrl: REPO, packages: PACKAGES }));
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open wide"]');
    await eventually(() => firstRow(page), (name) => assert.equal(name, LONG_NAME));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('shows long names and versions whole at 1280 px, with the whole text as tooltip', async () => {
    const row = `#package-rows tr[data-name="${LONG_NAME}"]`;
    const cells = await page.$$eval(row + ' td', (tds) =>
      tds
        .filter((td) => td.offsetParent !== null)
        .map((td) => ({
          column: td.className,
          title: td.title,
          text: td.textContent,
          // Wrapped, a cell's text is as wide as the cell.
          fits: td.scrollWidth <= td.clientWidth + 1,
        })),
    );
    const by = Object.fromEntries(cells.map((c) => [c.column, c]));
    assert.equal(by['col-name'].title, LONG_NAME);
    assert.equal(by['col-version'].title, LONG_VERSION);
    assert.equal(by['col-description'].title, LONG_SHORT);
    for (const c of cells) if (c.text.trim()) assert.equal(c.title, c.text, c.column + ' has its text as tooltip');
    assert.ok(by['col-name'].fits && by['col-version'].fits, JSON.stringify(cells));
    assert.deepEqual(await fit(page), { scroll: true, outside: [], spilling: [] });
    await screenshot(page, 'layout-01-long-names-1280');
  });

  it('makes a column wider from the keyboard', async () => {
    const width = () => page.$eval('#package-table th.col-name', (th) => Math.round(th.getBoundingClientRect().width));
    const before = await width();
    await page.focus('#package-table th.col-name .col-resize');
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowRight');
    await expectValue(width, before + 48, 'the name column after three steps');
  });

  it('gives the details the height of their content and never clips a button', async () => {
    await page.click(`#package-rows tr[data-name="${LONG_NAME}"] td.col-name`);
    await expectContains(page, '#details', 'Line 14 of the long description');
    // Fourteen lines and the facts are taller than the old 240 px box; the
    // details grow beyond that (up to what leaves the table its least
    // height) rather than scroll at once.
    await eventually(
      () => page.$eval('#details', (d) => ({ height: d.clientHeight, scroll: d.scrollHeight })),
      ({ height, scroll }) => assert.ok(height > 240 || scroll <= height + 1, `details ${height} px high for ${scroll} px`),
    );
    await page.click(`#package-rows tr[data-name="${LONG_NAME}"] input[type="checkbox"]`);
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.waitForSelector('#download-selection');
    await eventually(() => clippedButtons(page, '#selection'), (names) => assert.deepEqual(names, []));
    await eventually(() => clippedButtons(page, '.pane-packages'), (names) => assert.deepEqual(names, []));
    await screenshot(page, 'layout-02-details-selection-1280');
  });

  it('fits 1280, 800 and 390 px: no sideways scrolling of the page, the header whole, no clipped button', async () => {
    // Every screen at 1280 px, at 800 px where the selection folds away,
    // and on a 390 px phone.
    for (const [width, height] of [[1280, 800], [800, 700], [390, 844]]) {
      await page.setViewportSize({ width, height });
      for (const hash of ['#/packages/available', '#/projects', '#/settings', '#/sources', '#/cleanup', '#/computer']) {
        await page.goto(server.url.replace(/\?.*$/, '') + hash);
        await page.waitForSelector('.pane:not([hidden])');
        const where = width + ' px ' + hash;
        await eventually(() => fit(page), (value) => assert.deepEqual(value, { scroll: true, outside: [], spilling: [] }, where));
        await eventually(() => clippedButtons(page, '.pane:not([hidden])'), (names) => assert.deepEqual(names, [], where));
        await screenshot(page, 'layout-03-' + width + hash.replace(/[#/]+/g, '-'));
      }
    }
    await page.goto(server.url.replace(/\?.*$/, '') + '#/packages/available');
    await eventually(() => firstRow(page), (name) => assert.equal(name, LONG_NAME));
    // The long name stays readable at this width: wrapped, with its tooltip.
    await expectValue(
      () => page.$eval(`#package-rows tr[data-name="${LONG_NAME}"] td.col-name`, (td) => [td.title, td.scrollWidth <= td.clientWidth + 1]),
      [LONG_NAME, true],
    );
    await expectVisible(page, '#project-chip');
    await expectVisible(page, '#nav-settings');
    await expectVisible(page, '#btn-quit');
    // The selection opens inside the window, with its close button in view.
    await page.click('#selection-toggle');
    await expectValue(
      () => page.$eval('#selection', (panel) => {
        const r = panel.getBoundingClientRect();
        const close = document.querySelector('#selection-close').getBoundingClientRect();
        return [r.left >= 0, r.right <= window.innerWidth, close.top >= 0, document.elementFromPoint(close.x + 4, close.y + 4)?.closest('#selection-close') !== null];
      }),
      [true, true, true, true],
    );
    await screenshot(page, 'layout-03-390-selection');
    await page.click('#selection-close');
    await expectVisible(page, '#selection-body', false);
    await page.setViewportSize({ width: 1280, height: 800 });
  });
});

describe('projects, settings and sources', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer((home) => {
      for (const name of ['alpha', 'beta']) writeProject(home, { name, repoUrl: REPO, packages: PACKAGES });
      // Something outside the projects folder that a link inside points to.
      fs.mkdirSync(path.join(home, 'outside'));
      fs.writeFileSync(path.join(home, 'outside', 'keep.txt'), 'keep');
      fs.symlinkSync(path.join(home, 'outside'), path.join(home, 'kest-system', 'projects', 'beta', 'link-out'));
    });
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.waitForSelector('[aria-label="Open alpha"]');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('states the name rule while typing, and the server keeps to the same rule', async () => {
    const cases = [
      ['über', 'Only letters a–z and A–Z'],
      ['-x', 'does not start with a dash or a dot'],
      ['.x', 'does not start with a dash or a dot'],
      ['a b', 'No blanks'],
      ['a:b', 'Only letters a–z and A–Z'],
      ['nul', 'names a device on Windows'],
    ];
    for (const [name, hint] of cases) {
      await page.fill('#create-name', name);
      await expectEnabled(page, '#create-button', false, name);
      await expectContains(page, '#create-hint', hint, name);
      // Asked directly, the server refuses it too and says why.
      const answer = await (await server.fetch('/cmd/project/create-project?project=' + encodeURIComponent(name))).json();
      assert.equal(answer.success, 'false', name);
      assert.match(answer.message, /^Invalid project name: /, name);
    }
    await page.fill('#create-name', 'my-pc_1.0');
    await expectEnabled(page, '#create-button');
    await expectContains(page, '#create-hint', 'saved as the folder “my-pc_1.0”');
    await page.click('#create-button');
    await expectContains(page, '#messages', 'Project my-pc_1.0 created');
    await page.waitForSelector('[aria-label="Open my-pc_1.0"]');
    assert.ok(fs.existsSync(path.join(projectsDir(server), 'my-pc_1.0', 'info.kest')));
    assert.ok(!fs.readdirSync(projectsDir(server)).some((n) => n.includes('ber') || n === '-x' || n === '.x'));
  });

  it('deletes a project into the trash of the projects folder, after asking', async () => {
    await page.click('[aria-label="Delete beta"]');
    await expectContains(page, '#dialog-body', 'trash folder (.trash) inside the projects folder');
    await page.click('#dialog-actions button[value="cancel"]');
    await expectVisible(page, '#dialog', false);
    assert.ok(fs.existsSync(path.join(projectsDir(server), 'beta', 'info.kest')), 'Cancel deletes nothing');

    await page.click('[aria-label="Delete beta"]');
    await page.click('#dialog-actions button[value="confirm"]');
    await expectContains(page, '#messages', 'Project beta moved to the trash folder ' + path.join(projectsDir(server), '.trash', 'beta'));
    await expectCount(page, '[aria-label="Open beta"]', 0);
    const trashed = path.join(projectsDir(server), '.trash', 'beta');
    assert.ok(fs.existsSync(path.join(trashed, 'info.kest')));
    assert.ok(fs.lstatSync(path.join(trashed, 'link-out')).isSymbolicLink(), 'the link moved as a link');
    assert.equal(fs.readFileSync(path.join(server.home, 'outside', 'keep.txt'), 'utf8'), 'keep');
    assert.deepEqual(fs.readdirSync(path.join(server.home, 'outside')), ['keep.txt']);
    await screenshot(page, 'layout-04-after-delete');
  });

  it('renames a project, and the open one stays open under its new name', async () => {
    await page.click('[aria-label="Rename alpha"]');
    await expectInputValue(page, '#rename-name', 'alpha');
    await page.fill('#rename-name', 'über');
    await expectContains(page, '#rename-hint', 'Only letters a–z and A–Z');
    await expectEnabled(page, '#dialog-actions button[value="confirm"]', false);
    await page.fill('#rename-name', 'alpha-2');
    await expectEnabled(page, '#dialog-actions button[value="confirm"]');
    await page.click('#dialog-actions button[value="confirm"]');
    await expectContains(page, '#messages', 'Project alpha renamed to alpha-2');
    await page.waitForSelector('[aria-label="Open alpha-2"]');
    const info = path.join(projectsDir(server), 'alpha-2', 'info.kest');
    assert.match(fs.readFileSync(info, 'utf8'), /Project Name : alpha-2\n/);
    assert.ok(!fs.existsSync(path.join(projectsDir(server), 'alpha')));

    // Opened, marked, then renamed: the header, the lists and the mark follow.
    await page.click('[aria-label="Open alpha-2"]');
    await eventually(() => firstRow(page), (name) => assert.equal(name, LONG_NAME));
    await page.click('#package-rows tr[data-name="tiny"] input[type="checkbox"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('#project-chip');
    await page.click('[aria-label="Rename alpha-2"]');
    await page.fill('#rename-name', 'alpha-3');
    await page.click('#dialog-actions button[value="confirm"]');
    await expectText(page, '#project-chip-name', 'alpha-3');
    await eventually(() => firstRow(page), (name) => assert.equal(name, LONG_NAME));
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('#project-chip');
    await expectEnabled(page, '[aria-label="Delete alpha-3"]', false);
    await screenshot(page, 'layout-05-renamed-open');
  });

  it('names a refused setting as the screen labels it, beside the field', async () => {
    await page.click('#nav-settings');
    await page.fill('#setting-apt_get_parameters', '-o Dir=/tmp');
    await page.click('#settings-save');
    await expectContains(page, '#messages', 'The settings were not saved');
    const message = await page.$eval('#messages .message-error', (m) => m.textContent);
    assert.match(message, /apt-get parameters/);
    assert.doesNotMatch(message, /apt-get-parameters|apt_get_parameters/);
    await expectContains(page, '#hint-apt_get_parameters', 'is not allowed in apt-get parameters');
    await expectValue(() => page.evaluate(() => document.activeElement.id), 'setting-apt_get_parameters');
    await page.click('#messages .message-error button[aria-label="Dismiss"]');
  });

  it('leads back from Settings to where the user was', async () => {
    const cases = [
      ['#/sources', '‹ Back to Sources & trust', /#\/sources$/],
      ['#/packages/available', '‹ Back to the packages', /#\/packages\/available$/],
      ['#/projects', '‹ Back to the projects', /#\/projects$/],
    ];
    for (const [from, label, back] of cases) {
      await page.goto(server.url.replace(/\?.*$/, '') + from);
      await page.waitForSelector('.pane:not([hidden])');
      await page.click('#nav-settings');
      await expectText(page, '#settings-back', label, from);
      await page.click('#settings-back');
      await expectUrl(page, back, from);
      await expectVisible(page, '#pane-settings', false);
    }
    // The product name leads home as well.
    await page.click('#nav-settings');
    await page.click('.brand');
    await expectVisible(page, '#pane-packages');
  });

  it('proposes an Ubuntu series for a PPA and offers unsigned lists only for an unsigned release', async () => {
    await page.goto(server.url.replace(/\?.*$/, '') + '#/sources');
    // The project is Debian 12 bookworm: bookworm is no Ubuntu series.
    await expectInputValue(page, '#ppa-release', 'jammy');
    await expectContains(page, '#ppa-release-hint', '“bookworm” is a Debian release, not an Ubuntu series');
    await page.fill('#ppa-name', 'ppa:team/tools');
    await expectContains(page, '#ppa-line', 'deb http://ppa.launchpad.net/team/tools/ubuntu jammy main');

    // The server says which releases its last check found unsigned.
    const real = await (await server.fetch('/cmd/source/get-release-trust')).json();
    assert.ok(real.length > 0 && real.every((item) => item.unsigned === 'false'), JSON.stringify(real));
    const trust = [
      { id: 'a_dists_bookworm', url: 'http://a.example/debian/', release: 'bookworm', verified: 'false', message: 'not signed', allow_unsigned: 'false', unsigned: 'true' },
      { id: 'b_dists_bookworm', url: 'http://b.example/debian/', release: 'bookworm', verified: 'true', message: '', allow_unsigned: 'false', unsigned: 'false' },
      { id: 'c_dists_bookworm', url: 'http://c.example/debian/', release: 'bookworm', verified: 'false', message: 'BADSIG', allow_unsigned: 'false', unsigned: 'false' },
      { id: 'd_dists_bookworm', url: 'http://d.example/debian/', release: 'bookworm', verified: 'true', message: '', allow_unsigned: 'true', unsigned: 'false' },
    ];
    await page.route('**/cmd/source/get-release-trust', (route) => route.fulfill({ body: JSON.stringify(trust) }));
    await page.goto(server.url.replace(/\?.*$/, '') + '#/projects');
    await page.goto(server.url.replace(/\?.*$/, '') + '#/sources');
    const box = (host) => `[aria-label="Accept unsigned lists for http://${host}/debian/ bookworm"]`;
    await expectCount(page, box('a.example'), 1);
    await expectCount(page, box('b.example'), 0);
    await expectCount(page, box('c.example'), 0);
    // Accepted before, it can be taken back.
    await expectChecked(page, box('d.example'));
    await expectContains(page, '#sources-body tbody', 'Offered only for a release found without a signature');
    // The longer sentence wraps inside the trust card.
    await eventually(() => fit(page), (value) => assert.deepEqual(value.spilling, []));
    await page.unroute('**/cmd/source/get-release-trust');
    await screenshot(page, 'layout-06-sources');
  });
});
