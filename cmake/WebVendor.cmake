# The page's in-page libraries, the JPEG 2000 decoder built for the web view and the two font faces
# come from npm (package-lock.json pins them; tools/install-deps.sh runs `npm ci`). They are copied
# into the generated asset tree at build time and never committed.
set(web_node_modules ${PROJECT_SOURCE_DIR}/node_modules)
set(web_vendor_outputs
  ${QUILLORA_GENERATED_WEB}/js/vendor/dicomParser.js
  ${QUILLORA_GENERATED_WEB}/js/vendor/dicomParser.min.js
  ${QUILLORA_GENERATED_WEB}/js/vendor/dicomParser.LICENSE.txt
  ${QUILLORA_GENERATED_WEB}/js/vendor/jpegLossless.js
  ${QUILLORA_GENERATED_WEB}/js/vendor/jpegLossless.LICENSE.txt
  ${QUILLORA_GENERATED_WEB}/js/vendor/pdf.min.mjs
  ${QUILLORA_GENERATED_WEB}/js/vendor/pdf.worker.min.mjs
  ${QUILLORA_GENERATED_WEB}/js/vendor/pdf.LICENSE.txt
  ${QUILLORA_GENERATED_WEB}/js/openjpegwasm_decode.js
  ${QUILLORA_GENERATED_WEB}/js/openjpegwasm_decode.wasm
  ${QUILLORA_GENERATED_WEB}/fonts/inter-latin-wght-normal.woff2
  ${QUILLORA_GENERATED_WEB}/fonts/inter-latin-ext-wght-normal.woff2
  ${QUILLORA_GENERATED_WEB}/fonts/source-serif-4-latin-wght-normal.woff2
  ${QUILLORA_GENERATED_WEB}/fonts/source-serif-4-latin-ext-wght-normal.woff2
  ${QUILLORA_GENERATED_WEB}/fonts/Inter-OFL.txt
  ${QUILLORA_GENERATED_WEB}/fonts/SourceSerif4-OFL.txt)

add_custom_command(
  OUTPUT ${web_vendor_outputs}
  COMMAND ${CMAKE_COMMAND} -DNODE_MODULES=${web_node_modules} -DOUT=${QUILLORA_GENERATED_WEB}
          -P ${PROJECT_SOURCE_DIR}/cmake/copy-vendor.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/package-lock.json ${PROJECT_SOURCE_DIR}/cmake/copy-vendor.cmake
  COMMENT "Copying the page's npm libraries and fonts into the generated asset tree"
  VERBATIM)
add_custom_target(quillora_web_vendor ALL DEPENDS ${web_vendor_outputs})
quillora_web_generator(quillora_web_vendor)
