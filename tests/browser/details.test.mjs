// The facts a user decides with, as the page shows them: every relation
// field with its constraints as written, the installed and the candidate
// versions of an upgrade, installed sizes of installed packages, and the
// selection's upgrades apart from its new packages, with counts and sizes.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import {
  eventually,
  expectContains,
  expectCount,
  expectText,
  expectTexts,
  expectValue,
  openBrowser,
  pkg,
  screenshot,
  startRepository,
  startServer,
  writeProject,
  endEachJourney,
} from './harness.mjs';

// A fixture file is 2048 bytes and 97 per letter of the name (harness.mjs).
const PACKAGES = [
  pkg('studio', '2.0-1', 'graphics', 'An image editor', {
    // The same name twice with two constraints, as GIMP's lists have it.
    depends: 'libpaint (>= 2.10), libpaint (<< 2.11) | libpaint-compat',
    recommends: 'studio-data',
    suggests: 'studio-doc (= 2.0-1)',
    fields: {
      'Pre-Depends': 'base-tools (>= 1.0)',
      Enhances: 'viewer',
      Conflicts: 'oldstudio (<< 1.0)',
      Breaks: 'studio-plugins (<< 2.0)',
      Replaces: 'oldstudio',
      Provides: 'image-editor',
      'Installed-Size': '2048',
    },
  }),
  pkg('libpaint', '2.10.3-1', 'libs', 'Painting routines'),
  pkg('base-tools', '1.2-1', 'utils', 'Basic tools'),
  pkg('studio-data', '2.0-1', 'graphics', 'Brushes and palettes', { bytes: 150 * 1024 }),
  pkg('viewer', '1.0-1', 'graphics', 'An image viewer'),
  pkg('shelltool', '1.5-1', 'shells', 'Shell helpers', { fields: { 'Installed-Size': '320' } }),
];

// shelltool 1.4-1 is installed (1.5-1 is in the lists); solo is installed
// and in no list.
const INSTALLED = [
  ['shelltool', '1.4-1', { 'Installed-Size': '300' }],
  ['solo', '4.1', { 'Installed-Size': '1000', Description: 'Installed from elsewhere' }],
];

const rowNames = (page) =>
  page.evaluate(() =>
    document.querySelector('#package-table.loading') ? null : [...document.querySelectorAll('#package-rows tr')].map((r) => r.dataset.name),
  );

// The rows of the facts list in the details: label to text.
const facts = (page) =>
  page.$$eval('#details .details-facts-list > div', (rows) =>
    Object.fromEntries(rows.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent])),
  );

async function openDetails(page, name) {
  await eventually(
    () => rowNames(page),
    (names) => assert.ok(names?.includes(name), 'the rows hold ' + name + ': ' + JSON.stringify(names)),
  );
  await page.click(`#package-rows tr[data-name="${name}"] .col-name`);
  await expectContains(page, '#details h2', name);
}

describe('the details and the selection say what a choice brings', () => {
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(PACKAGES);
    server = await startServer((home) => writeProject(home, { name: 'atelier', repoUrl: repo.url, packages: PACKAGES, installed: INSTALLED }));
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open atelier"]');
    await eventually(
      () => rowNames(page),
      (names) => assert.equal(names?.[0], 'base-tools'),
    );
  });

  endEachJourney(() => ({ browser, server, repo }));

  it('shows every relation field with each constraint once, as written', async () => {
    await openDetails(page, 'studio');
    await expectTexts(page, '#details [data-relation] > dt', [
      'Pre-Depends',
      'Depends',
      'Recommends',
      'Suggests',
      'Enhances',
      'Conflicts',
      'Breaks',
      'Replaces',
      'Provides',
    ]);
    const relation = (label) => `#details [data-relation="${label}"] dd`;
    const expected = {
      'Pre-Depends': 'base-tools (>= 1.0)',
      Depends: 'libpaint (>= 2.10), libpaint (<< 2.11) | libpaint-compat',
      Recommends: 'studio-data',
      Suggests: 'studio-doc (= 2.0-1)',
      Enhances: 'viewer',
      Conflicts: 'oldstudio (<< 1.0)',
      Breaks: 'studio-plugins (<< 2.0)',
      Replaces: 'oldstudio',
      Provides: 'image-editor',
    };
    for (const [label, text] of Object.entries(expected)) await expectText(page, relation(label), text, label);
    await expectTexts(page, relation('Depends') + ' .relation-entry', ['libpaint (>= 2.10)', 'libpaint (<< 2.11) | libpaint-compat']);
    // Known names are links, unknown ones greyed text.
    await expectCount(page, relation('Depends') + ' button.related[data-name="libpaint"]', 2);
    await expectText(page, relation('Depends') + ' .related-unknown', 'libpaint-compat');
    await expectText(page, relation('Conflicts') + ' .related-unknown', 'oldstudio');
    await expectCount(page, relation('Enhances') + ' button.related[data-name="viewer"]', 1);
    // Not installed: its version, the file's size and the installed one.
    await eventually(
      () => facts(page),
      (f) => {
        assert.equal(f['Version'], '2.0-1');
        assert.equal(f['Download size'], '2.6 kB'); // 2048 + 6 × 97 bytes
        assert.equal(f['Installed size'], '2.1 MB'); // 2048 KiB as dpkg counts
        assert.equal(f['Installed version'], undefined);
      },
    );
    await screenshot(page, 'details-01-relations');
    await page.click(relation('Depends') + ' button.related[data-name="libpaint"] >> nth=0');
    await expectContains(page, '#details h2', 'libpaint');
    await page.click('#details .details-back');
    await expectContains(page, '#details h2', 'studio');
  });

  it('shows the installed and the candidate version of an upgrade, and installed sizes', async () => {
    await openDetails(page, 'shelltool');
    await expectText(page, '#details .details-facts', /^Installed 1\.4-1 · Candidate 1\.5-1 · shells · 2\.9 kB$/);
    await eventually(
      () => facts(page),
      (f) => {
        assert.equal(f['Installed version'], '1.4-1');
        assert.equal(f['Candidate version'], '1.5-1');
        assert.equal(f['Installed size'], '328 kB'); // the candidate's 320 KiB
      },
    );
    // An installed package in no list: its installed size, nothing to download.
    await page.click('#main-lists a[href="#/packages/installed"]');
    await eventually(
      () => rowNames(page),
      (names) => assert.deepEqual(names, ['shelltool', 'solo']),
    );
    await expectText(page, '#package-rows tr[data-name="solo"] .col-size', '1.0 MB');
    await expectText(page, '#package-rows tr[data-name="solo"] .col-status', 'Installed');
    // The status file's record of shelltool: its installed size, and both
    // versions once its details come.
    await expectText(page, '#package-rows tr[data-name="shelltool"] .col-size', '307 kB'); // 300 KiB
    await openDetails(page, 'shelltool');
    await expectText(page, '#details .details-facts', 'Installed 1.4-1 · Candidate 1.5-1 · shells · 2.9 kB');
    await openDetails(page, 'solo');
    await eventually(
      () => facts(page),
      (f) => {
        assert.equal(f['Installed version'], '4.1');
        assert.equal(f['Installed size'], '1.0 MB');
        assert.equal(f['Download size'], undefined);
      },
    );
    const sizes = await page.$$eval('#package-rows .col-size, #details', (nodes) => nodes.map((n) => n.textContent));
    assert.ok(!sizes.some((t) => /\b0 (bytes|B)\b/.test(t)), JSON.stringify(sizes));
    await screenshot(page, 'details-02-installed');
  });

  it('splits the selection into upgrades and new packages with their counts and sizes', async () => {
    await page.click('#main-lists a[href="#/packages/available"]');
    await eventually(
      () => rowNames(page),
      (names) => assert.equal(names?.[0], 'base-tools'),
    );
    await page.click('[aria-label="Mark shelltool to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('[aria-label="Mark studio to download"]');
    await expectContains(page, '#selection-body h3', 'To download (2)');
    const change = '#selection-body [aria-label="Upgraded and new"]';
    // shelltool upgrades (2921 bytes); studio comes with libpaint,
    // base-tools and the recommended studio-data: 2630 + 2824 + 3018 +
    // 153600 bytes.
    await expectValue(
      () =>
        page.$$eval(change + ' dd', (nodes) => Object.fromEntries(nodes.map((n) => [n.dataset.count ? 'count-' + n.dataset.count : 'size-' + n.dataset.size, n.textContent]))),
      { 'count-upgrade': '1', 'size-upgrade': '2.9 kB', 'count-new': '4', 'size-new': '162 kB' },
    );
    await expectTexts(page, change + ' dt', ['Upgraded', 'Newly installed']);
    await expectText(page, '#download-selection', 'Download 5 packages (165 kB)');
    // The other Recommends choice, both figures whole.
    await expectText(page, '#recommends-difference', 'Without recommended packages: 4 packages, 11 kB instead of 5 packages, 165 kB');
    await page.click('#selection-body details.needs-list summary >> nth=0');
    await expectContains(page, '#selection-body .needs-list .sel-upgrade', '1.4-1 → 1.5-1');
    await screenshot(page, 'details-03-selection');
    // Without studio nothing recommended is left: the choice changes nothing.
    await page.click('[aria-label="Unmark studio to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await expectText(page, '#download-selection', 'Download 1 package (2.9 kB)');
    await expectText(page, '#recommends-difference', 'Recommended packages add nothing to this download.');
  });
});
