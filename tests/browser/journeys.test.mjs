// Journeys through the browser interface in a real browser (Debian's
// chromium), against the real server. A step fails on any console error.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { DOWNLOADED, HOSTILE, INSTALLED, PACKAGES } from './fixtures.mjs';
import { openBrowser, pkg, screenshot, startRepository, startServer, writeProject } from './harness.mjs';

const rowNames = (page) => page.$$eval('#package-rows tr', (rows) => rows.map((r) => r.dataset.name));
const textOf = (page, selector) => page.$eval(selector, (node) => node.textContent.trim());

// Waits until the table shows the first name (a new page or listing).
async function waitForFirstRow(page, name) {
  await page.waitForFunction((n) => {
    const row = document.querySelector('#package-rows tr');
    return row && row.dataset.name === n && !document.querySelector('#package-table.loading');
  }, name);
}

async function waitForText(page, selector, text, timeout = 15000) {
  await page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].some((n) => n.textContent.includes(t)),
    [selector, text],
    { timeout },
  );
}

describe('a project browsed, marked and downloaded away from its home computer', () => {
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(PACKAGES, { slow: ['bigdata'], slowMs: 2500 });
    server = await startServer((home) =>
      writeProject(home, { name: 'workshop', repoUrl: repo.url, packages: PACKAGES, installed: INSTALLED, downloaded: DOWNLOADED }),
    );
    browser = await openBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await repo?.close();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('lists the project with its facts and opens it', async () => {
    await page.goto(server.url);
    await page.waitForSelector('#projects-body table');
    const cells = await page.$$eval('#projects-body tbody tr td', (tds) => tds.map((td) => td.textContent.trim()));
    assert.deepEqual(cells.slice(0, 7), ['workshop', 'Debian', '12', 'bookworm', 'amd64', 'office-pc', '12/21/26 10:00:00']);
    await screenshot(page, '01-projects');
    await page.click('[aria-label="Open workshop"]');
    await waitForFirstRow(page, 'bigdata');
    assert.equal(await textOf(page, '#project-chip-name'), 'workshop');
    assert.equal(await textOf(page, '#project-chip-facts'), 'Debian 12 bookworm · amd64');
    assert.equal(await textOf(page, '#home-badge'), 'Elsewhere: download only');
    assert.equal(await textOf(page, '#page-range'), '1–21 of 39');
    const statuses = await page.$$eval('#package-rows tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.dataset.name, r.querySelector('.col-status').textContent])),
    );
    assert.equal(statuses.oldutil, 'Installed');
    assert.equal(statuses.shellkit, 'Upgradable');
    assert.equal(statuses.predl, 'Downloaded');
    assert.equal(statuses.netget, 'Available');
    await screenshot(page, '02-packages');
  });

  it('browses a section and pages forward and back', async () => {
    await page.click('#sections a[title="utils"]');
    await waitForFirstRow(page, 'oldutil');
    const first = await rowNames(page);
    assert.equal(first.length, 21);
    assert.equal(first[20], 'utils-tool-20');
    assert.equal(await textOf(page, '#page-range'), '1–21 of 31');
    await page.click('#page-next');
    await waitForFirstRow(page, 'utils-tool-21');
    assert.deepEqual(await rowNames(page), Array.from({ length: 10 }, (_, i) => `utils-tool-${i + 21}`));
    assert.equal(await textOf(page, '#page-range'), '22–31 of 31');
    assert.equal(await page.isDisabled('#page-next'), true);
    await page.click('#page-prev');
    await waitForFirstRow(page, 'oldutil');
    assert.deepEqual(await rowNames(page), first);
    assert.equal(await page.isDisabled('#page-prev'), true);
    // The keyboard pages too, and moves the focus through the rows.
    await page.focus('#package-rows tr');
    await page.keyboard.press('PageDown');
    await waitForFirstRow(page, 'utils-tool-21');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'utils-tool-22');
    await page.keyboard.press('PageUp');
    await waitForFirstRow(page, 'oldutil');
  });

  it('searches the list as the user types and looks up exact names', async () => {
    // Names in this list that start with the text, rather than words everywhere.
    await page.selectOption('#search-scope', 'list');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.type('utils-tool-2');
    await waitForFirstRow(page, 'utils-tool-20');
    assert.deepEqual(await rowNames(page), Array.from({ length: 10 }, (_, i) => `utils-tool-${i + 20}`));
    await page.fill('#search', 'nomatch');
    await waitForText(page, '#packages-empty', 'No package starts with “nomatch”');
    await page.fill('#search', 'netget; libcore ;nosuch');
    await waitForFirstRow(page, 'netget');
    assert.deepEqual(await rowNames(page), ['netget', 'libcore']);
    assert.equal(await textOf(page, '#page-range'), '2 of 3 names found');
    await screenshot(page, '03-search');
    await page.focus('#search');
    await page.keyboard.press('Escape');
    await waitForFirstRow(page, 'oldutil');
    assert.equal(await textOf(page, '#page-range'), '1–21 of 31');
    await page.selectOption('#search-scope', 'all');
  });

  it('shows a description that looks like markup as its characters', async () => {
    await page.click('#main-lists a[href="#/packages/available"]');
    await waitForFirstRow(page, 'bigdata');
    const cell = await page.$eval('#package-rows tr[data-name="gamebox"] .col-description', (td) => ({
      text: td.textContent,
      elements: td.children.length,
    }));
    assert.deepEqual(cell, { text: HOSTILE, elements: 0 });
    await page.click('#package-rows tr[data-name="gamebox"] .col-name');
    await waitForText(page, '#details h2', 'gamebox');
    assert.equal(await textOf(page, '#details .details-description'), HOSTILE);
    assert.equal(await page.$$eval('img', (images) => images.length), 0);
  });

  it('marks two packages and shows what they need before downloading', async () => {
    await page.click('[aria-label="Mark netget to download"]');
    await waitForText(page, '#selection-body h3', 'To download (1)');
    await page.click('[aria-label="Mark bigdata to download"]');
    await waitForText(page, '#selection-body h3', 'To download (2)');
    // netget needs libnet and libcore; bigdata needs libcore too, counted once.
    await waitForText(page, '#download-selection', 'Download 4 packages');
    const sizes = await page.$$eval('#selection-body [data-size]', (nodes) => Object.fromEntries(nodes.map((n) => [n.dataset.size, n.textContent])));
    assert.equal(sizes.ready, '0 bytes');
    assert.match(sizes.missing, /kb$/);
    assert.equal(sizes.overall, sizes.missing);
    assert.match(await textOf(page, '#download-selection'), /^Download 4 packages \(\d+ kb\)$/);
    assert.equal(await textOf(page, '#main-lists a[href="#/packages/marked-to-download"] .nav-count'), '2');
    await screenshot(page, '04-selection');
  });

  it('downloads the selection, showing live progress and then the results', async () => {
    await page.click('#download-selection');
    await page.waitForSelector('#dock:not([hidden])');
    // The slow package shows as the current item (or among the items under
    // way, while the small ones still run beside it) with its own bar.
    await waitForText(page, '#dock-progress .meter-label', 'bigdata', 20000);
    assert.match(await textOf(page, '#dock-summary'), /^(Item \d of 4|[2-4] at once · [0-3] of 4 done)$/);
    assert.match(await textOf(page, '#dock-progress'), /Overall.*% done · [\d.]+ (bytes|kb|mb)/);
    assert.equal(await page.isVisible('#dock-stop'), true);
    assert.match(await textOf(page, '#activity-text'), /Downloading/);
    await screenshot(page, '05-download-progress');
    await waitForText(page, '#dock-title', 'Download finished', 30000);
    const results = await page.$$eval('#dock-results tbody tr', (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent]));
    assert.deepEqual(results.sort(), [['bigdata', 'Downloaded'], ['libcore', 'Downloaded'], ['libnet', 'Downloaded'], ['netget', 'Downloaded']]);
    assert.equal(await page.isVisible('#dock-stop'), false);
    await waitForText(page, '#main-lists a[href="#/packages/downloaded"] .nav-count', '5');
    await waitForText(page, '#package-rows tr[data-name="netget"] .col-status', 'Downloaded');
    await screenshot(page, '06-download-results');
    await page.click('#dock-close');
    assert.equal(await page.isVisible('#dock'), false);
  });

  it('refuses lists without a signature until the user accepts them', async () => {
    // The loopback repository has no signed release and serves no lists.
    await page.goto(server.url + '#/sources');
    await page.click('#download-lists');
    await waitForText(page, '#dock-title', 'Some package lists failed', 30000);
    const refused = await page.$$eval('#dock-results tbody tr', (rows) => rows.map((r) => [r.cells[2].textContent, r.cells[3].textContent]));
    assert.equal(refused.length, 1);
    assert.equal(refused[0][0], 'Failed');
    assert.match(refused[0][1], /is not signed/);
    await page.waitForSelector('#activity', { state: 'hidden', timeout: 20000 });
    await page.click('#dock-close');

    // The trust table names the release as not verified; accepting it (after
    // the warning) lets the next download try the lists themselves.
    await page.goto(server.url + '#/sources');
    await waitForText(page, '#sources-body h2', 'Trust');
    await page.waitForFunction(() => /Not verified/.test(document.querySelector('#sources-body tbody tr')?.textContent ?? ''));
    const states = await page.$$eval('#sources-body tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));
    assert.deepEqual(states, ['Not verified']);
    await page.click('#sources-body tbody input[type="checkbox"]');
    await waitForText(page, '#dialog-body .warning-box', 'cannot be checked');
    await page.click('#dialog-actions button[value="confirm"]');
    await waitForText(page, '#messages', 'Unsigned lists accepted');
    await page.click('#download-lists');
    // The dock still holds the first download's title: wait for this
    // download's own result row, a "not found" in the downloader's words
    // (axel: "ERROR 404", aria2c: "Resource not found").
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll('#dock-results tbody tr');
      return rows.length === 1 && /404|Resource not found/.test(rows[0].cells[3].textContent);
    }, null, { timeout: 30000 });
    await waitForText(page, '#dock-title', 'Some package lists failed', 30000);
    // The lists read before stay: the server reads them again afterwards.
    await page.waitForSelector('#activity', { state: 'hidden', timeout: 20000 });
    await waitForText(page, '#main-lists a[href="#/packages/available"] .nav-count', '39');
    await page.click('#dock-close');
    await page.click('#main-lists a[href="#/packages/available"]');
    await waitForFirstRow(page, 'bigdata');
  });

  it('unmarks packages from the table and from the selection', async () => {
    await page.click('[aria-label="Mark editor-plus to download"]');
    await page.click('[aria-label="Mark utils-tool-01 to download"]');
    await waitForText(page, '#selection-body h3', 'To download (2)');
    await page.click('[aria-label="Unmark editor-plus to download"]');
    await waitForText(page, '#selection-body h3', 'To download (1)');
    await page.click('#selection-body [aria-label="Remove utils-tool-01"]');
    await waitForText(page, '#selection-body h3', 'To download (0)');
    await page.waitForSelector('[aria-label="Mark utils-tool-01 to download"]:not(:checked)');
    // Downloaded packages are marked to install.
    await page.click('[aria-label="Mark netget to install"]');
    await waitForText(page, '#selection-body h3', 'To install (1)');
    await waitForText(page, '#selection-body .reason', 'only on the project’s own computer');
    assert.equal(await page.isDisabled('#install-selection'), true);
  });

  it('changes a setting and saves it', async () => {
    await page.click('#nav-settings');
    await page.waitForSelector('#setting-axel_downloader_parameters');
    assert.equal(await page.inputValue('#setting-axel_downloader_parameters'), '-n 5');
    assert.equal(await page.isDisabled('#settings-save'), true);
    await page.fill('#setting-shellinabox_port', '99999');
    await waitForText(page, '#hint-shellinabox_port', 'whole number from 1 to 65535');
    assert.equal(await page.isDisabled('#settings-save'), true);
    await page.fill('#setting-shellinabox_port', '4200');
    await page.fill('#setting-axel_downloader_parameters', '-n 3 -a');
    await page.click('#settings-save');
    await waitForText(page, '#messages', 'Settings saved');
    await screenshot(page, '07-settings');
    await page.goto(server.url + '#/packages/available');
    await page.reload();
    await page.goto(server.url + '#/settings');
    await page.waitForSelector('#setting-axel_downloader_parameters');
    assert.equal(await page.inputValue('#setting-axel_downloader_parameters'), '-n 3 -a');
  });

  it('shows sources, clean-up, install and about', async () => {
    await page.goto(server.url + '#/sources');
    await page.waitForSelector('#download-lists');
    await page.fill('#ppa-name', 'ppa:team/tools');
    await waitForText(page, '#ppa-line', 'deb http://ppa.launchpad.net/team/tools/ubuntu bookworm main');
    await screenshot(page, '08-sources');
    await page.goto(server.url + '#/cleanup');
    await waitForText(page, '#cleanup-body', 'Nothing to clean up');
    await page.goto(server.url + '#/computer');
    await waitForText(page, '#computer-body', 'not the project’s home');
    assert.equal(await page.isDisabled('#computer-body [aria-label="Update the project from this computer"] button'), true);
    // Nothing runs as root away from home: no privilege line, no file list.
    assert.equal(await page.$$eval('#computer-body .privilege, #computer-body .update-files', (n) => n.length), 0);
    await screenshot(page, '09-install-update');
    await page.click('#btn-about');
    await waitForText(page, '#dialog-title', 'Melvora Kest Server');
    await waitForText(page, '#dialog-body', 'revision 173');
    await screenshot(page, '10-about');
    await page.keyboard.press('Escape');
  });

  it('offers to accept a release without signature, with a warning', async () => {
    // The trust commands answer as the server describes them.
    const trust = [
      { id: 'example.org_debian_dists_bookworm', url: 'http://example.org/debian/', release: 'bookworm', verified: 'false', message: 'The release has no signature', allow_unsigned: 'false' },
      { id: 'deb.debian.org_debian_dists_bookworm', url: 'http://deb.debian.org/debian/', release: 'bookworm', verified: 'true', message: '', allow_unsigned: 'false' },
      { id: 'deb.debian.org_debian_dists_trixie', url: 'http://deb.debian.org/debian/', release: 'trixie', verified: '', message: '', allow_unsigned: 'false' },
    ];
    const allowed = [];
    await page.route('**/cmd/source/get-release-trust', (route) => route.fulfill({ body: JSON.stringify(trust) }));
    await page.route('**/cmd/source/allow-unsigned?*', (route) => {
      allowed.push(new URL(route.request().url()).search);
      route.fulfill({ body: ' { "success" : "true" , "message" : "Saved" } ' });
    });
    await page.goto(server.url + '#/sources');
    await waitForText(page, '#sources-body h2', 'Trust');
    // The screen may still show the real trust table from before: wait for
    // the answer given here.
    await page.waitForFunction(() => document.querySelectorAll('#sources-body tbody tr').length === 3);
    const states = await page.$$eval('#sources-body tbody tr', (rows) => rows.map((r) => r.cells[1].textContent));
    assert.deepEqual(states, ['Not verified', 'Verified', 'Not downloaded yet']);
    const box = '[aria-label="Accept unsigned lists for http://example.org/debian/ bookworm"]';
    await page.click(box);
    await waitForText(page, '#dialog-body .warning-box', 'cannot be checked');
    await screenshot(page, '09-trust-warning');
    await page.click('#dialog-actions button[value="cancel"]');
    assert.equal(await page.isChecked(box), false);
    assert.deepEqual(allowed, []);
    await page.click(box);
    await page.click('#dialog-actions button[value="confirm"]');
    await waitForText(page, '#messages', 'Unsigned lists accepted');
    assert.deepEqual(allowed, ['?id=example.org_debian_dists_bookworm&allow=true']);
    await page.unroute('**/cmd/source/get-release-trust');
    await page.unroute('**/cmd/source/allow-unsigned?*');
  });

  it('shows the progress message of a long operation', async () => {
    await page.route('**/cmd/system/get-status', (route) =>
      route.fulfill({ body: '{ "system" : {"project_opened" : "true" ,"repository_scanned" : "false" ,"repository_scanning" : "true" }  }' }),
    );
    await page.route('**/cmd/system/get-progress', (route) =>
      route.fulfill({ body: '{ "message" : "Reading Repositories...", "current" : "3", "total" : "7" }' }),
    );
    await page.goto(server.url + '#/packages/available');
    await page.reload();
    await waitForText(page, '#activity-text', 'Reading Repositories…');
    assert.equal(await textOf(page, '#activity-count'), '3/7');
    await waitForText(page, '#packages-empty', 'Reading the package lists');
    await page.unroute('**/cmd/system/get-status');
    await page.unroute('**/cmd/system/get-progress');
    await page.waitForSelector('#activity', { state: 'hidden' });
    await waitForFirstRow(page, 'bigdata');
  });

  it('shows an answer that is not JSON as an error and keeps working', async () => {
    await page.route('**/cmd/repository/get-sections', (route) =>
      route.fulfill({ status: 200, contentType: 'text/plain', body: '[ { "name" : "utils", "description" : "Util' }),
    );
    await page.goto(server.url + '#/packages/available');
    await page.reload();
    await waitForText(page, '#messages .message-error', 'cannot be read');
    await waitForFirstRow(page, 'bigdata');
    await screenshot(page, '11-broken-answer');
    await page.unroute('**/cmd/repository/get-sections');
  });

  it('stays readable 800 pixels wide, with the selection in a drawer', async () => {
    await page.setViewportSize({ width: 800, height: 800 });
    await page.goto(server.url + '#/packages/available');
    await waitForFirstRow(page, 'bigdata');
    assert.equal(await page.isVisible('#selection'), false);
    assert.equal(await page.isVisible('.col-description'), false);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 800, 'no sideways scrolling: ' + width);
    await screenshot(page, '12-packages-800');
    await page.click('#selection-toggle');
    assert.equal(await page.isVisible('#selection'), true);
    await screenshot(page, '13-selection-800');
    await page.keyboard.press('Escape');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, '14-packages-800-dark');
    await page.setViewportSize({ width: 1280, height: 800 });
    await screenshot(page, '15-packages-dark');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  it('quits to the goodbye page and the server stops', async () => {
    await page.click('#btn-quit');
    await page.click('#dialog-actions button[value="confirm"]');
    await page.waitForSelector('text=Kest has stopped');
    await screenshot(page, '16-goodbye');
    assert.equal(await server.exited, 0);
  });
});

describe('a selection checked before leaving the internet', () => {
  // "app" needs "lib" (downloaded already) and "libz" (not yet); "done" is
  // downloaded and needs nothing.
  const packages = [
    pkg('app', '1.0-1', 'utils', 'An application', { depends: 'lib (>= 1.0), libz' }),
    pkg('lib', '1.2-1', 'libs', 'Its library'),
    pkg('libz', '0.5-1', 'libs', 'A compression library'),
    pkg('done', '2.0-1', 'misc', 'A downloaded package that needs nothing'),
  ];
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(packages);
    server = await startServer((home) =>
      writeProject(home, { name: 'trip', repoUrl: repo.url, packages, downloaded: ['lib', 'done'] }),
    );
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open trip"]');
    await waitForFirstRow(page, 'app');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await repo?.close();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('says a downloaded selection is ready to install at home', async () => {
    await page.click('[aria-label="Mark done to install"]');
    await waitForText(page, '#selection-body h3', 'To install (1)');
    await page.waitForSelector('#selection-body .ready-line[data-ready="true"]', { timeout: 30000 });
    assert.match(await textOf(page, '#selection-body .ready-line'), /^Ready to install at home \(apt says so\)$/);
    await screenshot(page, '20-ready-at-home');
    // The install screen says the same.
    await page.goto(server.url + '#/computer');
    await page.waitForSelector('#computer-body .ready-line[data-ready="true"]', { timeout: 30000 });
    await page.goto(server.url + '#/packages/available');
    await waitForFirstRow(page, 'app');
  });

  it('names what is missing and downloads it with one button', async () => {
    await page.click('[aria-label="Mark app to download"]');
    await waitForText(page, '#selection-body h3', 'To download (1)');
    const line = '#selection-body section[aria-label="To download"] .ready-line';
    await page.waitForSelector(line + '[data-ready="false"]', { timeout: 30000 });
    assert.equal(await textOf(page, line + ' .missing-names'), 'app, libz');
    const button = line + ' button[data-action="download-missing"]';
    assert.match(await textOf(page, button), /^Download the 2 missing \(\d+ kb\)$/);
    await screenshot(page, '21-missing-at-home');
    await page.click(button);
    await waitForText(page, '#dock-title', 'Download finished', 30000);
    const results = await page.$$eval('#dock-results tbody tr', (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent]));
    assert.deepEqual(results.sort(), [['app', 'Downloaded'], ['libz', 'Downloaded']]);
    // Downloaded, the packages leave the download selection; marked to
    // install, they are ready, with what they need.
    await waitForText(page, '#selection-body h3', 'To download (0)');
    await page.waitForSelector('[aria-label="Mark app to install"]');
    await page.click('[aria-label="Mark app to install"]');
    await waitForText(page, '#selection-body h3', 'To install (2)');
    const installLine = '#selection-body section[aria-label="To install"] .ready-line';
    await page.waitForSelector(installLine + '[data-ready="true"]', { timeout: 30000 });
    assert.match(await textOf(page, installLine), /^Ready to install at home/);
    await screenshot(page, '22-completed-at-home');
    await page.click('#dock-close');
  });
});

describe('a project created on this computer', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('explains the idea when there is no project yet', async () => {
    await page.goto(server.url);
    await waitForText(page, '#projects-body', 'No project yet: create one on the computer you want to manage');
    await screenshot(page, '17-no-project');
  });

  it('checks the name as the user types', async () => {
    const cases = [
      ['', true, 'Letters, digits'],
      ['  ', true, 'Type a name'],
      ['my pc', true, 'No blanks'],
      ['a/b', true, 'No slashes'],
      ['a\\b', true, 'No slashes'],
      ['.', true, 'are not names'],
      ['..', true, 'are not names'],
      ['home-pc', false, 'saved as the folder “home-pc”'],
    ];
    for (const [name, disabled, hint] of cases) {
      await page.fill('#create-name', name);
      assert.equal(await page.isDisabled('#create-button'), disabled, name);
      assert.ok((await textOf(page, '#create-hint')).includes(hint), `${JSON.stringify(name)}: ${await textOf(page, '#create-hint')}`);
    }
  });

  it('creates the project here and opens it as the home computer', async () => {
    await page.click('#create-button');
    await waitForText(page, '#messages', 'Project home-pc created', 60000);
    await page.waitForSelector('[aria-label="Open home-pc"]');
    await page.click('[aria-label="Open home-pc"]');
    await waitForText(page, '#home-badge', 'This computer', 30000);
    // This computer's own lists are read: the first page shows when they are.
    await page.waitForSelector('#package-rows tr', { timeout: 60000 });
    await page.waitForSelector('#activity', { state: 'hidden', timeout: 60000 });
    await screenshot(page, '18-home-packages');
    await page.goto(server.url + '#/computer');
    await waitForText(page, '#computer-body', 'This is the project’s home computer');
    assert.equal(await page.isDisabled('#computer-body [aria-label="Update the project from this computer"] button'), false);
    await screenshot(page, '19-home-computer');
  });

  it('says how root rights will be asked: where the step runs and what it asks', async () => {
    // What the server answers depends on the computer (a display, a
    // terminal program, sudo rights, shellinaboxd): the line says it in
    // words, in both cards that run something as root, and never names a
    // terminal window where none would open.
    const wordsFor = {
      window: /^A terminal window opens on this computer; /,
      web: /web terminal/,
      direct: /^The step runs directly, without a terminal; /,
      none: /^Unable to /,
    };
    for (const web of ['false', 'true']) {
      const saved = await (await server.fetch(`/cmd/configuration/save-configuration-entries?enable_shellinabox=${web}`)).json();
      assert.equal(saved.success, 'true', JSON.stringify(saved));
      const privilege = await (await server.fetch('/cmd/install/get-privilege')).json();
      assert.ok(privilege.terminal in wordsFor, JSON.stringify(privilege));
      if (web === 'true') assert.ok(['web', 'none'].includes(privilege.terminal), JSON.stringify(privilege));
      assert.match(privilege.text, wordsFor[privilege.terminal]);
      if (privilege.terminal !== 'window') assert.ok(!privilege.text.includes('terminal window'), privilege.text);
      await page.reload();
      await waitForText(page, '#computer-body .privilege', privilege.text);
      const lines = await page.$$eval('#computer-body .privilege', (nodes) => nodes.map((n) => n.textContent));
      assert.deepEqual(lines, ['Root rights: ' + privilege.text, 'Root rights: ' + privilege.text]);
      // The Install card says that the lists come first, in the same step.
      await waitForText(page, '#computer-body .install-lists', 'same root step');
    }
    await screenshot(page, '20-home-privilege');
    await server.fetch('/cmd/configuration/save-configuration-entries?enable_shellinabox=false');
  });

  it('lists the files the system update will copy: regular files only, never a link', async () => {
    const sources = path.join(server.home, 'kest-system', 'projects', 'home-pc', 'data', 'sources');
    fs.writeFileSync(path.join(sources, 'kest-extra.list'), 'deb http://127.0.0.1:9/debian bookworm main\n', { mode: 0o644 });
    fs.symlinkSync('/etc/passwd', path.join(sources, 'kest-linked.list'));
    fs.writeFileSync(path.join(sources, 'kest-extra.list.save'), 'not a name apt reads\n', { mode: 0o644 });
    const files = await (await server.fetch('/cmd/update/get-update-system-files')).json();
    await page.reload();
    await page.waitForSelector('#computer-body details.update-files');
    await page.click('#computer-body details.update-files summary');
    const items = await page.$$eval('#computer-body details.update-files li', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(items, files.map((f) => f.from + ' → ' + f.to));
    assert.ok(items.some((i) => i.endsWith('/kest-extra.list → /etc/apt/sources.list.d/kest-extra.list')), items.join('\n'));
    assert.ok(!items.some((i) => i.includes('kest-linked.list') || i.includes('.save')), items.join('\n'));
    for (const item of items) assert.match(item, / → \/(etc\/apt|var\/lib\/apt\/lists)\//);
    const summary = await textOf(page, '#computer-body details.update-files summary');
    assert.equal(summary, `${items.length.toLocaleString('en')} ${items.length === 1 ? 'file' : 'files'} will be copied (only regular files, never links)`);
    await screenshot(page, '21-home-update-files');
  });
});

describe('only the browser the program opened drives the server', () => {
  let server;
  let browser;
  let other;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    // Another web site, open in the same browser.
    other = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(
        '<!DOCTYPE html><title>other site</title>' +
          `<img src="http://localhost:${server.port}/cmd/bye">` +
          `<script>fetch("http://localhost:${server.port}/cmd/configuration/save-configuration-entries?terminals=xterm",` +
          ' { mode: "no-cors", credentials: "include" }).catch(() => {});</script>',
      );
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await new Promise((resolve) => other?.close(resolve));
  });

  const refusals = () => (server.log().match(/\[Server\] Refused/g) || []).length;

  it('opens with the token of the address and keeps it as a cookie', async () => {
    const response = await browser.page.goto(server.url);
    assert.equal(response.status(), 200);
    await browser.page.waitForSelector('#projects-body');
    const cookies = await browser.context.cookies(`http://localhost:${server.port}/`);
    const cookie = cookies.find((c) => c.name === 'kest-token');
    assert.ok(cookie, 'the start page sets the token cookie');
    assert.equal(cookie.value, server.token);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(await browser.page.evaluate(() => document.cookie), '', 'no script can read it');
  });

  it('refuses the same address without the token, and pages of other sites', async () => {
    const before = refusals();
    // The browser's cookie opens the server at "localhost"; at 127.0.0.1 it
    // has no token.
    assert.equal((await browser.context.request.get(`http://localhost:${server.port}/cmd/system/get-status`)).status(), 200);
    assert.equal((await browser.context.request.get(`http://127.0.0.1:${server.port}/`)).status(), 403);
    // A page of another site tries to stop the server and change a setting.
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const deadline = Date.now() + 15000;
    while (refusals() < before + 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    // The bare address, the image and the script.
    assert.ok(refusals() >= before + 3, server.log());
    assert.ok(!server.log().includes('[Router] Request from : /cmd/bye'), server.log());
    await page.close();
    // The server still runs and the setting is unchanged.
    const status = await server.fetch('/cmd/system/get-status');
    assert.equal(status.status, 200);
    const settings = await (await server.fetch('/cmd/configuration/get-configuration-entries')).text();
    assert.ok(!settings.includes('"terminals" : "xterm"'), settings);
  });
});

describe('finding and judging packages by their descriptions and relations', () => {
  // "viewer" needs "libview", recommends the large "viewer-fonts" and
  // suggests a package no list holds; "reader" needs "libview" too. Its
  // long description alone holds the word "zorblax". Twenty-five manuals
  // share the word "handbook", more than a page.
  const manuals = Array.from({ length: 25 }, (_, i) => {
    const n = String(i + 1).padStart(2, '0');
    return pkg(`manual-${n}`, '1.0-1', 'doc', `Manual number ${n}`, { long: ['A handbook for the command line.'] });
  });
  const packages = [
    ...manuals,
    pkg('viewer', '2.0-1', 'graphics', 'Document viewer', {
      depends: 'libview (>= 1.0)',
      recommends: 'viewer-fonts',
      suggests: 'nowhere-plugin',
      homepage: 'https://viewer.example.org/',
      long: ['Shows documents on the screen.', '', 'Reads the zorblax format too.'],
    }),
    pkg('libview', '1.1-1', 'libs', 'Rendering library of the viewer'),
    pkg('viewer-fonts', '1.0-1', 'fonts', 'Fonts for the viewer', { bytes: 300 * 1024 }),
    pkg('reader', '1.0-1', 'text', 'A plain reader', { depends: 'libview' }),
  ];
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(packages);
    server = await startServer((home) => writeProject(home, { name: 'judge', repoUrl: repo.url, packages }));
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open judge"]');
    await waitForFirstRow(page, 'libview');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await repo?.close();
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('finds a package by a word of its long description', async () => {
    await page.fill('#search', 'ZORBLAX');
    await waitForFirstRow(page, 'viewer');
    assert.deepEqual(await rowNames(page), ['viewer']);
    assert.equal(await textOf(page, '#page-range'), 'matches 1–1');
    await page.fill('#search', 'zorblax nothing');
    await waitForText(page, '#packages-empty', 'No package matches “zorblax nothing”');
  });

  it('pages through the matches', async () => {
    await page.fill('#search', 'handbook');
    await waitForFirstRow(page, 'manual-01');
    assert.equal((await rowNames(page)).length, 21);
    assert.equal(await textOf(page, '#page-range'), 'matches 1–21');
    assert.equal(await page.isDisabled('#page-prev'), true);
    await page.click('#page-next');
    await waitForFirstRow(page, 'manual-22');
    assert.deepEqual(await rowNames(page), ['manual-22', 'manual-23', 'manual-24', 'manual-25']);
    assert.equal(await page.isDisabled('#page-next'), true);
    await page.click('#page-prev');
    await waitForFirstRow(page, 'manual-01');
    await screenshot(page, '30-word-search');
  });

  it('shows the details and opens a related package from them', async () => {
    await page.fill('#search', 'zorblax');
    await waitForFirstRow(page, 'viewer');
    await page.click('#package-rows tr[data-name="viewer"] .col-name');
    await waitForText(page, '#details .details-long', 'Reads the zorblax format too.');
    const paragraphs = await page.$$eval('#details .details-long', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(paragraphs, ['Shows documents on the screen.', 'Reads the zorblax format too.']);
    const homepage = await page.$eval('#details a[href]', (a) => [a.textContent, a.getAttribute('href')]);
    assert.deepEqual(homepage, ['https://viewer.example.org/', 'https://viewer.example.org/']);
    assert.equal(await textOf(page, '#details .related-unknown'), 'nowhere-plugin');
    assert.equal(await page.$$eval('#details button.related[data-name="nowhere-plugin"]', (b) => b.length), 0);
    await screenshot(page, '31-details');
    await page.click('#details [data-relation="Depends"] button.related[data-name="libview"]');
    await waitForText(page, '#details h2', 'libview');
    await waitForText(page, '#details [data-relation="Needed by"]', 'reader');
    const needed = await page.$$eval('#details [data-relation="Needed by"] button.related', (b) => b.map((n) => n.dataset.name));
    assert.deepEqual(needed, ['reader', 'viewer']);
    await page.click('#details .details-back');
    await waitForText(page, '#details h2', 'viewer');
  });

  it('switches Recommends off and the download shrinks', async () => {
    await page.click('[aria-label="Mark viewer to download"]');
    await waitForText(page, '#download-selection', 'Download 3 packages');
    assert.equal(await page.isChecked('#install-recommends'), true);
    await waitForText(page, '#recommends-difference', 'Without recommended packages: 2 packages');
    const before = await textOf(page, '#download-selection');
    await page.click('#install-recommends');
    await waitForText(page, '#download-selection', 'Download 2 packages');
    assert.equal(await page.isChecked('#install-recommends'), false);
    await waitForText(page, '#recommends-difference', 'With recommended packages: 3 packages');
    const after = await textOf(page, '#download-selection');
    const kb = (label) => Number(label.match(/\((\d+) kb\)/)[1]);
    assert.ok(kb(after) + 300 <= kb(before), before + ' then ' + after);
    await screenshot(page, '32-without-recommends');
    // The choice stays with the project.
    await page.reload();
    await waitForText(page, '#download-selection', 'Download 2 packages');
    assert.equal(await page.isChecked('#install-recommends'), false);
  });
});
