# The header worker as one script (cmake/join-header-worker.cmake), made from the page's own files
# in web/ and the parser library the vendor step copied, and served beside them.
set(header_worker_bundle ${QUILLORA_GENERATED_WEB}/js/app/header-worker-bundle.js)
add_custom_command(
  OUTPUT ${header_worker_bundle}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_WEB=${PROJECT_SOURCE_DIR}/web -DVENDOR=${QUILLORA_GENERATED_WEB}/js/vendor
          -DOUT=${header_worker_bundle} -P ${PROJECT_SOURCE_DIR}/cmake/join-header-worker.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/web/js/app/utils.js ${PROJECT_SOURCE_DIR}/web/js/app/dicom.js
          ${PROJECT_SOURCE_DIR}/web/js/app/header-worker.js ${QUILLORA_GENERATED_WEB}/js/vendor/dicomParser.min.js
          ${PROJECT_SOURCE_DIR}/cmake/join-header-worker.cmake
  COMMENT "Joining the header worker's scripts into one"
  VERBATIM)
add_custom_target(quillora_header_worker ALL DEPENDS ${header_worker_bundle})
quillora_web_generator(quillora_header_worker)
add_dependencies(quillora_header_worker quillora_web_vendor)
