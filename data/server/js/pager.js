// Paging through the server's current listing.
//
// The server keeps one cursor over the listing last shown: "get-next" with
// count c answers the c + 1 records from the cursor and moves it past them;
// "get-previous" answers the c + 1 records below the cursor, nearest first,
// starting one record lower when the cursor stands at the end, and leaves
// the cursor below what it answered. The pager keeps track of where that
// cursor stands so that "next page" costs one request and "previous page"
// two, whatever the list's length. Positions are counted from the first
// record of the listing, or, for a name search, from its first match (whose
// place in the listing is unknown), so checks against record names settle
// the two cases the answers leave open.
//
// Every method sends requests that move the cursor: the caller runs them one
// at a time and sends no other cursor-moving command meanwhile.

export const PAGE_SIZE = 21; // the listing commands answer 21 records

export class PagerLost extends Error {
  constructor() {
    super('The listing changed on the server');
    this.name = 'PagerLost';
  }
}

const nameOf = (record) => (record ? record.name : undefined);

export class Pager {
  // requests: { next(count), previous(count), startsWith(prefix) }, each
  // resolving to an array of records.
  constructor(requests) {
    this.requests = requests;
    this.reset();
  }

  reset() {
    this.mode = 'list'; // "list": positions are the listing's own; "search": from the first match
    this.prefix = '';
    this.pages = []; // [{ start, length, first }]: the pages up to the shown one
    this.records = [];
    this.cursor = 0;
    this.lastName = undefined; // the record just below the cursor
    this.end = null; // the listing's length, once an answer has shown it
    this.more = false;
  }

  get page() {
    return this.pages[this.pages.length - 1] || { start: 0, length: 0 };
  }

  get start() {
    return this.page.start;
  }

  get hasPrevious() {
    return this.pages.length > 1 || (this.mode === 'list' && this.start > 0);
  }

  get hasNext() {
    return this.more;
  }

  // Takes the first page that a listing command answered (the cursor then
  // stands after it).
  showListing(records) {
    this.reset();
    this.#setPage(0, records);
    this.cursor = records.length;
    this.lastName = nameOf(records[records.length - 1]);
    if (records.length < PAGE_SIZE) this.end = records.length;
    this.more = records.length === PAGE_SIZE;
    return this.records;
  }

  async next() {
    if (!this.more) return this.records;
    const start = this.start + this.page.length;
    const read = await this.#readAt(start, PAGE_SIZE, undefined);
    const shown = this.mode === 'search' ? this.#matching(read) : read;
    if (shown.length === 0) {
      this.more = false;
      return this.records;
    }
    this.#pushPage(start, shown);
    this.more = shown.length === PAGE_SIZE && read.length === PAGE_SIZE;
    return this.records;
  }

  async previous() {
    if (!this.hasPrevious) return this.records;
    const here = this.pages.pop();
    let target = this.pages.pop();
    if (!target) {
      // Reached by a jump: list pages lie on multiples of the page size.
      const start = Math.max(0, here.start - PAGE_SIZE);
      target = { start, length: here.start - start, first: undefined };
    }
    const read = await this.#readAt(target.start, target.length, target.first);
    this.#pushPage(target.start, this.mode === 'search' ? this.#matching(read) : read);
    this.more = true;
    return this.records;
  }

  // Reads the shown page again (marks or states may have changed).
  async refresh() {
    if (this.records.length === 0) return this.records;
    const page = this.pages.pop();
    const read = await this.#readAt(page.start, page.length, page.first);
    this.#pushPage(page.start, this.mode === 'search' ? this.#matching(read) : read);
    return this.records;
  }

  // Shows the names starting with the prefix within the listing.
  async search(prefix) {
    const found = await this.requests.startsWith(prefix);
    this.reset();
    this.mode = 'search';
    this.prefix = prefix;
    if (found.length === 0) {
      // The search set the cursor to the listing's start.
      this.records = [];
      this.pages = [{ start: 0, length: 0, first: undefined }];
      return this.records;
    }
    this.cursor = found.length;
    this.lastName = nameOf(found[found.length - 1]);
    this.#setPage(0, found);
    this.more = found.length === PAGE_SIZE;
    return this.records;
  }

  // Shows the list page that starts at `start` with the record `first`
  // (the way back from a search, or to the same place after a rescan).
  // False when that record is no longer there.
  async jumpTo(first, start) {
    const found = await this.requests.startsWith(first);
    if (found.length === 0 || nameOf(found[0]) !== first) return false;
    this.reset();
    this.cursor = start + found.length;
    this.lastName = nameOf(found[found.length - 1]);
    const read = await this.#readAt(start, PAGE_SIZE, first);
    this.#setPage(start, read);
    this.more = read.length === PAGE_SIZE && (this.end === null || start + read.length < this.end);
    return true;
  }

  #matching(records) {
    const run = [];
    for (const record of records) {
      if (!String(nameOf(record) || '').startsWith(this.prefix)) break;
      run.push(record);
    }
    return run;
  }

  #setPage(start, records) {
    this.pages = [{ start, length: records.length, first: nameOf(records[0]) }];
    this.records = records;
  }

  #pushPage(start, records) {
    this.pages.push({ start, length: records.length, first: nameOf(records[0]) });
    this.records = records;
  }

  // The records at positions [start, start + n), leaving the cursor right
  // after the last one read. `first` names the record expected at `start`
  // when it is known.
  async #readAt(start, n, first) {
    let readStart = this.cursor;
    if (this.cursor > start) {
      // Step back so that the cursor lands just below `start`.
      const atEnd = this.end !== null && this.cursor >= this.end;
      const guess = atEnd ? this.cursor - 1 : this.cursor;
      const count = Math.max(0, guess - start - 1);
      const back = await this.requests.previous(count);
      if (back.length === 0) throw new PagerLost();
      // The first record answered is the one the server started from: the
      // record below the cursor when the cursor stood at the end.
      const from = nameOf(back[0]) === this.lastName ? this.cursor - 1 : this.cursor;
      if (from === this.cursor - 1) this.end = this.cursor;
      const below = from - back.length;
      // A cursor left before the first record reads from the first record.
      if (this.mode === 'list') readStart = Math.max(below, 0);
      else readStart = back.length < count + 1 ? below + 1 : below;
    }
    const skip = Math.max(0, start - readStart);
    const want = skip + n;
    const read = await this.requests.next(want - 1);
    // A search does not know where the listing begins: a cursor standing
    // exactly before the first record reads one record later than counted.
    if (first !== undefined && skip > 0 && nameOf(read[skip]) !== first && nameOf(read[skip - 1]) === first) {
      readStart += 1;
    }
    this.cursor = readStart + read.length;
    if (read.length < want) this.end = this.cursor;
    if (read.length > 0) this.lastName = nameOf(read[read.length - 1]);
    const offset = Math.max(0, start - readStart);
    const page = read.slice(offset, offset + n);
    if (first !== undefined && nameOf(page[0]) !== first) throw new PagerLost();
    return page;
  }
}
