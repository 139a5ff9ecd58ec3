# Copies the page's npm files into the generated asset tree (cmake -P; NODE_MODULES and OUT given).
foreach(var NODE_MODULES OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "copy-vendor.cmake needs -D${var}=...")
  endif()
endforeach()

function(need path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "Missing ${path}: run `npm ci` in the source tree (tools/install-deps.sh does it).")
  endif()
endfunction()

function(copy_to from to)
  need(${NODE_MODULES}/${from})
  configure_file(${NODE_MODULES}/${from} ${OUT}/${to} COPYONLY)
endfunction()

copy_to(dicom-parser/dist/dicomParser.js js/vendor/dicomParser.js)
# The same build minified, for the header worker: each script a worker loads is a request it waits on
# before it can take work, and this one is a fifth of the size.
copy_to(dicom-parser/dist/dicomParser.min.js js/vendor/dicomParser.min.js)
copy_to(dicom-parser/LICENSE js/vendor/dicomParser.LICENSE.txt)
copy_to(jpeg-lossless-decoder-js/LICENSE js/vendor/jpegLossless.LICENSE.txt)
# The PDF library and its worker (ES modules, loaded by the report view when a PDF is opened).
copy_to(pdfjs-dist/build/pdf.min.mjs js/vendor/pdf.min.mjs)
copy_to(pdfjs-dist/build/pdf.worker.min.mjs js/vendor/pdf.worker.min.mjs)
copy_to(pdfjs-dist/LICENSE js/vendor/pdf.LICENSE.txt)
copy_to(@cornerstonejs/codec-openjpeg/dist/openjpegwasm_decode.js js/openjpegwasm_decode.js)
copy_to(@cornerstonejs/codec-openjpeg/dist/openjpegwasm_decode.wasm js/openjpegwasm_decode.wasm)
foreach(face inter source-serif-4)
  foreach(subset latin latin-ext)
    copy_to(@fontsource-variable/${face}/files/${face}-${subset}-wght-normal.woff2
            fonts/${face}-${subset}-wght-normal.woff2)
  endforeach()
endforeach()
copy_to(@fontsource-variable/inter/LICENSE fonts/Inter-OFL.txt)
copy_to(@fontsource-variable/source-serif-4/LICENSE fonts/SourceSerif4-OFL.txt)

# The lossless decoder ships ES modules and CommonJS only; the page loads classic scripts, so the
# CommonJS build is wrapped into one script that publishes the page global `jpeg.lossless`, the
# same global the decoder's older browser build had.
set(lossless_cjs ${NODE_MODULES}/jpeg-lossless-decoder-js/release/cjs/lossless.cjs)
need(${lossless_cjs})
file(READ ${lossless_cjs} body)
string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" body "${body}")
file(WRITE ${OUT}/js/vendor/jpegLossless.js
"/* jpeg-lossless-decoder-js (MIT licence, see jpegLossless.LICENSE.txt), wrapped as a classic script. */
(function (root) {
  var module = { exports: {} };
  var exports = module.exports;
${body}
  root.jpeg = root.jpeg || {};
  root.jpeg.lossless = module.exports;
})(typeof self !== 'undefined' ? self : this);
")
