# Helpers of the single-file executable: data files embedded into a target
# (unpacked at start, see src/tarvo/executor/single_file.hpp), the package
# versions file written at build time, and static archives in place of shared
# libraries where the system has them.

set(_TARVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TarvoEmbedFiles.cmake")
set(_TARVO_VERSIONS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TarvoVersionsFile.cmake")

# tarvo_versions_file(<output> <name> <version> [<name> <version>...])
# Writes, at build time, a JSON object mapping each package name to its version.
function(tarvo_versions_file output)
  set(_pairs ${ARGN})
  list(LENGTH _pairs _n)
  math(EXPR _odd "${_n} % 2")
  if(_n EQUAL 0 OR _odd)
    message(FATAL_ERROR "tarvo_versions_file: give name and version pairs")
  endif()
  string(REPLACE ";" "," _packages "${_pairs}")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DOUT=${output}" "-DPACKAGES=${_packages}" -P "${_TARVO_VERSIONS_SCRIPT}"
    DEPENDS "${_TARVO_VERSIONS_SCRIPT}"
    COMMENT "Writing ${output}"
    VERBATIM)
endfunction()

# tarvo_embed_files(<target> FILES <name> <path> [<name> <path>...])
# Compiles the files into <target> as the bundle that it unpacks before main()
# runs. <name> is the file's path inside the unpack directory; <path> may be
# the output of a custom command of the same directory.
function(tarvo_embed_files target)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  list(LENGTH E_FILES _n)
  math(EXPR _odd "${_n} % 2")
  if(_n EQUAL 0 OR _odd)
    message(FATAL_ERROR "tarvo_embed_files: give name and path pairs")
  endif()
  set(_manifest "")
  set(_paths "")
  math(EXPR _last "${_n} - 1")
  foreach(i RANGE 0 ${_last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} _name)
    list(GET E_FILES ${j} _path)
    string(APPEND _manifest "${_name}\t${_path}\n")
    list(APPEND _paths "${_path}")
  endforeach()
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle")
  file(GENERATE OUTPUT "${_dir}/manifest.txt" CONTENT "${_manifest}")
  add_custom_command(OUTPUT "${_dir}/bundle.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${_dir}/manifest.txt" "-DOUT=${_dir}/bundle.cpp"
            -P "${_TARVO_EMBED_SCRIPT}"
    DEPENDS ${_paths} "${_dir}/manifest.txt" "${_TARVO_EMBED_SCRIPT}"
    COMMENT "Embedding the data files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_dir}/bundle.cpp")
endfunction()

# The static archive beside a shared library path (libx.so[.N] -> libx.a),
# or the path unchanged.
function(_tarvo_static_sibling lib out)
  set(_r "${lib}")
  if(lib MATCHES "^(.+)\\.so(\\.[0-9]+)*$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(_r "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${_r}" PARENT_SCOPE)
endfunction()

function(_tarvo_static_list in out)
  set(_r "")
  foreach(item IN LISTS in)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      _tarvo_static_sibling("${CMAKE_MATCH_1}" _s)
      list(APPEND _r "$<LINK_ONLY:${_s}>")
    else()
      _tarvo_static_sibling("${item}" _s)
      list(APPEND _r "${_s}")
    endif()
  endforeach()
  set(${out} "${_r}" PARENT_SCOPE)
endfunction()

# tarvo_prefer_static_archives(IMPORTED <imported target>... TARGETS <target>...)
# Makes the imported targets point at their static archives and rewrites the
# shared library paths in the link interfaces of the targets, wherever a
# static archive exists beside the shared library. Sets
# TARVO_STATIC_ARCHIVES (what was switched) and TARVO_STILL_SHARED (what has
# no archive) in the caller's scope.
function(tarvo_prefer_static_archives)
  cmake_parse_arguments(S "" "" "IMPORTED;TARGETS" ${ARGN})
  set(_switched "")
  set(_shared "")
  foreach(t IN LISTS S_IMPORTED)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_libs ${t} INTERFACE_LINK_LIBRARIES)
      if(_libs)
        _tarvo_static_list("${_libs}" _new)
        set_property(TARGET ${t} PROPERTY INTERFACE_LINK_LIBRARIES "${_new}")
        if(NOT _new STREQUAL _libs)
          list(APPEND _switched ${t})
        endif()
      endif()
      continue()
    endif()
    get_target_property(_configs ${t} IMPORTED_CONFIGURATIONS)
    set(_props IMPORTED_LOCATION)
    if(_configs)
      foreach(c IN LISTS _configs)
        string(TOUPPER "${c}" c)
        list(APPEND _props IMPORTED_LOCATION_${c})
      endforeach()
    endif()
    set(_done FALSE)
    foreach(p IN LISTS _props)
      get_target_property(_loc ${t} ${p})
      if(_loc)
        _tarvo_static_sibling("${_loc}" _new)
        if(NOT _new STREQUAL _loc)
          set_property(TARGET ${t} PROPERTY ${p} "${_new}")
          set(_done TRUE)
        endif()
      endif()
    endforeach()
    if(_done)
      list(APPEND _switched ${t})
    else()
      list(APPEND _shared ${t})
    endif()
  endforeach()
  foreach(t IN LISTS S_TARGETS)
    get_target_property(_libs ${t} INTERFACE_LINK_LIBRARIES)
    if(_libs)
      _tarvo_static_list("${_libs}" _new)
      set_property(TARGET ${t} PROPERTY INTERFACE_LINK_LIBRARIES "${_new}")
    endif()
  endforeach()
  set(TARVO_STATIC_ARCHIVES "${_switched}" PARENT_SCOPE)
  set(TARVO_STILL_SHARED "${_shared}" PARENT_SCOPE)
endfunction()
