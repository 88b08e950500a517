# Warnings that every target of ours builds with.
function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports -Wrestrict falsely on std::string concatenation at -O3.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()

# A platform seam is a header with its portable interface and NAME_posix.cpp /
# NAME_windows.cpp beside it: Windows builds take only the *_windows.cpp files,
# every other build only the *_posix.cpp ones.
function(tarvo_platform_filter var)
  set(_srcs ${${var}})
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${_srcs} PARENT_SCOPE)
endfunction()

# Sources of one folder (not its subfolders that are targets of their own),
# those of the other platform left out.
function(tarvo_sources out dir)
  file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  tarvo_platform_filter(_srcs)
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()
