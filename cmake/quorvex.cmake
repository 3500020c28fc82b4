# Shared helpers for the build.

# One precompiled header for every target: Asio, JSON, fmt and the standard library.
add_library(quorvex_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_include_directories(quorvex_pch PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorvex_pch PUBLIC Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog date::date-tz)
target_precompile_headers(quorvex_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

function(quorvex_use_pch target)
  target_precompile_headers(${target} REUSE_FROM quorvex_pch)
endfunction()

# A library made of every .cpp below a source folder.
function(quorvex_glob_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  quorvex_use_pch(${name})
endfunction()
