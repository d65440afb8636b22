# SPDX-License-Identifier: LGPL-2.1-or-later
# A file as a C array for the program to hold: cmake -DIN=FILE -DOUT=FILE.c
# -DNAME=SYMBOL -P embed.cmake writes `const unsigned char SYMBOL[]` with the
# file's bytes and `const unsigned long SYMBOL_size`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
     "/* Made by embed.cmake from ${NAME}'s file at build time. */\n"
     "const unsigned char ${NAME}[] = {\n${bytes}0x00};\n"
     "const unsigned long ${NAME}_size = ${size};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
