# Checks that the shared library exports exactly the arq_ interface.
#   cmake -DLIB=<path to libferry.so> -P e2e_exports.cmake
set(expected
  arq_add_conn arq_add_conn_v3 arq_create arq_create_v2 arq_del_conn
  arq_get_conn_stats arq_get_cur_queue_size arq_get_event_name arq_get_localaddr
  arq_get_net_flow arq_get_sockfd arq_get_stats arq_getversion arq_release
  arq_send arq_send_priority arq_set_conn_timeout arq_set_diag arq_set_max_queue_size
  arq_set_recvbuf_size arq_set_zlog arq_udp_send arq_version)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* [A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
