# Stream frames: the frame header, splitting received streams, the watermark
# save, hex texts, the request record of a recording and file positions.
set(ZOVCLIENT_MODULE_SOURCES
  frame_header.cpp
  frame_deliver.cpp
  water_mark.cpp
  hex_codec.cpp
  media_record.cpp)
