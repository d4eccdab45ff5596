# Writes OUTPUT, a header that defines QUILLON_CACHE_BUILD: a key of the code
# that makes the cached taps and spectra (every source listed in SOURCE_LIST,
# by content) and of how it is compiled (SETTINGS). The program, the shared
# library and the Python module are linked from the same objects, so they
# share one key, and with it their cache files; a changed source or flag
# makes a new key. The header is rewritten only when the key changes.
file(STRINGS ${SOURCE_LIST} sources)
set(text "${SETTINGS}")
foreach(source IN LISTS sources)
  file(SHA256 ${source} digest)
  string(APPEND text ";${digest}")
endforeach()
string(SHA256 key "${text}")
string(SUBSTRING ${key} 0 16 key)
set(content "// Made by the build (cmake/cacheBuild.cmake): the key of the code behind the cache files.\n#define QUILLON_CACHE_BUILD 0x${key}ull\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
