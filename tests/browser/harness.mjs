// Runs the built kest-server for the browser journeys the way a user does:
// installed with the interface files into the build's base directory, as
// the unprivileged user kest-tester when the tests run as root (the server
// refuses root), with a home directory of its own holding fixture projects.
// Also serves fixture package files over loopback and drives Debian's
// chromium through playwright-core.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const TEST_USER = 'kest-tester';
const isRoot = process.getuid() === 0;

function buildDir() {
  const dir = process.env.KEST_BUILD_DIR;
  if (!dir) throw new Error('KEST_BUILD_DIR names the build directory (scripts/browser-test.sh sets it)');
  return path.resolve(dir);
}

// The base directory compiled into the build.
export function baseDir() {
  const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
  const match = cache.match(/^KEST_BASE_DIR:[A-Z]+=(.*)$/m);
  if (!match) throw new Error('KEST_BASE_DIR is not in the build cache');
  return match[1].trim();
}

function testAccount() {
  try {
    const uid = Number(execFileSync('id', ['-u', TEST_USER]).toString().trim());
    const gid = Number(execFileSync('id', ['-g', TEST_USER]).toString().trim());
    return { uid, gid };
  } catch {
    execFileSync('useradd', ['--create-home', '--shell', '/bin/sh', TEST_USER]);
    return testAccount();
  }
}

function giveToTestUser(target) {
  if (!isRoot) return;
  const { uid, gid } = testAccount();
  execFileSync('chown', ['-R', uid + ':' + gid, target]);
}

function write(file, content) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

export const md5 = (data) => createHash('md5').update(data).digest('hex');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A package of a fixture list. `file` is the content served for it.
export function pkg(name, version, section, description, extra = {}) {
  const file = extra.file ?? Buffer.alloc(extra.bytes ?? 2048 + name.length * 97, name);
  return {
    name,
    version,
    section,
    description,
    depends: extra.depends || '',
    recommends: extra.recommends || '',
    suggests: extra.suggests || '',
    // The long description's lines (an empty line as ""), and the homepage.
    long: extra.long || ['more text'],
    homepage: extra.homepage || '',
    file,
    status: extra.status || null,
    // Any other fields of the list's record, in order ({ 'Pre-Depends': 'base' }).
    fields: extra.fields || {},
  };
}

// A project in HOME/kest-system/projects/<name>: its information file, one
// source, one package list, the status file and the downloaded files.
export function writeProject(home, { name, repoUrl, packages, installed = [], downloaded = [], computer = 'office-pc' }) {
  const dir = path.join(home, 'kest-system', 'projects', name);
  write(
    path.join(dir, 'info.kest'),
    '#Melvora Kest Project Information File\n' +
      `Project Name : ${name}\nProject Version : 2\nComputer Name : ${computer}\n` +
      'Operating System : Debian GNU/Linux 12 (bookworm)\nDistribution : Debian\nRelease : 12\nCode Name : bookworm\n' +
      'Architecture : binary-amd64\nDate Created : 12/21/26 10:00:00\n',
  );
  const url = new URL(repoUrl);
  write(path.join(dir, 'data', 'sources', 'sources.list'), `deb ${repoUrl} bookworm main\n`);
  const listName = `${url.host}${url.pathname.replace(/\/$/, '').replace(/\//g, '_')}_dists_bookworm_main_binary-amd64_Packages`;
  let text = '';
  for (const p of packages) {
    text +=
      `Package: ${p.name}\nVersion: ${p.version}\nArchitecture: amd64\nSection: ${p.section}\n` +
      `Description: ${p.description}\n${p.long.map((line) => ' ' + (line || '.') + '\n').join('')}` +
      `Filename: ${filenameOf(p)}\nSize: ${p.file.length}\n` +
      `MD5sum: ${md5(p.file)}\n` +
      (p.depends ? `Depends: ${p.depends}\n` : '') +
      (p.recommends ? `Recommends: ${p.recommends}\n` : '') +
      (p.suggests ? `Suggests: ${p.suggests}\n` : '') +
      (p.homepage ? `Homepage: ${p.homepage}\n` : '') +
      Object.entries(p.fields || {}).map(([key, value]) => `${key}: ${value}\n`).join('') +
      '\n';
  }
  write(path.join(dir, 'data', 'list', listName), text);
  write(
    path.join(dir, 'data', 'list', 'status'),
    // [name, version] or [name, version, { field: value }].
    installed
      .map(([n, v, more = {}]) =>
        `Package: ${n}\nStatus: install ok installed\nArchitecture: amd64\nVersion: ${v}\n` +
        Object.entries(more).map(([key, value]) => `${key}: ${value}\n`).join('') +
        '\n',
      )
      .join(''),
  );
  fs.mkdirSync(path.join(dir, 'data', 'packages'), { recursive: true });
  for (const n of downloaded) {
    const p = packages.find((q) => q.name === n);
    write(path.join(dir, 'data', 'packages', path.basename(filenameOf(p))), p.file);
  }
  return dir;
}

export const filenameOf = (p) => `pool/main/${p.name}_${p.version}_amd64.deb`;

// Serves the packages' files at their list paths under /debian/. A file in
// `slow` is sent in pieces over about `slowMs`, so that progress shows. A
// file named in `throttle` (name: bytes a second) is sent at that pace, in
// pieces ten times a second, for as long as it takes. Every file answers a
// "Range: bytes=N-" or "bytes=N-M" request with that part (206), as a
// resumed download asks;
// `requests` lists each request's package and the byte it started from.
export async function startRepository(packages, { slow = [], slowMs = 3000, throttle = {} } = {}) {
  const files = new Map(packages.map((p) => ['/debian/' + filenameOf(p), p]));
  const requests = [];
  const server = http.createServer((req, res) => {
    const p = files.get(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    if (!p) {
      res.writeHead(404);
      res.end();
      return;
    }
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
    const start = range ? Math.min(Number(range[1]), p.file.length) : 0;
    const end = range && range[2] ? Math.min(Number(range[2]) + 1, p.file.length) : p.file.length;
    requests.push({ name: p.name, method: req.method, start });
    const body = p.file.subarray(start, end);
    const headers = { 'Content-Length': body.length, 'Content-Type': 'application/vnd.debian.binary-package', 'Accept-Ranges': 'bytes' };
    if (range) headers['Content-Range'] = `bytes ${start}-${end - 1}/${p.file.length}`;
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const pace = throttle[p.name];
    const paced = pace || slow.includes(p.name);
    if (!paced) {
      res.end(body);
      return;
    }
    const tick = pace ? 100 : slowMs / 10;
    const step = pace ? Math.max(1, Math.round(pace / 10)) : Math.ceil(body.length / 10);
    let sent = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      res.write(body.subarray(sent, sent + step));
      sent += step;
      if (sent >= body.length) {
        clearInterval(timer);
        res.end();
      }
    }, tick);
    res.on('close', () => clearInterval(timer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/debian`,
    requests,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(r);
    }),
    server,
  };
}

// Installs the server into the base directory, with a fresh home and
// settings, and starts it; `setup(home)` writes fixture projects first.
// `env` adds to or replaces the server's environment (BROWSER names the
// program that stands for the browser; "true" by default).
export async function startServer(setup = () => {}, { env: extraEnv = {} } = {}) {
  const base = baseDir();
  fs.rmSync(base, { recursive: true, force: true });
  fs.mkdirSync(path.join(base, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(base, 'data', 'config'), { recursive: true });
  fs.cpSync(path.join(SOURCE_DIR, 'data', 'server'), path.join(base, 'data', 'server'), { recursive: true });
  const binary = path.join(base, 'bin', 'kest-server');
  fs.copyFileSync(path.join(buildDir(), 'kest-server'), binary);
  fs.chmodSync(binary, 0o755);
  fs.chmodSync(base, 0o755);
  const configFile = path.join(base, 'data', 'config', 'config.kest');
  fs.writeFileSync(configFile, '');
  giveToTestUser(base);

  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kest-browser-home-'));
  fs.chmodSync(home, 0o755);
  await setup(home);
  giveToTestUser(home);

  const env = {
    HOME: home,
    PATH: '/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin',
    LANG: 'C.UTF-8',
    // The server opens a browser at its start; this one is "true".
    BROWSER: 'true',
    ...extraEnv,
  };
  const [command, args] = isRoot
    ? ['runuser', ['-u', TEST_USER, '--', 'env', '-i', ...Object.entries(env).map(([k, v]) => `${k}=${v}`), binary]]
    : [binary, []];
  const logFile = path.join(home, '..', path.basename(home) + '.log');
  let port;
  let log;
  const startsSoFar = () => fs.readFileSync(logFile, 'utf8').split('[Server] Started\n').length;
  // Starts the server and waits until it says so; its token is read then.
  // At the first start the free port found here may be taken by another
  // program on this machine before the server binds it: the server then says
  // so and ends, and is started again on another port.
  const launch = async ({ newPort }) => {
    for (let attempt = 1; ; attempt += 1) {
      if (newPort) {
        port = await freePort();
        fs.writeFileSync(configFile, `server-port : ${port}\n`);
        log = fs.openSync(logFile, 'w');
      }
      const before = startsSoFar();
      const child = spawn(command, args, { env: isRoot ? { PATH: env.PATH } : env, stdio: ['ignore', log, log], detached: false });
      const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      if (await started(child, port, logFile, before)) {
        const token = fs.readFileSync(path.join(base, 'data', 'config', 'token'), 'utf8').trim();
        return { child, exited, token };
      }
      await exited;
      const said = fs.readFileSync(logFile, 'utf8');
      if (!newPort || attempt === 5 || !said.includes(`Unable to use port ${port}`)) throw new Error('kest-server ended at start:\n' + said);
      fs.closeSync(log);
    }
  };
  let run = await launch({ newPort: true });
  const headers = () => ({ Authorization: `token ${run.token}` });
  const bye = async () => {
    await fetch(`http://127.0.0.1:${port}/cmd/bye`, { headers: headers() }).catch(() => {});
    const timer = setTimeout(() => run.child.kill('SIGKILL'), 5000);
    await run.exited;
    clearTimeout(timer);
  };
  const server = {
    port,
    home,
    base,
    token: run.token,
    // The address the program opens: the page keeps the token for this tab.
    url: `http://localhost:${port}/?token=${run.token}`,
    // A request from node with the token in its header.
    fetch: (route, init = {}) => fetch(`http://127.0.0.1:${port}${route}`, { ...init, headers: { ...headers(), ...(init.headers || {}) } }),
    log: () => fs.readFileSync(logFile, 'utf8'),
    exited: run.exited,
    // Stops the server and starts it again on the same port and data, as a
    // user does; it makes a new token.
    async restart() {
      if (run.child.exitCode === null) await bye();
      run = await launch({ newPort: false });
      Object.assign(server, { token: run.token, url: `http://localhost:${port}/?token=${run.token}`, exited: run.exited });
    },
    async stop() {
      if (run.child.exitCode === null) await bye();
      fs.closeSync(log);
      fs.rmSync(home, { recursive: true, force: true });
      fs.rmSync(logFile, { force: true });
    },
  };
  return server;
}

// Whether the server started (true) or ended at its start (false).
// Counts the "Started" lines the log held before this start.
async function started(child, port, logFile, before) {
  const deadline = Date.now() + BOUND;
  // The access token is written after the port is bound and before the
  // server says it has started.
  for (;;) {
    if (child.exitCode !== null) return false;
    if ((await canConnect(port)) && fs.readFileSync(logFile, 'utf8').split('[Server] Started\n').length > before) return true;
    if (Date.now() > deadline) throw new Error('kest-server does not listen:\n' + fs.readFileSync(logFile, 'utf8'));
    await new Promise((r) => setTimeout(r, 50));
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium is not on PATH: run scripts/browser-deps.sh');
}

// A fresh browser with its own profile; every console error and page error
// is collected in `errors`.
export async function openBrowser({ width = 1280, height = 800 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kest-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium's sandbox needs an unprivileged user.
  if (isRoot) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args,
    viewport: { width, height },
  });
  // Every wait of playwright's own (a click waiting for its element, a
  // selector, a navigation) has the same bound as the checks below.
  context.setDefaultTimeout(BOUND);
  context.setDefaultNavigationTimeout(BOUND);
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  const watch = (p) => {
    p.on('console', (message) => {
      if (message.type() === 'error') errors.push('console: ' + message.text());
    });
    p.on('pageerror', (error) => errors.push('page error: ' + error.message));
    p.on('dialog', (dialog) => {
      errors.push('unexpected dialog: ' + dialog.message());
      dialog.dismiss().catch(() => {});
    });
  };
  watch(page);
  context.on('page', watch);
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function screenshotDir() {
  const dir = process.env.KEST_SCREENSHOT_DIR || path.join(buildDir(), 'browser-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir(), name + '.png') });
}

// Checks of what the page shows ------------------------------------------------
//
// The interface answers a click or a key after requests and renders, so a
// check never reads the page once: it reads it again until the condition
// holds, and fails only when it still does not hold after BOUND, a limit for
// a broken run and never a pace. The failure shows what was read last.

export const BOUND = 60000;
const POLL_MS = 50;

// Reads `read()` until `check(value)` does not throw, and answers the value;
// after `timeout` ms the last error is thrown (a failed check, or a read that
// failed, e.g. for a missing element).
export async function eventually(read, check, timeout = BOUND) {
  const deadline = Date.now() + timeout;
  for (;;) {
    let error;
    try {
      const value = await read();
      check(value);
      return value;
    } catch (e) {
      error = e;
    }
    if (Date.now() > deadline) throw error;
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
}

// Waits until `read()` answers `expected`: a RegExp the value matches, or a
// value deeply equal to it.
export function expectValue(read, expected, message) {
  return eventually(read, (value) => {
    if (expected instanceof RegExp) assert.match(value, expected, message);
    else assert.deepEqual(value, expected, message);
  });
}

// The trimmed text of the first element matching the selector is
// `expected` (a string, or a RegExp it matches); answers the text.
export const expectText = (page, selector, expected, message) =>
  expectValue(() => page.$eval(selector, (node) => node.textContent.trim()), expected, message ?? selector);

// The trimmed texts of all elements matching the selector, in order.
export const expectTexts = (page, selector, expected, message) =>
  expectValue(() => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim())), expected, message ?? selector);

// Some element matching the selector holds `text` within its text.
export const expectContains = (page, selector, text, message) =>
  eventually(
    () => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent)),
    (texts) => assert.ok(texts.some((t) => t.includes(text)), (message ?? selector) + ` holds no “${text}”: ${JSON.stringify(texts)}`),
  );

// How many elements match the selector.
export const expectCount = (page, selector, n, message) =>
  expectValue(() => page.locator(selector).count(), n, message ?? selector);

export const expectChecked = (page, selector, checked = true, message) =>
  expectValue(() => page.isChecked(selector), checked, message ?? `${selector} checked`);

export const expectEnabled = (page, selector, enabled = true, message) =>
  expectValue(() => page.isEnabled(selector), enabled, message ?? `${selector} enabled`);

export const expectVisible = (page, selector, visible = true, message) =>
  expectValue(() => page.isVisible(selector), visible, message ?? `${selector} visible`);

export const expectInputValue = (page, selector, value, message) =>
  expectValue(() => page.inputValue(selector), value, message ?? selector);

// The page's address (a string, or a RegExp it matches).
export const expectUrl = (page, expected, message) => expectValue(() => page.url(), expected, message ?? 'the address');

// The element with the focus has `expected` as the given property, e.g.
// its id or (from its dataset) its package name.
export const expectFocus = (page, read, expected, message) =>
  expectValue(() => page.evaluate(read), expected, message ?? 'the focused element');

// What a journey suite does around its cases: after each, the browser has
// reported no errors; at the end, the browser, the server and the
// repository (those that were started) stop. `parts` answers them when
// the hooks run.
export function endEachJourney(parts) {
  afterEach(() => {
    assert.deepEqual(parts().browser.errors, [], 'the browser reported errors');
  });
  after(async () => {
    const { browser, server, repo } = parts();
    await browser?.close();
    await server?.stop();
    await repo?.close();
  });
}
