# Run by the build (cmake -P): fails when a file of src/ reaches past the
# include roots with a relative "../" include, or when plugin logic includes
# what it must not see: the WebSocket and process implementations, Boost
# (Beast, Asio), the system's process headers, and the bus and download
# clients (sd-bus, curl), nor the sound server's (libpulse and what wraps
# it). Every other line between
# the folders is held by the include roots themselves.
#   -DSOURCE_DIR=<project source dir>
file(GLOB_RECURSE files "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.c")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*[\"<]\\.\\./")
      string(APPEND problems "  ${relative}: ${line}\n")
    endif()
    if(relative MATCHES "^src/plugin/" AND NOT relative MATCHES "_test\\.cc$"
       AND line MATCHES "[\"<](boost/|io/beast_websocket_client\\.h|system/process\\.h|system/child_spawn\\.h|scripts/script_run_settings\\.h|scripts/process_script_runner\\.h|io/bus_connection\\.h|io/http_fetcher\\.h|mpris/mpris_runner\\.h|io/sound_server\\.h|io/pulse_main_loop\\.h|mpris/player_streams\\.h|mpris/stream_step\\.h|systemd/|curl/|pulse/|spawn\\.h|sys/wait\\.h)")
      string(APPEND problems "  ${relative}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "includes across a forbidden line:\n${problems}")
endif()
