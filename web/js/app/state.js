// The page's single mutable state object. Each field belongs to the module that gives it meaning;
// this script only creates the object with its initial values.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  // Fixed once at load: a desktop window keeps fewer decoded frames because each can be large and
  // the backend's own decode cache sits behind it.
  const SLICE_CACHE_MAX_ENTRIES = global.CONFIG && global.CONFIG.deploymentMode === 'desktop' ? 24 : 100;
  // The frames kept and the drawing's RGBA buffer together stay within this many bytes, whatever
  // the frames' size: 24 slices of 512 x 512 take 12 MiB, but 24 of 16384 x 16384 would take 12 GiB.
  const SLICE_CACHE_MAX_BYTES = 512 * 1024 * 1024;
  // The largest frame the page shows (`app.dicom.MAX_FRAME_PIXELS`, 8192 x 8192) takes 128 MiB as
  // 16-bit samples and 256 MiB as RGBA, so it and its drawing still fit.

  // The bytes a cached decoded frame holds (its samples).
  const frameBytes = (value) => (value && value.pixelData && Number.isFinite(value.pixelData.byteLength)
    ? value.pixelData.byteLength : 0);

  // Sample buffers made for one frame alone (a reply of the backend typed in place, or a copy made
  // for the frame), each with where it goes back to when the engine cannot detach it (a reply the
  // bridge's extension pinned), and the frames whose buffer has been handed back.
  // The engine takes back an ArrayBuffer the page has let go only in a full collection, on its own
  // schedule: stepping through frames of 8192 x 8192 pixels left 128 MiB per frame let go in the
  // page until then. A frame let go by the cache, and held by no drawing, gives its buffer back at
  // once (detached), and the next frame of that size takes the same memory again.
  const ownedBuffers = new WeakMap();
  // Smaller buffers are left to the collector, as any other page memory, and are not even noted:
  // its schedule keeps up with them, and keys of a weak map wait for its full collections, so
  // noting each of a thousand small frames held the web process 180 MiB larger, not smaller.
  const RELEASE_FROM_BYTES = 16 * 1024 * 1024;
  const releasedFrames = new WeakSet();
  // Frames a drawing is still reading, with the number of drawings.
  const pinnedFrames = new Map();
  let frameHolders = [];

  // `samples` (a typed array) is the only view of its buffer that any frame will ever have;
  // `giveBack(buffer)`, if given, takes the buffer back when detaching it leaves its memory in place.
  function ownSamples(samples, giveBack = null) {
    const buffer = samples ? samples.buffer : null;
    if (buffer instanceof ArrayBuffer && buffer.byteLength >= RELEASE_FROM_BYTES) ownedBuffers.set(buffer, giveBack);
    return samples;
  }

  function isFrameReleased(frame) {
    return Boolean(frame) && releasedFrames.has(frame);
  }

  // Whether the buffer's memory went back to the engine at once (the buffer is left detached).
  function detach(buffer) {
    try {
      if (typeof buffer.transfer === 'function') buffer.transfer(0);
      else structuredClone(buffer, { transfer: [buffer] });
    } catch (_error) {
      // A buffer the engine cannot detach (one a WebAssembly memory owns) stays for its collector.
    }
    // The engine copies a pinned buffer instead of detaching it, and leaves it as it was.
    return buffer.byteLength === 0;
  }

  // The frame's buffer goes back now unless a cache or a drawing still holds the frame; a frame
  // whose buffer might be shared with anything else is left to the collector.
  function releaseFrame(frame) {
    const buffer = frame && frame.pixelData ? frame.pixelData.buffer : null;
    if (!buffer || !ownedBuffers.has(buffer) || pinnedFrames.has(frame)) return false;
    if (frameHolders.some((holds) => holds(frame))) return false;
    const giveBack = ownedBuffers.get(buffer);
    ownedBuffers.delete(buffer);
    if (!detach(buffer)) {
      if (!giveBack) return false;
      // From here on the buffer may hold another frame's bytes: this frame is never read again.
      giveBack(buffer);
    }
    releasedFrames.add(frame);
    return true;
  }

  function pinFrame(frame) {
    if (frame) pinnedFrames.set(frame, (pinnedFrames.get(frame) || 0) + 1);
  }

  function unpinFrame(frame) {
    const count = pinnedFrames.get(frame) || 0;
    if (count > 1) {
      pinnedFrames.set(frame, count - 1);
      return;
    }
    pinnedFrames.delete(frame);
    releaseFrame(frame);
  }

  // Insertion-ordered map with a fixed capacity; the oldest end holds the least recently used entry.
  // With a byte bound, entries are also let go, oldest first, while the entries' bytes (`sizeOf`)
  // and the bytes held beside them (`setHeldBytes`, the drawing's buffer) exceed it; the entry just
  // stored is never let go to make room for itself. `release` is told of each value that leaves.
  class LRUCache {
    constructor(capacity, { maxBytes = Infinity, sizeOf = () => 0, release = () => {} } = {}) {
      this.capacity = capacity;
      this.maxBytes = maxBytes;
      this.sizeOf = sizeOf;
      this.release = release;
      this.map = new Map();
      this.bytes = 0;
      this.heldBytes = 0;
    }

    get(key) {
      if (!this.map.has(key)) return undefined;
      const value = this.map.get(key);
      this.map.delete(key);
      this.map.set(key, value);
      return value;
    }

    set(key, value) {
      const before = this.map.get(key);
      this.remove(key);
      this.map.set(key, value);
      this.bytes += this.sizeOf(value);
      if (before !== undefined && before !== value) this.release(before);
      this.trim();
      return this;
    }

    // Whether `value` is one of the entries.
    holds(value) {
      for (const held of this.map.values()) if (held === value) return true;
      return false;
    }

    has(key) {
      return this.map.has(key);
    }

    remove(key) {
      if (!this.map.has(key)) return undefined;
      const value = this.map.get(key);
      this.bytes -= this.sizeOf(value);
      this.map.delete(key);
      return value;
    }

    delete(key) {
      if (!this.map.has(key)) return false;
      this.release(this.remove(key));
      return true;
    }

    clear() {
      const values = [...this.map.values()];
      this.map.clear();
      this.bytes = 0;
      for (const value of values) this.release(value);
    }

    get size() {
      return this.map.size;
    }

    // Memory held beside the entries that counts against the byte bound.
    setHeldBytes(bytes) {
      this.heldBytes = Math.max(0, Number(bytes) || 0);
      this.trim();
    }

    // Whether storing `value` (under a key not yet held) would leave `keepKey` in the cache.
    keeps(keepKey, value) {
      if (!this.map.has(keepKey)) return true;
      let count = this.map.size + 1;
      let bytes = this.bytes + this.heldBytes + this.sizeOf(value);
      for (const [key, held] of this.map) {
        if (count <= this.capacity && bytes <= this.maxBytes) return true;
        if (key === keepKey) return false;
        count -= 1;
        bytes -= this.sizeOf(held);
      }
      return true;
    }

    // How many more entries the size of the one under `keepKey` fit beside it, the others let go.
    roomBeside(keepKey) {
      const count = this.capacity - 1;
      if (!this.map.has(keepKey)) return count;
      const size = this.sizeOf(this.map.get(keepKey));
      if (!(size > 0)) return count;
      return Math.max(0, Math.min(count, Math.floor((this.maxBytes - this.heldBytes - size) / size)));
    }

    trim() {
      while (this.map.size > this.capacity
        || (this.map.size > 1 && this.bytes + this.heldBytes > this.maxBytes)) {
        this.delete(this.map.keys().next().value);
      }
    }
  }

  const state = {
    studies: new Map(),
    currentStudy: null,
    currentSeries: null,
    currentSliceIndex: 0,
    sliceCache: new LRUCache(SLICE_CACHE_MAX_ENTRIES, { maxBytes: SLICE_CACHE_MAX_BYTES, sizeOf: frameBytes,
      release: releaseFrame }),
    libraryAbort: null,
    libraryStartup: null,
    libraryAvailable: false,
    libraryConfigReachable: false,
    libraryFolder: '',
    libraryFolderResolved: '',
    libraryFolderSource: '',
    importInProgress: false,
    importProgress: null,
    importResult: null,
    managedLibrary: false,
    studySort: { column: 'date', direction: 'desc' },
    currentTool: 'wl',
    viewTransform: { panX: 0, panY: 0, zoom: 1 },
    windowLevel: { center: null, width: null },
    baseWindowLevel: { center: null, width: null },
    windowLevelAnchor: { center: null, width: null },
    isDragging: false,
    dragStart: { x: 0, y: 0 },
    measurements: new Map(),
    activeMeasurement: null,
    pixelSpacing: null,
  };

  // The cache class and its capacity travel with the state (not as page globals), hidden from
  // anything that walks the state's fields.
  Object.defineProperty(state, 'LRUCache', { value: LRUCache });
  Object.defineProperty(state, 'SLICE_CACHE_MAX_ENTRIES', { value: SLICE_CACHE_MAX_ENTRIES });
  Object.defineProperty(state, 'SLICE_CACHE_MAX_BYTES', { value: SLICE_CACHE_MAX_BYTES });
  frameHolders = [(frame) => state.sliceCache.holds(frame)];
  // A decoded frame's buffer: owned, pinned while drawn, and released when nothing holds it.
  Object.defineProperty(state, 'frames', {
    value: Object.freeze({ RELEASE_FROM_BYTES, ownSamples, pin: pinFrame, unpin: unpinFrame, release: releaseFrame,
      isReleased: isFrameReleased }),
  });

  app.state = state;
})(typeof window !== 'undefined' ? window : globalThis);
