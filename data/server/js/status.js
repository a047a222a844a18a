// The status of long operations. The page asks "/cmd/system/get-status"
// every 500 ms while an operation runs (or while some part of the page
// waits for one to end) and not otherwise. The last progress message of the
// running operation comes from "/cmd/system/get-progress"; a server without
// that command answers nothing and the message stays hidden.

import { cmd, isTrue, num, object, text } from './api.js';
import { sleep } from './dom.js';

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
