// The pager against a model of the server's listing cursor, for list
// lengths around the page boundaries (where the cursor's end and start
// cases lie) and for name searches inside a longer listing.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { PAGE_SIZE, Pager } from '../../data/server/js/pager.js';

// The server's cursor over one name-ordered listing, as the listing,
// "get-next", "get-previous" and "find-package-starts-with" commands move it.
class ServerListing {
  constructor(names) {
    this.list = [...names].sort();
    this.index = 0;
    this.requests = 0;
  }

  listing() {
    this.index = 0;
    return this.next(20);
  }

  next(count) {
    this.requests += 1;
    const length = this.list.length;
    const from = Math.max(this.index, 0);
    if (from >= length) return [];
    const to = Math.min(length, from + count + 1);
    this.index = to;
    return this.list.slice(from, to).map((name) => ({ name }));
  }

  previous(count) {
    this.requests += 1;
    if (this.index <= 0) return [];
    const from = Math.min(this.index, this.list.length - 1);
    const below = Math.max(from - (count + 1), -1);
    const result = [];
    for (let pos = from; pos > below; pos -= 1) result.push({ name: this.list[pos] });
    this.index = below;
    return result;
  }

  startsWith(prefix) {
    this.requests += 1;
    this.index = 0;
    const start = this.list.findIndex((name) => name >= prefix);
    if (start < 0 || !this.list[start].startsWith(prefix)) return [];
    const result = [];
    let last = -1;
    for (let pos = start, seen = 0; pos < this.list.length && seen < PAGE_SIZE; pos += 1, seen += 1) {
      if (!this.list[pos].startsWith(prefix)) break;
      result.push({ name: this.list[pos] });
      last = pos;
    }
    this.index = last + 1;
    return result;
  }
}

function setUp(names) {
  const server = new ServerListing(names);
  const pager = new Pager({
    next: async (count) => server.next(count),
    previous: async (count) => server.previous(count),
    startsWith: async (prefix) => server.startsWith(prefix),
  });
  return { server, pager };
}

const shown = (pager) => pager.records.map((r) => r.name);
const names = (prefix, n) => Array.from({ length: n }, (_, i) => prefix + String(i).padStart(3, '0'));

describe('the pager', () => {
  for (const length of [0, 1, 20, 21, 22, 41, 42, 43, 63, 64, 100]) {
    it(`walks a list of ${length} to its end and back`, async () => {
      const { server, pager } = setUp(names('p', length));
      pager.showListing(server.listing());
      const pages = [];
      for (let start = 0; start < Math.max(length, 1); start += PAGE_SIZE) pages.push(server.list.slice(start, start + PAGE_SIZE));
      assert.deepEqual(shown(pager), pages[0]);
      for (let i = 1; i < pages.length; i += 1) {
        assert.equal(pager.hasNext, true);
        await pager.next();
        assert.deepEqual(shown(pager), pages[i], `page ${i}`);
      }
      // A list of exactly whole pages shows its end only when asked once more.
      if (pager.hasNext) await pager.next();
      assert.equal(pager.hasNext, false);
      assert.deepEqual(shown(pager), pages[pages.length - 1]);
      for (let i = pages.length - 2; i >= 0; i -= 1) {
        const before = server.requests;
        await pager.previous();
        assert.deepEqual(shown(pager), pages[i], `back to page ${i}`);
        assert.ok(server.requests - before <= 2, 'a step back costs two requests');
      }
      assert.equal(pager.hasPrevious, false);
      if (pages.length > 1) {
        await pager.next();
        await pager.refresh();
        assert.deepEqual(shown(pager), pages[1], 'the same page read again');
      }
    });
  }

  for (const [before, matches, after] of [[0, 5, 0], [3, 21, 0], [30, 22, 4], [1, 42, 1], [50, 60, 30]]) {
    it(`pages through ${matches} matches between ${before} and ${after} other names, and returns`, async () => {
      const { server, pager } = setUp([...names('aa', before), ...names('bb', matches), ...names('cc', after)]);
      pager.showListing(server.listing());
      if (before > PAGE_SIZE) await pager.next();
      const place = { first: pager.page.first, start: pager.start };
      await pager.search('bb');
      const pages = [shown(pager)];
      while (pager.hasNext) {
        await pager.next();
        const now = shown(pager);
        if (now.join() !== pages[pages.length - 1].join()) pages.push(now);
      }
      assert.deepEqual(pages.flat(), names('bb', matches));
      for (let i = pages.length - 2; i >= 0; i -= 1) {
        await pager.previous();
        assert.deepEqual(shown(pager), pages[i], `back to match page ${i}`);
      }
      assert.equal(await pager.jumpTo(place.first, place.start), true);
      assert.deepEqual(shown(pager), server.list.slice(place.start, place.start + PAGE_SIZE));
      if (server.list.length > place.start + PAGE_SIZE) {
        await pager.next();
        assert.deepEqual(shown(pager), server.list.slice(place.start + PAGE_SIZE, place.start + 2 * PAGE_SIZE));
      }
    });
  }

  it('steps back from a page of matches that ends the listing exactly', async () => {
    // The cursor stands at the end without the pager knowing it yet.
    const { server, pager } = setUp(names('bb', 2 * PAGE_SIZE));
    pager.showListing(server.listing());
    await pager.search('bb');
    await pager.next();
    assert.deepEqual(shown(pager), server.list.slice(PAGE_SIZE));
    await pager.previous();
    assert.deepEqual(shown(pager), server.list.slice(0, PAGE_SIZE));
    await pager.next();
    assert.deepEqual(shown(pager), server.list.slice(PAGE_SIZE));
  });

  it('finds nothing for a prefix no name has, and the list comes back', async () => {
    const { server, pager } = setUp(names('p', 30));
    pager.showListing(server.listing());
    await pager.next();
    await pager.search('zz');
    assert.deepEqual(shown(pager), []);
    assert.equal(await pager.jumpTo('p021', 21), true);
    assert.deepEqual(shown(pager), server.list.slice(21));
    await pager.previous();
    assert.deepEqual(shown(pager), server.list.slice(0, 21));
  });
});
