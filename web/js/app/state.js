// The page's single mutable state object. Each field belongs to the module that gives it meaning;
// this script only creates the object with its initial values.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  // Fixed once at load: a desktop window keeps fewer decoded frames because each can be large and
  // the backend's own decode cache sits behind it.
  const SLICE_CACHE_MAX_ENTRIES = global.CONFIG && global.CONFIG.deploymentMode === 'desktop' ? 24 : 100;

  // Insertion-ordered map with a fixed capacity; the oldest end holds the least recently used entry.
  class LRUCache {
    constructor(capacity) {
      this.capacity = capacity;
      this.map = new Map();
    }

    get(key) {
      if (!this.map.has(key)) return undefined;
      const value = this.map.get(key);
      this.map.delete(key);
      this.map.set(key, value);
      return value;
    }

    set(key, value) {
      if (this.map.has(key)) this.map.delete(key);
      this.map.set(key, value);
      if (this.map.size > this.capacity) {
        const oldest = this.map.keys().next().value;
        this.map.delete(oldest);
      }
      return this;
    }

    has(key) {
      return this.map.has(key);
    }

    delete(key) {
      return this.map.delete(key);
    }

    clear() {
      this.map.clear();
    }

    get size() {
      return this.map.size;
    }
  }

  const state = {
    studies: new Map(),
    currentStudy: null,
    currentSeries: null,
    currentSliceIndex: 0,
    sliceCache: new LRUCache(SLICE_CACHE_MAX_ENTRIES),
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

  app.state = state;
})(typeof window !== 'undefined' ? window : globalThis);
