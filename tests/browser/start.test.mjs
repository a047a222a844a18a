// The first start as a user meets it: the page the program hands to the
// browser, the address on the console when no browser opens, and a tab
// left open while the program is started again.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openBrowser, screenshot, startServer, writeProject } from './harness.mjs';

// Browser errors other than the refusals a test provokes on purpose.
const unexpected = (errors) => errors.filter((e) => !/status of 403/.test(e));
const refusals = (log) => (log.match(/\[Server\] Refused/g) || []).length;

async function expectProjectsPage(page, server) {
  await page.waitForSelector('#projects-body table');
  const names = await page.$$eval('#projects-body tbody tr', (rows) => rows.map((r) => r.textContent));
  assert.ok(names.some((n) => n.includes('desk')), names.join('|'));
  // The token is taken out of the address bar, kept for this tab only.
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kest-token')), server.token);
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  assert.equal(await page.evaluate(() => document.cookie), '');
}

describe('the first start', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer((home) => writeProject(home, { name: 'desk', repoUrl: 'http://127.0.0.1:9/debian', packages: [] }));
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('lands on the projects page through the opener page the program hands to the browser', async () => {
    const opener = path.join(server.base, 'data', 'config', 'open.html');
    const before = refusals(server.log());
    // A desktop opener starts the browser on this file; the file's page
    // then leads the tab to the server (a navigation from another site).
    await browser.page.goto('file://' + opener);
    await expectProjectsPage(browser.page, server);
    assert.equal(refusals(server.log()), before, server.log());
    // A reload keeps working: the tab still holds the token.
    await browser.page.reload();
    await expectProjectsPage(browser.page, server);
    await screenshot(browser.page, 'start-01-projects');
    assert.deepEqual(browser.errors, []);
  });

  it('a tab left open while the program is started again says how to get the new address', async () => {
    const page = browser.page;
    await page.goto(server.url);
    await page.waitForSelector('#projects-body table');
    const oldToken = server.token;
    await server.restart();
    assert.notEqual(server.token, oldToken);
    // The next command of the old tab meets the new server.
    await page.evaluate(() => {
      location.hash = '#/settings';
    });
    await page.waitForSelector('#access-lost');
    const words = await page.$eval('#access-lost', (n) => n.textContent);
    assert.match(words, /start kest-server again/);
    assert.match(words, new RegExp(`http://localhost:${server.port}/\\?token=`));
    assert.ok(!words.includes(server.token) && !words.includes(oldToken));
    await screenshot(page, 'start-02-access-lost');
    // A reload says the same, and the new address opens the server again.
    await page.reload();
    await page.waitForSelector('#access-lost');
    await page.goto(server.url);
    await expectProjectsPage(page, server);
    // A tab that never had the token says so, without asking the server.
    const bare = await browser.context.newPage();
    await bare.goto(`http://localhost:${server.port}/`);
    await bare.waitForSelector('#access-lost');
    await bare.close();
    assert.deepEqual(unexpected(browser.errors), []);
  });
});

describe('a start where no browser can be opened', () => {
  let server;
  let browser;

  before(async () => {
    // "false" stands for a computer without a browser: the opener fails.
    server = await startServer((home) => writeProject(home, { name: 'desk', repoUrl: 'http://127.0.0.1:9/debian', packages: [] }), {
      env: { BROWSER: 'false' },
    });
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('prints the address with its token on the console, and that address opens the projects page', async () => {
    const line = server.log().split('\n').find((l) => l.startsWith('Unable to open web browser'));
    assert.ok(line, server.log());
    const address = line.match(/http:\/\/localhost:\d+\/\?token=[0-9a-f]{64}/);
    assert.ok(address, line);
    assert.equal(address[0], server.url);
    await browser.page.goto(address[0]);
    await expectProjectsPage(browser.page, server);
    assert.deepEqual(browser.errors, []);
  });
});
