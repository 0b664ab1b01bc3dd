# Writes a C++ source that holds a file as a byte array with its size:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<symbol> -P embed-png.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"/* Generated from ${NAME}: do not edit. */\n#include \"launch-images.h\"\n\n"
"const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
"const unsigned int ${NAME}_len = ${size};\n")
