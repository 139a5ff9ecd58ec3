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

  // Insertion-ordered map with a fixed capacity; the oldest end holds the least recently used entry.
  // With a byte bound, entries are also let go, oldest first, while the entries' bytes (`sizeOf`)
  // and the bytes held beside them (`setHeldBytes`, the drawing's buffer) exceed it; the entry just
  // stored is never let go to make room for itself.
  class LRUCache {
    constructor(capacity, { maxBytes = Infinity, sizeOf = () => 0 } = {}) {
      this.capacity = capacity;
      this.maxBytes = maxBytes;
      this.sizeOf = sizeOf;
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
      this.delete(key);
      this.map.set(key, value);
      this.bytes += this.sizeOf(value);
      this.trim();
      return this;
    }

    has(key) {
      return this.map.has(key);
    }

    delete(key) {
      if (!this.map.has(key)) return false;
      this.bytes -= this.sizeOf(this.map.get(key));
      return this.map.delete(key);
    }

    clear() {
      this.map.clear();
      this.bytes = 0;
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
    sliceCache: new LRUCache(SLICE_CACHE_MAX_ENTRIES, { maxBytes: SLICE_CACHE_MAX_BYTES, sizeOf: frameBytes }),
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

  app.state = state;
})(typeof window !== 'undefined' ? window : globalThis);
