// The long descriptions of a repository's Translation list: the lists'
// download fetches it beside the package list (both named by a signed
// InRelease on loopback), and then a word found only in a long description
// finds its package and the details show the long text.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';

import { eventually, expectContains, expectTexts, expectValue, openBrowser, screenshot, startServer, writeProject } from './harness.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const md5 = (data) => createHash('md5').update(data).digest('hex');

// A signing key of the test's own, made with gpg in a directory of its own.
function makeKey(dir) {
  const home = path.join(dir, 'gnupg');
  fs.mkdirSync(home, { mode: 0o700 });
  const gpg = (args, input) =>
    execFileSync('gpg', ['--batch', '--quiet', '--homedir', home, '--pinentry-mode', 'loopback', '--passphrase', '', ...args], {
      input,
    });
  gpg(['--quick-gen-key', 'kest-descriptions <d@example.invalid>', 'ed25519', 'sign', '1d']);
  return {
    keyring: gpg(['--export', 'kest-descriptions']),
    clearsign: (text) => gpg(['--local-user', 'kest-descriptions', '--clearsign'], text).toString(),
    close: () => {
      try {
        execFileSync('gpgconf', ['--homedir', home, '--kill', 'gpg-agent']);
      } catch {
        // no agent left
      }
    },
  };
}

// The description texts: "atlasview" says "cartography" only in its long
// description, which the package list leaves out.
const PACKAGES = [
  { name: 'atlasview', short: 'Map viewer', long: ['Shows maps for cartography lovers.', '', 'Prints them too.'] },
  { name: 'plainpad', short: 'Simple notes', long: ['Keeps notes.'] },
];
const descriptionText = (p) => `${p.short}\n${p.long.map((l) => ' ' + (l || '.') + '\n').join('')}`;

describe('long descriptions from the Translation list', () => {
  let work;
  let key;
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'kest-descriptions-'));
    key = makeKey(work);
    // The repository: the package list with short descriptions and their
    // md5, the Translation list as ".xz", and the InRelease naming both.
    const files = new Map();
    const packagesText = PACKAGES.map(
      (p) =>
        `Package: ${p.name}\nVersion: 1.0-1\nArchitecture: amd64\nSection: utils\nFilename: pool/main/${p.name}_1.0-1_amd64.deb\n` +
        `Size: 10\nMD5sum: ${md5(p.name)}\nDescription: ${p.short}\nDescription-md5: ${md5(descriptionText(p))}\n\n`,
    ).join('');
    const translationText = PACKAGES.map(
      (p) => `Package: ${p.name}\nDescription-md5: ${md5(descriptionText(p))}\nDescription-en: ${descriptionText(p)}\n`,
    ).join('');
    const packagesGz = execFileSync('gzip', ['-n', '-c'], { input: packagesText });
    const translationXz = execFileSync('xz', ['-c'], { input: translationText });
    files.set('/debian/dists/bookworm/main/binary-amd64/Packages.gz', packagesGz);
    files.set('/debian/dists/bookworm/main/i18n/Translation-en.xz', translationXz);
    const line = (data, name) => ` ${sha256(data)} ${data.length} ${name}\n`;
    const release =
      'Codename: bookworm\nSuite: stable\nArchitectures: amd64\nComponents: main\nSHA256:\n' +
      line(packagesGz, 'main/binary-amd64/Packages.gz') +
      line(Buffer.from(translationText), 'main/i18n/Translation-en') +
      line(translationXz, 'main/i18n/Translation-en.xz');
    files.set('/debian/dists/bookworm/InRelease', Buffer.from(key.clearsign(release)));
    const http_server = http.createServer((req, res) => {
      const body = files.get(new URL(req.url, 'http://x').pathname);
      if (!body) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Length': body.length });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
    await new Promise((resolve) => http_server.listen(0, '127.0.0.1', resolve));
    repo = { url: `http://127.0.0.1:${http_server.address().port}/debian`, close: () => new Promise((r) => http_server.close(r)) };

    server = await startServer((home) => {
      // No lists yet: they come with the download. The project trusts the key.
      const dir = writeProject(home, { name: 'atlas', repoUrl: repo.url, packages: [] });
      const keys = path.join(dir, 'data', 'sources', 'keys', 'etc', 'apt', 'trusted.gpg.d');
      fs.mkdirSync(keys, { recursive: true });
      fs.writeFileSync(path.join(keys, 'test.gpg'), key.keyring);
    });
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open atlas"]');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await repo?.close();
    key?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  afterEach(() => {
    assert.deepEqual(browser.errors, [], 'the browser reported errors');
  });

  it('downloads the Translation list with the package list, both verified', async () => {
    await page.goto(server.url + '#/sources');
    await page.click('#download-lists');
    // Two items: the package list and the Translation list, both fetched.
    await eventually(
      () => page.$$eval('#dock-results tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent).join(' | '))),
      (rows) => {
        assert.equal(rows.length, 2, JSON.stringify(rows));
        assert.ok(rows.some((r) => r.includes('Translation-en')), JSON.stringify(rows));
        for (const r of rows) assert.match(r, /Downloaded/, r);
      },
    );
    await page.waitForSelector('#activity', { state: 'hidden' });
    await screenshot(page, '40-translation-download');
    await page.click('#dock-close');
  });

  it('finds a package by a word only its long description holds and shows the long text', async () => {
    await page.click('#main-lists a[href="#/packages/available"]');
    await page.fill('#search', 'cartography');
    await expectValue(
      () =>
        page.evaluate(() =>
          document.querySelector('#package-table.loading') ? null : [...document.querySelectorAll('#package-rows tr')].map((r) => r.dataset.name),
        ),
      ['atlasview'],
      'the rows of the table',
    );
    await page.click('#package-rows tr[data-name="atlasview"] .col-name');
    await expectContains(page, '#details h2', 'atlasview');
    await expectTexts(page, '#details .details-long', ['Shows maps for cartography lovers.', 'Prints them too.']);
    await screenshot(page, '41-long-description');
  });
});
