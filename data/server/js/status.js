// The status of long operations. The page asks "/cmd/system/get-status"
// every 500 ms while an operation runs (or while some part of the page
// waits for one to end) and not otherwise. The last progress message of the
// running operation comes from "/cmd/system/get-progress"; a server without
// that command answers nothing and the message stays hidden.

import { cmd, isTrue, num, object, text } from './api.js';
import { formatRate, formatSize, sleep } from './dom.js';

export const POLL_MS = 500;

// The flags that mean "an operation runs".
export const RUNNING_FLAGS = [
  'repository_scanning',
  'repository_downloading',
  'package_downloading',
  'package_installing',
  'project_updating',
  'system_updating',
  'project_creating',
];

// A number the server may leave empty (not known): null then.
function optNum(value) {
  return value === undefined || value === null || value === '' ? null : num(value);
}

function itemFigures(item) {
  const o = object(item) || {};
  return {
    name: text(o, 'name'),
    bytesDone: num(o.bytes_done),
    bytesTotal: optNum(o.bytes_total),
    percent: optNum(o.percent),
    rate: text(o, 'rate'),
  };
}

// The one summary of a download's progress that every counter on the
// page shows (the header and the dock): the server's byte percentage and
// its file count, "37% · 12 of 40 files"; without a known total, the bytes
// so far.
export function downloadCounter(download) {
  if (!download) return '';
  const files = download.filesDone + ' of ' + download.filesTotal + ' files';
  const share = download.percent !== null ? download.percent + '%' : formatSize(download.bytesDone) + ' so far';
  return share + ' · ' + files;
}

// "310 MB of 1.2 GB", or "310 MB of at least 1.2 GB" while a size is not
// known yet.
export function downloadBytes(download) {
  if (!download) return '';
  if (download.totalKnown) return formatSize(download.bytesDone) + ' of ' + formatSize(download.bytesTotal);
  return download.bytesTotal > 0
    ? formatSize(download.bytesDone) + ' of at least ' + formatSize(download.bytesTotal) + ' (sizes not all known yet)'
    : formatSize(download.bytesDone) + ' (size not known yet)';
}

export function timeLeftText(seconds) {
  if (seconds === null || seconds === undefined) return '';
  if (seconds < 60) return 'less than a minute left';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return 'about ' + minutes + ' min left';
  const hours = Math.floor(minutes / 60);
  return 'about ' + hours + ' h ' + String(minutes % 60).padStart(2, '0') + ' min left';
}

function normalise(answer) {
  const root = object(answer);
  const system = object(root && root.system) || {};
  const flags = {};
  for (const [key, value] of Object.entries(system)) flags[key] = isTrue(value);
  const d = object(root && root.download);
  const download = d
    ? {
        index: num(d.current_index),
        item: text(d, 'current_item'),
        size: text(d, 'current_size'),
        progress: num(d.current_progress),
        rate: text(d, 'current_transfer_rate'),
        success: num(d.overall_progress_success),
        failed: num(d.overall_progress_failed),
        count: num(d.max_count),
        // The whole download: the items under way (several at once when
        // downloads run in parallel), how many finished, bytes and rate.
        running: Array.isArray(d.running_items) ? d.running_items.map(String) : [],
        finished: num(d.finished_count),
        overallSize: text(d, 'overall_size'),
        overallRate: text(d, 'overall_transfer_rate'),
        // The server's figures of the whole download, the only source of
        // every counter shown.
        bytesDone: num(d.bytes_done),
        bytesTotal: num(d.bytes_total),
        totalKnown: isTrue(d.bytes_total_known),
        percent: isTrue(d.bytes_total_known) ? optNum(d.percent_done) : null,
        filesDone: num(d.files_done),
        filesFailed: num(d.files_failed),
        filesStopped: num(d.files_stopped),
        filesTotal: num(d.files_total),
        rateBytes: num(d.rate),
        rateText: formatRate(num(d.rate)),
        secondsLeft: optNum(d.seconds_left),
        stopRequested: isTrue(d.stop_requested),
        items: Array.isArray(d.items) ? d.items.map(itemFigures) : [],
      }
    : null;
  return { flags, download };
}

function normaliseProgress(answer) {
  const p = object(answer);
  if (!p || text(p, 'message') === '') return null;
  return { message: text(p, 'message'), current: num(p.current), total: num(p.total) };
}

export class StatusPoller {
  constructor() {
    this.status = { flags: {}, download: null };
    this.progress = null;
    this.listeners = new Set();
    this.waiters = new Set();
    this.loop = null;
    this.error = null;
  }

  subscribe(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  running(status = this.status) {
    return RUNNING_FLAGS.filter((flag) => status.flags[flag]);
  }

  // Polls now and keeps polling while something runs or is waited for.
  kick() {
    if (this.loop) {
      this.again = true;
      return this.loop;
    }
    this.loop = this.#run().finally(() => {
      this.loop = null;
    });
    return this.loop;
  }

  // Resolves with the first status for which `done(status)` holds. With
  // `settle`, the condition must hold on two polls in a row: the way to see
  // the end of a chain of operations that hand over from one flag to the
  // next (a list download is followed by a scan).
  until(done, { settle = false } = {}) {
    return new Promise((resolve, reject) => {
      this.waiters.add({ done, settle, seen: 0, resolve, reject });
      this.kick();
    });
  }

  async #run() {
    for (;;) {
      this.again = false;
      const started = Date.now();
      try {
        const answer = await cmd('system/get-status', {}, { quiet: true });
        this.status = normalise(answer);
        this.error = null;
        if (this.running().length > 0) {
          this.progress = normaliseProgress(await cmd('system/get-progress', {}, { quiet: true }).catch(() => null));
        } else {
          this.progress = null;
        }
      } catch (error) {
        this.error = error;
      }
      for (const listener of this.listeners) listener(this.status, this.progress, this.error);
      for (const waiter of [...this.waiters]) {
        if (this.error && this.error.message.includes('does not answer')) {
          this.waiters.delete(waiter);
          waiter.reject(this.error);
        } else if (!this.error && waiter.done(this.status)) {
          waiter.seen += 1;
          if (!waiter.settle || waiter.seen >= 2) {
            this.waiters.delete(waiter);
            waiter.resolve(this.status);
          }
        } else {
          waiter.seen = 0;
        }
      }
      const more = this.again || this.waiters.size > 0 || (!this.error && this.running().length > 0);
      if (!more) return;
      if (!this.again) await sleep(Math.max(0, POLL_MS - (Date.now() - started)));
    }
  }
}

export const poller = new StatusPoller();
