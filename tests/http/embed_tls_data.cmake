# Writes every file of the TLS test data into one header of string constants,
# so that tests under Wine need no path to the source tree.
file(GLOB files LIST_DIRECTORIES false ${DATA_DIR}/*.crt ${DATA_DIR}/*.key ${DATA_DIR}/*.crl)
list(SORT files)
set(text "#pragma once\n// Made from tests/http/data/tls by embed_tls_data.cmake.\n#include <string_view>\nnamespace qelva::tlsdata {\n")
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  file(READ ${file} content)
  string(APPEND text "inline constexpr std::string_view ${id} = R\"pem(${content})pem\";\n")
endforeach()
string(APPEND text "}  // namespace qelva::tlsdata\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
