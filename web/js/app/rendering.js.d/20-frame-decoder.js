// The page's own frame decoder (`decodeDicom`): it turns one frame of a fully parsed file into a
// DecodedImage, or into a DecodeFailureInfo value, and never throws past that boundary.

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

// Default window: the window/level rules of the renderer (placeholder windows, the file's stored
// pair, the modality default).
function resolveDefaultWindow(dataSet, modality, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept) {
  return resolveWindowLevel(dataSet, modality, null, null, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept);
}

const finishDecodedImage = (decoded, hasWindowLevel) => finalizeDecodedImage(decoded, hasWindowLevel);

function readPixelSpacing(dataSet) {
  try {
    return utils.extractPixelSpacing(dataSet);
  } catch (_error) {
    return null;
  }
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
  return app.state.frames.ownSamples(new Type(copy.buffer, 0, usable / width));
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
// `from` and `to` bound the samples rewritten (all of them by default).
function extractStoredBits(pixelData, bitsStored, highBit, pixelRepresentation, from = 0, to = pixelData.length) {
  const width = pixelData.BYTES_PER_ELEMENT * 8;
  if (!Number.isInteger(bitsStored) || bitsStored < 1 || bitsStored >= width) return pixelData;
  const top = Number.isInteger(highBit) && highBit >= bitsStored - 1 && highBit < width ? highBit : bitsStored - 1;
  const shift = top - bitsStored + 1;
  const keep = 32 - bitsStored;
  const last = Math.min(to, pixelData.length);
  if (pixelRepresentation === 1) {
    for (let i = from; i < last; i += 1) pixelData[i] = ((pixelData[i] >>> shift) << keep) >> keep;
  } else {
    for (let i = from; i < last; i += 1) pixelData[i] = ((pixelData[i] >>> shift) << keep) >>> keep;
  }
  return pixelData;
}

// The same for a large frame, a band of samples per task of the page (as its window/level
// mapping): 8192 x 8192 samples in one go held the page's thread for over 100 ms.
async function extractStoredBitsInBands(pixelData, bitsStored, highBit, pixelRepresentation) {
  for (let from = 0; from < pixelData.length; from += PIXELS_PER_BAND) {
    if (from > 0) await nextTask();
    extractStoredBits(pixelData, bitsStored, highBit, pixelRepresentation, from, from + PIXELS_PER_BAND);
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
  extractStoredBitsInBands,
  modalityRescale,
  validateRenderedPixelData,
  readMrMetadata,
  readPixelSpacing,
});
