# cmake -DOUT=file.cpp -DNAMESPACE=ns -DFILES="a.lua;b.lua" -P embed_lua.cmake
# Writes one NUL-terminated char array per Lua file, named after the file,
# with the file's bytes exactly (written as escapes, so no text in the file
# can end a literal).
set(text "// Generated from the Lua files by cmake/embed_lua.cmake; do not edit.\n")
string(APPEND text "namespace ${NAMESPACE} {\n")
foreach(f ${FILES})
  get_filename_component(name ${f} NAME_WE)
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "extern const char ${name}[];\nconst char ${name}[] = {\n${bytes}0};\n")
endforeach()
string(APPEND text "} // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
