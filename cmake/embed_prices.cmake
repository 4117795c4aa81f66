# Writes a C++ source that holds the shipped price table (data/prices.tsv) as bytes, after a
# check of its shape, so that a line with a missing or extra column fails the build and names
# its line. The prices themselves are read by the program (accounting/prices.cpp) and checked
# by its tests.
# Called as: cmake -DOUT=<file.cpp> -DIN=<prices.tsv> -P embed_prices.cmake
cmake_policy(SET CMP0007 NEW)
file(READ "${IN}" text)
string(REPLACE "\r" "" text "${text}")
# CMake lists split on ';': for counting columns, any other character will do.
string(REPLACE ";" "," text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(expected 10)
set(n 0)
set(rows 0)
foreach(line IN LISTS lines)
  math(EXPR n "${n} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REPLACE "\t" ";" cells "${line}")
  list(LENGTH cells count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "${IN}:${n}: ${count} tab-separated columns, expected ${expected}")
  endif()
  math(EXPR rows "${rows} + 1")
endforeach()
if(rows LESS 2)
  message(FATAL_ERROR "${IN}: no prices")
endif()

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated at build time from data/prices.tsv; do not edit.
#include \"accounting/prices.hpp\"

namespace tollmark::accounting {
namespace {
const unsigned char kText[] = {${bytes}0};
}  // namespace

std::string_view shipped_price_text() { return {reinterpret_cast<const char*>(kText), ${size}}; }

}  // namespace tollmark::accounting
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
