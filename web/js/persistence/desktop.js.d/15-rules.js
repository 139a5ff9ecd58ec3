// ---- small rules --------------------------------------------------------------------------

// How long the page may run without giving the event loop a turn while it builds results.
const FRAME_BUDGET_MS = 8;

// The text form read as a base-10 integer from its start (12.7 gives 12, "42px" gives 42); the
// fallback when no digit is found, or when the number is beyond what an integer column and JSON
// can carry exactly.
function parseInteger(value, fallback) {
  if (value === null || value === undefined) return fallback;
  // The common case without the text form, which a save of many rows made once per row.
  if (typeof value === 'number' && Number.isSafeInteger(value)) return value === 0 ? 0 : value;
  const parsed = Number.parseInt(String(value), 10);
  if (!Number.isSafeInteger(parsed)) return fallback;
  return parsed === 0 ? 0 : parsed;
}

function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

function normalizeRoots(value) {
  const list = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
  const seen = new Set();
  for (const root of list) {
    if (isNonEmptyText(root) && !seen.has(root)) seen.add(root);
  }
  return Array.from(seen);
}

function placeholders(count) {
  return new Array(count).fill('?').join(', ');
}

function isDesktopMode() {
  const config = global.CONFIG;
  return Boolean(config) && config.deploymentMode === 'desktop';
}

function randomUuid() {
  const crypto = global.crypto;
  if (crypto && isFunction(crypto.randomUUID)) return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  if (crypto && isFunction(crypto.getRandomValues)) crypto.getRandomValues(bytes);
  else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function monotonicNow() {
  const clock = global.performance;
  return clock && isFunction(clock.now) ? clock.now() : Date.now();
}

// The turn this layer gives the event loop: a zero-delay timer, until the page's modules hand it
// their own at load (`usePageTurn`: the study sources' message the window posts to itself, since a
// chain of zero-delay timers is held back 4 ms a step).
let pageTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

function usePageTurn(turn) {
  pageTurn = turn;
}

// Gives the event loop a turn once the current stretch of work has used its budget, so that long
// result building never holds the page for more than a frame.
function createYielder(budgetMs = FRAME_BUDGET_MS) {
  let since = monotonicNow();
  // `now` true gives the turn whatever the budget left.
  return async function maybeYield(now = false) {
    if (!now && monotonicNow() - since < budgetMs) return;
    await pageTurn();
    since = monotonicNow();
  };
}
