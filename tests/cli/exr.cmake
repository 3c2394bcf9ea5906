# OpenEXR through the binary: files of oiiotool and ImageMagick, ours read by oiiotool, vips and
# exrheader (libtiff parses the float TIFFs of oiiotool's decodes); hostile files fail with a
# reason.
lumatic_test(cli_exr_tests exr_test.cpp LIBS runlumatic lumatic_tiff)
add_dependencies(cli_exr_tests lumatic)
target_compile_definitions(cli_exr_tests PRIVATE
                           EXR_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/crashers/exr")
