# Picture conversions of captured video: the JPEG encoder and 4:2:0 to
# 24-bit RGB.
set(ZOVCLIENT_MODULE_SOURCES
  jpeg_encoder.cpp
  yuv_to_rgb.cpp)
# The encoder's output is pinned to the bit against the reference float DCT,
# which rounds every product on its own.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/jpeg_encoder.cpp PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
