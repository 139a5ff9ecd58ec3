// ---- statements as bytes ------------------------------------------------------------------

// Statements with many values are sent to the plugin as bytes rather than as JSON text: turning
// hundreds of rows of metadata text into one JSON text (every quote in them escaped) and handing
// it over took the page's thread for milliseconds a statement and left as much text behind for
// its collector. A batch for execute_batch is "QSB1", the connection string, the statement count,
// then each statement's query, value count and values, each value a tag (0 null, 1 number as a
// little-endian f64, 2 text) and its payload; lengths and counts are u32 little-endian. The plugin
// reads them into the same arguments as the JSON call.
const PACKED_BATCH_MAGIC = [0x51, 0x53, 0x42, 0x31];
const PACKED_NULL = 0;
const PACKED_NUMBER = 1;
const PACKED_TEXT = 2;
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/;
let utf8 = null;

const wellFormed = (text) => (isFunction(text.isWellFormed) ? text.isWellFormed() : !LONE_SURROGATE.test(text));

// Bytes written front to back into a buffer that grows as needed. `text` answers false for a text
// that has no UTF-8 form (a lone surrogate), which the caller then sends as JSON instead.
function createByteWriter() {
  let buffer = new Uint8Array(1 << 16);
  let view = new DataView(buffer.buffer);
  let at = 0;
  const room = (n) => {
    if (at + n <= buffer.length) return;
    const grown = new Uint8Array(Math.max(buffer.length * 2, at + n));
    grown.set(buffer.subarray(0, at));
    buffer = grown;
    view = new DataView(buffer.buffer);
  };
  return {
    get length() { return at; },
    reset() { at = 0; },
    magic(bytes) {
      room(bytes.length);
      buffer.set(bytes, at);
      at += bytes.length;
    },
    u32(value) {
      room(4);
      view.setUint32(at, value, true);
      at += 4;
    },
    setU32(offset, value) { view.setUint32(offset, value, true); },
    text(value) {
      const n = value.length;
      room(4 + n * 3);
      // A text is copied here while it is ASCII, the metadata text of a row as much as its path:
      // handing each one to the encoder made a view of the buffer and a result record per text,
      // and in a save of 100,000 rows that garbage brought a collection that paused the page for
      // 8 to 16 ms every 30,000 rows or so. A text that is not ASCII goes to the encoder whole.
      let i = 0;
      for (; i < n; i += 1) {
        const c = value.charCodeAt(i);
        if (c >= 0x80) break;
        buffer[at + 4 + i] = c;
      }
      if (i === n) {
        view.setUint32(at, n, true);
        at += 4 + n;
        return true;
      }
      if (!wellFormed(value)) return false;
      const { written } = utf8.encodeInto(value, buffer.subarray(at + 4));
      view.setUint32(at, written, true);
      at += 4 + written;
      return true;
    },
    // One bound value; false when it has no packed form that binds as its JSON text would (an
    // object, a list, a text with a lone surrogate...).
    value(value) {
      if (value === null || value === undefined) {
        room(1);
        buffer[at] = PACKED_NULL;
        at += 1;
        return true;
      }
      if (typeof value === 'number' || typeof value === 'boolean') {
        room(9);
        buffer[at] = PACKED_NUMBER;
        view.setFloat64(at + 1, Number(value), true);
        at += 9;
        return true;
      }
      if (typeof value !== 'string') return false;
      room(1);
      buffer[at] = PACKED_TEXT;
      at += 1;
      if (this.text(value)) return true;
      at -= 1;
      return false;
    },
    // The bytes written so far, in the writer's own buffer: valid until the next write.
    bytes() { return buffer.subarray(0, at); },
  };
}

const hasEncoder = () => {
  if (!utf8 && isFunction(global.TextEncoder)) utf8 = new global.TextEncoder();
  return Boolean(utf8);
};

// Writers for batches, which are written over several turns of the page: each batch takes one
// of its own, and gives it back once the bridge has taken its bytes. Kept, so that a long save
// writes into memory it has used before rather than into fresh pages that the system must clear
// and map for every call.
const idleBatchWriters = [];

// A batch of statements written as bytes, one statement at a time (`add(query, count, write)`,
// where `write(w)` writes the `count` values and answers false when one has no packed form).
// `finish()` answers the bytes to send, or null when some value had no packed form or the page
// cannot write UTF-8: the caller then sends the batch as JSON.
function createBatchPacker() {
  if (!hasEncoder()) return null;
  const w = idleBatchWriters.pop() || createByteWriter();
  w.reset();
  w.magic(PACKED_BATCH_MAGIC);
  w.text(DB);
  const countAt = w.length;
  w.u32(0);
  let statements = 0;
  let usable = true;
  let released = false;
  return {
    add(query, count, write) {
      if (!usable) return;
      usable = w.text(query);
      if (!usable) return;
      w.u32(count);
      usable = write(w) !== false;
      statements += 1;
    },
    finish() {
      if (!usable) return null;
      w.setU32(countAt, statements);
      return w.bytes();
    },
    // The bridge copies a call's bytes before its invoke returns (into the channel's frame or a
    // sealed memory file; a fetch body is a copy too), so the writer serves the next batch.
    release() {
      if (released) return;
      released = true;
      if (idleBatchWriters.length < 2) idleBatchWriters.push(w);
    },
  };
}
