// The command interface: every command is a GET to /cmd/... with query
// values, answering a JSON text whose scalars are all quoted strings. An
// empty answer (what a command sends when it has nothing, and what the
// server sends for a route it does not know) reads as null.

// The access token. The server's address carries it once ("/?token=..."):
// it is read here, kept in this tab's session storage (so that a reload
// keeps it; never local storage, which every page of the origin shares)
// and taken out of the address bar at once. Every command then sends it in
// a header; it never goes into an address or a cookie.
const TOKEN_KEY = 'kest-token';

function takeToken() {
  const params = new URLSearchParams(location.search);
  const given = params.get('token');
  if (given) {
    try {
      sessionStorage.setItem(TOKEN_KEY, given);
    } catch {
      // Storage refused: the token lives in this page only.
    }
    params.delete('token');
    const query = params.toString();
    history.replaceState(history.state, '', location.pathname + (query ? '?' + query : '') + location.hash);
    return given;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

const token = takeToken();

// The headers every request to the server carries.
export function authHeaders() {
  return token ? { Authorization: 'token ' + token } : {};
}

let accessLostListener = null;
let accessLost = false;
// One listener hears, once, that the server refused this tab's token (it
// was started again): the page then says how to get the new address.
export function onAccessLost(listener) {
  accessLostListener = listener;
}

function reportAccessLost() {
  if (accessLost) return;
  accessLost = true;
  if (accessLostListener) accessLostListener();
}

// What the server sends for a request without a valid token.
const isTokenRefusal = (response) => response.status === 403 && response.headers.get('X-Kest-Refused') === 'access-token';

// A request to the server with the token; the answer as fetch gives it.
export async function send(url, init = {}) {
  const response = await fetch(url, { cache: 'no-store', ...init, headers: { ...authHeaders(), ...(init.headers || {}) } });
  if (isTokenRefusal(response)) reportAccessLost();
  return response;
}

export class ApiError extends Error {
  constructor(message, { path = '', body = '' } = {}) {
    super(message);
    this.name = 'ApiError';
    this.path = path;
    this.body = body;
  }
}

// Query values are percent-encoded one by one: the server decodes "%XX"
// and nothing else, so a blank must travel as "%20", never as "+".
export function commandUrl(path, params = {}) {
  const pairs = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    pairs.push(key + '=' + encodeURIComponent(String(value)));
  }
  return '/cmd/' + path + (pairs.length ? '?' + pairs.join('&') : '');
}

// Raw control characters (a tab copied into a package description) are not
// allowed inside JSON strings; they are escaped before a second attempt.
function escapeControlsInStrings(text) {
  let out = '';
  let inString = false;
  let escaped = false;
  for (const c of text) {
    const code = c.charCodeAt(0);
    if (inString) {
      if (escaped) escaped = false;
      else if (c === '\\') escaped = true;
      else if (c === '"') inString = false;
      else if (code < 0x20) {
        out += '\\u' + code.toString(16).padStart(4, '0');
        continue;
      }
    } else if (c === '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

// The answer as a value, null when it is empty; throws ApiError when it is
// not JSON.
export function parseAnswer(text, path = '') {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  try {
    return JSON.parse(trimmed);
  } catch {
    try {
      return JSON.parse(escapeControlsInStrings(trimmed));
    } catch {
      throw new ApiError('The server sent an answer that cannot be read (' + path + ').', { path, body: text });
    }
  }
}

let failureListener = null;
// One listener hears every failed request (the page shows them).
export function onRequestFailure(listener) {
  failureListener = listener;
}

// Sends the command and returns its parsed answer.
export async function cmd(path, params = {}, { quiet = false } = {}) {
  const url = commandUrl(path, params);
  let response;
  if (!token || accessLost) {
    reportAccessLost();
    throw new ApiError('This tab has no access key for the running Kest.', { path });
  }
  try {
    response = await send(url);
    // A server flooded with connections asks to try again.
    if (response.status === 503) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      response = await send(url);
    }
  } catch {
    const error = new ApiError('The Kest server does not answer. Start kest-server again and reload this page.', {
      path,
    });
    if (!quiet && failureListener) failureListener(error);
    throw error;
  }
  try {
    if (isTokenRefusal(response)) throw new ApiError('Kest was started again: this tab no longer has its access key.', { path });
    if (!response.ok) throw new ApiError('The server refused "' + path + '" (' + response.status + ').', { path });
    return parseAnswer(await response.text(), path);
  } catch (error) {
    if (!quiet && failureListener && !accessLost) failureListener(error);
    throw error;
  }
}

// "true" and "false" as the answers write them.
export const isTrue = (value) => value === 'true';

// A number from an answer's quoted text; 0 when it is not one.
export function num(value) {
  const n = Number.parseInt(value, 10);
  return Number.isFinite(n) ? n : 0;
}

// An array from an answer that should be one; anything else (an empty
// answer for an unknown section, say) is no items.
export function list(value) {
  return Array.isArray(value) ? value.filter((item) => item && typeof item === 'object') : [];
}

// An object from an answer that should be one, else null.
export function object(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
}

// A text field of an answer object; absent fields and non-texts read as "".
export function text(item, key) {
  const value = item ? item[key] : undefined;
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}
