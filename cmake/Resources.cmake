# qvx_embed_resources(<target> <script.rc>): on Linux, compiles the file
# resources of the resource script into the target (EmbedResources.cmake).
function(qvx_embed_resources target rc)
  get_filename_component(rc_dir "${rc}" DIRECTORY)
  get_filename_component(rc_name "${rc}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${rc_name}_resources.cpp")
  file(GLOB inputs CONFIGURE_DEPENDS "${rc_dir}/*")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DRC=${rc} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake ${CMAKE_SOURCE_DIR}/cmake/RcCompile.cmake
            ${CMAKE_SOURCE_DIR}/platform/include/winuser.h
    COMMENT "Embedding the resources of ${rc_name}.rc"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
