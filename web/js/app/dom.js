// Element references taken once at load; the script stands after every element of the page.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const document = global.document;

  const $ = (id) => document.getElementById(id);

  const canvas = $('imageCanvas');
  const measurementCanvas = $('measurementCanvas');
  const studiesTable = $('studiesTable');

  app.dom = {
    $,
    libraryView: $('libraryView'),
    viewerView: $('viewerView'),
    folderZone: $('folderZone'),
    studiesTable,
    studiesTableHead: $('studiesTableHead') || (studiesTable ? studiesTable.tHead : null),
    studiesBody: $('studiesBody'),
    emptyState: $('emptyState'),
    emptyStateHint: $('emptyStateHint'),
    studyCount: $('studyCount'),
    refreshLibraryBtn: $('refreshLibraryBtn'),
    libraryFolderConfig: $('libraryFolderConfig'),
    libraryFolderInput: $('libraryFolderInput'),
    saveLibraryFolderBtn: $('saveLibraryFolderBtn'),
    libraryFolderStatus: $('libraryFolderStatus'),
    libraryFolderMessage: $('libraryFolderMessage'),
    uploadProgress: $('uploadProgress'),
    progressText: $('progressText'),
    progressDetail: $('progressDetail'),
    progressFill: $('progressFill'),
    canvas,
    slider: $('sliceSlider'),
    sliceInfo: $('sliceInfo'),
    seriesList: $('seriesList'),
    metadataContent: $('metadataContent'),
    studyTitle: $('studyTitle'),
    imageLoading: $('imageLoading'),
    resetViewBtn: $('resetViewBtn'),
    wlDisplay: $('wlDisplay'),
    measurementCanvas,
    calibrationWarning: $('calibrationWarning'),
    canvasContainer: document.querySelector('.canvas-container'),
    prevBtn: $('prevSlice'),
    nextBtn: $('nextSlice'),
    backBtn: $('backBtn'),
    loadSampleCtBtn: $('loadSampleCtBtn'),
    loadSampleMriBtn: $('loadSampleMriBtn'),
    // The image is written whole with putImageData on every step and never drawn with paths: a
    // canvas kept in memory takes that write at memory speed, where an accelerated one uploads each
    // frame through the GL driver on the page's thread (twice the page's time per step here).
    ctx: canvas && canvas.getContext ? canvas.getContext('2d', { willReadFrequently: true }) : null,
    measureCtx: measurementCanvas && measurementCanvas.getContext ? measurementCanvas.getContext('2d') : null,
  };
})(typeof window !== 'undefined' ? window : globalThis);
