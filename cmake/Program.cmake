# The program: the embedded asset tables and the executable.

string(JSON QUILLORA_APP_IDENTIFIER GET "${quillora_settings_json}" identifier)
configure_file(${PROJECT_SOURCE_DIR}/src/main/build_config.hpp.in ${PROJECT_BINARY_DIR}/generated/main/build_config.hpp)

get_property(web_generators GLOBAL PROPERTY QUILLORA_WEB_GENERATORS)
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*)
file(GLOB_RECURSE builtin_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/context/* ${PROJECT_SOURCE_DIR}/src/shell/scripts/*)

set(asset_dir ${PROJECT_BINARY_DIR}/assets)
# The web table is packed on every build: generated assets have no file list known at configure
# time. The packer rewrites its outputs only when their bytes change, so nothing relinks needlessly.
add_custom_command(
  OUTPUT ${asset_dir}/web.stamp-always
  BYPRODUCTS ${asset_dir}/web.bin ${asset_dir}/web_index.cpp ${asset_dir}/web_blob.S
  COMMAND asset_pack web ${asset_dir} ${PROJECT_BINARY_DIR}/asset-cache ${PROJECT_SOURCE_DIR}/web ${QUILLORA_GENERATED_WEB}
  DEPENDS asset_pack ${web_sources} ${web_generators}
  COMMENT "Packing page assets"
  VERBATIM)
add_custom_command(
  OUTPUT ${asset_dir}/builtin.bin ${asset_dir}/builtin_index.cpp ${asset_dir}/builtin_blob.S
  COMMAND asset_pack builtin ${asset_dir} ${PROJECT_BINARY_DIR}/asset-cache ${PROJECT_SOURCE_DIR}/context ${PROJECT_SOURCE_DIR}/src/shell/scripts
  DEPENDS asset_pack ${builtin_sources}
  COMMENT "Packing built-in files"
  VERBATIM)
set_source_files_properties(${asset_dir}/web_blob.S PROPERTIES OBJECT_DEPENDS ${asset_dir}/web.bin)
set_source_files_properties(${asset_dir}/builtin_blob.S PROPERTIES OBJECT_DEPENDS ${asset_dir}/builtin.bin)

add_library(quillora_assets STATIC ${asset_dir}/web_index.cpp ${asset_dir}/web_blob.S
  ${asset_dir}/builtin_index.cpp ${asset_dir}/builtin_blob.S ${asset_dir}/web.stamp-always)
target_link_libraries(quillora_assets PUBLIC quillora_shell_core)

add_executable(quillora ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
target_include_directories(quillora PRIVATE ${PROJECT_BINARY_DIR}/generated)
if(QUILLORA_DEV_SERVER)
  target_compile_definitions(quillora PRIVATE QUILLORA_DEV_SERVER=1)
endif()
target_link_libraries(quillora PRIVATE quillora_startup quillora_sql_plugin quillora_shell_gtk quillora_assets)
quillora_warnings(quillora)
set_target_properties(quillora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# The page channel's web-process extension is found beside the program at run time.
add_dependencies(quillora quillora_webext)
include(GNUInstallDirs)
install(TARGETS quillora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The desktop entry and the program's icon in the sizes the application context lists, where the
# desktop looks for them (the entry names the icon "quillora").
install(FILES ${PROJECT_SOURCE_DIR}/context/quillora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 icon_size)
  list(GET icon 1 icon_file)
  install(FILES ${PROJECT_SOURCE_DIR}/context/icons/${icon_file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}/apps RENAME quillora.png)
endforeach()
