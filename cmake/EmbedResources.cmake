cmake_minimum_required(VERSION 3.20)

# Generates a C++ source that carries the file resources of a resource script
# into a Linux module: a table of them, registered with the platform under
# the module's handle when the module loads (see qvx_resources.h).
#
# The resource script stays the one list of resources for both targets. Read
# from it: lines "<id> <TYPE> "<file>"" whose type is user-defined (a name,
# not one of the compiled resource kinds); ids are numbers or macros defined
# in the local headers it includes. Files are relative to the script.
#
#   cmake -DRC=<script.rc> -DOUT=<generated.cpp> -P EmbedResources.cmake

if(NOT RC OR NOT OUT)
  message(FATAL_ERROR "EmbedResources: RC and OUT are required")
endif()
get_filename_component(rc_dir "${RC}" DIRECTORY)
file(STRINGS "${RC}" rc_lines)

# Macros from the local headers the script includes.
foreach(line IN LISTS rc_lines)
  if(line MATCHES "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\"")
    file(STRINGS "${rc_dir}/${CMAKE_MATCH_1}" header_lines)
    foreach(h IN LISTS header_lines)
      if(h MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([0-9]+)[ \t]*$")
        set(macro_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
      endif()
    endforeach()
  endif()
endforeach()

set(compiled_kinds ACCELERATORS BITMAP CURSOR DIALOG DIALOGEX FONT HTML ICON MENU MENUEX MESSAGETABLE
    STRINGTABLE VERSIONINFO TOOLBAR MANIFEST RCDATA)
set(data "")
set(entries "")
set(index 0)
foreach(line IN LISTS rc_lines)
  if(NOT line MATCHES "^[ \t]*([A-Za-z0-9_]+)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+\"([^\"]+)\"[ \t]*$")
    continue()
  endif()
  set(id "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  set(path "${rc_dir}/${CMAKE_MATCH_3}")
  string(TOUPPER "${type}" type_upper)
  if(type_upper IN_LIST compiled_kinds)
    continue()
  endif()
  if(DEFINED macro_${id})
    set(id ${macro_${id}})
  endif()
  if(id MATCHES "^[0-9]+$")
    set(name_field "nullptr, ${id}")
  else()
    set(name_field "\"${id}\", 0")
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "EmbedResources: ${path} not found")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND data "// ${path}\nconst BYTE kData${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${type_upper}\", 0, ${name_field}, kData${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

# The dialog templates and string tables, compiled from the same script.
include(${CMAKE_CURRENT_LIST_DIR}/RcCompile.cmake)

if(index EQUAL 0)
  set(table "const QvxResourceEntry* const kEntries = nullptr;\nconst int kAnchor = 0;\n")
  set(anchor "&kAnchor")
else()
  set(table "const QvxResourceEntry kEntries[] = {\n${entries}};\n")
  set(anchor "kEntries")
endif()

set(content "// Generated from ${RC} by EmbedResources.cmake. Do not edit.
#include \"qvx_resources.h\"

namespace {

${data}
${table}
__attribute__((constructor)) void RegisterEmbeddedResources() {
    QvxRegisterModuleResources(${anchor}, kEntries, ${index});
}

__attribute__((destructor)) void UnregisterEmbeddedResources() { QvxUnregisterModuleResources(${anchor}); }

}  // namespace
")

# Rewrite only on change, so that dependants are not rebuilt needlessly.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
