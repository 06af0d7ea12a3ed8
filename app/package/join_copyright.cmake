# cmake -DOWN=... -DEMBEDDED=... -DOUT=... -P join_copyright.cmake: the
# program's copyright paragraphs, a blank line, then the embedded packages'.
file(READ ${OWN} own)
file(READ ${EMBEDDED} embedded)
string(REGEX REPLACE "\n+$" "" own "${own}")
file(WRITE ${OUT}.tmp "${own}\n\n${embedded}")
file(RENAME ${OUT}.tmp ${OUT})
