// The shared size and rate formatter the pages use, in apt's words: a table
// of byte counts around each unit's boundaries.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { formatRate, formatSize } from '../../data/server/js/dom.js';

describe('formatSize and formatRate', () => {
  it('write powers of 1000 with one decimal below ten', () => {
    const cases = [
      [0, '0 B'],
      [1, '1 B'],
      [999, '999 B'],
      [999.6, '1.0 kB'], // rounds to a thousand bytes: the next unit
      [1000, '1.0 kB'],
      [1536, '1.5 kB'],
      [9949, '9.9 kB'],
      [9960, '10 kB'], // 9.96 would read "10.0": ten and above take no decimal
      [114000, '114 kB'],
      [999499, '999 kB'],
      [999960, '1.0 MB'], // not "1000 kB"
      [4200000, '4.2 MB'],
      [221000000, '221 MB'],
      [1234567890, '1.2 GB'],
      [1380000000, '1.4 GB'],
      [12345678901234, '12 TB'],
      [9999999999999999, '10000 TB'], // the largest unit grows no further
      ['2048', '2.0 kB'], // the server's texts of whole numbers
    ];
    for (const [bytes, expected] of cases) {
      assert.equal(formatSize(bytes), expected, String(bytes));
      assert.equal(formatRate(bytes), expected + '/s', String(bytes) + ' per second');
    }
  });

  it('give nothing for what is not a size', () => {
    for (const value of [undefined, null, '', 'abc', -1, Number.NaN, Infinity, '12 MB']) {
      assert.equal(formatSize(value), '', String(value));
      assert.equal(formatRate(value), '', String(value));
    }
  });
});
