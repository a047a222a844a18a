// The progress of a download as the user reads it, against a repository on
// loopback that sends one big file slowly: bytes (not files) that never go
// back, one counter that the header and the dock show alike, a Stop that
// says what was kept and keeps the marks, and a resume that counts the
// kept part at once.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import {
  eventually,
  expectContains,
  expectText,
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
import { formatRate, formatSize } from '../../data/server/js/dom.js';

// What the page shows of the download right now: the header's counter, the
// dock's counter and the byte figures the dock was drawn from.
const readProgress = (page) =>
  page.evaluate(() => {
    const overall = document.querySelector('#dock-overall');
    const activity = document.querySelector('#activity');
    return {
      header: activity && !activity.hidden ? document.querySelector('#activity-count').textContent : null,
      dock: document.querySelector('#dock-counter')?.textContent ?? null,
      bytes: overall ? Number(overall.dataset.bytesDone) : null,
      total: overall ? Number(overall.dataset.bytesTotal) : null,
      title: document.querySelector('#dock-title').textContent,
      text: document.querySelector('#dock-progress').textContent,
    };
  });

// Bytes a second of every rate a text shows ("412 kB/s").
const UNITS = { B: 1, kB: 1e3, MB: 1e6, GB: 1e9 };
const ratesIn = (text) => [...text.matchAll(/([\d.]+) (B|kB|MB|GB)\/s/g)].map(([, n, unit]) => Number(n) * UNITS[unit]);

const MB = 1000 * 1000;

describe('sizes and rates in the words apt writes', () => {
  it('uses powers of 1000 with one decimal below 10 of a unit', () => {
    const cases = [
      [0, '0 B'],
      [950, '950 B'],
      [1000, '1.0 kB'],
      [1500, '1.5 kB'],
      [114000, '114 kB'],
      [999600, '1.0 MB'],
      [310e6, '310 MB'],
      [1.2e9, '1.2 GB'],
      ['4000000', '4.0 MB'],
      // A program's own units are read and said the same way.
      ['2.8MiB', '2.9 MB'],
      ['512KiB', '524 kB'],
      ['not a size', ''],
    ];
    for (const [value, text] of cases) assert.equal(formatSize(value), text, String(value));
    assert.equal(formatRate(11.4e6), '11 MB/s');
    assert.equal(formatRate('0'), '0 B/s');
    assert.equal(formatRate(undefined), '');
  });
});

describe('a download served slowly, stopped and resumed', () => {
  // "game" needs "gamedata", a big file the repository sends at 400 kB/s.
  const data = pkg('gamedata', '1.0-1', 'games', 'The data of the game', { bytes: 3 * MB });
  const game = pkg('game', '1.0-1', 'games', 'A game', { depends: 'gamedata' });
  const packages = [game, data];
  const total = game.file.length + data.file.length;
  let repo;
  let server;
  let browser;
  let page;

  before(async () => {
    repo = await startRepository(packages, { throttle: { gamedata: 400 * 1000 } });
    server = await startServer((home) => writeProject(home, { name: 'slowtrip', repoUrl: repo.url, packages }));
    browser = await openBrowser();
    page = browser.page;
    await page.goto(server.url);
    await page.click('[aria-label="Open slowtrip"]');
    await page.waitForSelector('#package-rows tr[data-name="game"]');
  });

  endEachJourney(() => ({ browser, server, repo }));

  // Reads the progress until `done(samples)` holds, checking every reading
  // on the way: header and dock alike, bytes never going back, the
  // percentage that of the bytes.
  async function follow(done, { bytes = total, files = 2 } = {}) {
    const samples = [];
    await eventually(
      async () => {
        const now = await readProgress(page);
        if (now.bytes !== null && now.dock !== null) {
          if (now.header !== null) assert.equal(now.header, now.dock, 'the header and the dock show one counter');
          const last = samples.at(-1);
          if (last) assert.ok(now.bytes >= last.bytes, `bytes went back: ${last.bytes} -> ${now.bytes}`);
          assert.equal(now.total, bytes, 'the total is the sizes of the lists');
          const percent = Math.floor((now.bytes * 100) / bytes);
          assert.match(now.dock, new RegExp(`^${percent}% · [0-${files}] of ${files} files$`), 'the percentage of the bytes');
          // The repository sends at most 400 kB a second: a rate above
          // that counted bytes that did not come now (a kept part).
          for (const rate of ratesIn(now.text)) assert.ok(rate < 1.5 * MB, `a rate of ${rate} B/s in ${now.text}`);
          samples.push(now);
        }
        return samples;
      },
      (all) => assert.ok(done(all), `still waiting: ${JSON.stringify(all.at(-1))}`),
    );
    return samples;
  }

  it('counts bytes, never backwards, the same in the header and the dock', async () => {
    await page.click('[aria-label="Mark game to download"]');
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await page.click('#download-selection');
    await expectVisible(page, '#dock');
    // "game" comes at once: one file of two is done, yet far from half of
    // the bytes.
    const samples = await follow((all) => new Set(all.map((s) => s.bytes)).size >= 4 && all.at(-1).bytes > 0.8 * MB);
    assert.ok(samples.some((s) => /^\d+% · 1 of 2 files$/.test(s.dock) && s.bytes < total / 2), JSON.stringify(samples.at(-1)));
    await expectText(page, '#dock-progress', /gamedata[\d.]+ [kM]?B of 3\.0 MB · [\d.]+ [kM]?B\/s · \d+%/);
    await expectText(page, '#dock-progress', /Overall\d+% · [12] of 2 files · [\d.]+ [kM]?B of 3\.0 MB · [\d.]+ [kM]?B\/s/);
    await screenshot(page, '30-progress-bytes');
  });

  it('stops: says Stopped with what was kept, no failure, and keeps the marks', async () => {
    await page.click('#dock-stop');
    await expectText(page, '#dock-title', 'Stopped');
    await expectText(page, '#dock-summary', /^Stopped: 1 of 2 files, [\d.]+ MB of 3\.0 MB kept; the rest resumes at the next download\.$/);
    await expectValue(
      () => page.$$eval('#dock-results tbody tr', (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent])),
      [
        ['gamedata', 'Stopped'],
        ['game', 'Downloaded'],
      ],
    );
    // game's file is here, its data is not: it stays marked to download.
    await expectContains(page, '#selection-body h3', 'To download (1)');
    await expectText(page, '#selection-body section[aria-label="To download"] .missing-names', 'gamedata');
    await screenshot(page, '31-progress-stopped');
  });

  it('resumes, counting the kept part from the first figures on', async () => {
    await page.click('#dock-close');
    const before = repo.requests.length;
    await page.click('#download-selection');
    // The first figures that show any bytes already hold what the program
    // resumes from: the kept part is never counted up from zero again.
    // Only gamedata is missing now.
    const missing = { bytes: data.file.length, files: 1 };
    const first = (await follow((all) => all.some((s) => s.bytes > 0), missing)).find((s) => s.bytes > 0);
    // The program asks for the rest of the file (after a first look at its
    // size from the start).
    const resumed = await eventually(
      () => repo.requests.slice(before).find((r) => r.name === 'gamedata' && r.method === 'GET' && r.start > 0),
      (r) => assert.ok(r, 'gamedata resumed: ' + JSON.stringify(repo.requests.slice(before))),
    );
    assert.ok(first.bytes >= resumed.start, `first ${first.bytes} bytes shown, resumed from ${resumed.start}`);
    // And on from there, never back, to the whole file.
    await follow((all) => all.some((s) => s.bytes > first.bytes), missing);
    await expectContains(page, '#dock-title', 'Download finished');
    await expectContains(page, '#selection-body h3', 'To download (0)');
    await screenshot(page, '32-progress-resumed');
  });
});
