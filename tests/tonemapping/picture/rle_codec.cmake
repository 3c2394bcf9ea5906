# The run-length scanline codecs and the row pixel codecs against the byte-by-byte originals.
lumatic_test(rle_codec_tests ${CMAKE_CURRENT_LIST_DIR}/rle_codec_test.cpp LIBS tonemapping)
