// The fixture project "workshop": a small repository with one section long
// enough to page through, installed, upgradable and downloaded packages,
// dependencies with one shared between two packages, and a description that
// looks like markup.

import { pkg } from './harness.mjs';

export const HOSTILE = '<img src=x onerror=alert(1)> & <b>bold</b>';

// utils holds 30 packages (a page is 21): utils-tool-01 … utils-tool-30.
const utils = Array.from({ length: 30 }, (_, i) => {
  const n = String(i + 1).padStart(2, '0');
  return pkg(`utils-tool-${n}`, `1.${i}.0-1`, 'utils', `Utility number ${n} for the command line`);
});

export const PACKAGES = [
  ...utils,
  pkg('libcore', '2.1-3', 'libs', 'Core routines shared by the fixture programs'),
  pkg('libnet', '0.9-1', 'libs', 'Network helpers', { depends: 'libcore (>= 2.0)' }),
  // Sent slowly by the test repository, so the download shows progress.
  pkg('bigdata', '5.0-1', 'science', 'A large data set for the download test', { bytes: 600 * 1024, depends: 'libcore' }),
  pkg('netget', '3.2-1', 'net', 'Fetches files over the network', { depends: 'libnet, libcore' }),
  pkg('editor-plus', '7.1-2', 'editors', 'A text editor with many plugins'),
  pkg('shellkit', '1.5-1', 'shells', 'Shell helpers (upgradable: 1.4 is installed)'),
  pkg('oldutil', '1.0-1', 'utils', 'An installed utility'),
  pkg('gamebox', '0.3-1', 'games', HOSTILE),
  pkg('predl', '1.1-1', 'misc', 'A package downloaded already'),
];

export const INSTALLED = [
  ['shellkit', '1.4-1'],
  ['oldutil', '1.0-1'],
];

export const DOWNLOADED = ['predl'];
