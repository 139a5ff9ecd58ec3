"use strict";
// Page side: `text(s)` is the UTF-8 bytes of a string, and `rawCall(command, bytes)` sends `bytes`
// as a call's JSON body exactly as they are, through the page's own bridge (on whichever road it
// takes), so a test can send a body that the page's JSON encoder would never produce.
const PAGE_RAW_CALL = `
  const text = (s) => new TextEncoder().encode(s);
  const rawCall = (command, bytes) =>
    window.__RUNTIME_INTERNALS__.invoke(command, bytes, { headers: { 'Content-Type': 'application/json' } });`;

module.exports = { PAGE_RAW_CALL };
