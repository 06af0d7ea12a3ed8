# Wraps the bridge user script into a C++ header: -DIN=bridge.js -DOUT=bridge_script.hpp
file(READ ${IN} script)
file(WRITE ${OUT}.tmp "#pragma once\n// Generated from src/bridge.js.\ninline constexpr const char* kBridgeScript = R\"KORVANE_JS(${script})KORVANE_JS\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
