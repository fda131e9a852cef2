# Packs the folder FOLDER of the working directory into the .tar.gz OUTPUT,
# and writes OUTPUT.sha256 beside it ("HASH  NAME", as sha256sum -c reads
# it). The archive holds the folder and nothing else, so unpacking it into
# a host's plugins directory installs the plugin.
#   cmake -DFOLDER=NAME -DOUTPUT=FILE.tar.gz -P pack_folder.cmake
if(NOT IS_DIRECTORY ${FOLDER})
  message(FATAL_ERROR "no folder ${FOLDER} in the working directory")
endif()
file(REMOVE ${OUTPUT} ${OUTPUT}.sha256)
file(ARCHIVE_CREATE OUTPUT ${OUTPUT}.part PATHS ${FOLDER} FORMAT gnutar COMPRESSION GZip COMPRESSION_LEVEL 9)
file(RENAME ${OUTPUT}.part ${OUTPUT})
file(SHA256 ${OUTPUT} hash)
get_filename_component(name ${OUTPUT} NAME)
file(WRITE ${OUTPUT}.sha256 "${hash}  ${name}\n")
file(SIZE ${OUTPUT} size)
message(STATUS "${name}: ${size} bytes")
