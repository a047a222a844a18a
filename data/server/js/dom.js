// Building elements. Every value reaches the page as text: h() sets
// textContent and properties, never markup, so a package description that
// looks like HTML shows as the characters it holds.

// h('button', { class: 'primary', onclick: fn, disabled: true }, 'Save')
// Props: "class", "text", "dataset" (object), "aria" (object of aria-*
// attributes), "on<event>" (listener); any other key is set as a property
// when the element has one, else as an attribute. Children: nodes, texts,
// numbers, arrays of them; null, undefined and false are skipped.
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null) continue;
    if (key === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    } else if (key === 'text') {
      node.textContent = String(value);
    } else if (key === 'dataset') {
      Object.assign(node.dataset, value);
    } else if (key === 'aria') {
      for (const [name, v] of Object.entries(value)) {
        if (v !== undefined && v !== null && v !== false) node.setAttribute('aria-' + name, String(v));
      }
    } else if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key in node && !key.includes('-')) {
      node[key] = value;
    } else if (value !== false) {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

// Replaces every child of the node.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

export function byId(id) {
  const node = document.getElementById(id);
  if (!node) throw new Error('missing element #' + id);
  return node;
}

// Runs an operation with the button disabled and marked busy; the button
// comes back as it was, whatever the outcome.
export async function withBusy(button, work) {
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    button.removeAttribute('aria-busy');
    button.disabled = wasDisabled;
  }
}

// A small inline SVG icon from path data (drawn in the page, so it renders
// whatever the asset route serves images as).
export function icon(pathData, label) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'icon');
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  for (const d of [].concat(pathData)) {
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return svg;
}

// Waits for the given time; used between status polls.
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Calls fn at most once per `ms` of quiet: the last call wins.
export function debounce(fn, ms) {
  let timer = null;
  const wrapped = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
  wrapped.cancel = () => clearTimeout(timer);
  return wrapped;
}

// Sizes in apt's words: powers of 1000, "B", "kB", "MB", "GB", "TB". A
// figure below 10 keeps one decimal ("4.2 MB"), larger ones none ("114 kB",
// "221 MB"); whole bytes never take a decimal ("512 B"). The unit is chosen
// after rounding, so 999,960 bytes read "1.0 MB", not "1000 kB". A value
// that is not a finite number of bytes, or is negative, gives "".
const SIZE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB'];

function unitText(value, units) {
  if (value === null || value === undefined || value === '') return '';
  const bytes = Number(value);
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  let unit = 0;
  let scaled = bytes;
  while (unit < units.length - 1 && Math.round(scaled) >= 1000) {
    scaled /= 1000;
    unit += 1;
  }
  if (unit === 0) return Math.round(scaled) + ' ' + units[0];
  let shown = Math.round(scaled * 10) / 10;
  if (shown >= 10) shown = Math.round(scaled);
  return (shown < 10 ? shown.toFixed(1) : String(shown)) + ' ' + units[unit];
}

// A size a download program printed in its own units ("2.8MiB", "512KiB").
const PROGRAM_UNITS = { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3, TiB: 1024 ** 4 };

// formatSize(1234567) gives "1.2 MB"; formatSize(512) "512 B";
// formatSize("2.8MiB") "2.9 MB".
export function formatSize(bytes) {
  const program = typeof bytes === 'string' && /^\s*(\d+(?:\.\d+)?)\s*(B|KiB|MiB|GiB|TiB)\s*$/.exec(bytes);
  if (program) return unitText(Number(program[1]) * PROGRAM_UNITS[program[2]], SIZE_UNITS);
  return unitText(bytes, SIZE_UNITS);
}

// formatRate(114000) gives "114 kB/s"; the same rule as formatSize.
export function formatRate(bytesPerSecond) {
  return unitText(bytesPerSecond, SIZE_UNITS.map((u) => u + '/s'));
}
