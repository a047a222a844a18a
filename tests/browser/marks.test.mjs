// Journeys about marks and results that say what happened: the two marks
// of a package shown apart, messages that belong to their action, an editor
// that cannot open, and a project whose folder was deleted.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { DOWNLOADED, INSTALLED, PACKAGES } from './fixtures.mjs';
import {
  eventually,
  expectChecked,
  expectContains,
  expectCount,
  expectEnabled,
  expectText,
  expectValue,
  expectVisible,
  openBrowser,
  screenshot,
  startRepository,
  startServer,
  writeProject,
  endEachJourney,
} from './harness.mjs';

// The names of the table's rows once it has finished loading.
const rowNames = (page) =>
  page.evaluate(() =>
    document.querySelector('#package-table.loading') ? null : [...document.querySelectorAll('#package-rows tr')].map((r) => r.dataset.name),
  );

// What one row's two boxes say: [checked, enabled, label] for Download and
// for Install at home.
const boxesOf = (page, name) =>
  page.$eval(`#package-rows tr[data-name="${name}"]`, (row) =>
    ['to-download', 'to-install'].map((kind) => {
      const box = row.querySelector(`input[data-mark="${kind}"]`);
      return [box.checked, !box.disabled, box.getAttribute('aria-label')];
    }),
  );

// The texts of the messages shown, with their kinds.
const messages = (page) =>
  page.$$eval('#messages .message', (notes) => notes.map((n) => [n.className.replace(/.*message-/, ''), n.querySelector('strong').textContent]));

// Another screen of the same page, as the page's own links go there (no
// reload, which would end every message anyway).
const goTo = (page, hash) => page.evaluate((h) => (location.hash = h), hash);

// The marks the server holds for a package, as its details answer them.
async function serverMarks(server, name) {
  const details = await (await server.fetch('/cmd/repository/get-package-details?package=' + name)).json();
  return [details.to_download, details.to_install];
}

describe('marks, and results that say what happened', () => {
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(PACKAGES);
    server = await startServer((home) => {
      writeProject(home, { name: 'workshop', repoUrl: repo.url, packages: PACKAGES, installed: INSTALLED, downloaded: DOWNLOADED });
      writeProject(home, { name: 'spare', repoUrl: repo.url, packages: PACKAGES.slice(0, 3) });
      // shellkit's new version downloaded too: an upgrade to install.
      writeProject(home, { name: 'trial', repoUrl: repo.url, packages: PACKAGES, installed: INSTALLED, downloaded: ['predl', 'shellkit'] });
    });
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open workshop"]');
    await eventually(
      () => rowNames(page),
      (names) => assert.equal(names?.[0], 'bigdata'),
    );
  });

  endEachJourney(() => ({ browser, server, repo }));

  it('shows "Download" and "Install at home" as two marks with their own boxes', async () => {
    await expectValue(() => page.$$eval('#package-table thead th.col-mark', (ths) => ths.map((th) => th.querySelector('.head-long').textContent)), ['Download', 'Install at home']);
    // What each status allows: an installed package takes no mark, a
    // downloaded one needs no download but can be installed at home.
    const cases = [
      ['editor-plus', [[false, true, 'Mark editor-plus to download'], [false, true, 'Mark editor-plus to install']]],
      ['shellkit', [[false, true, 'Mark shellkit to download'], [false, true, 'Mark shellkit to install']]],
      ['predl', [[false, false, 'predl is downloaded already'], [false, true, 'Mark predl to install']]],
      ['oldutil', [[false, false, 'oldutil is installed'], [false, false, 'oldutil is installed']]],
    ];
    for (const [name, boxes] of cases) await expectValue(() => boxesOf(page, name), boxes, name);

    // One mark, then the other as well: each box says its own, and so does
    // the server.
    await page.click('[aria-label="Mark editor-plus to download"]');
    await expectValue(() => boxesOf(page, 'editor-plus'), [[true, true, 'Unmark editor-plus to download'], [false, true, 'Mark editor-plus to install']]);
    assert.deepEqual(await serverMarks(server, 'editor-plus'), ['true', 'false']);
    await page.click('[aria-label="Mark editor-plus to install"]');
    await expectValue(() => boxesOf(page, 'editor-plus'), [[true, true, 'Unmark editor-plus to download'], [true, true, 'Unmark editor-plus to install']]);
    assert.deepEqual(await serverMarks(server, 'editor-plus'), ['true', 'true']);
    await page.click('[aria-label="Mark predl to install"]');
    await expectChecked(page, '[aria-label="Unmark predl to install"]');
    // The selection lists each under its own heading.
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await expectContains(page, '#selection-body h3', 'To install (2)');
    await screenshot(page, 'marks-01-two-marks');

    // Taking one mark off leaves the other; a reload shows what the server holds.
    await page.click('[aria-label="Unmark editor-plus to download"]');
    await expectValue(() => boxesOf(page, 'editor-plus'), [[false, true, 'Mark editor-plus to download'], [true, true, 'Unmark editor-plus to install']]);
    await page.reload();
    await expectValue(() => boxesOf(page, 'editor-plus'), [[false, true, 'Mark editor-plus to download'], [true, true, 'Unmark editor-plus to install']]);
    await expectValue(() => boxesOf(page, 'predl').then((b) => b[1][0]), true);
    await page.click('[aria-label="Unmark editor-plus to install"]');
    await page.click('[aria-label="Unmark predl to install"]');
    await expectContains(page, '#selection-body h3', 'To install (0)');
  });

  it('replaces a failure by the outcome of the next attempt, and a success shows alone', async () => {
    // A mark the server refuses, then one it takes: the failure goes.
    let refuse = true;
    await page.route('**/cmd/repository/mark-package*', (route) =>
      refuse ? route.fulfill({ status: 200, contentType: 'text/plain', body: ' { "success" : "false", "message" : "" } ' }) : route.continue(),
    );
    await page.click('[aria-label="Mark netget to download"]');
    await expectValue(() => messages(page), [['error', 'Could not change the mark of netget']]);
    refuse = false;
    await page.click('[aria-label="Mark netget to download"]');
    await expectChecked(page, '[aria-label="Unmark netget to download"]');
    await expectCount(page, '#messages .message', 0);
    await page.unroute('**/cmd/repository/mark-package*');
    await page.click('[aria-label="Unmark netget to download"]');

    // Settings refused, then saved: only the success shows.
    await goTo(page, '#/settings');
    await page.waitForSelector('#setting-parallel_downloads');
    await page.route('**/cmd/configuration/save-configuration-entries*', (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain', body: ' { "success" : "false", "message" : "Refused for the test" } ' }),
    );
    await page.fill('#setting-parallel_downloads', '3');
    await page.click('#settings-save');
    await expectValue(() => messages(page), [['error', 'The settings were not saved']]);
    await page.unroute('**/cmd/configuration/save-configuration-entries*');
    await page.click('#settings-save');
    await expectValue(() => messages(page), [['ok', 'Settings saved']]);
    await screenshot(page, 'marks-02-success-alone');
  });

  it('says why no editor opened, and the message leaves with its screen', async () => {
    // The server runs without a desktop (no DISPLAY): no editor can show.
    await goTo(page, '#/sources');
    await page.click('text=Open the source list in an editor');
    await expectValue(() => messages(page), [['error', 'The source list was not opened']]);
    await expectContains(page, '#messages .message-error', 'No editor can open here');
    await expectContains(page, '#messages .message-error', path.join('workshop', 'data', 'sources', 'sources.list'));
    await screenshot(page, 'marks-03-no-editor');
    // Another screen, within the same page: the sources screen's message
    // is gone.
    await goTo(page, '#/packages/available');
    await expectCount(page, '#messages .message', 0);
  });

  it('names what an installation changes, new packages and upgrades with versions, before it asks for root', async () => {
    // This page takes the computer for the project's home.
    await page.route('**/cmd/system/get-environment-data', (route) =>
      route.fulfill({ body: JSON.stringify({ operating_system: 'LINUX', original_computer: 'true' }) }),
    );
    await goTo(page, '#/projects');
    await page.click('[aria-label="Open trial"]');
    await page.waitForSelector('[aria-label="Mark shellkit to install"]');
    await page.click('[aria-label="Mark predl to install"]');
    await page.click('[aria-label="Mark shellkit to install"]');
    await expectContains(page, '#selection-body h3', 'To install (2)');
    await goTo(page, '#/computer');
    const install = '#computer-body [aria-label="Install the marked packages"] button';
    await expectEnabled(page, install);
    await page.click(install);
    await expectContains(page, '#dialog-title', 'Install 2 packages?');
    const lines = () => page.$$eval('#dialog-body p, #dialog-body li', (nodes) => nodes.map((n) => n.textContent.replace(/\s+\([^)]*\)$/, '')));
    await eventually(lines, (texts) => {
      for (const line of ['1 new package will be installed:', 'predl  1.1-1', '1 package will be upgraded (installed → new version):', 'shellkit  1.4-1 → 1.5-1']) {
        assert.ok(texts.includes(line), `the confirmation holds no “${line}”: ${JSON.stringify(texts)}`);
      }
    });
    await screenshot(page, 'marks-05-install-confirmation');
    await page.click('#dialog-actions button:has-text("Cancel")');
    await expectVisible(page, '#dialog', false);
    await page.unroute('**/cmd/system/get-environment-data');
    await goTo(page, '#/projects');
    await page.click('[aria-label="Open workshop"]');
    await expectText(page, '#project-chip-name', 'workshop');
    await expectValue(() => rowNames(page).then((names) => names?.[0]), 'bigdata');
  });

  it('says when a project folder is gone and stops naming it', async () => {
    const projects = path.join(server.home, 'kest-system', 'projects');
    await goTo(page, '#/projects');
    await page.waitForSelector('[aria-label="Open spare"]');
    // Another project's folder deleted behind the list: it does not open,
    // the list drops it, and the open project stays open.
    fs.rmSync(path.join(projects, 'spare'), { recursive: true, force: true });
    await page.click('[aria-label="Open spare"]');
    await expectValue(() => messages(page), [['error', 'This project’s folder is gone']]);
    await expectCount(page, '[aria-label="Open spare"]', 0);
    await expectText(page, '#project-chip-name', 'workshop');

    // The open project's own folder deleted: once the projects are shown
    // again, the header no longer names it.
    fs.rmSync(path.join(projects, 'workshop'), { recursive: true, force: true });
    await goTo(page, '#/packages/available');
    await goTo(page, '#/projects');
    await expectVisible(page, '#project-chip', false);
    await expectCount(page, '[aria-label="Open workshop"]', 0);
    await expectValue(() => page.$$eval('#projects-body tbody tr', (rows) => rows.map((r) => r.cells[0].textContent)), ['trial']);
    assert.equal(await (await server.fetch('/cmd/project/get-current-project')).text(), '');
    await expectEnabled(page, '#create-name');
    await screenshot(page, 'marks-04-folder-gone');
  });
});
