# A configure step without a required dependency stops with a message that
# names the Debian package and scripts/deps, rather than building a daemon
# that fails at run time. Each case hides one dependency from a fresh
# configure of the tree:
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P missing_dependency.cmake
set(_cases
  # name | what the message names | how it is hidden
  "valijson|libvalijson-dev|-DCMAKE_IGNORE_PATH=${SOURCE_DIR}/.deps/include\\;/usr/include\\;/usr/local/include"
  "libuuid|uuid-dev|ENV:PKG_CONFIG_LIBDIR=${WORK_DIR}/empty")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/empty")
set(_failed "")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _name)
  list(GET _case 1 _package)
  list(GET _case 2 _hide)
  set(_env "")
  set(_args "")
  if(_hide MATCHES "^ENV:(.*)$")
    set(_env "${CMAKE_MATCH_1}")
  else()
    set(_args "${_hide}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env ${_env} "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/${_name}"
      -G "${GENERATOR}" -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF ${_args}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \n]+" " " _text "${_out} ${_err}")
  if(_rc EQUAL 0)
    list(APPEND _failed "${_name}: the configure step succeeded")
  elseif(NOT _text MATCHES "install the Debian package ${_package}" OR NOT _text MATCHES "scripts/deps")
    list(APPEND _failed "${_name}: the message does not name ${_package} and scripts/deps:\n${_err}")
  else()
    message(STATUS "${_name}: stops, naming ${_package} and scripts/deps")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(_failed)
  string(REPLACE ";" "\n" _failed "${_failed}")
  message(FATAL_ERROR "${_failed}")
endif()
