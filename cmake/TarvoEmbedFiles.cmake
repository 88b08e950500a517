# cmake -DMANIFEST=<file> -DOUT=<file.cpp> -P TarvoEmbedFiles.cmake
# MANIFEST holds one "<name>\t<path>" line per file. OUT becomes a source file
# holding the files' bytes and unpacking them before main() runs.
file(STRINGS "${MANIFEST}" _lines)
set(_entries "")
foreach(_line IN LISTS _lines)
  string(FIND "${_line}" "\t" _tab)
  string(SUBSTRING "${_line}" 0 ${_tab} _name)
  math(EXPR _from "${_tab} + 1")
  string(SUBSTRING "${_line}" ${_from} -1 _path)
  file(READ "${_path}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  # 32 bytes per literal line, every byte as a \x escape.
  string(REGEX REPLACE "(................................................................)" "\\1\"\n     \"" _esc "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _esc "${_esc}")
  string(APPEND _entries "    {\"${_name}\",\n     std::string_view(\"${_esc}\",\n                      ${_size})},\n")
endforeach()
set(_text "// Generated at build time from the files of the single-file executable.
#include \"tarvo/executor/single_file.hpp\"

#include <string_view>

namespace {

const tarvo::executor::BundledFile FILES[] = {
${_entries}};

[[maybe_unused]] const bool UNPACKED = (tarvo::executor::unpack_at_start(FILES), true);

}  // namespace
")
file(WRITE "${OUT}" "${_text}")
