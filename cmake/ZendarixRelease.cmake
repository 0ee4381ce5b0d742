# Release helpers for the Windows targets: version resources and split
# symbols. zx_version_resource() is applied after every target is defined
# (top-level CMakeLists.txt), so it sees each target's final file name.

set(ZX_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/package/version.rc.in)
# Every target given a version resource, as "target|description" entries,
# for the test that reads them back.
set_property(GLOBAL PROPERTY ZX_VERSIONED_TARGETS "")

# zx_version_resource(TARGET DESCRIPTION "text")
# Gives an executable or DLL target a version resource: file and product
# version from the project's version, its original file name, the
# description.
function(zx_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION" "")
  if(NOT ARG_DESCRIPTION)
    message(FATAL_ERROR "zx_version_resource(${target}): DESCRIPTION is required")
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY")
    set(ZX_RC_FILETYPE VFT_DLL)
  elseif(_type STREQUAL "EXECUTABLE")
    set(ZX_RC_FILETYPE VFT_APP)
  else()
    message(FATAL_ERROR "zx_version_resource(${target}): not an executable or DLL")
  endif()
  set(ZX_RC_TARGET ${target})
  set(ZX_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  file(READ ${ZX_VERSION_RC_TEMPLATE} _rc)
  string(CONFIGURE "${_rc}" _rc @ONLY)
  set(_out ${PROJECT_BINARY_DIR}/version-resources/${target}.rc)
  file(GENERATE OUTPUT ${_out} CONTENT "${_rc}")
  target_sources(${target} PRIVATE ${_out})
  # Its link map, link.exe's form (see ZX_LINK_MAP_DIR).
  target_link_options(${target} PRIVATE -Wl,--Xlink=-map:link-maps/$<TARGET_FILE_NAME:${target}>.map)
  set_property(GLOBAL APPEND PROPERTY ZX_VERSIONED_TARGETS "${target}|${ARG_DESCRIPTION}")
endfunction()

# zx_split_debug(TARGET OUT_VAR): with ZENDARIX_SPLIT_DEBUG, a copy of the
# target's file without symbols in stripped/, its DWARF in FILE.debug beside
# it, which the copy names in a .gnu_debuglink section so gdb finds them, and
# its PDB (NAME.pdb, named in the file's debug directory), for the debuggers
# of Windows. OUT_VAR receives the file to ship: that copy, or the target's
# own file without ZENDARIX_SPLIT_DEBUG.
function(zx_split_debug target out_var)
  if(NOT ZENDARIX_SPLIT_DEBUG)
    set(${out_var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  # The file name at configure time (an output may not name it through the
  # target): the target's name, prefix and suffix as the build forms it.
  get_target_property(_type ${target} TYPE)
  get_target_property(_name ${target} OUTPUT_NAME)
  get_target_property(_prefix ${target} PREFIX)
  get_target_property(_suffix ${target} SUFFIX)
  if(NOT _name)
    set(_name ${target})
  endif()
  if(_type STREQUAL "SHARED_LIBRARY")
    set(_default_prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    set(_default_suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
  else()
    set(_default_prefix "")
    set(_default_suffix ${CMAKE_EXECUTABLE_SUFFIX})
  endif()
  if(_prefix STREQUAL "_prefix-NOTFOUND")
    set(_prefix ${_default_prefix})
  endif()
  if(NOT _suffix)
    set(_suffix ${_default_suffix})
  endif()
  # objcopy writes a new PE time stamp: the linker's, from the same source.
  set(_objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZX_SOURCE_DATE_EPOCH} ${CMAKE_OBJCOPY})
  set(_dir ${PROJECT_BINARY_DIR}/stripped)
  set(_file ${_dir}/${_prefix}${_name}${_suffix})
  add_custom_command(
    OUTPUT ${_file} ${_file}.debug ${_dir}/${_name}.pdb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${_objcopy} --only-keep-debug $<TARGET_FILE:${target}> ${_file}.debug
    COMMAND ${_objcopy} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE:${target}> $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE_DIR:${target}>/${_name}.pdb ${_dir}
    WORKING_DIRECTORY ${_dir}
    DEPENDS ${target} $<TARGET_FILE:${target}>
    COMMENT "Symbols of ${target} into a separate file"
    VERBATIM)
  add_custom_target(${target}_stripped ALL DEPENDS ${_file} ${_file}.debug)
  set(${out_var} ${_file} PARENT_SCOPE)
endfunction()

# zx_link_load_config(DIR): links the load-config directory (zx_load_config,
# src/pe/load_config.c) into every program and DLL defined in DIR and the
# folders below it: code built with -mguard=cf needs its guard pointer, and
# the loader finds the guard's table only through that directory.
function(zx_link_load_config dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
      target_link_libraries(${_target} PRIVATE zx_load_config)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_subdir IN LISTS _subdirs)
    zx_link_load_config(${_subdir})
  endforeach()
endfunction()

# zx_plain_export_list(IN OUT FIRST_LINE): OUT, the export list IN with the
# stdcall decoration taken off each name (Name@8 -> Name) and its comments
# replaced by FIRST_LINE: x64 has one calling convention and decorates no
# name. Made again when IN changes.
function(zx_plain_export_list in out first_line)
  file(READ ${in} _text)
  string(REGEX REPLACE "\n;[^\n]*" "" _text "\n${_text}")
  string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" _text "${_text}")
  file(WRITE ${out} "; ${first_line}${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
endfunction()
