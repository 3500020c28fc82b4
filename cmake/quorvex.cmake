# Shared helpers for the build.

# One precompiled header for every target: Asio, JSON, fmt and the standard library. Each
# precompiled header is made by a target of its own (here and in tests/CMakeLists.txt) whose one
# source, cmake/pch.cpp, is not compiled: the header is all such a target makes (g++ spends seconds
# on an empty unit that takes a large precompiled header, for an object nothing links).
set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/pch.cpp PROPERTIES HEADER_FILE_ONLY ON)
add_library(quorvex_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(quorvex_pch PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorvex_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog date::date-tz)
target_precompile_headers(quorvex_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(quorvex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM quorvex_pch)
endfunction()

# The layers the fuzz targets link are compiled instrumented for libFuzzer's coverage
# (QUORVEX_FUZZ). A precompiled header is taken only by units compiled with the options it was
# made with, so those layers take one of their own, the same header instrumented.
if(QUORVEX_FUZZ)
  add_library(quorvex_pch_fuzz OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_include_directories(quorvex_pch_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorvex_pch_fuzz PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
                        date::date-tz)
  target_compile_options(quorvex_pch_fuzz PRIVATE -fsanitize=fuzzer-no-link)
  target_precompile_headers(quorvex_pch_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
endif()
function(quorvex_fuzz_instrument target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM quorvex_pch_fuzz)
    add_dependencies(${target} quorvex_pch_fuzz)
  endif()
endfunction()

# ---- Locale-bound calls
#
# The C library's character classes and case mappings (isalpha, tolower, ...) answer by the
# process's locale, and the program's own words are ASCII: every source file reads them with the
# ASCII set of hobkit/text.hpp, and a call of the C library's, or an include that brings them in,
# fails the build before any library compiles (cmake/check_locale_calls.py, run whenever a file of
# src/, tests/, fuzz/ or bench/ changes; each line names the file, the line and the helper to use).
set(QUORVEX_LOCALE_CHECK_DIRS src tests fuzz bench)
set(locale_check_files)
foreach(d ${QUORVEX_LOCALE_CHECK_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.hpp ${CMAKE_SOURCE_DIR}/${d}/*.h
    ${CMAKE_SOURCE_DIR}/${d}/*.inc)
  list(APPEND locale_check_files ${found})
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/locale_calls.ok
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_locale_calls.py
    --root ${CMAKE_SOURCE_DIR} --dirs ${QUORVEX_LOCALE_CHECK_DIRS} --stamp ${CMAKE_BINARY_DIR}/locale_calls.ok
  DEPENDS ${locale_check_files} ${CMAKE_SOURCE_DIR}/cmake/check_locale_calls.py ${CMAKE_SOURCE_DIR}/cmake/cxx_source.py
  COMMENT "Checking that no source file calls a locale-bound character class or case mapping"
  VERBATIM)
add_custom_target(quorvex_locale_check DEPENDS ${CMAKE_BINARY_DIR}/locale_calls.ok)

# Every text leaves the programs through one writer (src/hobkit/writer.hpp), which writes out the
# controls in text and sends only the console's own: a write to the terminal or the standard
# streams around it (std::cout, printf, fwrite to stdout, write to descriptor 1, spdlog's console
# sinks, ...) anywhere in src/ fails the build before any library compiles
# (cmake/check_stream_writes.py, run whenever a file of src/ changes).
file(GLOB_RECURSE stream_check_files CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.inc)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/stream_writes.ok
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_stream_writes.py
    --root ${CMAKE_SOURCE_DIR} --stamp ${CMAKE_BINARY_DIR}/stream_writes.ok
  DEPENDS ${stream_check_files} ${CMAKE_SOURCE_DIR}/cmake/check_stream_writes.py ${CMAKE_SOURCE_DIR}/cmake/cxx_source.py
  COMMENT "Checking that nothing writes to the terminal or the standard streams around the writer"
  VERBATIM)
add_custom_target(quorvex_stream_check DEPENDS ${CMAKE_BINARY_DIR}/stream_writes.ok)

# quorvex_check_locale_symbols(<target>)
#
# What a file's text may hide, its compiled code shows: once the target is built, the undefined
# symbols of each of its objects (nm) may make or set a locale (setlocale, newlocale, a named
# std::locale, a _byname facet, std::locale::global) only in the object of src/hobkit/text.cpp,
# the one file that sets the locale up (cmake/check_locale_symbols.py). A file that does fails the
# target's build, naming the file (in a unity build, its batch's files) and the call. Every
# library and program of src/, bench/ and fuzz/ is checked; the tests set locales on purpose.
function(quorvex_check_locale_symbols target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_locale_symbols.py
      --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --nm ${CMAKE_NM} $<TARGET_OBJECTS:${target}>
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()

# ---- Layers
#
# quorvex_layer(<library> PATHS <path>... [LINKS <library>...] [NO_PCH])
#
# A static library of every .cpp below the PATHS (folders relative to src/, ending in "/", or
# single files), linking the LINKS libraries: the layers below it. Its files may include only
# their own layer's headers and those of the layers it links, directly or through another; an
# include that runs back up, or sideways into a layer it does not link, fails the build before
# the library compiles (cmake/check_layers.py, run whenever one of the layer's files changes).
# NO_PCH: a library that uses none of the shared precompiled header's libraries compiles without it.
set(QUORVEX_LAYER_RULES ${CMAKE_BINARY_DIR}/layers/rules.txt)
set_property(GLOBAL PROPERTY QUORVEX_LAYER_LINES "")

function(quorvex_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PCH" "" "PATHS;LINKS")
  set(src ${CMAKE_SOURCE_DIR}/src)
  set(srcs)
  set(files)
  foreach(p ${arg_PATHS})
    if(p MATCHES "/$")
      file(GLOB_RECURSE cpp CONFIGURE_DEPENDS ${src}/${p}*.cpp)
      file(GLOB_RECURSE all CONFIGURE_DEPENDS ${src}/${p}*.cpp ${src}/${p}*.hpp ${src}/${p}*.inc)
      list(APPEND srcs ${cpp})
      list(APPEND files ${all})
    else()
      if(p MATCHES "\\.cpp$")
        list(APPEND srcs ${src}/${p})
      endif()
      list(APPEND files ${src}/${p})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  quorvex_check_locale_symbols(${name})
  target_include_directories(${name} PUBLIC ${src})
  if(NOT arg_NO_PCH)
    quorvex_use_pch(${name})
  endif()
  if(arg_LINKS)
    target_link_libraries(${name} PUBLIC ${arg_LINKS})
  endif()
  quorvex_layer_check(${name} PATHS ${arg_PATHS} LINKS ${arg_LINKS} FILES ${files} TARGETS ${name})
endfunction()

# quorvex_layer_check(<layer> PATHS <path>... [LINKS <layer>...] [FILES <file>...] [TARGETS <target>...])
#
# Enters the layer in the rules and makes each of TARGETS wait for the layer's include check
# (for a layer that is not one library, such as the programs' main files).
function(quorvex_layer_check name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PATHS;LINKS;FILES;TARGETS")
  list(JOIN arg_PATHS " " paths)
  list(JOIN arg_LINKS " " links)
  set_property(GLOBAL APPEND PROPERTY QUORVEX_LAYER_LINES "${name} | ${paths} | ${links}")
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py
      --root ${CMAKE_SOURCE_DIR}/src --rules ${QUORVEX_LAYER_RULES}
      --layer ${name} --stamp ${stamp}
    DEPENDS ${arg_FILES} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py ${QUORVEX_LAYER_RULES}
    COMMENT "Checking the includes of layer ${name}"
    VERBATIM)
  add_custom_target(${name}_layer_check DEPENDS ${stamp})
  foreach(t ${arg_TARGETS})
    add_dependencies(${t} ${name}_layer_check quorvex_locale_check quorvex_stream_check)
  endforeach()
endfunction()

# Writes the rules of every layer entered so far; call once, after the last layer.
function(quorvex_write_layer_rules)
  get_property(lines GLOBAL PROPERTY QUORVEX_LAYER_LINES)
  list(JOIN lines "\n" content)
  file(CONFIGURE OUTPUT ${QUORVEX_LAYER_RULES}
    CONTENT "# <layer> | <paths under src/> | <layers it links>; written by the build from src/CMakeLists.txt\n${content}\n"
    @ONLY)
endfunction()
