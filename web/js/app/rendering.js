// Rendering namespace. This script holds the page's own frame decoder (`decodeDicom`): it turns
// one frame of a fully parsed file into a DecodedImage, or into a DecodeFailureInfo value, and
// never throws past that boundary.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  const dicom = app.dicom;

  const BIG_ENDIAN_SYNTAX = '1.2.840.10008.1.2.2';
  const COLOUR_JPEG2000_INTERPRETATIONS = ['YBR_RCT', 'YBR_ICT'];

  function readUint16(dataSet, tag, fallback) {
    try {
      const element = dataSet.elements[tag];
      if (!element || element.length < 2) return fallback;
      const value = dataSet.uint16(tag);
      return Number.isFinite(value) ? value : fallback;
    } catch (_error) {
      return fallback;
    }
  }

  function readFirstNumber(dataSet, tag, fallback) {
    const text = utils.getString(dataSet, tag).trim();
    if (!text) return fallback;
    const value = parseFloat(text.split('\\')[0]);
    return Number.isFinite(value) ? value : fallback;
  }

  function readOptionalNumber(dataSet, tag) {
    return readFirstNumber(dataSet, tag, null);
  }

  // Default window: the file's stored pair when it has one, else the modality default. The
  // window/level rules of the renderer (placeholder windows, preferred pairs) take over here when
  // they are present on this namespace.
  function resolveDefaultWindow(dataSet, modality, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept) {
    const rendering = app.rendering;
    if (rendering && typeof rendering.resolveWindowLevel === 'function') {
      return rendering.resolveWindowLevel(dataSet, modality, null, null, bitsStored, pixelRepresentation,
        rescaleSlope, rescaleIntercept);
    }
    const center = readOptionalNumber(dataSet, 'x00281050');
    const width = readOptionalNumber(dataSet, 'x00281051');
    if (center !== null && width !== null && width > 0) {
      return { windowCenter: center, windowWidth: width, hasWindowLevel: true };
    }
    const defaults = dicom.getModalityDefaults(modality);
    return { windowCenter: defaults.windowCenter, windowWidth: defaults.windowWidth, hasWindowLevel: false };
  }

  function finishDecodedImage(decoded, hasWindowLevel) {
    const rendering = app.rendering;
    if (rendering && typeof rendering.finalizeDecodedImage === 'function') {
      return rendering.finalizeDecodedImage(decoded, hasWindowLevel);
    }
    return decoded;
  }

  function readPixelSpacing(dataSet) {
    const tools = app.tools;
    if (tools && typeof tools.extractPixelSpacing === 'function') {
      try {
        return tools.extractPixelSpacing(dataSet);
      } catch (_error) {
        return null;
      }
    }
    return null;
  }

  function readMrMetadata(dataSet) {
    return {
      repetitionTime: utils.getNumber(dataSet, 'x00180080', 0),
      echoTime: utils.getNumber(dataSet, 'x00180081', 0),
      flipAngle: utils.getNumber(dataSet, 'x00181314', 0),
      magneticFieldStrength: utils.getNumber(dataSet, 'x00180087', 0),
      protocolName: utils.getString(dataSet, 'x00181030'),
      sequenceName: utils.getString(dataSet, 'x00180024'),
      scanningSequence: utils.getString(dataSet, 'x00180020'),
      mrAcquisitionType: utils.getString(dataSet, 'x00180023'),
    };
  }

  // Samples from a copy of the frame's bytes; the copy means the frame's offset in the file never
  // has to be a multiple of the sample width, and the result shares no memory with the file.
  function typeFrameBytes(bytes, bitsAllocated, pixelRepresentation, bigEndian) {
    const Type = utils.getPixelDataArrayType(bitsAllocated, pixelRepresentation);
    const width = Type.BYTES_PER_ELEMENT;
    const usable = bytes.length - (bytes.length % width);
    const copy = new Uint8Array(usable);
    copy.set(bytes.subarray(0, usable));
    if (bigEndian && width > 1) {
      for (let at = 0; at < usable; at += width) {
        for (let lo = at, hi = at + width - 1; lo < hi; lo += 1, hi -= 1) {
          const byte = copy[lo];
          copy[lo] = copy[hi];
          copy[hi] = byte;
        }
      }
    }
    return new Type(copy.buffer, 0, usable / width);
  }

  function getUncompressedFramePixelData(dataSet, pixelDataElement, rows, cols, bitsAllocated,
    pixelRepresentation, samplesPerPixel, frameIndex = 0) {
    if (bitsAllocated % 8 !== 0) {
      throw new Error(`Native pixel data with Bits Allocated ${bitsAllocated} is not byte-aligned.`);
    }
    const samplesPerFrame = rows * cols * samplesPerPixel;
    const bytesPerSample = Math.max(1, bitsAllocated / 8);
    const frameBytes = samplesPerFrame * bytesPerSample;
    const byteArray = dataSet.byteArray;
    const dataOffset = pixelDataElement.dataOffset;
    const total = Number.isFinite(pixelDataElement.length) && !pixelDataElement.hadUndefinedLength
      ? pixelDataElement.length : byteArray.length - dataOffset;
    const frames = dicom.getShownFrameCount(dataSet);
    if (frameIndex < 0 || frameIndex >= frames) {
      throw new Error(`Frame index ${frameIndex} is outside the available native frames (${frames}).`);
    }
    const evenStride = total / frames;
    const stride = Number.isInteger(evenStride) && evenStride >= frameBytes ? evenStride : frameBytes;
    const start = dataOffset + frameIndex * stride;
    if (start + frameBytes > dataOffset + total || start + frameBytes > byteArray.length) {
      throw new Error('Native pixel data is shorter than the requested frame payload.');
    }
    const bigEndian = utils.getString(dataSet, 'x00020010') === BIG_ENDIAN_SYNTAX;
    if (bigEndian && bytesPerSample === 1 && pixelDataElement.vr === 'OW') {
      // Big endian packs 8-bit samples of a word value two to a word, the first in the low byte:
      // the pairs are counted from the start of the value, whatever offset the frame has.
      const copy = new Uint8Array(frameBytes);
      const first = start - dataOffset;
      for (let i = 0; i < frameBytes; i += 1) {
        const at = (first + i) ^ 1;
        copy[i] = byteArray[dataOffset + (at < total ? at : first + i)];
      }
      return typeFrameBytes(copy, bitsAllocated, pixelRepresentation, false);
    }
    return typeFrameBytes(byteArray.subarray(start, start + frameBytes), bitsAllocated, pixelRepresentation, bigEndian);
  }

  // Encapsulated uncompressed data: each frame is the raw little-endian samples carried in its
  // fragments. The item headers are never part of the image, nor is the one pad byte that keeps a
  // fragment of an odd-sized frame (3 x 5 8-bit samples) at an even length.
  function getEncapsulatedUncompressedFrame(dataSet, pixelDataElement, bitsAllocated, pixelRepresentation, frameIndex,
    samplesPerFrame) {
    if (bitsAllocated % 8 !== 0) {
      throw new Error(`Native pixel data with Bits Allocated ${bitsAllocated} is not byte-aligned.`);
    }
    let frame;
    try {
      frame = dicom.extractEncapsulatedFrame(dataSet, pixelDataElement, frameIndex);
    } catch (error) {
      throw utils.createStagedError('frame-extraction', utils.getErrorMessage(error, 'Could not extract the encapsulated frame.'));
    }
    if (!frame) throw utils.createStagedError('frame-extraction', 'Could not extract the encapsulated frame.');
    const frameBytes = samplesPerFrame * Math.max(1, bitsAllocated / 8);
    if (frame.length === frameBytes + 1 && frameBytes % 2 === 1) frame = frame.subarray(0, frameBytes);
    return typeFrameBytes(frame, bitsAllocated, pixelRepresentation, false);
  }

  // A Rescale Slope of 0 would map every sample to the intercept and draw a blank frame; such a
  // file's rescale is ignored, as the reference toolkits ignore it, and the stored values are shown.
  function modalityRescale(rescaleSlope, rescaleIntercept) {
    if (rescaleSlope === 0) return { rescaleSlope: 1, rescaleIntercept: 0 };
    return { rescaleSlope, rescaleIntercept };
  }

  // Uncompressed samples hold Bits Stored bits whose top bit is High Bit; the other bits of a sample
  // may hold anything (overlay planes, a sign that was never extended, data shifted to the top of
  // the word). Only the stored bits are the value, signed when Pixel Representation is 1, as the
  // reference toolkits read them. The samples are rewritten in place: the array is the frame's own.
  function extractStoredBits(pixelData, bitsStored, highBit, pixelRepresentation) {
    const width = pixelData.BYTES_PER_ELEMENT * 8;
    if (!Number.isInteger(bitsStored) || bitsStored < 1 || bitsStored >= width) return pixelData;
    const top = Number.isInteger(highBit) && highBit >= bitsStored - 1 && highBit < width ? highBit : bitsStored - 1;
    const shift = top - bitsStored + 1;
    const keep = 32 - bitsStored;
    if (pixelRepresentation === 1) {
      for (let i = 0; i < pixelData.length; i += 1) pixelData[i] = ((pixelData[i] >>> shift) << keep) >> keep;
    } else {
      for (let i = 0; i < pixelData.length; i += 1) pixelData[i] = ((pixelData[i] >>> shift) << keep) >>> keep;
    }
    return pixelData;
  }

  function validateRenderedPixelData(decoded, sourceLabel) {
    const { rows, cols, samplesPerPixel } = decoded;
    const expected = rows * cols * samplesPerPixel;
    if (!Number.isInteger(expected) || expected <= 0) {
      throw utils.createStagedError('pixel-conversion',
        `${sourceLabel} returned invalid dimensions (${rows}x${cols}) or Samples Per Pixel (${samplesPerPixel}).`);
    }
    const count = decoded.pixelData ? decoded.pixelData.length : 0;
    if (count !== expected) {
      throw utils.createStagedError('pixel-conversion',
        `${sourceLabel} returned ${count} sample(s) for ${rows}x${cols} with ${samplesPerPixel} sample(s) per pixel; expected ${expected}.`);
    }
    const interpretation = decoded.photometricInterpretation;
    if (!(samplesPerPixel === 1 || (samplesPerPixel === 3 && interpretation === 'RGB'))) {
      throw utils.createStagedError('pixel-conversion',
        `${sourceLabel} returned ${samplesPerPixel} sample(s) per pixel with photometric interpretation ${interpretation || 'unknown'}, but the current renderer only supports monochrome and RGB fallback data.`);
    }
    if (samplesPerPixel === 3 && decoded.planarConfiguration !== 0 && decoded.planarConfiguration !== 1) {
      throw utils.createStagedError('pixel-conversion',
        `${sourceLabel} returned RGB data with unsupported Planar Configuration ${decoded.planarConfiguration}.`);
    }
    return true;
  }

  function isSignedArray(samples) {
    return samples instanceof Int8Array || samples instanceof Int16Array || samples instanceof Int32Array;
  }

  // A frame above the page's bound in pixels is refused before any of its samples are decoded or
  // copied, with a card that says why: a larger one would cost gigabytes and seconds of the page's
  // thread (the decoded-frame cache's bytes are sized for frames up to the bound).
  function frameSizeFailure(rows, cols) {
    const bound = dicom.MAX_FRAME_PIXELS;
    if (!(rows * cols > bound)) return null;
    const side = Math.round(Math.sqrt(bound));
    return {
      error: true,
      errorMessage: 'Image too large to display',
      errorDetails: `This frame is ${cols} x ${rows} pixels; the viewer shows frames of up to `
        + `${bound.toLocaleString('en-US')} pixels (${side} x ${side}).`,
      stage: 'decode',
    };
  }

  // The same refusal from a parsed data set (or null when the frame is within the bound).
  function refuseOversizeFrame(dataSet) {
    const failure = frameSizeFailure(readUint16(dataSet, 'x00280010', 0), readUint16(dataSet, 'x00280011', 0));
    if (!failure) return null;
    const transferSyntax = utils.getString(dataSet, 'x00020010');
    return { ...failure, transferSyntax, modality: utils.getString(dataSet, 'x00080060'),
      tsInfo: dicom.getTransferSyntaxInfo(transferSyntax) };
  }

  async function decodeDicom(dataSet, frameIndex = 0) {
    const refused = refuseOversizeFrame(dataSet);
    if (refused) return refused;
    const rows = readUint16(dataSet, 'x00280010', 0);
    const cols = readUint16(dataSet, 'x00280011', 0);
    let bitsAllocated = readUint16(dataSet, 'x00280100', 0) || 16;
    let bitsStored = Math.min(bitsAllocated, readUint16(dataSet, 'x00280101', 0) || bitsAllocated);
    let pixelRepresentation = readUint16(dataSet, 'x00280103', 0);
    let samplesPerPixel = readUint16(dataSet, 'x00280002', 0) || 1;
    let planarConfiguration = samplesPerPixel > 1 ? readUint16(dataSet, 'x00280006', 0) : 0;
    let photometricInterpretation = utils.getString(dataSet, 'x00280004').trim();
    const modality = utils.getString(dataSet, 'x00080060');
    const { rescaleSlope, rescaleIntercept } = modalityRescale(readFirstNumber(dataSet, 'x00281053', 1),
      readFirstNumber(dataSet, 'x00281052', 0));
    const window = resolveDefaultWindow(dataSet, modality, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept);
    const pixelSpacing = readPixelSpacing(dataSet);
    const mrMetadata = readMrMetadata(dataSet);
    const transferSyntax = utils.getString(dataSet, 'x00020010');
    const tsInfo = dicom.getTransferSyntaxInfo(transferSyntax);

    const failure = (errorMessage, errorDetails, stage) => ({
      error: true,
      errorMessage,
      errorDetails,
      stage: stage || 'decode',
      transferSyntax,
      modality,
      tsInfo,
    });

    const pixelDataElement = dataSet.elements.x7fe00010;
    if (!pixelDataElement) {
      return failure('No pixel data found', 'The DICOM file may be corrupted or incomplete', 'frame-extraction');
    }

    let pixelData;
    let skipWindowLevel = false;
    if (dicom.isCompressed(transferSyntax)) {
      if (dicom.isJpeg2000(transferSyntax)) {
        try {
          pixelData = await dicom.decodeJpeg2000(dataSet, rows, cols, bitsAllocated, pixelRepresentation, frameIndex);
        } catch (error) {
          return failure('JPEG 2000 decode failed', utils.getErrorMessage(error), error && error.stage);
        }
        bitsAllocated = pixelData.BYTES_PER_ELEMENT * 8;
        bitsStored = Math.min(bitsStored, bitsAllocated);
        pixelRepresentation = isSignedArray(pixelData) ? 1 : 0;
        // OpenJPEG undoes the colour transform of YBR_RCT / YBR_ICT and interleaves the result.
        if (samplesPerPixel === 3 && COLOUR_JPEG2000_INTERPRETATIONS.includes(photometricInterpretation)) {
          photometricInterpretation = 'RGB';
        }
        if (samplesPerPixel === 3) planarConfiguration = 0;
      } else if (dicom.isJpegLossless(transferSyntax)) {
        try {
          pixelData = dicom.decodeJpegLossless(dataSet, pixelDataElement, bitsAllocated, frameIndex);
        } catch (error) {
          return failure('JPEG Lossless decode failed', utils.getErrorMessage(error), error && error.stage);
        }
        if (samplesPerPixel === 3) planarConfiguration = 0;
      } else if (dicom.isJpegBaseline(transferSyntax)) {
        let result;
        try {
          result = await dicom.decodeJpegBaseline(dataSet, pixelDataElement, rows, cols, frameIndex);
        } catch (error) {
          return failure('JPEG decode failed', utils.getErrorMessage(error), error && error.stage);
        }
        pixelData = result.pixelData;
        bitsAllocated = result.bitsAllocated;
        bitsStored = result.bitsStored;
        pixelRepresentation = 0;
        samplesPerPixel = result.samplesPerPixel;
        planarConfiguration = result.planarConfiguration;
        photometricInterpretation = result.photometricInterpretation;
        skipWindowLevel = result.skipWindowLevel;
      } else {
        return failure('Unsupported compression format', tsInfo.name, 'decode');
      }
    } else {
      try {
        if (pixelDataElement.encapsulatedPixelData || dicom.isEncapsulatedUncompressed(transferSyntax)) {
          pixelData = getEncapsulatedUncompressedFrame(dataSet, pixelDataElement, bitsAllocated, pixelRepresentation, frameIndex,
            rows * cols * samplesPerPixel);
        } else {
          pixelData = getUncompressedFramePixelData(dataSet, pixelDataElement, rows, cols, bitsAllocated,
            pixelRepresentation, samplesPerPixel, frameIndex);
        }
        extractStoredBits(pixelData, bitsStored, readUint16(dataSet, 'x00280102', bitsStored - 1), pixelRepresentation);
      } catch (error) {
        return failure('Native pixel data decode failed', utils.getErrorMessage(error), (error && error.stage) || 'pixel-conversion');
      }
    }

    const decoded = {
      pixelData,
      rows,
      cols,
      bitsAllocated,
      bitsStored,
      pixelRepresentation,
      samplesPerPixel,
      planarConfiguration,
      photometricInterpretation,
      windowCenter: window.windowCenter,
      windowWidth: window.windowWidth,
      rescaleSlope,
      rescaleIntercept,
      modality,
      transferSyntax,
      mrMetadata,
      pixelSpacing,
      skipWindowLevel,
      isBlank: false,
    };

    try {
      validateRenderedPixelData(decoded, 'Decoded image');
    } catch (error) {
      return failure('Decoded pixel data is not renderable', utils.getErrorMessage(error), (error && error.stage) || 'pixel-conversion');
    }
    return finishDecodedImage(decoded, window.hasWindowLevel);
  }

  app.rendering = Object.assign(app.rendering || {}, {
    decodeDicom,
    frameSizeFailure,
    refuseOversizeFrame,
    getUncompressedFramePixelData,
    extractStoredBits,
    modalityRescale,
    validateRenderedPixelData,
    readMrMetadata,
    readPixelSpacing,
  });
})(typeof window !== 'undefined' ? window : globalThis);

// Decode routing and debug modes: which side decodes each frame (the backend or the page), in which
// order one stands in for the other, the two debug modes that steer this and the viewer's
// preloading, and the decode trace sent to the backend's log.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  const dicom = app.dicom;

  const DECODE_MODES = ['js', 'native', 'auto'];
  const PRELOAD_MODES = ['on', 'off', 'auto'];
  const DECODE_MODE_STORAGE_KEY = 'korvale-debug-decode-mode';
  const PRELOAD_MODE_STORAGE_KEY = 'korvale-debug-preload-mode';
  const TRACE_DEPTH_LIMIT = 8;

  // The JPEG 2000 and High-Throughput JPEG 2000 syntaxes that the backend decodes with OpenJPEG.
  const NATIVE_JPEG2000_SYNTAXES = new Set([
    '1.2.840.10008.1.2.4.90', '1.2.840.10008.1.2.4.91', '1.2.840.10008.1.2.4.92', '1.2.840.10008.1.2.4.93',
    '1.2.840.10008.1.2.4.201', '1.2.840.10008.1.2.4.202', '1.2.840.10008.1.2.4.203',
  ]);
  const COLOUR_TRANSFORM_INTERPRETATIONS = ['YBR_RCT', 'YBR_ICT'];
  // The in-page JPEG 2000 decoder is not trusted with angiography and fluoroscopy frames.
  const HIGH_RISK_SYNTAXES = Object.freeze({
    '1.2.840.10008.1.2.4.90': Object.freeze(['RF', 'XA']),
    '1.2.840.10008.1.2.4.91': Object.freeze(['RF', 'XA']),
  });

  const desktopDebugSettings = {
    loaded: false,
    decodeMode: 'auto',
    preloadMode: 'auto',
    frontendDecodeTrace: false,
    nativeDecodeDebug: false,
  };
  let traceSequence = 0;

  if (!global.__KORVALE_DEBUG__ || typeof global.__KORVALE_DEBUG__ !== 'object') global.__KORVALE_DEBUG__ = {};

  function normalizeMode(value, allowed) {
    if (typeof value !== 'string') return 'auto';
    const lower = value.toLowerCase();
    return allowed.includes(lower) ? lower : 'auto';
  }
  const normalizeDecodeMode = (value) => normalizeMode(value, DECODE_MODES);
  const normalizePreloadMode = (value) => normalizeMode(value, PRELOAD_MODES);

  function debugGlobal() {
    const value = global.__KORVALE_DEBUG__;
    return value && typeof value === 'object' ? value : {};
  }

  function readQueryModes() {
    try {
      const params = new URLSearchParams((global.location && global.location.search) || '');
      return {
        decodeMode: normalizeDecodeMode(params.get('decodeMode')),
        preloadMode: normalizePreloadMode(params.get('preloadMode')),
      };
    } catch (_error) {
      return { decodeMode: 'auto', preloadMode: 'auto' };
    }
  }

  function readStoredModes() {
    try {
      const storage = global.localStorage;
      if (!storage) return { decodeMode: 'auto', preloadMode: 'auto' };
      return {
        decodeMode: normalizeDecodeMode(storage.getItem(DECODE_MODE_STORAGE_KEY)),
        preloadMode: normalizePreloadMode(storage.getItem(PRELOAD_MODE_STORAGE_KEY)),
      };
    } catch (_error) {
      return { decodeMode: 'auto', preloadMode: 'auto' };
    }
  }

  function firstDecided(values) {
    for (const value of values) if (value !== 'auto') return value;
    return 'auto';
  }

  function isDesktopMode() {
    return Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
  }

  function getInvoke() {
    const runtime = global.__RUNTIME__;
    return runtime && runtime.core && typeof runtime.core.invoke === 'function'
      ? runtime.core.invoke.bind(runtime.core) : null;
  }

  // Folder names may hold patient names, so every absolute path inside a logged text keeps only its
  // last component. A path runs from its first separator to the last one on its line, spaces
  // included, so "/Users/Ann Lee/scan.dcm" loses the whole folder part; over-cutting a sentence
  // that holds two paths is the safe side.
  const PATH_LEAD = '(^|[\\s"\'`(\\[{<=,;:|])';
  const POSIX_PATH_PATTERN = new RegExp(`${PATH_LEAD}(~?\\/(?:[^\\n\\/]*\\/)+)([^\\s\\/"'\`)\\]}>,;:|]*)`, 'g');
  const WINDOWS_PATH_PATTERN = new RegExp(`${PATH_LEAD}([A-Za-z]:[\\\\/](?:[^\\n\\\\/]*[\\\\/])*)([^\\s\\\\/"'\`)\\]}>,;:|]*)`, 'g');
  const UNC_PATH_PATTERN = new RegExp(`${PATH_LEAD}(\\\\\\\\(?:[^\\n\\\\/]*[\\\\/])+)([^\\s\\\\/"'\`)\\]}>,;:|]*)`, 'g');

  function cutPathsInText(text) {
    if (typeof text !== 'string' || (text.indexOf('/') < 0 && text.indexOf('\\') < 0)) return text;
    return text
      .replace(UNC_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`)
      .replace(WINDOWS_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`)
      .replace(POSIX_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`);
  }

  // Console lines go through the same cut: a failure text is logged as text, never as an error
  // object whose message or stack would carry the folders.
  function toLogText(value) {
    if (value === null || value === undefined) return String(value);
    if (typeof value === 'string') return cutPathsInText(value);
    if (typeof value === 'number' || typeof value === 'boolean') return String(value);
    if (value instanceof Error || (typeof value === 'object' && ('message' in value || 'stage' in value))) {
      const stage = value.stage ? ` [${value.stage}]` : '';
      return cutPathsInText(`${utils.getErrorMessage(value)}${stage}`);
    }
    try {
      return cutPathsInText(JSON.stringify(normalizeTraceValue(value)));
    } catch (_error) {
      return cutPathsInText(String(value));
    }
  }

  function logWarning(...parts) {
    console.warn(...parts.map(toLogText));
  }

  function logError(...parts) {
    console.error(...parts.map(toLogText));
  }

  function normalizeTraceValue(value, depth = 0) {
    if (value === null || value === undefined) return null;
    if (typeof value === 'number' || typeof value === 'boolean') return value;
    if (typeof value === 'string') return cutPathsInText(value);
    if (depth >= TRACE_DEPTH_LIMIT) return cutPathsInText(String(value));
    if (Array.isArray(value)) return value.map((item) => normalizeTraceValue(item, depth + 1));
    if (typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
      const out = {};
      for (const [key, item] of Object.entries(value)) out[key] = normalizeTraceValue(item, depth + 1);
      return out;
    }
    try {
      return cutPathsInText(String(value));
    } catch (_error) {
      return null;
    }
  }

  function isTraceEnabled() {
    return Boolean(debugGlobal().frontendDecodeTrace) || desktopDebugSettings.frontendDecodeTrace === true;
  }

  function isDecodeTraceActive() {
    return isTraceEnabled() && isDesktopMode() && getInvoke() !== null;
  }

  function emitDesktopDecodeTrace(event, details = {}) {
    if (!isTraceEnabled() || !isDesktopMode()) return Promise.resolve();
    const invoke = getInvoke();
    if (!invoke) return Promise.resolve();
    traceSequence += 1;
    const record = { seq: traceSequence, event: normalizeTraceValue(event) };
    const cut = normalizeTraceValue(details && typeof details === 'object' ? { ...details } : {});
    Object.assign(record, cut);
    let message;
    try {
      message = JSON.stringify(record);
    } catch (error) {
      logWarning('Failed to emit frontend decode trace:', error);
      return Promise.resolve();
    }
    try {
      return Promise.resolve(invoke('log_frontend_decode_event', { message }))
        .then(() => undefined, (error) => logWarning('Failed to emit frontend decode trace:', error));
    } catch (error) {
      logWarning('Failed to emit frontend decode trace:', error);
      return Promise.resolve();
    }
  }

  async function hydrateDebugSettings() {
    const pageGlobal = debugGlobal();
    const fromGlobal = {
      decodeMode: normalizeDecodeMode(pageGlobal.decodeMode),
      preloadMode: normalizePreloadMode(pageGlobal.preloadMode),
    };
    const fromQuery = readQueryModes();
    let frontendDecodeTrace = Boolean(pageGlobal.frontendDecodeTrace);
    let nativeDecodeDebug = Boolean(pageGlobal.nativeDecodeDebug);
    const fromBackend = { decodeMode: 'auto', preloadMode: 'auto' };
    const invoke = getInvoke();
    if (isDesktopMode() && invoke) {
      try {
        const settings = (await invoke('get_debug_settings')) || {};
        fromBackend.decodeMode = normalizeDecodeMode(settings.decodeMode);
        fromBackend.preloadMode = normalizePreloadMode(settings.preloadMode);
        frontendDecodeTrace = frontendDecodeTrace || settings.frontendDecodeTrace === true;
        nativeDecodeDebug = nativeDecodeDebug || settings.nativeDecodeDebug === true;
      } catch (error) {
        logWarning('Failed to load desktop debug settings:', error);
      }
    }
    const stored = readStoredModes();
    const resolved = {
      loaded: true,
      decodeMode: firstDecided([fromQuery.decodeMode, fromBackend.decodeMode, fromGlobal.decodeMode, stored.decodeMode]),
      preloadMode: firstDecided([fromQuery.preloadMode, fromBackend.preloadMode, fromGlobal.preloadMode, stored.preloadMode]),
      frontendDecodeTrace,
      nativeDecodeDebug,
    };
    Object.assign(desktopDebugSettings, resolved);
    if (global.__KORVALE_DEBUG__ && typeof global.__KORVALE_DEBUG__ === 'object') {
      Object.assign(global.__KORVALE_DEBUG__, resolved);
    } else {
      global.__KORVALE_DEBUG__ = { ...resolved };
    }
    return { ...desktopDebugSettings };
  }

  function getActiveDecodeMode() {
    return firstDecided([
      normalizeDecodeMode(debugGlobal().decodeMode),
      desktopDebugSettings.decodeMode,
      readQueryModes().decodeMode,
      readStoredModes().decodeMode,
    ]);
  }

  function getActivePreloadMode() {
    return firstDecided([
      normalizePreloadMode(debugGlobal().preloadMode),
      desktopDebugSettings.preloadMode,
      readQueryModes().preloadMode,
      readStoredModes().preloadMode,
    ]);
  }

  function isViewerPreloadEnabled() {
    return getActivePreloadMode() !== 'off';
  }

  function getJsDecoderKind(uid) {
    if (dicom.isJpeg2000(uid)) return 'jpeg2000-worker';
    if (dicom.isJpegLossless(uid)) return 'jpeg-lossless';
    if (dicom.isJpegBaseline(uid)) return 'jpeg-baseline';
    if (dicom.isCompressed(uid)) return 'unsupported-compressed';
    return 'uncompressed-js';
  }

  function slicePath(slice) {
    const source = slice && slice.source;
    return source && typeof source.path === 'string' ? source.path : null;
  }

  function canUseNativeDecode(slice) {
    const path = slicePath(slice);
    return isDesktopMode() && typeof path === 'string' && path.length > 0
      && Boolean(app.desktopDecode) && typeof app.desktopDecode.decodeFrameWithPixels === 'function';
  }

  function getDecodeRoute(transferSyntax, modality, slice = null, { frameCount = 1 } = {}) {
    const mode = getActiveDecodeMode();
    if (mode === 'native') return 'native-first';
    if (mode === 'js') return 'js-first';
    const upperModality = String(modality || '').toUpperCase();
    if (canUseNativeDecode(slice) && Number(frameCount) > 1 && (upperModality === 'XA' || upperModality === 'RF')) {
      return 'native-first';
    }
    const risky = HIGH_RISK_SYNTAXES[transferSyntax];
    if (risky && risky.includes(upperModality)) return 'native-first';
    return 'js-first';
  }

  function isFiniteNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  function readNumberText(dataSet, tag, fallback) {
    const text = utils.getString(dataSet, tag).trim();
    if (!text) return fallback;
    const value = parseFloat(text.split('\\')[0]);
    return Number.isFinite(value) ? value : fallback;
  }

  function refusedNativeFrame(dataSet, { rows, cols }) {
    const header = dicom.toRenderHeader(dataSet) || dicom.readRenderHeader(dataSet);
    const texts = dicom.renderHeaderDataSet(header);
    const transferSyntax = utils.getString(texts, 'x00020010');
    return { ...app.rendering.frameSizeFailure(rows, cols), transferSyntax, modality: utils.getString(texts, 'x00080060'),
      tsInfo: dicom.getTransferSyntaxInfo(transferSyntax) };
  }

  // The backend decodes the frame; the header supplies what the backend does not describe.
  // `options.urgent`: the frame is the one on screen (the decode client sends it first).
  async function decodeNative(dataSet, filePath, frameIndex = 0, options = {}) {
    if (!filePath) {
      throw utils.createStagedError('decode', 'Native decode requires a desktop path-backed slice.');
    }
    let frame;
    try {
      frame = await app.desktopDecode.decodeFrameWithPixels(filePath, frameIndex, { urgent: Boolean(options.urgent) });
    } catch (error) {
      // Refused by its size, the frame is not read again in the page either.
      if (error && error.frameSize) return refusedNativeFrame(dataSet, error.frameSize);
      throw error;
    }
    const rendering = app.rendering;
    // The header is a parsed data set or the render header the study model keeps for the slice.
    const header = dicom.toRenderHeader(dataSet) || dicom.readRenderHeader(dataSet);
    const texts = dicom.renderHeaderDataSet(header);
    const modality = utils.getString(texts, 'x00080060');
    const transferSyntax = utils.getString(texts, 'x00020010');
    const backendInterpretation = typeof frame.photometricInterpretation === 'string'
      ? frame.photometricInterpretation.trim() : '';
    let photometricInterpretation = backendInterpretation || utils.getString(texts, 'x00280004').trim();
    const rows = Number(frame.rows) || 0;
    const cols = Number(frame.cols) || 0;
    const bitsAllocated = Number(frame.bitsAllocated) || 0;
    const pixelRepresentation = Number(frame.pixelRepresentation) || 0;
    const storedBits = header.bitsStored;
    const bitsStored = storedBits > 0 ? Math.min(storedBits, bitsAllocated) : bitsAllocated;
    const samplesPerPixel = Number(frame.samplesPerPixel) || 1;
    let planarConfiguration = Number(frame.planarConfiguration) || 0;
    let pixelData = frame.pixelData;
    if (NATIVE_JPEG2000_SYNTAXES.has(transferSyntax)) {
      // OpenJPEG undoes the colour transform of YBR_RCT / YBR_ICT and hands the samples of a pixel
      // side by side, whatever Planar Configuration the data set states.
      if (samplesPerPixel === 3) {
        planarConfiguration = 0;
        if (COLOUR_TRANSFORM_INTERPRETATIONS.includes(photometricInterpretation)) photometricInterpretation = 'RGB';
      }
    } else if (!dicom.isCompressed(transferSyntax) && pixelData && typeof pixelData.BYTES_PER_ELEMENT === 'number') {
      const highBit = Number.isInteger(header.highBit) ? header.highBit : bitsStored - 1;
      pixelData = rendering.extractStoredBits(pixelData, bitsStored, highBit, pixelRepresentation);
    }
    const { rescaleSlope, rescaleIntercept } = rendering.modalityRescale(
      isFiniteNumber(frame.rescaleSlope) ? frame.rescaleSlope : readNumberText(texts, 'x00281053', 1),
      isFiniteNumber(frame.rescaleIntercept) ? frame.rescaleIntercept : readNumberText(texts, 'x00281052', 0));
    const window = rendering.resolveWindowLevel(texts, modality,
      isFiniteNumber(frame.windowCenter) ? frame.windowCenter : null,
      isFiniteNumber(frame.windowWidth) ? frame.windowWidth : null,
      bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept);
    const decoded = {
      pixelData,
      rows,
      cols,
      bitsAllocated,
      bitsStored,
      pixelRepresentation,
      samplesPerPixel,
      planarConfiguration,
      photometricInterpretation,
      windowCenter: window.windowCenter,
      windowWidth: window.windowWidth,
      rescaleSlope,
      rescaleIntercept,
      modality,
      transferSyntax,
      mrMetadata: rendering.readMrMetadata(texts),
      pixelSpacing: rendering.readPixelSpacing(texts),
      skipWindowLevel: bitsAllocated <= 8 && samplesPerPixel === 1
        && photometricInterpretation !== 'MONOCHROME1' && photometricInterpretation !== 'MONOCHROME2',
      isBlank: false,
    };
    try {
      rendering.validateRenderedPixelData(decoded, 'Native decode');
    } catch (error) {
      throw utils.normalizeStagedError(error, 'pixel-conversion');
    }
    return rendering.finalizeDecodedImage(decoded, window.hasWindowLevel);
  }

  async function decodeDesktopPathWithHeader(dataSet, frameIndex = 0, slice = null, options = {}) {
    if (!canUseNativeDecode(slice)) {
      throw utils.createStagedError('decode', 'Desktop path-backed native decode is unavailable for this slice.');
    }
    return decodeNative(dataSet, slicePath(slice), frameIndex, options);
  }

  function isFailureRecord(value) {
    return Boolean(value) && typeof value === 'object' && value.error === true;
  }

  function getDecodeFailureMessage(failure) {
    if (failure === null || failure === undefined) return 'Unknown decode error';
    if (typeof failure === 'string') return failure;
    if (isFailureRecord(failure)) {
      return failure.errorDetails ? `${failure.errorMessage}: ${failure.errorDetails}` : String(failure.errorMessage);
    }
    if (failure instanceof Error) return failure.message;
    if (typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function getDecodeFailureStage(failure, fallback = 'decode') {
    return failure && typeof failure.stage === 'string' && failure.stage ? failure.stage : fallback;
  }

  function buildFallbackDecodeError(dataSet, jsFailure, nativeFailure) {
    const transferSyntax = utils.getString(dataSet, 'x00020010');
    const modality = utils.getString(dataSet, 'x00080060');
    const tsInfo = dicom.getTransferSyntaxInfo(transferSyntax);
    if (!nativeFailure && isFailureRecord(jsFailure)) {
      return {
        ...jsFailure,
        stage: getDecodeFailureStage(jsFailure),
        transferSyntax: jsFailure.transferSyntax || transferSyntax,
        modality: jsFailure.modality || modality,
        tsInfo: jsFailure.tsInfo || tsInfo,
      };
    }
    const details = [];
    if (jsFailure) details.push(`JS: ${getDecodeFailureMessage(jsFailure)}`);
    if (nativeFailure) details.push(`Native: ${getDecodeFailureMessage(nativeFailure)}`);
    return {
      error: true,
      errorMessage: 'Image decode failed',
      errorDetails: details.length ? details.join(' | ') : tsInfo.name,
      stage: (jsFailure && jsFailure.stage) || (nativeFailure && nativeFailure.stage) || 'decode',
      transferSyntax,
      modality,
      tsInfo,
      jsErrorStage: jsFailure ? getDecodeFailureStage(jsFailure) : null,
      jsErrorMessage: jsFailure ? getDecodeFailureMessage(jsFailure) : null,
      nativeErrorStage: nativeFailure ? getDecodeFailureStage(nativeFailure) : null,
      nativeErrorMessage: nativeFailure ? getDecodeFailureMessage(nativeFailure) : null,
    };
  }

  async function attemptDecode(run) {
    try {
      return { result: await run(), error: null };
    } catch (error) {
      return { result: null, error: error || new Error('Unknown decode error') };
    }
  }

  async function decodeWithFallback(dataSet, frameIndex = 0, slice = null) {
    const rendering = app.rendering;
    const transferSyntax = utils.getString(dataSet, 'x00020010');
    const modality = utils.getString(dataSet, 'x00080060');
    const nativeEligible = canUseNativeDecode(slice);
    const mode = getActiveDecodeMode();
    const jsDecoderKind = getJsDecoderKind(transferSyntax);
    const path = slicePath(slice);
    const frameCount = dicom.getNumberOfFrames(dataSet);
    const route = getDecodeRoute(transferSyntax, modality, slice, { frameCount });
    const base = {
      path, frameIndex, frameCount, transferSyntax, modality, route,
      forcedDecodeMode: mode === 'auto' ? null : mode, nativeEligible, jsDecoderKind,
    };
    emitDesktopDecodeTrace('decode-route', base);

    const finish = (answer, decoder, withSize) => {
      const failed = isFailureRecord(answer);
      const details = { ...base, outcome: failed ? 'error' : 'success', decoder, stage: failed ? answer.stage || 'decode' : null };
      if (!failed || withSize) {
        details.rows = answer.rows === undefined ? null : answer.rows;
        details.cols = answer.cols === undefined ? null : answer.cols;
      } else {
        details.errorMessage = answer.errorMessage;
        details.errorDetails = answer.errorDetails;
      }
      emitDesktopDecodeTrace('decode-result', details);
      return answer;
    };
    const runNative = () => attemptDecode(() => decodeNative(dataSet, path, frameIndex));
    const runJs = () => attemptDecode(() => rendering.decodeDicom(dataSet, frameIndex));
    const tryNativeFallback = async (jsFailure) => {
      emitDesktopDecodeTrace('decode-fallback', {
        ...base, from: jsDecoderKind, to: 'native',
        jsErrorStage: getDecodeFailureStage(jsFailure), jsErrorMessage: getDecodeFailureMessage(jsFailure),
      });
      const native = await runNative();
      if (!native.error) return finish(native.result, 'native');
      return finish(buildFallbackDecodeError(dataSet, jsFailure, native.error), 'native');
    };

    if (mode === 'native') {
      if (!nativeEligible) {
        const unavailable = utils.createStagedError('decode', 'Forced native decode is unavailable for this slice source.');
        return finish(buildFallbackDecodeError(dataSet, null, unavailable), 'native');
      }
      const native = await runNative();
      if (!native.error) return finish(native.result, 'native');
      return finish(buildFallbackDecodeError(dataSet, null, native.error), 'native');
    }

    if (mode === 'js') {
      const js = await runJs();
      if (js.error) return finish(buildFallbackDecodeError(dataSet, js.error, null), jsDecoderKind);
      return finish(js.result, jsDecoderKind, true);
    }

    if (route === 'native-first' && nativeEligible) {
      const native = await runNative();
      if (!native.error) return finish(native.result, 'native');
      logWarning('Native decode failed, falling back to JS:', native.error);
      emitDesktopDecodeTrace('decode-fallback', {
        ...base, from: 'native', to: jsDecoderKind,
        nativeErrorStage: getDecodeFailureStage(native.error), nativeErrorMessage: getDecodeFailureMessage(native.error),
      });
      const js = await runJs();
      if (!js.error && !isFailureRecord(js.result)) return finish(js.result, jsDecoderKind);
      return finish(buildFallbackDecodeError(dataSet, js.error || js.result, native.error), jsDecoderKind);
    }

    const js = await runJs();
    if (!js.error && !isFailureRecord(js.result)) return finish(js.result, jsDecoderKind);
    if (!js.error) {
      if (!nativeEligible) return finish(buildFallbackDecodeError(dataSet, js.result, null), jsDecoderKind);
      return tryNativeFallback(js.result);
    }
    if (!nativeEligible) return finish(buildFallbackDecodeError(dataSet, js.error, null), jsDecoderKind);
    return tryNativeFallback(js.error);
  }

  app.rendering = Object.assign(app.rendering || {}, {
    HIGH_RISK_SYNTAXES,
    desktopDebugSettings,
    normalizeDecodeMode,
    normalizePreloadMode,
    normalizeTraceValue,
    cutPathsInText,
    toLogText,
    logWarning,
    logError,
    hydrateDebugSettings,
    getActiveDecodeMode,
    getActivePreloadMode,
    isViewerPreloadEnabled,
    isDecodeTraceActive,
    emitDesktopDecodeTrace,
    getJsDecoderKind,
    canUseNativeDecode,
    getDecodeRoute,
    decodeNative,
    decodeDesktopPathWithHeader,
    decodeWithFallback,
    buildFallbackDecodeError,
    getDecodeFailureMessage,
    getDecodeFailureStage,
  });
})(typeof window !== 'undefined' ? window : globalThis);

// Window/level and drawing: the choice of each frame's default window, the finishing step that
// marks blank frames and gives an automatic window to modalities without standard units, the
// linear mapping of samples to grey levels or colours on the image canvas, the carried user window
// and the failure card.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  const dicom = app.dicom;

  const AUTO_WL_MODALITIES = new Set(['MR', 'PT', 'NM', 'DX', 'CR', 'MG', 'XA', 'RF']);
  const INCOMPATIBLE_WINDOW_WIDTH_RATIO = 4;
  const SAMPLE_STEP = 10;
  const BLANK_THRESHOLD = 1;
  const AUTO_WIDTH_FACTOR = 0.9;
  const MAX_DIAGNOSTIC_LINES = 5;
  const CARD_SIZE = 512;
  // A lookup table per sample value pays off once a frame has more samples than the table has
  // entries; 16-bit tables are kept while the window and rescale stay the same.
  const MAX_LUT_ENTRIES = 65536;

  let renderImageData = null;
  let greyTable = null;

  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  function hasWindowLevel(window) {
    return Boolean(window) && isFiniteNumber(window.center) && isFiniteNumber(window.width) && window.width > 0;
  }

  function getOptionalNumber(dataSet, tag) {
    const text = utils.getString(dataSet, tag).trim();
    if (!text) return null;
    const first = text.split('\\')[0].trim();
    if (!first) return null;
    const value = Number(first);
    return Number.isFinite(value) ? value : null;
  }

  function isPlaceholderWindowLevel(windowCenter, windowWidth, bitsStored, pixelRepresentation = 0,
    rescaleSlope = 1, rescaleIntercept = 0) {
    if (rescaleSlope !== 1 || rescaleIntercept !== 0) return false;
    if (!Number.isInteger(bitsStored) || bitsStored < 1 || bitsStored > 32) return false;
    if (!isFiniteNumber(windowCenter) || !isFiniteNumber(windowWidth)) return false;
    const range = 2 ** bitsStored;
    const smallest = pixelRepresentation === 1 ? -range / 2 : 0;
    const largest = pixelRepresentation === 1 ? range / 2 - 1 : range - 1;
    return windowWidth >= range - 1
      && windowCenter - windowWidth / 2 <= smallest + 1
      && windowCenter + windowWidth / 2 >= largest - 1;
  }

  // A pair counts only with a finite centre and a width above 0: a zero or negative width would
  // draw the frame as a hard threshold, so the next rule down decides instead.
  function windowPair(center, width) {
    return isFiniteNumber(center) && isFiniteNumber(width) && width > 0 ? { center, width } : null;
  }

  function resolveWindowLevel(dataSet, modality, preferredWindowCenter = null, preferredWindowWidth = null,
    bitsStored = null, pixelRepresentation = 0, rescaleSlope = 1, rescaleIntercept = 0) {
    let preferred = windowPair(preferredWindowCenter, preferredWindowWidth);
    let stored = windowPair(getOptionalNumber(dataSet, 'x00281050'), getOptionalNumber(dataSet, 'x00281051'));
    const echoes = Boolean(preferred && stored && preferred.center === stored.center && preferred.width === stored.width);
    if (stored && (!preferred || echoes)
      && isPlaceholderWindowLevel(stored.center, stored.width, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept)) {
      stored = null;
      if (echoes) preferred = null;
    }
    const chosen = preferred || stored;
    if (chosen) return { windowCenter: chosen.center, windowWidth: chosen.width, hasWindowLevel: true };
    const defaults = dicom.getModalityDefaults(modality);
    return { windowCenter: defaults.windowCenter, windowWidth: defaults.windowWidth, hasWindowLevel: false };
  }

  function spreadReaches(pixelData, slope, intercept, step) {
    let min = Infinity;
    let max = -Infinity;
    for (let i = 0; i < pixelData.length; i += step) {
      const value = pixelData[i] * slope + intercept;
      if (value < min) min = value;
      if (value > max) max = value;
      if (max - min >= BLANK_THRESHOLD) return true;
    }
    return false;
  }

  // The sampled look settles almost every frame at once; a frame it calls blank is confirmed over
  // every sample, so a small bright region between the sampled positions is never hidden.
  function isBlankSlice(pixelData, rescaleSlope = 1, rescaleIntercept = 0) {
    if (!pixelData || pixelData.length === 0) return true;
    if (spreadReaches(pixelData, rescaleSlope, rescaleIntercept, SAMPLE_STEP)) return false;
    return !spreadReaches(pixelData, rescaleSlope, rescaleIntercept, 1);
  }

  function calculateAutoWindowLevel(pixelData, rescaleSlope = 1, rescaleIntercept = 0) {
    let min = Infinity;
    let max = -Infinity;
    let sum = 0;
    let count = 0;
    for (let i = 0; i < pixelData.length; i += SAMPLE_STEP) {
      const value = pixelData[i] * rescaleSlope + rescaleIntercept;
      if (value < min) min = value;
      if (value > max) max = value;
      sum += value;
      count += 1;
    }
    if (count === 0) return { windowCenter: 0, windowWidth: 1 };
    return {
      windowCenter: Math.round(sum / count),
      windowWidth: Math.round(Math.max((max - min) * AUTO_WIDTH_FACTOR, 1)),
    };
  }

  function finalizeDecodedImage(decoded, hasWindow) {
    if (!decoded || decoded.error) return decoded;
    const slope = isFiniteNumber(decoded.rescaleSlope) ? decoded.rescaleSlope : 1;
    const intercept = isFiniteNumber(decoded.rescaleIntercept) ? decoded.rescaleIntercept : 0;
    if (decoded.samplesPerPixel === 1 && isBlankSlice(decoded.pixelData, slope, intercept)) {
      console.log('Detected blank slice (all pixels same value)');
      decoded.isBlank = true;
      return decoded;
    }
    if (!hasWindow && decoded.samplesPerPixel === 1 && AUTO_WL_MODALITIES.has(decoded.modality)) {
      const auto = calculateAutoWindowLevel(decoded.pixelData, slope, intercept);
      decoded.windowCenter = auto.windowCenter;
      decoded.windowWidth = auto.windowWidth;
      console.log(`Auto window/level for ${decoded.modality}: C=${auto.windowCenter} W=${auto.windowWidth}`);
    }
    decoded.isBlank = false;
    return decoded;
  }

  function dom() {
    return app.dom || {};
  }

  function callTools(name) {
    const tools = app.tools;
    if (tools && typeof tools[name] === 'function') tools[name]();
  }

  function resizeCanvas(canvas, width, height) {
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
      keepRenderImageData(null);
    }
  }

  // The drawing's buffer is as large as four bytes a pixel of the frame drawn, and counts against
  // the decoded-frame cache's bytes.
  function keepRenderImageData(imageData) {
    renderImageData = imageData;
    const cache = app.state && app.state.sliceCache;
    if (cache && cache.setHeldBytes) cache.setHeldBytes(imageData ? imageData.data.byteLength : 0);
  }

  function getReusableRenderImageData(width, height) {
    const { ctx } = dom();
    if (renderImageData && renderImageData.width === width && renderImageData.height === height) return renderImageData;
    keepRenderImageData(null);
    keepRenderImageData(ctx.createImageData(width, height));
    return renderImageData;
  }

  // Nothing on the image canvas: what a new series or study shows until its first frame is drawn.
  // The canvas keeps its size, so the first frame of the same size reuses its buffer.
  function clearImageCanvas() {
    const { canvas, ctx } = dom();
    if (!canvas || !ctx) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
  }

  function displayBlankSlice(rows, cols) {
    const { canvas, ctx } = dom();
    if (!canvas || !ctx) return;
    resizeCanvas(canvas, cols, rows);
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, cols, rows);
  }

  function shouldResetWindowLevelOverride(override, anchor, base) {
    if (!hasWindowLevel(override) || !hasWindowLevel(anchor)) return false;
    const a = anchor.width;
    const b = base ? base.width : NaN;
    if (!isFiniteNumber(a) || a <= 0 || !isFiniteNumber(b) || b <= 0) return false;
    if (Math.max(a, b) / Math.min(a, b) > INCOMPATIBLE_WINDOW_WIDTH_RATIO) return true;
    return isFiniteNumber(anchor.center) && isFiniteNumber(base.center)
      && Math.abs(anchor.center - base.center) > Math.max(a, b);
  }

  const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  function packGrey(grey) {
    return LITTLE_ENDIAN ? (0xff000000 | (grey << 16) | (grey << 8) | grey) >>> 0
      : ((grey << 24) | (grey << 16) | (grey << 8) | 0xff) >>> 0;
  }

  // Division before the multiplication, as the mapping is defined: a precomputed 255 / width would
  // round the window's midpoint (127.5) down instead of up.
  function greyLevel(sample, slope, intercept, low, high, divisor, invert) {
    let value = sample * slope + intercept;
    if (value < low) value = low;
    else if (value > high) value = high;
    let grey = Math.round(((value - low) / divisor) * 255);
    if (grey < 0) grey = 0;
    else if (grey > 255) grey = 255;
    return invert ? 255 - grey : grey;
  }

  // Offset and size of the sample-value table for 8- and 16-bit integer samples.
  function tableRange(pixelData) {
    if (pixelData instanceof Uint8Array || pixelData instanceof Uint8ClampedArray) return { offset: 0, size: 256 };
    if (pixelData instanceof Int8Array) return { offset: 128, size: 256 };
    if (pixelData instanceof Uint16Array) return { offset: 0, size: 65536 };
    if (pixelData instanceof Int16Array) return { offset: 32768, size: 65536 };
    return null;
  }

  function getGreyTable(range, key, build) {
    if (greyTable && greyTable.key === key) return greyTable.values;
    const values = new Uint32Array(range.size);
    for (let i = 0; i < range.size; i += 1) values[i] = build(i - range.offset);
    greyTable = { key, values };
    return values;
  }

  function mapGrey(decoded, out32, center, width) {
    const pixels = decoded.pixelData;
    const count = Math.min(pixels.length, out32.length);
    const invert = decoded.photometricInterpretation === 'MONOCHROME1';
    if (decoded.skipWindowLevel) {
      for (let i = 0; i < count; i += 1) {
        let grey = Math.round(pixels[i]);
        if (grey < 0) grey = 0;
        else if (grey > 255) grey = 255;
        out32[i] = packGrey(invert ? 255 - grey : grey);
      }
      return;
    }
    const slope = isFiniteNumber(decoded.rescaleSlope) ? decoded.rescaleSlope : 1;
    const intercept = isFiniteNumber(decoded.rescaleIntercept) ? decoded.rescaleIntercept : 0;
    const low = center - width / 2;
    const high = center + width / 2;
    const divisor = Math.max(width, 1);
    const range = tableRange(pixels);
    if (range && range.size <= MAX_LUT_ENTRIES && count >= range.size / 4) {
      const key = `${pixels.constructor.name}|${slope}|${intercept}|${center}|${width}|${invert}`;
      const table = getGreyTable(range, key,
        (sample) => packGrey(greyLevel(sample, slope, intercept, low, high, divisor, invert)));
      const offset = range.offset;
      for (let i = 0; i < count; i += 1) out32[i] = table[pixels[i] + offset];
      return;
    }
    for (let i = 0; i < count; i += 1) {
      out32[i] = packGrey(greyLevel(pixels[i], slope, intercept, low, high, divisor, invert));
    }
  }

  function mapRgb(decoded, out) {
    const pixels = decoded.pixelData;
    const bitsAllocated = decoded.bitsAllocated || 8;
    const depth = Math.max(1, Math.min(decoded.bitsStored || decoded.bitsAllocated || 8, bitsAllocated));
    const factor = depth > 8 ? 255 / (2 ** depth - 1) : 1;
    const pixelCount = decoded.rows * decoded.cols;
    const planar = decoded.planarConfiguration === 1;
    const channel = (value) => {
      const level = Math.round(value * factor);
      return level < 0 ? 0 : level > 255 ? 255 : level;
    };
    for (let i = 0; i < pixelCount; i += 1) {
      const j = i * 4;
      if (planar) {
        out[j] = channel(pixels[i]);
        out[j + 1] = channel(pixels[i + pixelCount]);
        out[j + 2] = channel(pixels[i + 2 * pixelCount]);
      } else {
        out[j] = channel(pixels[i * 3]);
        out[j + 1] = channel(pixels[i * 3 + 1]);
        out[j + 2] = channel(pixels[i * 3 + 2]);
      }
      out[j + 3] = 255;
    }
  }

  function renderPixels(decoded, wlOverride = null) {
    const state = app.state;
    const { canvas, ctx } = dom();
    state.pixelSpacing = decoded.pixelSpacing || null;
    callTools('noteFrameShown');
    callTools('updateCalibrationWarning');
    const { rows, cols } = decoded;
    const info = {
      rows,
      cols,
      wc: decoded.windowCenter,
      ww: decoded.windowWidth,
      transferSyntax: decoded.transferSyntax,
      modality: decoded.modality,
      mrMetadata: decoded.mrMetadata,
    };
    if (decoded.isBlank) {
      displayBlankSlice(rows, cols);
      callTools('drawMeasurements');
      info.isBlank = true;
      return info;
    }
    const base = { center: decoded.windowCenter, width: decoded.windowWidth };
    let override = hasWindowLevel(wlOverride) ? { center: wlOverride.center, width: wlOverride.width } : null;
    if (!override || !hasWindowLevel(state.windowLevelAnchor)) state.windowLevelAnchor = { ...base };
    if (shouldResetWindowLevelOverride(override, state.windowLevelAnchor, base)) {
      const anchor = state.windowLevelAnchor;
      if (app.rendering && typeof app.rendering.emitDesktopDecodeTrace === 'function') {
        app.rendering.emitDesktopDecodeTrace('wl-override-reset', {
          previousBaseCenter: anchor.center,
          previousBaseWidth: anchor.width,
          requestedCenter: override ? override.center : null,
          requestedWidth: override ? override.width : null,
          nextBaseCenter: base.center,
          nextBaseWidth: base.width,
          rows,
          cols,
          bitsAllocated: decoded.bitsAllocated,
          bitsStored: decoded.bitsStored,
          modality: decoded.modality,
          transferSyntax: decoded.transferSyntax,
        });
      }
      state.windowLevel = { center: null, width: null };
      state.windowLevelAnchor = { ...base };
      override = null;
    }
    state.baseWindowLevel = { ...base };
    const center = override ? override.center : base.center;
    const width = override ? override.width : base.width;
    info.wc = center;
    info.ww = width;
    if (!canvas || !ctx) return info;
    resizeCanvas(canvas, cols, rows);
    const imageData = getReusableRenderImageData(cols, rows);
    const out = imageData.data;
    if (decoded.samplesPerPixel === 3 && decoded.photometricInterpretation === 'RGB') {
      mapRgb(decoded, out);
    } else {
      mapGrey(decoded, new Uint32Array(out.buffer, out.byteOffset, out.length / 4), center, width);
    }
    ctx.putImageData(imageData, 0, 0);
    callTools('drawMeasurements');
    return info;
  }

  function buildDiagnosticLines(info) {
    const lines = [];
    if (info.stage) lines.push(`Stage: ${info.stage}`);
    if (info.tsInfo && info.tsInfo.name) lines.push(`Transfer Syntax: ${info.tsInfo.name}`);
    else if (info.transferSyntax) lines.push(`Transfer Syntax UID: ${info.transferSyntax}`);
    if (info.modality) lines.push(`Modality: ${info.modality}`);
    if (info.jsErrorStage) lines.push(`JS Stage: ${info.jsErrorStage}`);
    if (info.nativeErrorStage) lines.push(`Native Stage: ${info.nativeErrorStage}`);
    return lines.slice(0, MAX_DIAGNOSTIC_LINES);
  }

  const CARD_FONT = '-apple-system, sans-serif';
  const CARD_TEXT_WIDTH = CARD_SIZE - 24;
  const CARD_DETAIL_LINES = 6;

  // Card lines wrap at word boundaries inside the card's text width, at their full font size
  // (never squeezed); a word wider than the card (a path, a UID) is broken between characters.
  // Past `maxLines` the last line ends with an ellipsis, so a long message never leaves the card.
  function wrapCardText(ctx, value, maxWidth, maxLines) {
    const fits = (text) => ctx.measureText(text).width <= maxWidth;
    const lines = [];
    let line = '';
    for (const word of String(value).split(/\s+/).filter(Boolean)) {
      const joined = line ? `${line} ${word}` : word;
      if (fits(joined)) {
        line = joined;
        continue;
      }
      if (line) lines.push(line);
      line = '';
      for (const character of word) {
        if (line && !fits(line + character)) {
          lines.push(line);
          line = '';
        }
        line += character;
      }
    }
    if (line) lines.push(line);
    if (lines.length <= maxLines) return lines;
    const kept = lines.slice(0, maxLines);
    let last = kept[maxLines - 1];
    while (last && !fits(`${last}\u2026`)) last = last.slice(0, -1);
    kept[maxLines - 1] = `${last}\u2026`;
    return kept;
  }

  function displayError(info) {
    const { canvas, ctx } = dom();
    if (!canvas || !ctx) return;
    resizeCanvas(canvas, CARD_SIZE, CARD_SIZE);
    ctx.fillStyle = '#0F1E14';
    ctx.fillRect(0, 0, CARD_SIZE, CARD_SIZE);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';
    const x = CARD_SIZE / 2;
    // Draws a wrapped text from y; answers the baseline of its last line.
    const text = (value, size, weight, colour, y, maxLines) => {
      ctx.font = `${weight}${size}px ${CARD_FONT}`;
      ctx.fillStyle = colour;
      const lines = wrapCardText(ctx, value, CARD_TEXT_WIDTH, maxLines);
      lines.forEach((line, i) => ctx.fillText(line, x, y + i * (size + 4)));
      return y + Math.max(0, lines.length - 1) * (size + 4);
    };
    text('\u26a0 Unable to Display Image', 18, 'bold ', '#f0ad4e', 200, 1);
    const headlineEnd = text(info.errorMessage || '', 14, '', '#ccc', 240, 2);
    let y = Math.max(270, headlineEnd + 30);
    if (info.errorDetails) {
      y = text(info.errorDetails, 12, '', '#888', y, CARD_DETAIL_LINES) + 28;
    }
    for (const line of info.diagnosticLines || []) {
      if (!line) continue;
      y = text(line, 12, '', '#9aa5b1', y, 2) + 20;
    }
    // Lighter than the file's own grey so that it stays readable on the card's dark ground.
    text('This format may require additional decoders', 12, '', '#8C8C8C', Math.max(y + 12, 310), 1);
  }

  function renderDecodeError(errorInfo, { display = true } = {}) {
    const record = { ...(errorInfo || { error: true, errorMessage: 'Image decode failed', errorDetails: 'Unknown decode error' }) };
    if (!Array.isArray(record.diagnosticLines)) record.diagnosticLines = buildDiagnosticLines(record);
    app.state.pixelSpacing = null;
    if (display) callTools('noteFrameShown');
    callTools('updateCalibrationWarning');
    if (display) {
      displayError(record);
      callTools('drawMeasurements');
    }
    return record;
  }

  Object.assign(dicom, { isPlaceholderWindowLevel, calculateAutoWindowLevel, isBlankSlice, displayBlankSlice });

  app.rendering = Object.assign(app.rendering || {}, {
    AUTO_WL_MODALITIES,
    INCOMPATIBLE_WINDOW_WIDTH_RATIO,
    hasWindowLevel,
    getOptionalNumber,
    resolveWindowLevel,
    finalizeDecodedImage,
    shouldResetWindowLevelOverride,
    getReusableRenderImageData,
    renderPixels,
    renderDecodeError,
    clearImageCanvas,
    buildDiagnosticLines,
    displayError,
  });
})(typeof window !== 'undefined' ? window : globalThis);
