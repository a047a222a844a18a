// Journeys through the browser interface in a real browser (Debian's
// chromium), against the real server. A step fails on any console error.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { DOWNLOADED, HOSTILE, INSTALLED, PACKAGES } from './fixtures.mjs';
import {
  eventually,
  expectChecked,
  expectContains,
  expectCount,
  expectEnabled,
  expectFocus,
  expectInputValue,
  expectText,
  expectTexts,
  expectUrl,
  expectValue,
  expectVisible,
  openBrowser,
  pkg,
  screenshot,
  startRepository,
  startServer,
  writeProject,
  endEachJourney,
} from './harness.mjs';

// Every check of what the page shows waits for it (see harness.mjs): the
// interface answers after requests and renders, never in the same step as
// the click that asked.

// The names of the table's rows once it has finished loading (null while
// it loads, so that a check never passes on the page being replaced).
const rowNames = (page) =>
  page.evaluate(() =>
    document.querySelector('#package-table.loading') ? null : [...document.querySelectorAll('#package-rows tr')].map((r) => r.dataset.name),
  );
const expectRows = (page, names) => expectValue(() => rowNames(page), names, 'the rows of the table');

// Waits until the table shows the first name (a new page or listing).
const waitForFirstRow = (page, name) =>
  eventually(
    () => rowNames(page),
    (names) => assert.equal(names?.[0], name, 'the first row'),
  );

// The rows of a table (selector of its rows) as the texts of the given cells.
const cellsOf = (page, rows, columns) =>
  page.$$eval(rows, (trs, cols) => trs.map((r) => cols.map((c) => r.cells[c]?.textContent)), columns);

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

  endEachJourney(() => ({ browser, server, repo }));

  it('lists the project with its facts and opens it', async () => {
    await page.goto(server.url);
    await expectValue(
      () => page.$$eval('#projects-body tbody tr td', (tds) => tds.slice(0, 7).map((td) => td.textContent.trim())),
      ['workshop', 'Debian', '12', 'bookworm', 'amd64', 'office-pc', '12/21/26 10:00:00'],
    );
    await screenshot(page, '01-projects');
    await page.click('[aria-label="Open workshop"]');
    await waitForFirstRow(page, 'bigdata');
    await expectUrl(page, /#\/packages\/available$/);
    await expectText(page, '#project-chip-name', 'workshop');
    await expectText(page, '#project-chip-facts', 'Debian 12 bookworm · amd64');
    await expectText(page, '#home-badge', 'Elsewhere: download only');
    await expectText(page, '#page-range', '1–21 of 39');
    await expectValue(
      () =>
        page.$$eval('#package-rows tr', (rows) =>
          Object.fromEntries(
            rows.filter((r) => ['oldutil', 'shellkit', 'predl', 'netget'].includes(r.dataset.name)).map((r) => [r.dataset.name, r.querySelector('.col-status').textContent]),
          ),
        ),
      { oldutil: 'Installed', shellkit: 'Upgradable', predl: 'Downloaded', netget: 'Available' },
    );
    await screenshot(page, '02-packages');
  });

  it('browses a section and pages forward and back', async () => {
    await page.click('#sections a[title="utils"]');
    const first = ['oldutil', ...Array.from({ length: 20 }, (_, i) => `utils-tool-${String(i + 1).padStart(2, '0')}`)];
    await expectRows(page, first);
    await expectUrl(page, /#\/packages\/section\/utils$/);
    await expectText(page, '#page-range', '1–21 of 31');
    await page.click('#page-next');
    await expectRows(page, Array.from({ length: 10 }, (_, i) => `utils-tool-${i + 21}`));
    await expectText(page, '#page-range', '22–31 of 31');
    await expectEnabled(page, '#page-next', false);
    await page.click('#page-prev');
    await expectRows(page, first);
    await expectEnabled(page, '#page-prev', false);
    // The keyboard pages too, and moves the focus through the rows.
    await page.focus('#package-rows tr');
    await page.keyboard.press('PageDown');
    await waitForFirstRow(page, 'utils-tool-21');
    await expectFocus(page, () => document.activeElement.dataset.name, 'utils-tool-21');
    await page.keyboard.press('ArrowDown');
    await expectFocus(page, () => document.activeElement.dataset.name, 'utils-tool-22');
    await page.keyboard.press('PageUp');
    await waitForFirstRow(page, 'oldutil');
  });

  it('searches the list as the user types and looks up exact names', async () => {
    // Names in this list that start with the text, rather than words everywhere.
    await page.selectOption('#search-scope', 'list');
    await page.keyboard.press('/');
    await expectFocus(page, () => document.activeElement.id, 'search');
    await page.keyboard.type('utils-tool-2');
    await expectRows(page, Array.from({ length: 10 }, (_, i) => `utils-tool-${i + 20}`));
    await page.fill('#search', 'nomatch');
    await expectContains(page, '#packages-empty', 'No package starts with “nomatch”');
    await page.fill('#search', 'netget; libcore ;nosuch');
    await expectRows(page, ['netget', 'libcore']);
    await expectText(page, '#page-range', '2 of 3 names found');
    await screenshot(page, '03-search');
    await page.focus('#search');
    await page.keyboard.press('Escape');
    await waitForFirstRow(page, 'oldutil');
    await expectText(page, '#page-range', '1–21 of 31');
    await page.selectOption('#search-scope', 'all');
  });

  it('shows a description that looks like markup as its characters', async () => {
    await page.click('#main-lists a[href="#/packages/available"]');
    await waitForFirstRow(page, 'bigdata');
    await expectValue(
      // The text sits in the cell's two-line box (or in the cell itself).
      () => page.$eval('#package-rows tr[data-name="gamebox"] .col-description', (td) => {
        const box = td.querySelector('.clamp') || td;
        return { text: td.textContent, elements: box.children.length };
      }),
      { text: HOSTILE, elements: 0 },
    );
    await page.click('#package-rows tr[data-name="gamebox"] .col-name');
    await expectContains(page, '#details h2', 'gamebox');
    await expectText(page, '#details .details-description', HOSTILE);
    await expectCount(page, 'img', 0);
  });

  it('marks two packages and shows what they need before downloading', async () => {
    await page.click('[aria-label="Mark netget to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('[aria-label="Mark bigdata to download"]');
    await expectContains(page, '#selection-body h3', 'To download (2)');
    // netget needs libnet and libcore; bigdata needs libcore too, counted once.
    await expectText(page, '#download-selection', /^Download 4 packages \([\d.]+ kB\)$/);
    await eventually(
      () => page.$$eval('#selection-body [data-size]', (nodes) => Object.fromEntries(nodes.map((n) => [n.dataset.size, n.textContent]))),
      (sizes) => {
        assert.equal(sizes.ready, '0 B');
        assert.match(sizes.missing, / kB$/);
        assert.equal(sizes.overall, sizes.missing);
      },
    );
    await expectText(page, '#main-lists a[href="#/packages/marked-to-download"] .nav-count', '2');
    await screenshot(page, '04-selection');
  });

  it('downloads the selection, showing live progress and then the results', async () => {
    await page.click('#download-selection');
    await expectVisible(page, '#dock');
    // The slow package shows as the current item (or among the items under
    // way, while the small ones still run beside it) with its own bar.
    await expectContains(page, '#dock-progress .meter-label', 'bigdata');
    await expectText(page, '#dock-summary', /^(File \d of 4|[2-4] at once) · \d+% · [0-3] of 4 files$/);
    await expectText(page, '#dock-progress', /Overall\d+% · [0-3] of 4 files · [\d.]+ (B|kB|MB) of [\d.]+ (B|kB|MB)/);
    await expectVisible(page, '#dock-stop');
    await expectText(page, '#activity-text', /Downloading/);
    await screenshot(page, '05-download-progress');
    await expectContains(page, '#dock-title', 'Download finished');
    await expectValue(
      async () => (await cellsOf(page, '#dock-results tbody tr', [0, 2])).sort(),
      [['bigdata', 'Downloaded'], ['libcore', 'Downloaded'], ['libnet', 'Downloaded'], ['netget', 'Downloaded']],
    );
    await expectVisible(page, '#dock-stop', false);
    await expectContains(page, '#main-lists a[href="#/packages/downloaded"] .nav-count', '5');
    await expectContains(page, '#package-rows tr[data-name="netget"] .col-status', 'Downloaded');
    await screenshot(page, '06-download-results');
    await page.click('#dock-close');
    await expectVisible(page, '#dock', false);
  });

  it('refuses lists without a signature until the user accepts them', async () => {
    // The loopback repository has no signed release and serves no lists.
    await page.goto(server.url + '#/sources');
    await page.click('#download-lists');
    await expectContains(page, '#dock-title', 'Some package lists failed');
    await eventually(
      () => cellsOf(page, '#dock-results tbody tr', [2, 3]),
      (refused) => {
        assert.equal(refused.length, 1);
        assert.equal(refused[0][0], 'Failed');
        assert.match(refused[0][1], /is not signed/);
      },
    );
    await page.waitForSelector('#activity', { state: 'hidden' });
    await page.click('#dock-close');

    // The trust table names the release as not verified; accepting it (after
    // the warning) lets the next download try the lists themselves.
    await page.goto(server.url + '#/sources');
    await expectContains(page, '#sources-body h2', 'Trust');
    await expectValue(() => cellsOf(page, '#sources-body tbody tr', [1]), [['Not verified']]);
    await expectChecked(page, '#sources-body tbody input[type="checkbox"]', false);
    await page.click('#sources-body tbody input[type="checkbox"]');
    await expectContains(page, '#dialog-body .warning-box', 'cannot be checked');
    await page.click('#dialog-actions button[value="confirm"]');
    await expectContains(page, '#messages', 'Unsigned lists accepted');
    await expectChecked(page, '#sources-body tbody input[type="checkbox"]');
    await page.click('#download-lists');
    // The dock still holds the first download's title: wait for this
    // download's own result row, a "not found" in the downloader's words
    // (axel: "ERROR 404", aria2c: "Resource not found").
    await eventually(
      () => cellsOf(page, '#dock-results tbody tr', [3]),
      (rows) => {
        assert.equal(rows.length, 1);
        assert.match(rows[0][0], /404|Resource not found/);
      },
    );
    await expectContains(page, '#dock-title', 'Some package lists failed');
    // The lists read before stay: the server reads them again afterwards.
    await page.waitForSelector('#activity', { state: 'hidden' });
    await expectContains(page, '#main-lists a[href="#/packages/available"] .nav-count', '39');
    await page.click('#dock-close');
    await page.click('#main-lists a[href="#/packages/available"]');
    await waitForFirstRow(page, 'bigdata');
  });

  it('unmarks packages from the table and from the selection', async () => {
    await page.click('[aria-label="Mark editor-plus to download"]');
    await page.click('[aria-label="Mark utils-tool-01 to download"]');
    await expectContains(page, '#selection-body h3', 'To download (2)');
    await page.click('[aria-label="Unmark editor-plus to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('#selection-body [aria-label="Remove utils-tool-01"]');
    await expectContains(page, '#selection-body h3', 'To download (0)');
    await expectChecked(page, '[aria-label="Mark utils-tool-01 to download"]', false);
    await expectChecked(page, '[aria-label="Mark editor-plus to download"]', false);
    // Downloaded packages are marked to install.
    await page.click('[aria-label="Mark netget to install"]');
    await expectContains(page, '#selection-body h3', 'To install (1)');
    await expectContains(page, '#selection-body .reason', 'only on the project’s own computer');
    await expectEnabled(page, '#install-selection', false);
  });

  it('changes a setting and saves it', async () => {
    await page.click('#nav-settings');
    await expectInputValue(page, '#setting-axel_downloader_parameters', '-n 5');
    await expectEnabled(page, '#settings-save', false);
    await page.fill('#setting-shellinabox_port', '99999');
    await expectContains(page, '#hint-shellinabox_port', 'whole number from 1 to 65535');
    await expectEnabled(page, '#settings-save', false);
    await page.fill('#setting-shellinabox_port', '4200');
    await page.fill('#setting-axel_downloader_parameters', '-n 3 -a');
    await expectEnabled(page, '#settings-save');
    await page.click('#settings-save');
    await expectContains(page, '#messages', 'Settings saved');
    await screenshot(page, '07-settings');
    await page.goto(server.url + '#/packages/available');
    await page.reload();
    await page.goto(server.url + '#/settings');
    await expectInputValue(page, '#setting-axel_downloader_parameters', '-n 3 -a');
    await expectEnabled(page, '#settings-save', false);
  });

  it('shows sources, clean-up, install and about', async () => {
    await page.goto(server.url + '#/sources');
    await page.waitForSelector('#download-lists');
    await page.fill('#ppa-name', 'ppa:team/tools');
    // The project is Debian bookworm: the Ubuntu series of its era is proposed.
    await expectContains(page, '#ppa-line', 'deb http://ppa.launchpad.net/team/tools/ubuntu jammy main');
    await screenshot(page, '08-sources');
    await page.goto(server.url + '#/cleanup');
    await expectContains(page, '#cleanup-body', 'Nothing to clean up');
    await page.goto(server.url + '#/computer');
    await expectContains(page, '#computer-body', 'not the project’s home');
    await expectEnabled(page, '#computer-body [aria-label="Update the project from this computer"] button', false);
    // Nothing runs as root away from home: no privilege line, no file list.
    await expectCount(page, '#computer-body .privilege, #computer-body .update-files', 0);
    await screenshot(page, '09-install-update');
    await page.click('#btn-about');
    await expectContains(page, '#dialog-title', 'Melvora Kest Server');
    await expectContains(page, '#dialog-body', 'revision 173');
    await screenshot(page, '10-about');
    await page.keyboard.press('Escape');
    await expectVisible(page, '#dialog', false);
  });

  it('offers to accept a release without signature, with a warning', async () => {
    // The trust commands answer as the server describes them.
    const trust = [
      { id: 'example.org_debian_dists_bookworm', url: 'http://example.org/debian/', release: 'bookworm', verified: 'false', message: 'The release has no signature', allow_unsigned: 'false', unsigned: 'true' },
      { id: 'deb.debian.org_debian_dists_bookworm', url: 'http://deb.debian.org/debian/', release: 'bookworm', verified: 'true', message: '', allow_unsigned: 'false' },
      { id: 'deb.debian.org_debian_dists_trixie', url: 'http://deb.debian.org/debian/', release: 'trixie', verified: '', message: '', allow_unsigned: 'false' },
    ];
    const allowed = [];
    await page.route('**/cmd/source/get-release-trust', (route) => route.fulfill({ body: JSON.stringify(trust) }));
    await page.route('**/cmd/source/allow-unsigned?*', (route) => {
      const { search, searchParams } = new URL(route.request().url());
      allowed.push(search);
      // Saved, the next trust answer holds the choice.
      for (const item of trust) if (item.id === searchParams.get('id')) item.allow_unsigned = searchParams.get('allow');
      route.fulfill({ body: ' { "success" : "true" , "message" : "Saved" } ' });
    });
    await page.goto(server.url + '#/sources');
    await expectContains(page, '#sources-body h2', 'Trust');
    // The screen may still show the real trust table from before: wait for
    // the answer given here.
    await expectValue(() => cellsOf(page, '#sources-body tbody tr', [1]), [['Not verified'], ['Verified'], ['Not downloaded yet']]);
    const box = '[aria-label="Accept unsigned lists for http://example.org/debian/ bookworm"]';
    await page.click(box);
    await expectContains(page, '#dialog-body .warning-box', 'cannot be checked');
    await screenshot(page, '09-trust-warning');
    await page.click('#dialog-actions button[value="cancel"]');
    await expectVisible(page, '#dialog', false);
    await expectChecked(page, box, false);
    // Escape answers the same as Cancel.
    await page.click(box);
    await expectContains(page, '#dialog-body .warning-box', 'cannot be checked');
    await page.keyboard.press('Escape');
    await expectVisible(page, '#dialog', false);
    await expectChecked(page, box, false);
    // The box follows Cancel in the same event, before the dialog's own
    // close event: no script or screen ever sees it ticked after the answer.
    const atCancel = await page.evaluate((selector) => {
      const input = document.querySelector(selector);
      const dialog = document.querySelector('#dialog');
      input.click();
      const asked = dialog.open;
      document.querySelector('#dialog-actions button[value="cancel"]').click();
      return { asked, checked: input.checked, open: dialog.open };
    }, box);
    assert.deepEqual(atCancel, { asked: true, checked: false, open: false });
    // Nothing was saved for any of these answers.
    assert.deepEqual(allowed, []);
    await page.click(box);
    await page.click('#dialog-actions button[value="confirm"]');
    await expectContains(page, '#messages', 'Unsigned lists accepted');
    await expectChecked(page, box);
    await expectValue(() => allowed, ['?id=example.org_debian_dists_bookworm&allow=true']);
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
    await expectContains(page, '#activity-text', 'Reading Repositories…');
    await expectText(page, '#activity-count', '3/7');
    await expectContains(page, '#packages-empty', 'Reading the package lists');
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
    await expectContains(page, '#messages .message-error', 'cannot be read');
    await waitForFirstRow(page, 'bigdata');
    await screenshot(page, '11-broken-answer');
    await page.unroute('**/cmd/repository/get-sections');
  });

  it('stays readable 800 pixels wide, with the selection in a drawer', async () => {
    await page.setViewportSize({ width: 800, height: 800 });
    await page.goto(server.url + '#/packages/available');
    await waitForFirstRow(page, 'bigdata');
    await expectVisible(page, '#selection', false);
    await expectVisible(page, '.col-description', false);
    await eventually(
      () => page.evaluate(() => document.documentElement.scrollWidth),
      (width) => assert.ok(width <= 800, 'no sideways scrolling: ' + width),
    );
    await screenshot(page, '12-packages-800');
    await page.click('#selection-toggle');
    await expectVisible(page, '#selection');
    await screenshot(page, '13-selection-800');
    // The drawer takes the focus when it opens, so Escape closes it.
    await page.keyboard.press('Escape');
    await expectVisible(page, '#selection', false);
    await page.click('#selection-toggle');
    await expectVisible(page, '#selection');
    await page.click('#selection-close');
    await expectVisible(page, '#selection', false);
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
    // The goodbye page is shown in place; the address never held the token.
    assert.ok(!page.url().includes(server.token), page.url());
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

  endEachJourney(() => ({ browser, server, repo }));

  it('says a downloaded selection is ready to install at home', async () => {
    await page.click('[aria-label="Mark done to install"]');
    await expectContains(page, '#selection-body h3', 'To install (1)');
    await expectText(page, '#selection-body .ready-line[data-ready="true"]', /^Ready to install at home \(apt says so\)$/);
    await screenshot(page, '20-ready-at-home');
    // The install screen says the same.
    await page.goto(server.url + '#/computer');
    await page.waitForSelector('#computer-body .ready-line[data-ready="true"]');
    await page.goto(server.url + '#/packages/available');
    await waitForFirstRow(page, 'app');
  });

  it('names what is missing and downloads it with one button', async () => {
    await page.click('[aria-label="Mark app to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    const line = '#selection-body section[aria-label="To download"] .ready-line';
    await expectCount(page, line + '[data-ready="false"]', 1);
    await expectText(page, line + ' .missing-names', 'app, libz');
    // One download button, with the count and size of the missing ones.
    const section = '#selection-body section[aria-label="To download"]';
    await expectCount(page, section + ' button[data-action="download-missing"]', 0);
    const button = '#download-selection';
    await expectText(page, button, /^Download 2 packages \([\d.]+ kB\)$/);
    await screenshot(page, '21-missing-at-home');
    await page.click(button);
    await expectContains(page, '#dock-title', 'Download finished');
    await expectValue(async () => (await cellsOf(page, '#dock-results tbody tr', [0, 2])).sort(), [['app', 'Downloaded'], ['libz', 'Downloaded']]);
    // Downloaded, the packages leave the download selection; marked to
    // install, they are ready, with what they need.
    await expectContains(page, '#selection-body h3', 'To download (0)');
    await page.waitForSelector('[aria-label="Mark app to install"]');
    await page.click('[aria-label="Mark app to install"]');
    await expectContains(page, '#selection-body h3', 'To install (2)');
    const installLine = '#selection-body section[aria-label="To install"] .ready-line';
    await expectText(page, installLine + '[data-ready="true"]', /^Ready to install at home/);
    await screenshot(page, '22-completed-at-home');
    await page.click('#dock-close');
    await expectVisible(page, '#dock', false);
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
    await expectContains(page, '#projects-body', 'No project yet: create one on the computer you want to manage');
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
      await expectEnabled(page, '#create-button', !disabled, JSON.stringify(name));
      await expectContains(page, '#create-hint', hint, JSON.stringify(name));
    }
  });

  it('creates the project here and opens it as the home computer', async () => {
    await page.click('#create-button');
    await expectContains(page, '#messages', 'Project home-pc created');
    await page.waitForSelector('[aria-label="Open home-pc"]');
    await page.click('[aria-label="Open home-pc"]');
    await expectContains(page, '#home-badge', 'This computer');
    // This computer's own lists are read: the first page shows when they are.
    await page.waitForSelector('#package-rows tr');
    await page.waitForSelector('#activity', { state: 'hidden' });
    await screenshot(page, '18-home-packages');
    await page.goto(server.url + '#/computer');
    await expectContains(page, '#computer-body', 'This is the project’s home computer');
    await expectEnabled(page, '#computer-body [aria-label="Update the project from this computer"] button');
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
      await expectTexts(page, '#computer-body .privilege', ['Root rights: ' + privilege.text, 'Root rights: ' + privilege.text]);
      // The Install card says that the lists come first, in the same step.
      await expectContains(page, '#computer-body .install-lists', 'same root step');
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
    await page.click('#computer-body details.update-files summary');
    // What will not be copied (a list its release does not prove here, a
    // source that would trust more) is listed apart, with why.
    const items = await expectValue(
      () => page.$$eval('#computer-body details.update-files li', (nodes) => nodes.map((n) => n.textContent)),
      files.filter((f) => !f.refused).map((f) => f.from + ' → ' + f.to),
    );
    await expectValue(
      () => page.$$eval('#computer-body details.update-refused li', (nodes) => nodes.map((n) => n.textContent)),
      files.filter((f) => f.refused).map((f) => f.from + ': ' + f.refused),
    );
    assert.ok(items.some((i) => i.endsWith('/kest-extra.list → /etc/apt/sources.list.d/kest-extra.list')), items.join('\n'));
    assert.ok(!items.some((i) => i.includes('kest-linked.list') || i.includes('.save')), items.join('\n'));
    for (const item of items) assert.match(item, / → \/(etc\/apt|var\/lib\/apt\/lists)\//);
    await expectText(
      page,
      '#computer-body details.update-files summary',
      `${items.length.toLocaleString('en')} ${items.length === 1 ? 'file' : 'files'} will be copied (only regular files, never links)`,
    );
    await screenshot(page, '21-home-update-files');
  });

  it('asks before copying the lists, naming every file, and starts nothing when cancelled', async () => {
    const files = await (await server.fetch('/cmd/update/get-update-system-files')).json();
    await page.reload();
    const button = '#computer-body [aria-label="Copy the downloaded lists into this computer"] button';
    await page.waitForSelector(button + ':not([disabled])');
    await page.click(button);
    await expectText(page, '#dialog-title', 'Copy the lists into this computer?');
    await expectContains(page, '#dialog-body', 'will be copied into this computer’s apt directories');
    await expectValue(
      () => page.$$eval('#dialog-body li', (nodes) => nodes.map((n) => n.textContent)),
      [
        ...files.filter((f) => !f.refused).map((f) => f.from + ' → ' + f.to),
        ...files.filter((f) => f.refused).map((f) => f.from + ': ' + f.refused),
      ],
    );
    await screenshot(page, '21b-home-update-confirm');
    await page.click('#dialog-actions button[value="cancel"]');
    await expectVisible(page, '#dialog', false);
    const result = await (await server.fetch('/cmd/update/get-update-system-result')).json();
    assert.equal(result.success, '', 'no update ran');
    await expectCount(page, '#computer-body .outcome', 0);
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

  it('opens with the token of the address and keeps it in the tab, never in a cookie', async () => {
    const response = await browser.page.goto(server.url);
    assert.equal(response.status(), 200);
    await browser.page.waitForSelector('#projects-body');
    // The address bar no longer shows the token; the tab keeps it for itself.
    await eventually(() => browser.page.url(), (url) => assert.ok(!url.includes(server.token), url));
    assert.equal(await browser.page.evaluate(() => document.cookie), '');
    assert.deepEqual(await browser.context.cookies(`http://localhost:${server.port}/`), []);
    assert.equal(await browser.page.evaluate(() => localStorage.length), 0, 'nothing in the storage every tab shares');
  });

  it('refuses commands without the token, and pages of other sites', async () => {
    const before = refusals();
    // The browser holds no credential: a command it sends by itself is refused.
    assert.equal((await browser.context.request.get(`http://localhost:${server.port}/cmd/system/get-status`)).status(), 403);
    assert.equal((await browser.context.request.get(`http://127.0.0.1:${server.port}/cmd/system/get-status`)).status(), 403);
    // A page of another site tries to stop the server and change a setting.
    const page = await browser.context.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    // The bare address, the image and the script.
    await eventually(refusals, (n) => assert.ok(n >= before + 3, server.log()));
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

  endEachJourney(() => ({ browser, server, repo }));

  it('finds a package by a word of its long description', async () => {
    await page.fill('#search', 'ZORBLAX');
    await expectRows(page, ['viewer']);
    await expectText(page, '#page-range', 'matches 1–1');
    await page.fill('#search', 'zorblax nothing');
    await expectContains(page, '#packages-empty', 'No package matches “zorblax nothing”');
  });

  it('pages through the matches', async () => {
    await page.fill('#search', 'handbook');
    const manualNames = manuals.map((p) => p.name);
    await expectRows(page, manualNames.slice(0, 21));
    await expectText(page, '#page-range', 'matches 1–21');
    await expectEnabled(page, '#page-prev', false);
    await page.click('#page-next');
    await expectRows(page, manualNames.slice(21));
    await expectEnabled(page, '#page-next', false);
    await page.click('#page-prev');
    await expectRows(page, manualNames.slice(0, 21));
    await screenshot(page, '30-word-search');
  });

  it('shows the details and opens a related package from them', async () => {
    await page.fill('#search', 'zorblax');
    await waitForFirstRow(page, 'viewer');
    await page.click('#package-rows tr[data-name="viewer"] .col-name');
    await expectTexts(page, '#details .details-long', ['Shows documents on the screen.', 'Reads the zorblax format too.']);
    await expectValue(
      () => page.$eval('#details a[href]', (a) => [a.textContent, a.getAttribute('href')]),
      ['https://viewer.example.org/', 'https://viewer.example.org/'],
    );
    await expectText(page, '#details .related-unknown', 'nowhere-plugin');
    await expectCount(page, '#details button.related[data-name="nowhere-plugin"]', 0);
    await screenshot(page, '31-details');
    await page.click('#details [data-relation="Depends"] button.related[data-name="libview"]');
    await expectContains(page, '#details h2', 'libview');
    await expectValue(
      () => page.$$eval('#details [data-relation="Needed by"] button.related', (b) => b.map((n) => n.dataset.name)),
      ['reader', 'viewer'],
    );
    await page.click('#details .details-back');
    await expectContains(page, '#details h2', 'viewer');
  });

  it('switches Recommends off and the download shrinks', async () => {
    await page.click('[aria-label="Mark viewer to download"]');
    const before = await expectText(page, '#download-selection', /^Download 3 packages \([\d.]+ kB\)$/);
    await expectChecked(page, '#install-recommends');
    await expectContains(page, '#recommends-difference', 'Without recommended packages: 2 packages');
    await page.click('#install-recommends');
    const after = await expectText(page, '#download-selection', /^Download 2 packages \([\d.]+ kB\)$/);
    await expectChecked(page, '#install-recommends', false);
    await expectContains(page, '#recommends-difference', 'With recommended packages: 3 packages');
    const kb = (label) => Number(label.match(/\(([\d.]+) kB\)/)[1]);
    assert.ok(kb(after) + 300 <= kb(before), before + ' then ' + after);
    await screenshot(page, '32-without-recommends');
    // The choice stays with the project.
    await page.reload();
    await expectContains(page, '#download-selection', 'Download 2 packages');
    await expectChecked(page, '#install-recommends', false);
  });
});

// The Projects page where this computer cannot be captured: the server of
// the test runs on Linux, so its answer about the computer is replaced by
// the one kest-server.exe gives on Windows.
describe('the projects page on a computer that cannot be captured', () => {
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

  it('offers the creation on Linux', async () => {
    await page.goto(server.url);
    await expectContains(page, '#projects-body h2', 'No project yet: create one');
    await expectVisible(page, '#create-form');
    await expectText(page, '#create-title', 'Create a project from this computer');
  });

  it('on Windows says why there is no creation and how a project gets there', async () => {
    await page.route('**/cmd/system/get-environment-data', (route) =>
      route.fulfill({ body: JSON.stringify({ operating_system: 'WINDOWS', original_computer: 'false' }) }),
    );
    await page.reload();
    await expectText(page, '#create-title', 'Projects are created on the computer they are for');
    await expectVisible(page, '#create-form', false);
    await expectContains(page, '#create-about', 'This computer runs Windows, so Kest cannot capture it');
    await expectContains(page, '#create-about', 'copy its project folder into kest-system\\projects beside kest-server.exe');
    await expectContains(page, '#projects-body h2', 'No project yet: bring one from the computer you want to manage');
    await expectContains(page, '#projects-body ol', 'Create the project at home');
    await screenshot(page, '40-projects-on-windows');
    await page.unroute('**/cmd/system/get-environment-data');
  });
});
