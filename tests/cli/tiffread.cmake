# TIFF input through the binary: peers' files decode as libvips and PIL decode them, LogLuv and
# LogL as libtiff does, histogram tone mapping as for the Radiance picture; hostile files fail with
# a reason. The test writes some of its TIFF files with libtiff.
lumatic_test(cli_tiffread_tests tiffread_test.cpp LIBS runlumatic lumatic_tiff)
add_dependencies(cli_tiffread_tests lumatic)
target_compile_definitions(cli_tiffread_tests PRIVATE
                           CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/tiff")
target_compile_definitions(cli_tiffread_tests PRIVATE
                           EXIF_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/tiff-exif")
