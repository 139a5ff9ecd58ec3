// JPEG 2000 decode worker: one code stream per "decode-j2k" message, decoded with OpenJPEG built
// for the web view, off the page's thread. Every such message gets exactly one reply.
'use strict';

const DECODER_LOADER_FILE = 'openjpegwasm_decode.js';
const DECODER_FACTORY_NAME = 'OpenJPEGWASM';

let decoderModulePromise = null;
let messageChain = Promise.resolve();

// The loader lies in the "js/" folder, one level above this script's "js/app/".
function loaderUrl() {
  return new URL(`../${DECODER_LOADER_FILE}`, self.location.href).href;
}

function getDecoderModule() {
  if (!decoderModulePromise) {
    decoderModulePromise = Promise.resolve().then(() => {
      const url = loaderUrl();
      if (typeof self[DECODER_FACTORY_NAME] !== 'function') self.importScripts(url);
      const factory = self[DECODER_FACTORY_NAME];
      if (typeof factory !== 'function') {
        throw new Error(`${DECODER_FACTORY_NAME} not found in the decode worker.`);
      }
      return factory({ locateFile: (file) => new URL(file, url).href, print: codecPrint, printErr: codecPrint });
    }).catch((error) => {
      // A failed creation is forgotten so that the next message tries again.
      decoderModulePromise = null;
      throw error;
    });
  }
  return decoderModulePromise;
}

// What the codec printed as errors during the decode in progress: OpenJPEG reports why it gave up
// on its console only ("[ERROR] Stream too short"). Printing goes on to the console as before.
let codecErrors = [];
const MAX_CODEC_ERRORS = 8;
function codecPrint(line) {
  const text = String(line);
  if (text.startsWith('[ERROR]') && codecErrors.length < MAX_CODEC_ERRORS) codecErrors.push(text.slice(7).trim());
  console.log(text);
}

// The compiled codec throws its C++ exceptions as a bare number: the address of the exception
// object in its memory. For the std::runtime_error it throws, the word after the object's type
// points at the message text; the text is taken only when it is there in full, short and
// printable, so a different object never yields garbage.
const MAX_CODEC_MESSAGE = 240;
function codecExceptionText(decoderModule, address) {
  const heap32 = decoderModule && decoderModule.HEAPU32;
  const heap8 = decoderModule && decoderModule.HEAPU8;
  if (!heap32 || !heap8 || !Number.isInteger(address) || address <= 0 || address % 4 !== 0) return '';
  if ((address + 8) > heap8.length) return '';
  const at = heap32[(address + 4) >> 2];
  if (!at || at >= heap8.length) return '';
  let text = '';
  for (let i = at; i < heap8.length && i < at + MAX_CODEC_MESSAGE; i += 1) {
    const byte = heap8[i];
    if (byte === 0) return text;
    if (byte < 0x20 || byte > 0x7e) return '';
    text += String.fromCharCode(byte);
  }
  return '';
}

// A number thrown by the codec becomes the codec's own words, never the bare address.
function codecFailure(decoderModule, thrown) {
  if (typeof thrown !== 'number') return thrown;
  const reason = codecExceptionText(decoderModule, thrown) || codecErrors[codecErrors.length - 1] || '';
  return new Error(reason ? `OpenJPEG: ${reason}` : 'OpenJPEG stopped on this code stream without saying why.');
}

function failureMessage(error) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  try {
    const printed = String(error);
    if (printed) return printed;
  } catch (_ignored) {
    // fall through to the fixed text
  }
  return 'Unknown JPEG 2000 worker error';
}

function staged(stage, error) {
  return { stage, error };
}

function arrayTypeForBits(bits, signed) {
  if (bits <= 8) return signed ? Int8Array : Uint8Array;
  if (bits <= 16) return signed ? Int16Array : Uint16Array;
  if (bits <= 32) return signed ? Int32Array : Uint32Array;
  throw new Error(`Unsupported JPEG 2000 bit depth: ${bits}`);
}

function typeDecodedSamples(decoded, frameInfo, bitsAllocated, pixelRepresentation) {
  const reportedBits = frameInfo && frameInfo.bitsPerSample;
  const bits = Number.isFinite(reportedBits) && reportedBits > 0 ? reportedBits : bitsAllocated;
  const signed = typeof (frameInfo && frameInfo.isSigned) === 'boolean' ? frameInfo.isSigned : pixelRepresentation === 1;
  const bytesPerSample = Math.max(1, Math.ceil(bits / 8));
  if (bytesPerSample !== 1 && bytesPerSample !== 2 && bytesPerSample !== 4) {
    throw new Error(`Unsupported JPEG 2000 sample width: ${bytesPerSample} bytes`);
  }
  const count = decoded.length / bytesPerSample;
  if (!Number.isInteger(count)) {
    throw new Error('Decoded JPEG 2000 buffer length is not aligned to the sample width.');
  }
  if (bytesPerSample === 1) {
    const samples = signed ? new Int8Array(count) : new Uint8Array(count);
    samples.set(signed ? new Int8Array(decoded.buffer, decoded.byteOffset, count) : decoded);
    return samples;
  }
  const Type = arrayTypeForBits(bits, signed);
  const samples = new Type(count);
  const view = new DataView(decoded.buffer, decoded.byteOffset, decoded.byteLength);
  if (bytesPerSample === 2) {
    for (let i = 0; i < count; i += 1) samples[i] = signed ? view.getInt16(i * 2, true) : view.getUint16(i * 2, true);
  } else {
    for (let i = 0; i < count; i += 1) samples[i] = signed ? view.getInt32(i * 4, true) : view.getUint32(i * 4, true);
  }
  return samples;
}

async function decodeRequest(request) {
  let decoderModule;
  try {
    decoderModule = await getDecoderModule();
  } catch (error) {
    throw staged('codec-init', error);
  }
  let decoder = null;
  try {
    let decoded;
    let frameInfo;
    codecErrors = [];
    try {
      decoder = new decoderModule.J2KDecoder();
      const frameData = request.frameData;
      const input = decoder.getEncodedBuffer(frameData.length);
      input.set(frameData);
      decoder.decode();
      decoded = decoder.getDecodedBuffer();
      // The decoder logs a code stream it cannot read and hands back nothing instead of failing.
      if (!decoded || decoded.length === 0) throw new Error('JPEG 2000 decoder produced no image data.');
      const info = decoder.getFrameInfo();
      frameInfo = {
        width: info.width,
        height: info.height,
        bitsPerSample: info.bitsPerSample,
        componentCount: info.componentCount,
        isSigned: info.isSigned,
      };
    } catch (error) {
      throw staged('decode', codecFailure(decoderModule, error));
    }
    if (request.expectedRows && frameInfo.height && request.expectedRows !== frameInfo.height) {
      console.warn('JPEG 2000 worker decoded unexpected height:', frameInfo.height, request.expectedRows);
    }
    if (request.expectedCols && frameInfo.width && request.expectedCols !== frameInfo.width) {
      console.warn('JPEG 2000 worker decoded unexpected width:', frameInfo.width, request.expectedCols);
    }
    let pixelData;
    try {
      // The decoded buffer lives in the decoder's memory; typing copies it out before release.
      pixelData = typeDecodedSamples(decoded, frameInfo, request.bitsAllocated, request.pixelRepresentation);
    } catch (error) {
      throw staged('pixel-conversion', error);
    }
    return { pixelData, frameInfo };
  } finally {
    if (decoder && typeof decoder.delete === 'function') {
      try {
        decoder.delete();
      } catch (_ignored) {
        // Releasing a decoder that failed half-way must not hide the reply.
      }
    }
  }
}

async function handleMessage(request) {
  try {
    const { pixelData, frameInfo } = await decodeRequest(request);
    self.postMessage({ type: 'decoded', requestId: request.requestId, pixelData, frameInfo }, [pixelData.buffer]);
  } catch (failure) {
    const stage = failure && failure.stage ? failure.stage : 'decode';
    const error = failure && failure.stage ? failure.error : failure;
    self.postMessage({ type: 'error', requestId: request.requestId, stage, message: failureMessage(error) });
  }
}

self.onmessage = (event) => {
  const request = event && event.data;
  if (!request || request.type !== 'decode-j2k') return;
  // Messages are handled strictly one after another, as they arrive.
  messageChain = messageChain.then(() => handleMessage(request));
};
